// nyx.http against peers on loopback that the tests start: which addresses
// are refused, redirects, credentials across hosts, injected line breaks,
// response limits (inflated bytes counted) and a peer that never answers.
// Also nyx.mail and nyx.media through the host's services.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "apps/net_guard.h"
#include "apps/nyx_support.h"
#include "fixture.h"

using namespace mq;
using namespace mq::apps;
using namespace mq::apps::testing;
using namespace std::chrono_literals;

namespace {

// A minimal HTTP peer on 127.0.0.1: `answer` gets the request head and
// returns the raw response bytes; an empty answer holds the connection
// open without a byte until the peer is destroyed.
class LocalPeer {
 public:
  using Answer = std::function<std::string(const std::string& head)>;
  // The listening socket and the accept thread are both live once the constructor returns, so a
  // test can read port() and send a request at once.
  explicit LocalPeer(Answer answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The zeroed address leaves sin_port at 0, so bind lets the kernel choose a free loopback
    // port; getsockname below reads back which one was given, and port() reports it.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The thread starts last, after fd_ and port_ are set, because acceptLoop reads fd_ from the
    // first iteration.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  // stop_ is raised first so that acceptLoop and every serve loop leave within one 20 ms poll,
  // including a connection held open by an empty answer.
  ~LocalPeer() {
    stop_ = true;
    // The acceptor is joined before conns_ is taken, so no connection thread can be added after
    // the swap and then missed by the joins.
    acceptor_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard lk(mu_);
      // The threads are moved out under the lock and joined outside it, because a serve thread
      // still takes mu_ to record its head.
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Counts each accepted connection, including those that never send a complete head; tests expect
  // 0 to show that a request was refused before any connect.
  int connections() const { return accepted_.load(); }
  // Returned as a copy under mu_, because serve threads may still be appending.
  std::vector<std::string> heads() {
    std::lock_guard lk(mu_);
    return heads_;
  }

 private:
  // Each 20 ms poll timeout returns control so stop_ is checked, and accept4 runs only when a
  // connection is pending, so the loop never blocks past shutdown.
  void acceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Counted before the thread is started, so connections() already includes this peer when its
      // serve thread begins.
      ++accepted_;
      std::lock_guard lk(mu_);
      conns_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    // Each request on the connection gets a fresh head, and answer_ runs once per complete head.
    for (;;) {  // keep-alive: one request after another
      std::string head;
      char buf[4096];
      // Reads until the blank line that ends a request head; a body is never waited for, and any
      // bytes in the last chunk after the blank line stay in head.
      while (head.find("\r\n\r\n") == std::string::npos && !stop_) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        ssize_t n = ::read(c, buf, sizeof buf);
        // A return of 0 means the client closed, for example at the end of a keep-alive, and a
        // negative value is a read error; either way the connection ends here.
        if (n <= 0) {
          ::close(c);
          return;
        }
        head.append(buf, static_cast<size_t>(n));
      }
      // A stop during a partial head sends nothing and does not record the head.
      if (stop_) break;
      {
        std::lock_guard lk(mu_);
        heads_.push_back(head);
      }
      // answer_ runs on this connection's thread, so answers that touch test state must allow
      // concurrent calls, as the redirect test's atomic counter does.
      std::string out = answer_(head);
      // An empty answer keeps the socket open without a byte until the destructor raises stop_,
      // which gives tests a peer that never answers.
      if (out.empty()) {
        while (!stop_) std::this_thread::sleep_for(10ms);
        break;
      }
      for (size_t off = 0; off < out.size();) {
        // MSG_NOSIGNAL turns a send to a client that hung up into an error return instead of a
        // SIGPIPE that would end the test process; a partial send continues from off.
        ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
    }
    ::close(c);
  }

  Answer answer_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  // mu_ guards conns_ and heads_; stop_ and accepted_ are atomics and are read without it.
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<std::string> heads_;
};

// Builds a whole response with reason phrase X and a length taken from the body; extra must be
// complete header lines, so response(404, "gone") gives "HTTP/1.1 404 X\r\nContent-Length:
// 4\r\n\r\ngone".
std::string response(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         extra + "\r\n" + body;
}

// Returns the request target between the first two spaces, so "GET /missing HTTP/1.1" gives
// "/missing".
std::string pathOf(const std::string& head) {
  auto sp = head.find(' ');
  return head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
}

// Pipes n zero bytes from /dev/zero through gzip, which gives a body far smaller than what it
// inflates to; the limit test checks that it is under 64 KiB.
std::string gzipOfZeros(size_t n) {
  std::string cmd = "head -c " + std::to_string(n) + " /dev/zero | gzip -c";
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  char buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, got);
  ::pclose(f);
  return out;
}

// TearDown unloads every app and clears the host hooks, because the registry and the host are
// shared by the whole process.
class NyxHttp : public ::testing::Test {
 protected:
  void TearDown() override {
    unloadAll();
    SetHost({});
  }
  // Loads an app that forwards its argument to nyx.http.request.
  void load(std::vector<std::string> perms, int timeoutMs = 1500) {
    // The app has a single function, req, that passes its argument straight to nyx.http.request,
    // so each test controls the request options directly.
    auto spec = folders.write("net", "function setup() {} function req(o) { return nyx.http.request(o); }", timeoutMs);
    spec.permissions = std::move(perms);
    mustLoad(spec);
  }
  Result<Value> request(Map opts, std::chrono::milliseconds budget = 1500ms) {
    Value arg(std::move(opts));
    // arg is captured by value, so the lambda owns it while it runs on the worker thread; {&arg,
    // 1} passes it as the only argument.
    return GetApp("net")->worker->Do(budget, [arg](Runtime& rt) { return rt.callFn("req", {&arg, 1}); });
  }
  AppFolders folders;
};

}  // namespace

TEST(NetGuard, OnlyGloballyRoutableUnicastPasses) {
  struct Case {
    const char* ip;
    bool global;
  } cases[] = {
      {"8.8.8.8", true},           {"1.1.1.1", true},          {"2606:4700::1111", true},
      {"127.0.0.1", false},        {"127.255.1.2", false},     {"0.0.0.0", false},
      {"10.1.2.3", false},         {"172.16.0.1", false},      {"172.31.255.255", false},
      {"172.32.0.1", true},        {"192.168.1.1", false},     {"169.254.169.254", false},
      {"100.64.0.1", false},       {"100.100.100.200", false}, {"100.128.0.1", true},
      {"192.0.0.8", false},        {"192.0.2.1", false},       {"198.18.0.1", false},
      {"198.19.255.1", false},     {"198.51.100.7", false},    {"203.0.113.9", false},
      {"224.0.0.1", false},        {"239.1.1.1", false},       {"240.0.0.1", false},
      {"255.255.255.255", false},  {"::1", false},             {"::", false},
      {"::ffff:127.0.0.1", false}, {"[::ffff:10.0.0.1]", false}, {"::ffff:8.8.8.8", true},
      {"64:ff9b::a00:1", false},   {"2002:7f00:1::", false},   {"2002:808:808::", true},
      {"fc00::1", false},          {"fd12::1", false},         {"fe80::1", false},
      {"ff02::1", false},          {"2001:db8::1", false},     {"2001::1", false},
      {"::127.0.0.1", false},      {"not-an-ip", false},
  };
  // Each failure prints the address that was misjudged.
  for (auto& c : cases) EXPECT_EQ(globalUnicastText(c.ip), c.global) << c.ip;
}

// A 404 answer must come back as a response with its status, not as an error; of two header lines
// that differ only in case, the app expects the first value under X-Thing.
TEST_F(NyxHttp, AnswersOfAnyStatusAreResponses) {
  LocalPeer peer([](const std::string& head) {
    if (pathOf(head) == "/missing") return response(404, "gone", "x-thing: a\r\nX-Thing: b\r\n");
    auto ua = head.find("User-Agent: ");
    // Echoes the User-Agent value as the body: 12 is the length of "User-Agent: ", and the value
    // runs to the end of its line.
    return response(200, head.substr(ua + 12, head.find("\r\n", ua) - ua - 12));
  });
  load({"net", "net.local"});
  std::string base = "http://127.0.0.1:" + std::to_string(peer.port());
  // The URL is padded with spaces on both sides, and the request must still reach /missing.
  auto r = request({{"url", Value(" " + base + "/missing ")}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->get("status").asInt(), 404);
  EXPECT_EQ(r->get("body").asString(), "gone");
  EXPECT_EQ(r->get("headers").get("X-Thing").asString(), "a");
  r = request({{"url", Value(base + "/ua")}});
  ASSERT_TRUE(r) << r.error().message();
  // With no headers given, the request still carries a default User-Agent, which the peer echoes
  // back.
  EXPECT_EQ(r->get("body").asString(), "MoonQuill-Plugin/1.0");
  // The app's lowercase user-agent header replaces the default, so only the app's value is echoed.
  r = request({{"url", Value(base + "/ua")}, {"headers", Value(Map{{"user-agent", Value("mine")}})}});
  EXPECT_EQ(r->get("body").asString(), "mine");
}

// The first loop tries six spellings of loopback (dotted, short, hex, a single decimal, bracketed
// IPv4-mapped IPv6, and a name); without net.local each must be refused and the peer must see no
// connection.
TEST_F(NyxHttp, LocalAddressesNeedNetLocal) {
  LocalPeer peer([](const std::string&) { return response(200, "reached"); });
  std::string port = std::to_string(peer.port());
  const std::string spellings[] = {"127.0.0.1", "127.1", "0x7f000001", "2130706433", "[::ffff:127.0.0.1]", "localhost"};
  load({"net"});
  for (auto& host : spellings) {
    auto r = request({{"url", Value("http://" + host + ":" + port + "/")}});
    ASSERT_FALSE(r) << host;
    EXPECT_NE(std::string(r.error().message()).find("禁止"), std::string::npos) << r.error().message() << host;
  }
  EXPECT_EQ(peer.connections(), 0);
  // Permissions are read at load time, so the app is unloaded and loaded again with net.local
  // before the second loop.
  unloadAll();
  load({"net", "net.local"});
  for (auto& host : {"127.0.0.1", "127.1", "0x7f000001", "localhost"}) {
    auto r = request({{"url", Value(std::string("http://") + host + ":" + port + "/")}});
    ASSERT_TRUE(r) << host << ": " << r.error().message();
    EXPECT_EQ(r->get("body").asString(), "reached");
  }
}

// Each case is refused by the checks that run before a connection: an empty URL, schemes other
// than http and https, CR or LF in the URL, the method, a header value or a header name, and a
// space in a header name.
TEST_F(NyxHttp, RefusesBadRequestsBeforeConnecting) {
  LocalPeer peer([](const std::string&) { return response(200, "ok"); });
  std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/";
  load({"net", "net.local"});
  struct Case {
    Map opts;
    const char* message;
  } cases[] = {
      {{{"url", Value("")}}, "缺少 url"},
      {{{"url", Value("ftp://example.com/x")}}, "仅支持 http/https 协议"},
      {{{"url", Value("file:///etc/passwd")}}, "仅支持 http/https 协议"},
      {{{"url", Value(url + "\r\nX-Injected: 1")}}, "控制字符"},
      {{{"url", Value(url)}, {"method", Value("GET /x HTTP/1.1\r\nX: y")}}, "控制字符"},
      {{{"url", Value(url)}, {"headers", Value(Map{{"X-A", Value("v\r\nX-Injected: 1")}})}}, "控制字符"},
      {{{"url", Value(url)}, {"headers", Value(Map{{"X-A\nB", Value("v")}})}}, "控制字符"},
      {{{"url", Value(url)}, {"headers", Value(Map{{"Bad Name", Value("v")}})}}, "请求头名无效"},
  };
  for (auto& c : cases) {
    auto r = request(c.opts);
    ASSERT_FALSE(r) << c.message;
    EXPECT_NE(std::string(r.error().message()).find(c.message), std::string::npos) << r.error().message();
  }
  EXPECT_EQ(peer.connections(), 0);
  // A string in place of the options object is refused with its own message.
  Value notObject("x");
  auto r = GetApp("net")->worker->Do(1500ms, [&](Runtime& rt) { return rt.callFn("req", {&notObject, 1}); });
  EXPECT_NE(std::string(r.error().message()).find("需要一个对象参数"), std::string::npos) << r.error().message();
  unloadAll();
  // Loaded again with no permissions at all, the same URL fails with the missing-permission
  // message.
  load({});
  EXPECT_NE(std::string(request({{"url", Value(url)}}).error().message()).find("未声明权限 net"), std::string::npos);
}

TEST_F(NyxHttp, RedirectsDropCredentialsOnAnotherHostAndStopAtTen) {
  std::atomic<int> loops{0};
  // port is filled in after the peer is built; the answer captures it by reference so /other can
  // redirect to the same socket under the name localhost, which counts as another host.
  int port = 0;
  LocalPeer peer([&](const std::string& head) {
    std::string path = pathOf(head);
    // A relative Location must be resolved against the current URL, which keeps the host.
    if (path == "/same") return response(302, "", "Location: /echo\r\n");
    if (path == "/other")
      return response(307, "", "Location: http://localhost:" + std::to_string(port) + "/echo\r\n");
    if (path == "/ftp") return response(302, "", "Location: ftp://127.0.0.1/\r\n");
    if (path == "/loop") {
      ++loops;
      return response(302, "", "Location: /loop\r\n");
    }
    // Any other path echoes the full request head as the body, so a test can read exactly which
    // headers arrived.
    return response(200, head);
  });
  port = peer.port();
  load({"net", "net.local"});
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  // The credential headers use mixed case, and X-Keep is an ordinary header that must survive
  // every redirect.
  Map creds{{"Authorization", Value("Bearer t")}, {"cookie", Value("s=1")}, {"X-Keep", Value("k")}};
  auto same = request({{"url", Value(base + "/same")}, {"headers", Value(creds)}});
  ASSERT_TRUE(same) << same.error().message();
  // A redirect to the same host keeps the Authorization header.
  EXPECT_NE(std::string(same->get("body").asString()).find("Authorization: Bearer t"), std::string::npos) << same->get("body").asString();
  auto other = request({{"url", Value(base + "/other")}, {"headers", Value(creds)}});
  ASSERT_TRUE(other) << other.error().message();
  std::string seen = other->get("body").asString();
  // After the cross-host redirect, Host names the new host and X-Keep arrives, but the bearer
  // token and the cookie value do not.
  EXPECT_NE(std::string(seen).find("Host: localhost"), std::string::npos) << seen;
  EXPECT_NE(std::string(seen).find("X-Keep: k"), std::string::npos) << seen;
  EXPECT_EQ(std::string(seen).find("Bearer"), std::string::npos);
  EXPECT_EQ(std::string(seen).find("s=1"), std::string::npos);
  // A redirect to ftp is refused with the same message as an ftp URL given directly.
  EXPECT_NE(std::string(request({{"url", Value(base + "/ftp")}}).error().message()).find("仅支持 http/https 协议"), std::string::npos);
  EXPECT_NE(std::string(request({{"url", Value(base + "/loop")}}).error().message()).find("重定向次数过多"), std::string::npos);
  // The peer sees exactly ten requests for /loop before the client stops with the
  // too-many-redirects error.
  EXPECT_EQ(loops.load(), 10);
}

TEST_F(NyxHttp, BodyLimitCountsInflatedBytes) {
  // 3 << 20 is 3145728 zero bytes before compression.
  std::string bomb = gzipOfZeros(3 << 20);
  ASSERT_LT(bomb.size(), 64u << 10);
  LocalPeer peer([&](const std::string& head) {
    std::string path = pathOf(head);
    if (path == "/bomb") return response(200, bomb, "Content-Encoding: gzip\r\n");
    if (path == "/ten") return response(200, std::string(10, 'x'));
    return response(200, std::string(11, 'x'));
  });
  load({"net", "net.local"});
  std::string base = "http://127.0.0.1:" + std::to_string(peer.port());
  // max_bytes given as the string "10" is accepted, and a body of exactly 10 bytes is within the
  // limit.
  auto exact = request({{"url", Value(base + "/ten")}, {"max_bytes", Value("10")}});
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->get("body").asString().size(), 10u);
  // An 11-byte body against a numeric limit of 10 fails, and the message names the limit.
  EXPECT_EQ(request({{"url", Value(base + "/eleven")}, {"max_bytes", Value(10)}}).error().message(),
            "Error: 响应体超过 10 字节上限");
  // Out of range: the default of 1 MiB.
  EXPECT_EQ(request({{"url", Value(base + "/bomb")}, {"max_bytes", Value(5 << 20)}}).error().message(),
            "Error: 响应体超过 1048576 字节上限");
}

// The peer holds every connection without answering; the request asks for 30000 ms, but the 800 ms
// budget of the call must end it.
TEST_F(NyxHttp, SlowPeerEndsWithTheCallBudget) {
  LocalPeer peer([](const std::string&) { return std::string(); });
  load({"net", "net.local"}, 800);
  auto start = std::chrono::steady_clock::now();
  auto r = request({{"url", Value("http://127.0.0.1:" + std::to_string(peer.port()) + "/")}, {"timeout_ms", Value(30000)}},
                   800ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  // A 3 s bound leaves room above the 800 ms budget while staying far below the 30000 ms the
  // request asked for.
  EXPECT_LT(took, 3s);
  // The worker is free again at once.
  auto next = request({{"url", Value("ftp://x/")}});
  EXPECT_NE(std::string(next.error().message()).find("仅支持"), std::string::npos) << next.error().message();
}

TEST_F(NyxHttp, MailAndMediaGoThroughTheHost) {
  std::vector<std::string> sent;
  std::string stored;
  // Designated initializers must follow the declaration order of the host's members; only
  // smtp_host gets a value, and every other key reads as an empty string.
  SetHost({.setting = [](std::string_view key) { return key == "smtp_host" ? std::string("mail.example") : ""; },
           .logRow = {},
           .disable = {},
           .sendMail =
               [&](std::string_view to, std::string_view subject, std::string_view body) -> Status {
             sent.push_back(std::string(to) + "|" + std::string(subject) + "|" + std::string(body));
             return {};
           },
           .saveImage =
               [&](std::string_view bytes) -> Result<std::string> {
             // saveImage receives the decoded bytes; the test below expects hello from the padded
             // base64 argument.
             stored = bytes;
             return std::string("/uploads/x.webp");
           }});
  auto spec = folders.write("out", R"(
    function setup() {}
    function mail() { return nyx.mail.send('a@b.c', '主题', '正文'); }
    function image(d) { return nyx.media.saveImage({data: d}); }
    function short() { return nyx.mail.send('a@b.c'); }
  )");
  spec.permissions = {"mail", "media.write"};
  mustLoad(spec);
  // Every call passes one argument, and a default Value stands in for functions that take none.
  auto call = [&](const char* fn, Value arg = Value()) {
    return GetApp("out")->worker->Do(1500ms, [fn, arg](Runtime& rt) { return rt.callFn(fn, {&arg, 1}); });
  };
  EXPECT_EQ(call("mail")->asBool(), true);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], "a@b.c|主题|正文");
  // mail.send with only the address is refused by its argument-count check.
  EXPECT_NE(std::string(call("short").error().message()).find("需要三个参数"), std::string::npos);
  EXPECT_EQ(call("image", Value(" aGVsbG8= "))->asString(), "/uploads/x.webp");
  EXPECT_EQ(stored, "hello");
  // A string with a character outside the base64 alphabet is refused before the host is called.
  EXPECT_NE(std::string(call("image", Value("a*b=")).error().message()).find("图片数据不是合法的 base64"), std::string::npos);
  // With the host hooks cleared there is no smtp_host setting, so sending mail fails with the
  // not-configured message.
  SetHost({});
  EXPECT_NE(std::string(call("mail").error().message()).find("站点未配置 SMTP 邮箱服务"), std::string::npos);
}
