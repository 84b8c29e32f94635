// The message bytes and the transport choice: pure functions, no network.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/base64_decode.h"
#include "mail/mailer.h"

namespace mq::mail {
namespace {

TEST(BuildMessage, ExactBytesOfTheCodeMail) {
  std::string body = codeBody("123456");
  EXPECT_EQ(body,
            "您正在注册 MoonQuill 表白墙，验证码为：123456\n\n"
            "验证码 10 分钟内有效，若非本人操作请忽略本邮件。");
  // Base64 of the subject computed independently (coreutils base64).
  EXPECT_EQ(buildMessage("noreply@example.com", "user@example.org", kCodeSubject, body),
            "From: noreply@example.com\r\n"
            "To: user@example.org\r\n"
            "Subject: =?UTF-8?B?TW9vblF1aWxsIOihqOeZveWimeazqOWGjOmqjOivgeeggQ==?=\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "\r\n" +
                body);
}

TEST(BuildMessage, SubjectPaddingForEveryRemainder) {
  struct Case {
    std::string subject, line;
  } cases[] = {
      {"", "Subject: =?UTF-8?B?" "?="},  // split: "??=" would be a trigraph
      {"a", "Subject: =?UTF-8?B?YQ==?="},
      {"ab", "Subject: =?UTF-8?B?YWI=?="},
      {"abc", "Subject: =?UTF-8?B?YWJj?="},
      {"表", "Subject: =?UTF-8?B?6KGo?="},
      {"\xff\xfe", "Subject: =?UTF-8?B?//4=?="},  // high bytes use the standard alphabet
  };
  for (const auto& c : cases) {
    std::string m = buildMessage("a@b", "c@d", c.subject, "");
    EXPECT_NE(m.find("\r\n" + c.line + "\r\n"), std::string::npos) << c.subject;
  }
}

TEST(BuildMessage, LongSubjectIsOneUnfoldedWordAndOnlyFiveHeaders) {
  std::string subject;
  for (int i = 0; i < 200; ++i) subject += (i % 2 ? "墙" : "表");  // 200 characters, 600 bytes
  std::string body = "line one\nline two\n.leading dot\n";
  std::string m = buildMessage("a@b", "c@d", subject, body);

  std::size_t end = m.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(m.substr(end + 4), body) << "body must be passed through unchanged";

  std::string head = m.substr(0, end + 2);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < head.size();) {
    std::size_t eol = head.find("\r\n", at);
    lines.push_back(head.substr(at, eol - at));
    at = eol + 2;
  }
  ASSERT_EQ(lines.size(), 5u);  // From, To, Subject, MIME-Version, Content-Type; no Date/Message-ID
  const std::string& s = lines[2];
  const std::string prefix = "Subject: =?UTF-8?B?";
  ASSERT_EQ(s.rfind(prefix, 0), 0u);
  ASSERT_EQ(s.substr(s.size() - 2), "?=");
  std::string word = s.substr(prefix.size(), s.size() - prefix.size() - 2);
  // A strict decoder: any space, fold or second word inside would fail it.
  EXPECT_EQ(test::base64Decode(word), subject);
}

TEST(Transport, OnlyTheExactText465IsImplicitTLS) {
  struct Case {
    const char* port;
    bool implicit;
  } cases[] = {{"465", true}, {" 465", false}, {"465 ", false}, {"0465", false},
               {"587", false}, {"25", false},  {"", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(useImplicitTLS(c.port), c.implicit) << '"' << c.port << '"';
    EXPECT_EQ(defaultOptions(c.port).transport, c.implicit ? Transport::ImplicitTLS : Transport::StartTLS)
        << '"' << c.port << '"';
  }
}

}  // namespace
}  // namespace mq::mail
