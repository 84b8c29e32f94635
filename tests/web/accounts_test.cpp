// Accounts end to end over HTTP: registration with and without the e-mailed
// code, the send and wrong-code limits, sign-in, sign-out and the redirect
// after sign-in. The mail tests talk to the real SMTP test server that
// scripts/test starts (MQ_TEST_SMTP_DIR) and read the code from the mail it
// stored; without it they skip. Also the attempt table's windows and the
// address parser, which cannot be driven through the clock of a live service.
#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/random.h"
#include "core/value.h"
#include "db/database.h"
#include "web/accounts.h"
#include "support/backend.h"
#include "web/attempts.h"
#include "support/forms.h"
#include "support/harness.h"

using namespace mqtest;
namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

namespace {

// The whole Set-Cookie line that sets `name`, "" when none does.
std::string cookieLine(const HttpResponse& r, const std::string& name) {
  // headerValues yields every Set-Cookie line. rfind at position 0 is a starts-with test, and the
  // first matching line is returned.
  for (const auto& v : r.headerValues("Set-Cookie"))
    if (v.rfind(name + "=", 0) == 0) return v;
  return "";
}

// subject comes from the stored mail's JSON metadata; body is the raw text of its .eml file.
struct Mail {
  std::string subject, body;
};

// Runs each test once per backend named in the instantiation below, against a freshly started and
// installed service.
class Accounts : public ::testing::TestWithParam<std::string> {
 protected:
  // The backend decides whether it can run, and tests skip when it cannot. When MQ_TEST_SMTP_DIR
  // is set, the test server's port list is read and the service is pointed at its ca.pem through
  // the environment so it can verify that server's certificate.
  void SetUp() override {
    backend_ = Backend::make(GetParam());
    if (!backend_->usable()) GTEST_SKIP() << "MQ_TEST_MYSQL not set";
    if (const char* d = std::getenv("MQ_TEST_SMTP_DIR"); d && *d) {
      smtpDir_ = d;
      std::ifstream in(smtpDir_ / "ports");
      // Each "key=value" line becomes one entry. Lines without "=" are ignored, and a repeated key
      // keeps its last value.
      for (std::string line; std::getline(in, line);)
        if (auto eq = line.find('='); eq != std::string::npos) ports_[line.substr(0, eq)] = line.substr(eq + 1);
      env_["MOONQUILL_SMTP_CAFILE"] = (smtpDir_ / "ca.pem").string();
    }
    ASSERT_TRUE(svc_.start(env_)) << svc_.log();
    // Installation is posted as an XMLHttpRequest. post sends it without the CSRF pair because the
    // service is not yet installed.
    auto r = post("/install", backend_->installFields(), {{"X-Requested-With", "XMLHttpRequest"}});
    ASSERT_EQ(r.status, 200) << r.body << svc_.log();
    db_ = backend_->open(svc_);
    ASSERT_TRUE(db_);
  }
  void TearDown() override { svc_.stop(); }

  // Settings are cached by the service: write them, then restart it.
  void setSettings(const Fields& kv) {
    for (const auto& [k, v] : kv) {
      (void)db_->exec("DELETE FROM settings WHERE k=?", k);
      ASSERT_TRUE(db_->exec("INSERT INTO settings(k,v) VALUES(?,?)", k, v));
    }
    svc_.stop();
    ASSERT_TRUE(svc_.start(env_)) << svc_.log();
    token_.clear();
  }
  // Points the site at the SMTP test server; false when there is none.
  bool useMail() {
    if (smtpDir_.empty()) return false;
    setSettings({{"smtp_host", "localhost"}, {"smtp_port", ports_.at("starttls")}, {"smtp_user", "mq"},
                 {"smtp_pass", "mqpass"}, {"smtp_from", "wall@moonquill.test"}});
    return true;
  }

  // Fetched lazily from the nyx_csrf cookie set on a plain GET, and reused until setSettings
  // clears it.
  const std::string& token() {
    if (token_.empty()) token_ = get(svc_.port(), "/favicon.svg").setCookie("nyx_csrf");
    return token_;
  }
  // Every path except /install sends the token both as a cookie and in X-CSRF-Token. h is taken by
  // value, so the caller's header list is not changed.
  HttpResponse post(const std::string& path, const Fields& fields, Headers h = {}) {
    h.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    if (path != "/install") {
      h.emplace_back("Cookie", "nyx_csrf=" + token());
      h.emplace_back("X-CSRF-Token", token());
    }
    return fetch(svc_.port(), {"POST", path, h, form(fields)});
  }
  HttpResponse registerUser(const std::string& user, const std::string& email, const std::string& pass = "secret1",
                            const std::string& code = "") {
    return post("/register", {{"username", user}, {"email", email}, {"password", pass}, {"code", code}});
  }
  // The message of a refused registration, read back from its redirect.
  static std::string refusal(const HttpResponse& r) {
    std::string loc = r.header("Location");
    const std::string prefix = "/register?err=";
    if (r.status != 303 || loc.rfind(prefix, 0) != 0) return "status " + std::to_string(r.status) + " to " + loc;
    return loc.substr(prefix.size());
  }
  // X-Forwarded-For lets each call pose as a chosen client for the per-client send limit. A body
  // that is not JSON yields an empty Value, and status is filled only when a pointer is given.
  mq::Value requestCode(const std::string& email, const std::string& client = "203.0.113.1", int* status = nullptr) {
    auto r = post("/api/register-code", {{"email", email}},
                  {{"X-Requested-With", "XMLHttpRequest"}, {"X-Forwarded-For", client}});
    if (status) *status = r.status;
    return mq::parseJSON(r.body).value_or(mq::Value());
  }

  // Mails the test server stored for `rcpt`, oldest first.
  std::vector<Mail> mailsTo(const std::string& rcpt) {
    std::vector<std::pair<long, Mail>> found;
    for (const auto& e : fs::directory_iterator(smtpDir_ / "maildir")) {
      if (e.path().extension() != ".json") continue;
      auto meta = mq::parseJSON(readFile(e.path()));
      if (!meta) continue;
      bool mine = false;
      for (const auto& r : meta->get("rcpt_tos").asList()) mine = mine || r.asString() == rcpt;
      if (!mine) continue;
      std::string stem = e.path().stem().string();
      long seq = std::stol(stem.substr(stem.find('-') + 1));
      found.push_back({seq, {meta->get("subject").asString(),
                             readFile(smtpDir_ / "maildir" / meta->get("eml").asString())}});
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Mail> out;
    for (auto& [seq, m] : found) out.push_back(std::move(m));
    return out;
  }
  // Takes the six digits after the fixed prefix in the newest mail to rcpt. Returns "" when there
  // is no mail or no match.
  std::string latestCode(const std::string& rcpt) {
    auto mails = mailsTo(rcpt);
    std::smatch m;
    if (mails.empty() || !std::regex_search(mails.back().body, m, std::regex("验证码为：(\\d{6})"))) return "";
    return m[1];
  }
  // Random hex makes each address new on every run, so mails left in the maildir and per-address
  // limits from earlier tests cannot interfere.
  static std::string freshEmail(const std::string& tag) { return tag + "." + mq::RandomHex(4) + "@example.com"; }

  Service svc_;
  std::map<std::string, std::string> env_;
  std::shared_ptr<mq::db::Database> db_;
  std::unique_ptr<Backend> backend_;
  std::string token_;
  fs::path smtpDir_;
  std::map<std::string, std::string> ports_;
};

TEST_P(Accounts, RegistrationWithoutMailSignsInAndLogoutSignsOut) {
  auto page = get(svc_.port(), "/register");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("name=\"email\""), std::string::npos);
  // Without a mail server the form offers no send-code control, and a code request is refused with
  // 400.
  EXPECT_EQ(page.body.find("send-code"), std::string::npos) << "no code without a mail server";

  int status = 0;
  EXPECT_EQ(requestCode("a@example.com", "203.0.113.1", &status).get("msg").asString(), "站点未配置邮箱服务，无需验证码");
  EXPECT_EQ(status, 400);

  // A display-name form is accepted; only the bare address is stored, and the account is active
  // (status 1).
  auto r = registerUser("月光下", "小月 <moon@example.com>");
  ASSERT_EQ(r.status, 303) << r.body;
  EXPECT_EQ(r.header("Location"), "/");
  // The sign-in cookie must carry each listed attribute and, in this setup, no Secure flag.
  std::string set = cookieLine(r, "nyx_user");
  for (const char* attr : {"Path=/", "Max-Age=2592000", "HttpOnly", "SameSite=Lax"})
    EXPECT_NE(set.find(attr), std::string::npos) << attr << " in " << set;
  EXPECT_EQ(set.find("Secure"), std::string::npos);
  auto row = db_->queryRow("SELECT id,email,status,password FROM users WHERE username=?", "月光下");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((**row).getText(1), "moon@example.com") << "the bare address is stored";
  EXPECT_EQ((**row).getInt(2), 1);
  // The stored hash starts with the bcrypt "$2b$" marker at cost 10.
  EXPECT_EQ((**row).getText(3).substr(0, 7), "$2b$10$");
  std::string cookie = "nyx_user=" + r.setCookie("nyx_user");
  auto home = get(svc_.port(), "/", {{"Cookie", cookie}});
  // The home page links to the new user's profile by id, which shows the cookie signs the user in.
  EXPECT_NE(home.body.find("href=\"/u/" + std::to_string((**row).getInt(0)) + "\""), std::string::npos);

  auto out = get(svc_.port(), "/logout", {{"Cookie", cookie}});
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.header("Location"), "/");
  std::string cleared = cookieLine(out, "nyx_user");
  // Sign-out clears the cookie by sending an empty value with Max-Age=0.
  EXPECT_EQ(cleared.rfind("nyx_user=;", 0), 0u) << cleared;
  EXPECT_NE(cleared.find("Max-Age=0"), std::string::npos) << cleared;
}

// Each case breaks the first rule checked and sometimes later ones too. " 月光站长 " also has a bad
// address and a short password, yet gets the reserved-name message, so names are trimmed and
// reserved names are checked before the address and password. The reserved list is split on a
// full-width comma and matched without regard to case ("BOSS").
TEST_P(Accounts, RegistrationRefusalsInOrder) {
  setSettings({{"admin_nicknames", "月光站长，Boss"}});
  ASSERT_EQ(registerUser("taken_1", "taken@example.com").status, 303);
  struct Case {
    std::string user, email, pass, msg;
  };
  const std::string name21(21, 'a');
  const std::vector<Case> cases = {
      {"ab", "x@example.com", "secret1", "用户名需为 3-20 位字母、数字、下划线或中文"},
      {name21, "x@example.com", "secret1", "用户名需为 3-20 位字母、数字、下划线或中文"},
      {"ab-c", "x@example.com", "secret1", "用户名需为 3-20 位字母、数字、下划线或中文"},
      {"ａｂｃ", "x@example.com", "secret1", "用户名需为 3-20 位字母、数字、下划线或中文"},
      {"<b>x</b>", "x@example.com", "secret1", "用户名需为 3-20 位字母、数字、下划线或中文"},
      {"BOSS", "x@example.com", "secret1", "该名称为管理员专享，请更换用户名"},
      {" 月光站长 ", "bad", "1", "该名称为管理员专享，请更换用户名"},
      {"newbie", "not an address", "secret1", "邮箱格式不正确"},
      {"newbie", "a@b, c@d", "secret1", "邮箱格式不正确"},
      {"newbie", "x@example.com", "12345", "密码至少 6 位"},
      {"newbie", "x@example.com", std::string(73, 'p'), "密码不能超过 72 个字节"},
      {"newbie", "x@example.com", std::string("secret1\0x", 9), "密码不能包含空字符"},
      {"taken_1", "x@example.com", "secret1", "用户名已被占用"},
      // One rule on both databases: names differing in ASCII case are one name.
      {"TAKEN_1", "x@example.com", "secret1", "用户名已被占用"},
      {"newbie", "taken@example.com", "secret1", "注册失败，请稍后重试"},
  };
  // Afterwards only the one account registered first exists, so no refused case inserted a row. A
  // duplicate address gets only the generic failure message.
  for (const auto& c : cases) EXPECT_EQ(refusal(registerUser(c.user, c.email, c.pass)), c.msg) << c.user;
  EXPECT_EQ(db_->query("SELECT id FROM users")->size(), 1u);

  // Boundaries that pass: three ideographs, twenty characters.
  EXPECT_EQ(registerUser("三个字", "three@example.com").header("Location"), "/");
  EXPECT_EQ(registerUser(std::string(20, 'z'), "twenty@example.com").header("Location"), "/");

  // With registration closed, the POST answers 403 with a plain body. The page still shows an err
  // message but offers no form.
  setSettings({{"allow_register", "0"}});
  auto closed = registerUser("closed_1", "closed@example.com");
  EXPECT_EQ(closed.status, 403);
  EXPECT_EQ(closed.body, "站点已关闭注册\n");
  auto page = get(svc_.port(), "/register?err=" + urlEncode("邮箱格式不正确"));
  EXPECT_NE(page.body.find("本站已关闭注册"), std::string::npos);
  EXPECT_NE(page.body.find("邮箱格式不正确"), std::string::npos);
  EXPECT_EQ(page.body.find("name=\"username\""), std::string::npos);
}

TEST_P(Accounts, SignInChecksPasswordThenStatusAndFollowsOnlyLocalNext) {
  ASSERT_EQ(registerUser("walker", "walker@example.com").status, 303);
  // The username is sent padded with spaces, so each sign-in also checks that it is trimmed.
  auto login = [&](const std::string& pass, const std::string& next = "") {
    return post("/login", {{"username", " walker "}, {"password", pass}, {"next", next}});
  };
  struct NextCase {
    std::string next, location;
  };
  // next is followed only when it is a local path starting with a single "/". Absolute URLs, "//"
  // and "/\" forms, and relative paths all lead to "/".
  for (const auto& c : std::vector<NextCase>{{"/post/5", "/post/5"},
                                             {"", "/"},
                                             {"https://evil.example/", "/"},
                                             {"//evil.example/x", "/"},
                                             {"/\\evil.example", "/"},
                                             {"post/5", "/"}}) {
    auto r = login("secret1", c.next);
    EXPECT_EQ(r.status, 303) << c.next;
    EXPECT_EQ(r.header("Location"), c.location) << c.next;
    EXPECT_FALSE(r.setCookie("nyx_user").empty());
  }

  auto wrong = login("wrong-pass", "/post/5");
  EXPECT_EQ(wrong.status, 200);
  EXPECT_NE(wrong.body.find("用户名或密码错误"), std::string::npos);
  // The refused page keeps no trace of next and sets no sign-in cookie.
  EXPECT_EQ(wrong.body.find("/post/5"), std::string::npos) << "a refused attempt drops next";
  EXPECT_TRUE(wrong.setCookie("nyx_user").empty());
  // crypt() would stop at the NUL and see the right password.
  EXPECT_NE(login(std::string("secret1\0anything", 16)).body.find("用户名或密码错误"), std::string::npos);
  // An unknown name gets the same message as a wrong password.
  EXPECT_NE(post("/login", {{"username", "nobody"}, {"password", "secret1"}}).body.find("用户名或密码错误"),
            std::string::npos);
  // The name is found whatever the case of its letters, as it was registered.
  EXPECT_FALSE(post("/login", {{"username", "WALKER"}, {"password", "secret1"}}).setCookie("nyx_user").empty());

  // For a disabled account, a wrong password still gets the generic message. Only the right
  // password reveals that the account is disabled, and it still sets no cookie.
  ASSERT_TRUE(db_->exec("UPDATE users SET status=0 WHERE username='walker'"));
  auto disabledWrong = login("wrong-pass");
  EXPECT_NE(disabledWrong.body.find("用户名或密码错误"), std::string::npos);
  EXPECT_EQ(disabledWrong.body.find("账号已被禁用"), std::string::npos);
  auto disabledRight = login("secret1");
  EXPECT_EQ(disabledRight.status, 200);
  EXPECT_NE(disabledRight.body.find("账号已被禁用"), std::string::npos);
  EXPECT_TRUE(disabledRight.setCookie("nyx_user").empty());

  // The login page puts the decoded next into its hidden field.
  auto page = get(svc_.port(), "/login?next=%2Fpost%2F9&err=x");
  EXPECT_NE(page.body.find("name=\"next\" value=\"/post/9\""), std::string::npos) << page.body;
}

// freePort supplies a port with no listener, so each send fails after the code is stored. Each
// request answers 500, and only one verification row per address remains.
TEST_P(Accounts, MailFailureIsLoggedAndStillCountsTheSend) {
  // Nothing listens on this port: the send fails after the code is stored.
  setSettings({{"smtp_host", "localhost"}, {"smtp_port", std::to_string(freePort())}, {"smtp_user", "mq"},
               {"smtp_pass", "mqpass"}, {"smtp_from", "wall@moonquill.test"}});
  const std::string email = "nowhere@example.com";
  for (int i = 0; i < 3; ++i) {
    int status = 0;
    EXPECT_EQ(requestCode(email, "203.0.113.9", &status).get("msg").asString(), "验证码发送失败，请稍后重试");
    EXPECT_EQ(status, 500);
  }
  EXPECT_NE(svc_.log().find("[ERROR] 验证码邮件发送失败: "), std::string::npos);
  EXPECT_EQ(db_->query("SELECT code FROM verifications WHERE email=?", email)->size(), 1u);
  int status = 0;
  // The fourth request comes from another client and is refused with 429, so failed sends also
  // count toward the per-address limit.
  EXPECT_EQ(requestCode(email, "203.0.113.10", &status).get("msg").asString(), "发送过于频繁，请稍后再试");
  EXPECT_EQ(status, 429);
  EXPECT_EQ(requestCode("bad address", "203.0.113.10", &status).get("msg").asString(), "邮箱格式不正确");
  EXPECT_EQ(status, 400);
}

TEST_P(Accounts, RegistrationWithMailedCode) {
  if (!useMail()) GTEST_SKIP() << "MQ_TEST_SMTP_DIR not set (scripts/test starts the server)";
  auto page = get(svc_.port(), "/register");
  EXPECT_NE(page.body.find("id=\"send-code\""), std::string::npos);
  EXPECT_NE(page.body.find("name=\"code\""), std::string::npos);

  const std::string email = freshEmail("code");
  // A display-name form is accepted here too, and the mail reaches the bare address.
  auto sent = requestCode("新人 <" + email + ">");
  ASSERT_TRUE(sent.get("ok").asBool()) << mq::toJSON(sent) << svc_.log();
  EXPECT_EQ(sent.get("msg").asString(), "验证码已发送，请查收邮箱");
  auto mails = mailsTo(email);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].subject, "MoonQuill 表白墙注册验证码");
  std::string first = latestCode(email);
  ASSERT_EQ(first.size(), 6u);

  // Registering with no code is refused while a mail server is configured.
  EXPECT_EQ(refusal(registerUser("coder", email)), "邮箱验证码错误或已过期");
  // A new code replaces the old one.
  ASSERT_TRUE(requestCode(email).get("ok").asBool());
  std::string second = latestCode(email);
  // Two codes can happen to match; the stale-code check runs only when they differ.
  if (second != first) {
    EXPECT_EQ(refusal(registerUser("coder", email, "secret1", first)), "邮箱验证码错误或已过期");
  }
  // An expired code is refused even when right.
  std::string expires = db_->queryRow("SELECT expires FROM verifications WHERE email=?", email)->value().getText(0);
  ASSERT_TRUE(db_->exec("UPDATE verifications SET expires='2000-01-01T00:00:00Z' WHERE email=?", email));
  EXPECT_EQ(refusal(registerUser("coder", email, "secret1", second)), "邮箱验证码错误或已过期");
  ASSERT_TRUE(db_->exec("UPDATE verifications SET expires=? WHERE email=?", expires, email));

  // A code with surrounding spaces is accepted. Success deletes the address's verification row,
  // and further code requests for the address are refused with 400.
  auto ok = registerUser("coder", email, "secret1", " " + second + " ");
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(ok.header("Location"), "/");
  EXPECT_FALSE(ok.setCookie("nyx_user").empty());
  EXPECT_EQ(db_->query("SELECT id FROM verifications WHERE email=?", email)->size(), 0u);
  int status = 0;
  EXPECT_EQ(requestCode(email, "203.0.113.1", &status).get("msg").asString(), "该邮箱已注册");
  EXPECT_EQ(status, 400);
}

TEST_P(Accounts, CodeSendsAreLimitedPerAddressAndPerClient) {
  if (!useMail()) GTEST_SKIP() << "MQ_TEST_SMTP_DIR not set (scripts/test starts the server)";
  const std::string email = freshEmail("limit");
  // Three sends to one address, each from a different client, succeed. The fourth gets 429 and
  // sends no mail.
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(requestCode(email, "198.51.100." + std::to_string(i)).get("ok").asBool());
  int status = 0;
  EXPECT_EQ(requestCode(email, "198.51.100.4", &status).get("msg").asString(), "发送过于频繁，请稍后再试");
  EXPECT_EQ(status, 429);
  EXPECT_EQ(mailsTo(email).size(), 3u) << "the refused request sends nothing";

  const std::string client = "198.51.100.77";
  // Ten sends from one client to ten fresh addresses succeed. The eleventh is refused, while the
  // same address from another client goes through.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(requestCode(freshEmail("ip"), client).get("ok").asBool()) << i;
  const std::string eleventh = freshEmail("ip");
  EXPECT_EQ(requestCode(eleventh, client, &status).get("msg").asString(), "发送过于频繁，请稍后再试");
  EXPECT_EQ(status, 429);
  EXPECT_TRUE(mailsTo(eleventh).empty());
  EXPECT_TRUE(requestCode(eleventh, "198.51.100.78").get("ok").asBool()) << "another client is not held back";
}

TEST_P(Accounts, FiveWrongCodesAreForgivenTheSixthDestroysTheCode) {
  if (!useMail()) GTEST_SKIP() << "MQ_TEST_SMTP_DIR not set (scripts/test starts the server)";
  // First pass: five wrong codes, then the right one registers. Second pass: a sixth wrong code
  // destroys the code, so the right one is refused. A freshly requested code starts a new count,
  // and the final registration succeeds.
  for (bool sixth : {false, true}) {
    const std::string email = freshEmail(sixth ? "six" : "five");
    const std::string user = sixth ? "six_wrong" : "five_wrong";
    ASSERT_TRUE(requestCode(email).get("ok").asBool());
    std::string code = latestCode(email);
    // Picks a wrong code that is sure to differ from the real one.
    std::string wrong = code == "000000" ? "111111" : "000000";
    for (int i = 0; i < 5; ++i) EXPECT_EQ(refusal(registerUser(user, email, "secret1", wrong)), "邮箱验证码错误或已过期");
    if (sixth) {
      EXPECT_EQ(refusal(registerUser(user, email, "secret1", wrong)), "验证码错误次数过多，请重新获取验证码");
      EXPECT_EQ(refusal(registerUser(user, email, "secret1", code)), "邮箱验证码错误或已过期");
      // A fresh code starts a fresh count.
      ASSERT_TRUE(requestCode(email).get("ok").asBool());
      code = latestCode(email);
      wrong = code == "000000" ? "111111" : "000000";
      EXPECT_EQ(refusal(registerUser(user, email, "secret1", wrong)), "邮箱验证码错误或已过期");
    }
    EXPECT_EQ(registerUser(user, email, "secret1", code).header("Location"), "/") << user;
  }
}

// The parameter string itself names each instantiation, giving Backends/Accounts.Test/sqlite and
// .../mysql.
INSTANTIATE_TEST_SUITE_P(Backends, Accounts, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });

TEST(AccountAttempts, WindowsSlideLapseAndAreSweptHourly) {
  using namespace std::chrono;
  // An arbitrary fixed start point. The table takes a time here, and every call is given a time
  // explicitly, so nothing depends on the real clock.
  auto t0 = mq::web::AttemptTable::Clock::time_point{} + hours(1000);
  mq::web::AttemptTable t(t0);
  for (int i = 0; i < 4; ++i) t.fail("k", t0 + minutes(9 * i));  // each failure pushes the window on
  EXPECT_EQ(t.count("k", t0 + minutes(27)), 4);
  // Four failures do not block; the fifth, at 36 minutes, blocks until ten minutes after it. One
  // second past that the count has lapsed to 0.
  EXPECT_FALSE(t.blocked("k", t0 + minutes(27)));
  t.fail("k", t0 + minutes(36));
  EXPECT_TRUE(t.blocked("k", t0 + minutes(46)));  // still inside ten minutes of the last
  EXPECT_EQ(t.count("k", t0 + minutes(46) + seconds(1)), 0);
  t.fail("k", t0 + minutes(47));  // after a lapse the count starts again at one
  EXPECT_EQ(t.count("k", t0 + minutes(47)), 1);
  // reset removes the entry: at 59 minutes the size is 3 (old, recent, x), with no trace of "k".
  t.reset("k");
  EXPECT_EQ(t.count("k", t0 + minutes(47)), 0);

  // Sweeps run only once an hour has passed since the table's start point. At 61 minutes "old" (61
  // minutes stale) is dropped, while recent, x and the new y stay, keeping the size at 3.
  t.fail("old", t0);
  t.fail("recent", t0 + minutes(55));
  t.fail("x", t0 + minutes(59));  // within the hour: no sweep yet
  EXPECT_EQ(t.size(), 3u);
  t.fail("y", t0 + minutes(61));  // the sweep drops only what has lapsed
  EXPECT_EQ(t.size(), 3u);
  EXPECT_EQ(t.count("recent", t0 + minutes(61)), 1);
}

TEST(AccountAttempts, RandomIntStaysBelowItsBound) {
  // Every value below the bound comes up (a generator stuck on one value
  // would pass a bound check alone); missing one in 200 draws by chance is
  // about 1 in 10^12.
  std::set<uint32_t> seen;
  for (int i = 0; i < 200; ++i) {
    // randomInt(7) must stay in 0..6, and all seven values must appear.
    uint32_t v = mq::web::randomInt(7);
    EXPECT_LT(v, 7u);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 7u);
}

TEST(AccountAddress, ParsesOneMailboxToItsBareAddress) {
  struct Case {
    std::string in, out;  // out "" = refused
  };
  // Display names, quoted names containing commas, bare angle forms, and trailing comments all
  // give the bare address. A quoted local part keeps its quotes only when it needs them, as with
  // the space in "john doe". Non-ASCII local parts and domains are accepted. Lists, bad dots,
  // spaces, unclosed brackets or quotes, newlines and invalid UTF-8 are refused.
  const std::vector<Case> cases = {
      {"a@example.com", "a@example.com"},
      {"  first.last+tag@sub.example.org  ", "first.last+tag@sub.example.org"},
      {"小月 <moon@example.com>", "moon@example.com"},
      {"\"Doe, John\" <jd@example.com>", "jd@example.com"},
      {"<jd@example.com>", "jd@example.com"},
      {"jd@example.com (John)", "jd@example.com"},
      {"J. R. <jr@example.com>", "jr@example.com"},
      {"\"john doe\"@example.com", "\"john doe\"@example.com"},
      {"\"plain\"@example.com", "plain@example.com"},
      {"用户@例子.中国", "用户@例子.中国"},
      {"", ""},
      {"plainaddress", ""},
      {"@example.com", ""},
      {"a@", ""},
      {".a@example.com", ""},
      {"a..b@example.com", ""},
      {"a@example..com", ""},
      {"a b@example.com", ""},
      {"a@b@c", ""},
      {"a@b, c@d", ""},
      {"Name <a@b", ""},
      {"Name a@b", ""},
      {"a@b (unclosed", ""},
      {"\"unclosed@example.com", ""},
      {"a@exa\nmple.com", ""},
      {"bad\xff@example.com", ""},
  };
  // A refusal is an empty optional, compared as "" through value_or.
  for (const auto& c : cases) EXPECT_EQ(mq::web::parseAddress(c.in).value_or(""), c.out) << c.in;
}

}  // namespace
