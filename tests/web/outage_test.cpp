// Black-box checks of the service while its MariaDB is away and after it
// returns. The shared server is never stopped: the site is installed
// through a TCP relay of the test's own, which can be cut (every relayed
// connection closed, new ones dropped at once) and restored.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/value.h"
#include "support/backend.h"
#include "support/forms.h"
#include "support/harness.h"

using namespace mqtest;
using Headers = std::vector<std::pair<std::string, std::string>>;

namespace {

// A loopback TCP relay to host:port with a switch.
class Relay {
 public:
  Relay(const std::string& host, int port) {
    target_.sin_family = AF_INET;
    target_.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &target_.sin_addr);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listener_, 64) == 0) {
      socklen_t len = sizeof a;
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    }
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~Relay() {
    stop_ = true;
    cut();
    acceptor_.join();
    std::vector<std::thread> pumps;
    {
      std::lock_guard lock(mu_);
      pumps.swap(pumps_);
    }
    for (auto& t : pumps) t.join();
    ::close(listener_);
  }
  int port() const { return port_; }

  // Closes every relayed connection; new ones are closed as soon as accepted.
  void cut() {
    std::lock_guard lock(mu_);
    cut_ = true;
    for (int fd : live_) ::shutdown(fd, SHUT_RDWR);
  }
  void restore() { cut_ = false; }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int in = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) continue;
      int out = cut_ ? -1 : ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (out < 0 || ::connect(out, reinterpret_cast<sockaddr*>(&target_), sizeof target_) != 0) {
        if (out >= 0) ::close(out);
        ::close(in);
        continue;
      }
      std::lock_guard lock(mu_);
      if (cut_) {  // cut while connecting
        ::close(in);
        ::close(out);
        continue;
      }
      live_.push_back(in);
      live_.push_back(out);
      pumps_.emplace_back([this, in, out] { pump(in, out); });
    }
  }
  void pump(int a, int b) {
    char buf[16384];
    for (;;) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 200) < 0) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!p[i].revents) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) done = true;
        for (ssize_t off = 0; n > 0 && off < n;) {
          ssize_t w = ::write(p[1 - i].fd, buf + off, static_cast<size_t>(n - off));
          if (w <= 0) {
            done = true;
            break;
          }
          off += w;
        }
      }
      if (done || stop_) break;
    }
    std::lock_guard lock(mu_);
    std::erase(live_, a);
    std::erase(live_, b);
    ::close(a);
    ::close(b);
  }

  sockaddr_in target_{};
  int listener_ = -1, port_ = 0;
  std::atomic<bool> cut_{false}, stop_{false};
  std::mutex mu_;  // guards live_ and pumps_
  std::vector<int> live_;
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};

class MariaDBAway : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = Backend::make("mysql");
    if (!backend_->usable()) GTEST_SKIP() << "MQ_TEST_MYSQL not set";
    relay_ = std::make_unique<Relay>(backend_->host, std::stoi(backend_->port));
    ASSERT_NE(relay_->port(), 0);
    ASSERT_TRUE(svc_.start()) << svc_.log();
    Fields f = backend_->installFields();
    for (auto& [k, v] : f) {
      if (k == "mysql_host") v = "127.0.0.1";
      if (k == "mysql_port") v = std::to_string(relay_->port());
    }
    auto r = fetch(svc_.port(), {"POST", "/install", {{"Content-Type", "application/x-www-form-urlencoded"}}, form(f)});
    ASSERT_EQ(r.status, 200) << r.body << svc_.log();
    db_ = backend_->open(svc_);
    ASSERT_TRUE(db_);
    ASSERT_TRUE(db_->exec("INSERT INTO apikeys(name,api_key,status,last_used,created_at) VALUES('t',?,1,'','x')",
                          kKey));
    token_ = get(svc_.port(), "/favicon.svg").setCookie("nyx_csrf");
  }
  void TearDown() override {
    svc_.stop();
    relay_.reset();
  }

  HttpResponse apiPost(const std::string& content) {
    return fetch(svc_.port(), {"POST", "/api/v1/posts", {{"Content-Type", "application/json"}, {"X-API-Key", kKey}},
                               "{\"content\":\"" + content + "\"}"});
  }
  Headers withToken(Headers h) {
    h.emplace_back("Cookie", "nyx_csrf=" + token_);
    h.emplace_back("X-CSRF-Token", token_);
    return h;
  }
  // Polls the health endpoint until it answers `status` (false after 15 s).
  bool healthBecomes(int status) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < until)
      if (get(svc_.port(), "/healthz").status == status) return true;
    return false;
  }

  static constexpr const char* kKey = "outage-api-key-01";
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<Relay> relay_;
  Service svc_;
  std::shared_ptr<mq::db::Database> db_;
  std::string token_;
};

TEST_F(MariaDBAway, EveryEndpointSaysUnavailableAndRecoversWithoutLosingPosts) {
  std::vector<int64_t> acknowledged;
  for (int i = 0; i < 5; ++i) {
    auto r = apiPost("出事前第" + std::to_string(i) + "条");
    ASSERT_EQ(r.status, 200) << r.body;
    acknowledged.push_back(mq::parseJSON(r.body)->get("id").asInt());
  }
  const std::string post = "/post/" + std::to_string(acknowledged.front());

  struct Case {
    std::string method, path;
    Headers headers;
    std::string body;
    bool json;      // a JSON endpoint (else a page)
    int afterward;  // its status once the database is back
  };
  const std::string multipartType = "multipart/form-data; boundary=mqBoundary7";
  std::vector<Case> cases{
      {"GET", "/api/v1/posts", {}, "", true, 200},
      {"GET", "/", {}, "", false, 200},
      {"GET", post, {}, "", false, 200},
      {"POST", "/api/v1/posts", {{"Content-Type", "application/json"}, {"X-API-Key", kKey}},
       "{\"content\":\"断线时\"}", true, 200},
      // No captcha: once the database is back this is the visitor's mistake.
      {"POST", "/compose", withToken({{"Content-Type", multipartType}}), multipart({{"content", "断线时"}}), true,
       400},
      {"POST", "/login", withToken({{"Content-Type", "application/x-www-form-urlencoded"}}),
       form({{"username", "nobody"}, {"password", "wrong-pass"}}), false, 200},
  };

  relay_->cut();
  ASSERT_TRUE(healthBecomes(503)) << svc_.log();
  EXPECT_FALSE(get(svc_.port(), "/healthz").header("Retry-After").empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = fetch(svc_.port(), {c.method, c.path, c.headers, c.body});
    EXPECT_EQ(r.status, 503) << r.body.substr(0, 300);
    EXPECT_FALSE(r.header("Retry-After").empty());
    if (c.json) {
      auto v = mq::parseJSON(r.body);
      ASSERT_TRUE(v) << r.body;
      EXPECT_FALSE(v->get("ok").asBool());
      EXPECT_EQ(v->get("msg").asString(), "服务暂时不可用，请稍后再试");
    } else {
      EXPECT_NE(r.header("Content-Type").find("text/html"), std::string::npos);
      EXPECT_NE(r.body.find("服务暂时不可用，请稍后再试"), std::string::npos);
      EXPECT_NE(r.body.find("</html>"), std::string::npos);  // the whole frame, not a bare line
    }
  }

  relay_->restore();
  ASSERT_TRUE(healthBecomes(200)) << svc_.log();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " after the return");
    auto r = fetch(svc_.port(), {c.method, c.path, c.headers, c.body});
    EXPECT_EQ(r.status, c.afterward) << r.body.substr(0, 300);
  }
  // Every post acknowledged before the cut is still there; the one refused
  // during it was not written.
  auto rows = db_->query("SELECT id FROM posts WHERE content LIKE '出事前%' ORDER BY id");
  ASSERT_TRUE(rows);
  std::vector<int64_t> stored;
  for (const auto& row : *rows) stored.push_back(row.getInt(0));
  EXPECT_EQ(stored, acknowledged);
  auto during = db_->queryRow("SELECT COUNT(*) FROM posts WHERE content='断线时'");
  ASSERT_TRUE(during && *during);
  EXPECT_EQ((**during).getInt(0), 1);  // only the API post sent after the return
}

}  // namespace
