// Black-box checks of the service while its database is away and after it
// returns. The shared MariaDB is never stopped: the site is installed
// through a TCP relay of the test's own, which can be cut (every relayed
// connection closed, new ones dropped at once) and restored. SQLite's
// outage is a full disk: the data folder is a small tmpfs the test fills
// (where it may mount one).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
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

// An installed site with an active API key, whatever its database.
class SiteAway : public ::testing::Test {
 protected:
  void TearDown() override { svc_.stop(); }

  void install(const Fields& fields) {
    ASSERT_TRUE(svc_.start()) << svc_.log();
    auto r =
        fetch(svc_.port(), {"POST", "/install", {{"Content-Type", "application/x-www-form-urlencoded"}}, form(fields)});
    ASSERT_EQ(r.status, 200) << r.body << svc_.log();
    db_ = backend_->open(svc_);
    ASSERT_TRUE(db_);
    ASSERT_TRUE(db_->exec("INSERT INTO apikeys(name,api_key,status,last_used,created_at) VALUES('t',?,1,'','x')",
                          kKey));
    token_ = get(svc_.port(), "/favicon.svg").setCookie("nyx_csrf");
  }

  HttpResponse apiPost(const std::string& content) {
    return fetch(svc_.port(), {"POST", "/api/v1/posts", {{"Content-Type", "application/json"}, {"X-API-Key", kKey}},
                               "{\"content\":\"" + content + "\"}"});
  }
  // Posts through the API; the ids acknowledged.
  std::vector<int64_t> postSome(const std::string& prefix, int n) {
    std::vector<int64_t> ids;
    for (int i = 0; i < n; ++i) {
      auto r = apiPost(prefix + std::to_string(i) + "条");
      EXPECT_EQ(r.status, 200) << r.body;
      if (auto v = mq::parseJSON(r.body)) ids.push_back(v->get("id").asInt());
    }
    return ids;
  }
  std::vector<int64_t> storedIds(const std::string& prefix) {
    std::vector<int64_t> ids;
    auto rows = db_->query("SELECT id FROM posts WHERE content LIKE ? ORDER BY id", prefix + "%");
    EXPECT_TRUE(rows);
    if (rows)
      for (const auto& row : *rows) ids.push_back(row.getInt(0));
    return ids;
  }
  Headers withToken(Headers h) {
    h.emplace_back("Cookie", "nyx_csrf=" + token_);
    h.emplace_back("X-CSRF-Token", token_);
    return h;
  }
  // The cookie of the administrator the installation made.
  Headers signInAdmin() {
    auto r = fetch(svc_.port(), {"POST", "/admin/login",
                                 withToken({{"Content-Type", "application/x-www-form-urlencoded"}}),
                                 form({{"username", "boss"}, {"password", "secret1"}})});
    EXPECT_EQ(r.status, 303) << r.body;
    return {{"Cookie", "nyx_admin=" + r.setCookie("nyx_admin")}};
  }
  // Polls the health endpoint until it answers `status` (false after 15 s).
  bool healthBecomes(int status) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < until)
      if (get(svc_.port(), "/healthz").status == status) return true;
    return false;
  }

  struct Case {
    std::string method, path;
    Headers headers;
    std::string body;
    bool json;      // a JSON endpoint (else a page)
    int afterward;  // its status once the database is back
  };
  // Every case answers 503 with Retry-After: JSON {"ok":false,…} or a page
  // in the site's frame.
  void expectUnavailable(const std::vector<Case>& cases) {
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
  }
  void expectAnswered(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.method + " " + c.path + " after the return");
      auto r = fetch(svc_.port(), {c.method, c.path, c.headers, c.body});
      EXPECT_EQ(r.status, c.afterward) << r.body.substr(0, 300);
    }
  }

  static constexpr const char* kKey = "outage-api-key-01";
  std::unique_ptr<Backend> backend_;
  Service svc_;
  std::shared_ptr<mq::db::Database> db_;
  std::string token_;
};

class MariaDBAway : public SiteAway {
 protected:
  void SetUp() override {
    backend_ = Backend::make("mysql");
    if (!backend_->usable()) GTEST_SKIP() << "MQ_TEST_MYSQL not set";
    relay_ = std::make_unique<Relay>(backend_->host, std::stoi(backend_->port));
    ASSERT_NE(relay_->port(), 0);
    Fields f = backend_->installFields();
    for (auto& [k, v] : f) {
      if (k == "mysql_host") v = "127.0.0.1";
      if (k == "mysql_port") v = std::to_string(relay_->port());
    }
    install(f);
  }
  void TearDown() override {
    SiteAway::TearDown();
    relay_.reset();
  }
  // How often the service's log holds `what`, once the log holds it at
  // least `atLeast` times or 10 s have passed (health probes meanwhile let
  // the service notice the return).
  size_t logCount(const std::string& what, size_t atLeast) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      std::string log = svc_.log();
      size_t n = 0;
      for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
      if (n >= atLeast || std::chrono::steady_clock::now() > until) return n;
      get(svc_.port(), "/healthz");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  std::unique_ptr<Relay> relay_;
};

TEST_F(MariaDBAway, EveryEndpointSaysUnavailableAndRecoversWithoutLosingPosts) {
  std::vector<int64_t> acknowledged = postSome("出事前第", 5);
  ASSERT_EQ(acknowledged.size(), 5u);
  const std::string post = "/post/" + std::to_string(acknowledged.front());
  const Headers admin = signInAdmin();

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
      {"GET", "/admin", admin, "", false, 200},
      {"GET", "/admin/posts", admin, "", false, 200},
  };

  relay_->cut();
  ASSERT_TRUE(healthBecomes(503)) << svc_.log();
  EXPECT_FALSE(get(svc_.port(), "/healthz").header("Retry-After").empty());
  expectUnavailable(cases);
  expectUnavailable(cases);

  relay_->restore();
  ASSERT_TRUE(healthBecomes(200)) << svc_.log();
  expectAnswered(cases);
  // However many requests failed meanwhile, the log tells the outage once
  // and its end once.
  EXPECT_EQ(logCount("数据库已恢复", 1), 1u) << svc_.log();
  EXPECT_EQ(logCount("数据库不可用", 1), 1u) << svc_.log();

  // Every post acknowledged before the cut is still there; the one refused
  // during it was not written.
  EXPECT_EQ(storedIds("出事前"), acknowledged);
  auto during = db_->queryRow("SELECT COUNT(*) FROM posts WHERE content='断线时'");
  ASSERT_TRUE(during && *during);
  EXPECT_EQ((**during).getInt(0), 1);  // only the API post sent after the return
}

// The SQLite file on a disk of its own that the test fills up: reads still
// work, every write fails.
class SQLiteDiskFull : public SiteAway {
 protected:
  void SetUp() override {
    mountPoint_ = svc_.dataDir();
    std::filesystem::create_directories(mountPoint_);
    if (::mount("tmpfs", mountPoint_.c_str(), "tmpfs", 0, "size=8m,mode=0755") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "); needs CAP_SYS_ADMIN";
    mounted_ = true;
    backend_ = Backend::make("sqlite");
    install(backend_->installFields());
  }
  void TearDown() override {
    SiteAway::TearDown();
    db_.reset();
    if (mounted_) ::umount2(mountPoint_.c_str(), MNT_DETACH);
  }
  // Empties the write-ahead log (so the next write must grow it), then
  // takes every free byte of the disk.
  void fillDisk() {
    auto cp = db_->queryRow("PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_TRUE(cp && *cp);
    ASSERT_EQ((**cp).getInt(0), 0) << "checkpoint blocked";
    int fd = ::open((mountPoint_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string chunk(1 << 16, 'x');
    for (size_t size : {chunk.size(), size_t{4096}, size_t{1}})
      while (::write(fd, chunk.data(), size) > 0) {
      }
    ::close(fd);
  }
  void freeDisk() { std::filesystem::remove(mountPoint_ + "/filler"); }

  std::string mountPoint_;
  bool mounted_ = false;
};

TEST_F(SQLiteDiskFull, WritesSayUnavailableAndTheSiteRecovers) {
  std::vector<int64_t> acknowledged = postSome("满盘前第", 3);
  ASSERT_EQ(acknowledged.size(), 3u);
  auto doomed = apiPost("待删除");
  ASSERT_EQ(doomed.status, 200);
  const std::string doomedId = std::to_string(mq::parseJSON(doomed.body)->get("id").asInt());
  const Headers adminForm{{"Content-Type", "application/x-www-form-urlencoded"},
                          {"Cookie", "nyx_csrf=" + token_ + "; " + signInAdmin().front().second},
                          {"X-CSRF-Token", token_}};

  const Headers apiForm{{"Content-Type", "application/x-www-form-urlencoded"}, {"X-API-Key", kKey}};
  std::vector<Case> writes{
      {"POST", "/api/v1/posts", {{"Content-Type", "application/json"}, {"X-API-Key", kKey}},
       "{\"content\":\"满盘时\"}", true, 200},
      {"POST", "/api/v1/comments", apiForm,
       form({{"post_id", std::to_string(acknowledged.front())}, {"content", "满盘时的评论"}}), true, 200},
      {"POST", "/admin/posts/delete", adminForm, form({{"id", doomedId}}), false, 303},
  };

  fillDisk();
  expectUnavailable(writes);
  // Reading needs no space: the wall and the health check still answer.
  EXPECT_EQ(get(svc_.port(), "/").status, 200);
  EXPECT_EQ(get(svc_.port(), "/healthz").status, 200);
  EXPECT_EQ(storedIds("待删除").size(), 1u);  // a failed delete is not half done

  freeDisk();
  expectAnswered(writes);
  EXPECT_EQ(storedIds("满盘前"), acknowledged);
  EXPECT_EQ(storedIds("满盘时").size(), 1u);
  EXPECT_TRUE(storedIds("待删除").empty());
}

}  // namespace
