// Sending against real peers: the SMTP server of scripts/smtp-test-server
// (started by scripts/test, found through MQ_TEST_SMTP_DIR; those tests skip
// without it) and, for refusals and time limits, a local socket that accepts
// connections and never says a word.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "core/random.h"
#include "db/database.h"
#include "db/schema.h"
#include "db/settings.h"
#include "mail/mailer.h"

namespace mq::mail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the whole file as raw bytes, so the CR LF pairs in stored mail stay intact for exact
// comparison.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A recipient no other test (or test process) uses.
std::string uniqueAddress(std::string_view tag) {
  // Suite name, test name, tag and pid together keep each case's address unique. `deliveredTo` can
  // then take the first match in the shared mail directory as the right one.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return fmt::format("{}.{}.{}.{}@example.test", info->test_suite_name(), info->name(), tag, getpid());
}

// What a client sees of a server that accepts and then stays silent: the
// kernel completes the TCP handshake for a listening socket by itself.
class SilentListener {
 public:
  // Binding to port 0 on loopback and reading the port back with `getsockname` gives a free port.
  // If any step fails the test is marked failed and `port_` stays empty.
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = std::to_string(ntohs(a.sin_port));
    // Non-blocking, so `wasContacted` checks for a queued connection and returns at once instead
    // of waiting for one.
    fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~SilentListener() {
    if (fd_ >= 0) close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  const std::string& port() const { return port_; }
  // True when some client connected since the last call.
  bool wasContacted() {
    // Each call takes at most one queued connection, so a test that checks after every case sees
    // only the connections made since the previous check.
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    close(c);
    return true;
  }

 private:
  int fd_ = -1;
  std::string port_;
};

// Every case has one bad input: a line break in an address or the subject, a padded or
// out-of-range port, a host with '/' or '@' or an empty host, or an empty user. Each must fail
// with its message prefix, and the listener must see no connection at all. The 500 ms limits keep
// a wrong connection from stalling the loop.
TEST(SendRefusal, LineBreaksAndBadAddressesStopBeforeConnecting) {
  SilentListener peer;
  struct Case {
    std::string host, port, user, from, to, subject, expect;
  } cases[] = {
      {"127.0.0.1", peer.port(), "mq", "a@b\r\nRCPT TO:<x@y>", "c@d", "s", "邮件地址不能包含换行符"},
      {"127.0.0.1", peer.port(), "mq", "a@b", "c@d\nBcc: x@y", "s", "邮件地址不能包含换行符"},
      {"127.0.0.1", peer.port(), "mq", "a@b", "c@d", "hi\r\nBcc: x@y", "邮件主题不能包含换行符"},
      {"127.0.0.1", " " + peer.port(), "mq", "a@b", "c@d", "s", "SMTP 端口无效"},
      {"127.0.0.1", "70000", "mq", "a@b", "c@d", "s", "SMTP 端口无效"},
      {"127.0.0.1/x", peer.port(), "mq", "a@b", "c@d", "s", "SMTP 主机名无效"},
      {"u@127.0.0.1", peer.port(), "mq", "a@b", "c@d", "s", "SMTP 主机名无效"},
      {"", peer.port(), "mq", "a@b", "c@d", "s", "SMTP 主机名无效"},
      {"127.0.0.1", peer.port(), "", "a@b", "c@d", "s", "SMTP 账号未设置"},
  };
  Options o;
  o.limits.connect = 500ms;
  o.limits.total = 500ms;
  for (const auto& c : cases) {
    Status st = sendWith(o, c.host, c.port, c.user, "pw", c.from, c.to, c.subject, "body");
    ASSERT_FALSE(st) << c.expect;
    EXPECT_EQ(st.error().message().rfind(c.expect, 0), 0u) << st.error().message();
    EXPECT_FALSE(peer.wasContacted()) << c.expect;
  }
}

// The kernel completes the handshake, but no greeting or TLS reply ever arrives. Implicit TLS
// therefore fails in the TLS connection and STARTTLS fails while sending, each with its own
// prefix, and both within the limits.
TEST(SendRefusal, SilentServerIsAbandonedAtTheConnectLimit) {
  SilentListener peer;
  struct Case {
    Transport transport;
    const char* prefix;
  } cases[] = {{Transport::ImplicitTLS, "SSL 连接失败: "}, {Transport::StartTLS, "SMTP 发送失败: "}};
  for (const auto& c : cases) {
    Options o;
    o.transport = c.transport;
    o.limits.connect = 1s;
    o.limits.total = 2s;
    auto start = std::chrono::steady_clock::now();
    Status st = sendWith(o, "127.0.0.1", peer.port(), "mq", "pw", "a@b", "c@d", "s", "body");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind(c.prefix, 0), 0u) << st.error().message();
    // Generous bound: the point is that it returns at all, not how fast.
    EXPECT_LT(took, 8s);
  }
}

// A one-connection SMTP peer that accepts the session and refuses the
// recipient with the reply lines it is given, then answers QUIT.
class RefusingPeer {
 public:
  // Backlog 1 and one `serve()` thread: each instance handles exactly one session.
  explicit RefusingPeer(std::string rcptReply) : rcptReply_(std::move(rcptReply)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = std::to_string(ntohs(a.sin_port));
    thread_ = std::thread([this] { serve(); });
  }
  ~RefusingPeer() {
    // `shutdown` comes before `join` so that a `serve()` still blocked in `accept`, because no
    // client ever came, returns and the join can finish. The descriptor is closed only after the
    // thread is done with it.
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  RefusingPeer(const RefusingPeer&) = delete;
  RefusingPeer& operator=(const RefusingPeer&) = delete;

  const std::string& port() const { return port_; }
  // Waits for the session to end (the sender has closed it once it returns).
  bool sawQuit() {
    // Joining first means `sawQuit_` is read only after the session has ended.
    if (thread_.joinable()) thread_.join();
    return sawQuit_;
  }

 private:
  void serve() {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    timeval tv{5, 0};
    // The 5-second receive timeout ends the session if the client stops talking, so the thread and
    // the destructor cannot hang.
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto say = [c](std::string_view text) { (void)!write(c, text.data(), text.size()); };
    say("220 peer ESMTP\r\n");
    std::string buf;
    char chunk[512];
    bool awaitingCredentials = false;
    for (;;) {
      size_t eol;
      while ((eol = buf.find("\r\n")) == std::string::npos) {
        ssize_t n = read(c, chunk, sizeof chunk);
        // End of stream, an error or the timeout all end the session.
        if (n <= 0) return (void)close(c);
        buf.append(chunk, static_cast<size_t>(n));
      }
      const std::string line = buf.substr(0, eol);
      buf.erase(0, eol + 2);
      // Case-insensitive prefix match: each line character is upper-cased and compared with `cmd`,
      // so `cmd` must be written in capitals.
      auto is = [&line](std::string_view cmd) {
        return line.size() >= cmd.size() &&
               std::equal(cmd.begin(), cmd.end(), line.begin(), [](char a, char b) { return a == std::toupper(b); });
      };
      // After a bare AUTH PLAIN, the next line is the credentials and must not be matched as a
      // command. Any credentials are accepted.
      if (awaitingCredentials) {
        awaitingCredentials = false;
        say("235 2.7.0 accepted\r\n");
      } else if (is("EHLO")) {
        say("250-peer\r\n250 AUTH PLAIN\r\n");
      } else if (is("AUTH PLAIN ")) {
        say("235 2.7.0 accepted\r\n");
      } else if (is("AUTH PLAIN")) {
        awaitingCredentials = true;
        say("334 \r\n");
      } else if (is("RCPT")) {
        say(rcptReply_);
      } else if (is("QUIT")) {
        sawQuit_ = true;
        say("221 2.0.0 bye\r\n");
        return (void)close(c);
      } else {
        say("250 ok\r\n");  // MAIL FROM, RSET
      }
    }
  }

  int fd_ = -1;
  std::string port_;
  std::string rcptReply_;
  // Atomic because the serve thread writes it.
  std::atomic<bool> sawQuit_{false};
  std::thread thread_;
};

// libcurl closes a refused session with QUIT; the server's "221" answer
// must not replace the refusal the caller needs to see.
TEST(SendRefusal, RecipientRefusalKeepsTheServersWords) {
  // A multi-line reply must reach the caller with its lines joined by a space, as in the second
  // case.
  struct Case { const char* reply; const char* want; };
  const Case cases[] = {
      {"550 5.1.1 no such user\r\n", "550 5.1.1 no such user"},
      {"550-5.1.1 mailbox unknown\r\n550 5.1.1 no such user\r\n", "550-5.1.1 mailbox unknown 550 5.1.1 no such user"},
      {"452 4.2.2 mailbox full\r\n", "452 4.2.2 mailbox full"},
  };
  for (const auto& c : cases) {
    RefusingPeer peer(c.reply);
    Options o;
    o.limits.connect = 5s;
    o.limits.total = 10s;
    Status st = sendWith(o, "127.0.0.1", peer.port(), "mq", "pw", "a@example.test", "nobody@example.test", "s",
                         "body");
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message().rfind("SMTP 发送失败: ", 0), 0u) << st.error().message();
    EXPECT_NE(st.error().message().find(c.want), std::string::npos) << st.error().message();
    // The 221 from the closing QUIT must not appear in the error.
    EXPECT_EQ(st.error().message().find("221"), std::string::npos) << st.error().message();
    EXPECT_TRUE(peer.sawQuit()) << "the refusal was not followed by QUIT: the case no longer tests anything";
  }
}

// ---- Against the real server ----------------------------------------------

struct Delivered {
  nlohmann::json meta;  // mail_from, rcpt_tos, login, tls, subject (decoded by Python)
  std::string raw;      // the DATA bytes as received, dot-unstuffed
};

class SmtpServer : public ::testing::Test {
 protected:
  // The ports file holds name=value lines, which are read into `ports_`. GTEST_SKIP here skips the
  // test body when no server directory is given.
  void SetUp() override {
    const char* dir = std::getenv("MQ_TEST_SMTP_DIR");
    if (!dir || !*dir) GTEST_SKIP() << "MQ_TEST_SMTP_DIR not set (scripts/test starts the server)";
    dir_ = dir;
    std::ifstream in(dir_ / "ports");
    for (std::string line; std::getline(in, line);) {
      if (auto eq = line.find('='); eq != std::string::npos) ports_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    ASSERT_TRUE(ports_.contains("tls") && ports_.contains("noauth")) << "no ports file in " << dir_;
  }

  std::string port(const std::string& name) { return ports_.at(name); }
  std::string caFile() { return (dir_ / "ca.pem").string(); }

  // The server's own CA file lets certificate checks pass on the TLS listeners. The limits keep a
  // broken server from hanging the suite.
  Options options(Transport t) {
    Options o;
    o.transport = t;
    o.caFile = caFile();
    o.limits.connect = 5s;
    o.limits.total = 10s;
    return o;
  }

  // Scans the maildir's .json metadata and skips files that fail to parse or lack `rcpt_tos`. It
  // returns the first whose recipients include `rcpt`, along with the raw message named by its
  // "eml" field, or nullopt when none does.
  std::optional<Delivered> deliveredTo(const std::string& rcpt) {
    for (const auto& e : fs::directory_iterator(dir_ / "maildir")) {
      if (e.path().extension() != ".json") continue;
      auto meta = nlohmann::json::parse(readFile(e.path()), nullptr, false);
      if (meta.is_discarded() || !meta.contains("rcpt_tos")) continue;
      for (const auto& r : meta["rcpt_tos"]) {
        if (r == rcpt) return Delivered{meta, readFile(dir_ / "maildir" / meta["eml"].get<std::string>())};
      }
    }
    return std::nullopt;
  }

  // Logins the server saw in AUTH on one listener, successful or not.
  std::vector<std::string> loginsSeen(const std::string& listener) {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "auth.log");
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded() && j["listener"] == listener) out.push_back(j["login"]);
    }
    return out;
  }

  fs::path dir_;
  std::map<std::string, std::string> ports_;
};

// What the data phase must put on the wire for `message`: every line end
// CR LF, and a final CR LF before the terminating dot.
std::string expectedWire(const std::string& message) {
  // A bare LF gains a CR, and an existing CR LF is kept as it is. For example, "a\nb" becomes
  // "a\r\nb\r\n", and "x\r\n" becomes "x\r\n\r\n".
  std::string out;
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (message[i] == '\n' && (i == 0 || message[i - 1] != '\r')) out += '\r';
    out += message[i];
  }
  return out + "\r\n";
}

TEST_F(SmtpServer, CodeMailArrivesThroughThePublicEntryOverStartTLS) {
  // The public entry takes the extra CA from the environment on each call.
  ASSERT_EQ(setenv("MOONQUILL_SMTP_CAFILE", caFile().c_str(), 1), 0);
  std::string to = uniqueAddress("code");
  Status st = SendCode("localhost", port("starttls"), "mq", "mqpass", "noreply@example.test", to, "482913");
  // Unset before the assertion, so a failed send does not leave the CA variable set for later
  // tests.
  unsetenv("MOONQUILL_SMTP_CAFILE");
  ASSERT_TRUE(st) << st.error().message();

  auto got = deliveredTo(to);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->meta["mail_from"], "noreply@example.test");
  EXPECT_EQ(got->meta["login"], "mq");
  EXPECT_EQ(got->meta["tls"], true) << "STARTTLS offered, so the session must be upgraded";
  EXPECT_EQ(got->meta["subject"], std::string(kCodeSubject));
  EXPECT_EQ(got->raw, expectedWire(buildMessage("noreply@example.test", to, kCodeSubject, codeBody("482913"))));
  EXPECT_NE(got->raw.find("验证码为：482913\r\n\r\n验证码 10 分钟内有效"), std::string::npos);
}

TEST_F(SmtpServer, CodeMailWithTheSiteSettings) {
  const char* tmp = std::getenv("MQ_TEST_TMP");
  // A random suffix gives each run its own database directory, under MQ_TEST_TMP when that is set.
  fs::path dir = fs::path(tmp && *tmp ? tmp : fs::temp_directory_path().string()) / ("mq-mail-" + RandomHex(6));
  fs::create_directories(dir);
  auto db = db::open("sqlite", (dir / "site.db").string());
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE(db::Migrate(**db));
  db::setCurrent(*db);
  for (auto [k, v] : {std::pair{"smtp_host", std::string("localhost")}, {"smtp_port", port("starttls")},
                      {"smtp_user", std::string("mq")}, {"smtp_pass", std::string("mqpass")},
                      {"smtp_from", std::string("site@example.test")}}) {
    ASSERT_TRUE(SetSetting(k, v));
  }
  ASSERT_EQ(setenv("MOONQUILL_SMTP_CAFILE", caFile().c_str(), 1), 0);
  std::string to = uniqueAddress("settings");
  Status st = SendCodeWithSettings(to, "777001");
  unsetenv("MOONQUILL_SMTP_CAFILE");
  // The current database is cleared, closed and deleted before asserting, so a failure does not
  // leave it as the process-wide database.
  db::setCurrent(nullptr);
  db->reset();
  fs::remove_all(dir);
  ASSERT_TRUE(st) << st.error().message();

  auto got = deliveredTo(to);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->meta["mail_from"], "site@example.test");
  EXPECT_EQ(got->meta["subject"], std::string(kCodeSubject));
  EXPECT_NE(got->raw.find("验证码为：777001\r\n"), std::string::npos);
}

TEST_F(SmtpServer, DeliversOverEveryTransport) {
  struct Case {
    const char* listener;
    const char* host;
    Transport transport;
    bool tls;
  } cases[] = {
      {"tls", "localhost", Transport::ImplicitTLS, true},
      {"starttls", "localhost", Transport::StartTLS, true},
      {"plain", "127.0.0.1", Transport::StartTLS, false},  // local: clear text allowed
      {"plain", "localhost", Transport::StartTLS, false},
      {"ipv6", "::1", Transport::StartTLS, false},         // bracketed in the URL
  };
  // Bare LFs, a CR LF, leading dots (stuffed on the wire, unstuffed by the
  // server), a lone dot line that would end DATA early if not stuffed.
  const std::string body = "第一行\n.以点开头\r\n.\n..两个点\n最后一行没有换行";
  const std::string subject = "表白墙 ✉ test";
  for (const auto& c : cases) {
    // Listeners missing from the ports file are skipped instead of failing.
    if (!ports_.contains(c.listener)) continue;  // no IPv6 on this machine
    SCOPED_TRACE(std::string(c.listener) + " via " + c.host);
    // An IPv6 host is tagged "v6", so the colons of "::1" never enter the address.
    std::string to = uniqueAddress(std::string(c.listener) + "-" + (c.host[0] == ':' ? "v6" : c.host));
    Status st = sendWith(options(c.transport), c.host, port(c.listener), "mq", "mqpass", "from@example.test", to,
                         subject, body);
    ASSERT_TRUE(st) << st.error().message();
    auto got = deliveredTo(to);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->meta["rcpt_tos"], nlohmann::json::array({to}));
    EXPECT_EQ(got->meta["login"], "mq");
    EXPECT_EQ(got->meta["tls"], c.tls);
    EXPECT_EQ(got->meta["subject"], subject);
    // The raw DATA must equal the built message after line-end conversion, which checks both
    // dot-stuffing and CR LF handling on the wire.
    EXPECT_EQ(got->raw, expectedWire(buildMessage("from@example.test", to, subject, body)));
  }
}

TEST_F(SmtpServer, WrongPasswordIsAnAuthenticationError) {
  struct Case {
    const char* listener;
    Transport transport;
  } cases[] = {{"tls", Transport::ImplicitTLS}, {"starttls", Transport::StartTLS}, {"plain", Transport::StartTLS}};
  for (const auto& c : cases) {
    std::string to = uniqueAddress(c.listener);
    // The wrong password must give the authentication error with the server's 535 code, and no
    // mail must be delivered.
    Status st = sendWith(options(c.transport), "localhost", port(c.listener), "mq", "wrong", "a@example.test", to,
                         "s", "body");
    ASSERT_FALSE(st) << c.listener;
    EXPECT_EQ(st.error().message().rfind("SMTP 认证失败: ", 0), 0u) << st.error().message();
    EXPECT_NE(st.error().message().find("535"), std::string::npos) << st.error().message();
    EXPECT_FALSE(deliveredTo(to)) << c.listener;
  }
}

TEST_F(SmtpServer, ServerWithoutAuthIsRefusedAndGetsNoMail) {
  std::string to = uniqueAddress("noauth");
  // The noauth listener offers no AUTH, so sending with credentials is refused with a message
  // naming AUTH.
  Status st = sendWith(options(Transport::StartTLS), "127.0.0.1", port("noauth"), "mq", "mqpass", "a@example.test",
                       to, "s", "body");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("SMTP 认证失败: ", 0), 0u) << st.error().message();
  EXPECT_NE(st.error().message().find("AUTH"), std::string::npos) << st.error().message();
  EXPECT_FALSE(deliveredTo(to));
}

TEST_F(SmtpServer, PasswordIsNeverSentInClearToARemoteHost) {
  // 127.0.0.2 is loopback, but not one of the names counted as local.
  std::string login = fmt::format("probe-{}", getpid());
  std::string to = uniqueAddress("remote");
  // The "remote" listener is expected to offer no STARTTLS, so the send must stop with a message
  // naming STARTTLS before it logs in.
  Status st = sendWith(options(Transport::StartTLS), "127.0.0.2", port("remote"), login, "secret", "a@example.test",
                       to, "s", "body");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("STARTTLS"), std::string::npos) << st.error().message();
  EXPECT_FALSE(deliveredTo(to));

  // The same listener kind on a local name does receive the login: the log
  // would have shown a leak.
  std::string control = login + "-control";
  // This control send is also expected to fail, yet its login must appear exactly once in the
  // plain listener's log. That shows the log records logins, so an empty remote log is meaningful.
  ASSERT_FALSE(sendWith(options(Transport::StartTLS), "127.0.0.1", port("plain"), control, "secret",
                        "a@example.test", to, "s", "body"));
  auto remote = loginsSeen("remote");
  auto plain = loginsSeen("plain");
  EXPECT_EQ(std::count(remote.begin(), remote.end(), login), 0);
  EXPECT_EQ(std::count(plain.begin(), plain.end(), control), 1);
}

TEST_F(SmtpServer, UntrustedCertificateFailsOnBothTLSPaths) {
  struct Case {
    const char* listener;
    Transport transport;
  } cases[] = {{"tls", Transport::ImplicitTLS}, {"starttls", Transport::StartTLS}};
  for (const auto& c : cases) {
    Options o = options(c.transport);
    // Without the test CA, verification against the system store must fail on both paths with the
    // TLS connection prefix, and no mail must arrive.
    o.caFile.clear();  // the test CA is not in the system store
    std::string to = uniqueAddress(c.listener);
    Status st = sendWith(o, "localhost", port(c.listener), "mq", "mqpass", "a@example.test", to, "s", "body");
    ASSERT_FALSE(st) << c.listener;
    EXPECT_EQ(st.error().message().rfind("SSL 连接失败: ", 0), 0u) << st.error().message();
    EXPECT_FALSE(deliveredTo(to));
  }
}

}  // namespace
}  // namespace mq::mail
