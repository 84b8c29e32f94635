/*
 * Runs a real Server on a loopback port and talks to it with RawClient, which sends exact bytes
 * and parses the answers. TestServer builds the Server from its Router's handler and a per-route
 * options lookup, so each test registers its routes on ts.router before it calls start(). The
 * tests cover keep-alive and pipelining, refusal of broken framing followed by a close, chunk
 * parsing that does not depend on read boundaries, body limits and 100-continue, timeouts and rate
 * cuts, bounded handler lanes, per-address caps, common headers, and multipart uploads streamed to
 * disk with bounded memory.
 */
#include "http/server.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "http/raw_client.h"

namespace mq::http {
namespace {

using testing::RawClient;
using namespace std::chrono_literals;

// A running server on an ephemeral loopback port with a small route table.
struct TestServer {
  Router router;
  // server is declared after router, so it is destroyed first, while the router its options
  // callback reads through this still exists.
  std::unique_ptr<Server> server;

  void start(ServerOptions opts = {}) {
    server = std::make_unique<Server>(router.handler(),
                                      [this](std::string_view m, std::string_view p) { return router.options(m, p); },
                                      opts);
    // Port 0 lets the kernel pick a free port, and port() reads the bound port back.
    ASSERT_TRUE(server->listen("127.0.0.1:0"));
    server->start();
  }
  uint16_t port() const { return server->port(); }
};

void addEcho(Router& r) {
  ASSERT_TRUE(r.handle("GET /hello", [](Request& req, Response& res) {
    res.text(200, "hi " + req.query("name") + " from " + req.remoteAddr().substr(0, 10));
  }));
  // The route's limits are tiny (64 bytes of body, 32 held in memory), so the tests can cross them
  // with short requests.
  ASSERT_TRUE(r.handle("POST /form", [](Request& req, Response& res) {
    std::string problem = req.bodyProblem() == BodyProblem::None       ? "none"
                          : req.bodyProblem() == BodyProblem::TooLarge ? "too-large"
                                                                       : "malformed";
    res.text(200, problem + "|" + req.formValue("a") + "|" + req.body());
  }, RouteOptions{.maxBodyBytes = 64, .maxMemoryBytes = 32}));
}

TEST(Server, KeepAliveHeadNotFoundAndMethodNotAllowedOnOneConnection) {
  TestServer ts;
  addEcho(ts.router);
  ts.start();
  RawClient c(ts.port());
  ASSERT_TRUE(c.connected());

  auto r = c.roundTrip("GET /hello?name=%E6%9C%88 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  // The name arrives percent-encoded in the query and comes back decoded.
  EXPECT_EQ(r.body, "hi 月 from 127.0.0.1:");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(r.header("Date").empty());

  // true tells RawClient not to wait for a body, since a HEAD answer carries the GET's
  // Content-Length but no bytes.
  auto h = c.roundTrip("HEAD /hello?name=%E6%9C%88 HTTP/1.1\r\nHost: x\r\n\r\n", true);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.header("Content-Length"), std::to_string(r.body.size()));

  auto nf = c.roundTrip("GET /missing HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");

  auto na = c.roundTrip("DELETE /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(na.status, 405);
  EXPECT_EQ(na.header("Allow"), "GET, HEAD");

  // Two pipelined requests are answered in order.
  ASSERT_TRUE(c.send("GET /hello?name=a HTTP/1.1\r\nHost: x\r\n\r\nGET /hello?name=b HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Both answers arrive on one connection in request order, and read() keeps any extra bytes
  // buffered for the next call.
  EXPECT_EQ(c.read().body.substr(0, 4), "hi a");
  EXPECT_EQ(c.read().body.substr(0, 4), "hi b");

  // HTTP/1.0 without keep-alive ends the connection.
  auto old = c.roundTrip("GET /hello HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.status, 200);
  // The HTTP/1.0 request sends no keep-alive header, so the server must close after answering.
  EXPECT_TRUE(c.closedByPeer());
}

TEST(Server, AbsoluteFormTargetsAreRoutedByTheirPath) {
  TestServer ts;
  addEcho(ts.router);
  ts.start();
  RawClient c(ts.port());
  auto bare = c.roundTrip("GET http://example.com HTTP/1.1\r\nHost: example.com\r\n\r\n");
  // A bare authority has no path, so the client is sent to "/" and not served silently.
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.header("Location"), "/");
  auto full = c.roundTrip("GET http://example.com/hello?name=a HTTP/1.1\r\nHost: example.com\r\n\r\n");
  EXPECT_EQ(full.status, 200);
  EXPECT_TRUE(full.body.starts_with("hi a from")) << full.body;
}

TEST(Server, BrokenRequestsGetAnErrorAndAClose) {
  TestServer ts;
  addEcho(ts.router);
  ts.start();
  struct Case { std::string name, request; int status; };
  const std::string post = "POST /form HTTP/1.1\r\nHost: x\r\n";
  // 200000 bytes with no line end go well past the head cap and past the 20000-byte header case.
  const std::string endless(200000, 'a');  // far past the head cap, never ended
  std::vector<Case> cases = {
      {"garbage request line", "NOT HTTP AT ALL\r\n\r\n", 400},
      {"oversized head", "GET /hello HTTP/1.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431},
      {"bad chunk size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 400},
      {"bad percent escape in path", "GET /he%zzllo HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"endless chunk extension", post + "Transfer-Encoding: chunked\r\n\r\n1;ext=" + endless, 400},
      {"endless chunk extension after a chunk",
       post + "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n1;ext=" + endless, 400},
      {"endless trailer section", post + "Transfer-Encoding: chunked\r\n\r\n0\r\nX-T: " + endless, 431},
      {"coding after chunked", post + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 400},
      {"no chunked coding", post + "Transfer-Encoding: gzip\r\n\r\nGET /hello HTTP/1.1\r\n\r\n", 400},
      {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked in HTTP/1.0", "POST /form HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"coding before chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"length then chunked", post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked then length", post + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n", 400},
      {"unknown coding then length", post + "Transfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\na=1", 400},
      {"two different lengths", post + "Content-Length: 3\r\nContent-Length: 4\r\n\r\na=12", 400},
      {"folded header line", "GET /hello HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n", 400},
      {"folded header line with a tab", "GET /hello HTTP/1.1\r\nX-A: a\r\n\tb\r\nHost: x\r\n\r\n", 400},
      {"tunnel request", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", 405},
      {"tunnel request to a path", "CONNECT /hello HTTP/1.1\r\nHost: x\r\n\r\n", 405},
  };
  for (const auto& c : cases) {
    // A fresh connection per case is needed, because each broken request ends its own connection.
    RawClient cl(ts.port());
    auto r = cl.roundTrip(c.request);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.header("Connection"), "close") << c.name;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << c.name;
    // An Allow header is expected on exactly the 405 answers, which here are the CONNECT cases.
    EXPECT_EQ(r.header("Allow").empty(), c.status != 405) << c.name;
    EXPECT_TRUE(cl.closedByPeer()) << c.name;
  }
}

// Chunk-size lines are judged whole: the answer is the same whether the
// request arrives at once or one byte per read.
TEST(Server, ChunkLinesGetTheSameAnswerHoweverTheBytesArrive) {
  TestServer ts;
  addEcho(ts.router);
  ts.start();
  struct Case { std::string name, body; int status; };
  const std::vector<Case> cases = {
      {"extensions, quoted and bare", "3 ; a=b;c=\"x\\\"y;\"\t;d\r\nabc\r\n0;e=\"\"\r\nX-T: 1\r\n\r\n", 200},
      {"unclosed quoted extension",
       "ffffffffbffffa3;azb;c=\"d\xd8\r\nabc\r\n:2Y\t\t\t\t1}~}bc\r\nYXa\r", 400},
      {"unclosed quote in the last chunk", "3\r\nabc\r\n0;a=\"b\r\n\r\n", 400},
      {"extension without a name", "3;=b\r\nabc\r\n0\r\n\r\n", 400},
      {"control byte in an extension", "3;a=b\x01\r\nabc\r\n0\r\n\r\n", 400},
      {"size line ended by LF alone", "3\nabc\r\n0\r\n\r\n", 400},
      {"data longer than its size", "3\r\nabcd\r\n0\r\n\r\n", 400},
      {"size past 64 bits", "10000000000000003\r\nabc\r\n0\r\n\r\n", 400},
  };
  const std::string head = "POST /form HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const auto& c : cases) {
    RawClient whole(ts.port());
    auto r = whole.roundTrip(head + c.body);
    EXPECT_EQ(r.status, c.status) << c.name << " (whole)";
    if (c.status == 200) {
      // Without a urlencoded content type no form value "a" is parsed, so only the raw body "abc"
      // comes back.
      EXPECT_EQ(r.body, "none||abc") << c.name;
    }

    // The same body is then sent one byte per send, with a short sleep so most bytes reach the
    // server in separate reads.
    RawClient bytes(ts.port());
    ASSERT_TRUE(bytes.send(head)) << c.name;
    for (char ch : c.body) {
      // A failed send means the server has already answered and closed, so the loop stops and the
      // answer is still read below.
      if (!bytes.send(std::string_view(&ch, 1))) break;  // refused early
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(bytes.read().status, c.status) << c.name << " (byte by byte)";
  }
}

TEST(Server, BodiesChunkedContinuedAndOverTheLimit) {
  TestServer ts;
  addEcho(ts.router);
  ts.start();
  {
    RawClient c(ts.port());
    // The chunks "a=1", "%E5%" and "8A%9B" join into "a=1%E5%8A%9B". The escape split across chunk
    // boundaries still decodes because form parsing sees the joined body.
    auto r = c.roundTrip(
        "POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Transfer-Encoding: chunked\r\n\r\n3\r\na=1\r\n4\r\n%E5%\r\n5\r\n8A%9B\r\n0\r\n\r\n");
    EXPECT_EQ(r.body, "none|1力|a=1%E5%8A%9B");
    // Expect: 100-continue gets the interim answer before the body is sent.
    ASSERT_TRUE(c.send("POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                       "Content-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
    // RawClient treats a 1xx answer as bodiless, so the interim 100 is read as its own response
    // before the body is sent.
    EXPECT_EQ(c.read().status, 100);
    ASSERT_TRUE(c.send("a=2"));
    EXPECT_EQ(c.read().body, "none|2|a=2");
  }
  {
    // Declared too large: no 100 Continue, the handler learns it, then close.
    RawClient c(ts.port());
    // One billion bytes are declared against a 64-byte limit. The handler still runs, with
    // TooLarge and an empty body, and no 100 Continue is sent first.
    auto r = c.roundTrip("POST /form HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(r.body, "too-large||");
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    // Chunked past the limit.
    RawClient c(ts.port());
    std::string chunk(100, 'z');
    // Chunk size 0x64 is 100 bytes, which is past the 64-byte limit.
    auto r = c.roundTrip("POST /form HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n" + chunk + "\r\n0\r\n\r\n");
    EXPECT_EQ(r.body, "too-large||");
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    // Multipart without boundary, and a broken multipart body.
    RawClient c(ts.port());
    auto r = c.roundTrip("POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(r.body, "malformed||");
    RawClient d(ts.port());
    // Content-Length 10 covers exactly "--B\r\nabcde" (3 + 2 + 5 bytes), and the part never
    // reaches a closing boundary.
    r = d.roundTrip("POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: 10\r\n\r\n--B\r\nabcde");
    EXPECT_EQ(r.body, "malformed||");
  }
}

TEST(Server, SilentAndSlowClientsAreDisconnected) {
  TestServer ts;
  addEcho(ts.router);
  // Both timeouts are 200 ms, so all three stalled connections should be closed well inside the 3
  // s bound below.
  ts.start(ServerOptions{.headerTimeout = 200ms, .bodyTimeout = 200ms});
  RawClient idle(ts.port());
  RawClient slowHead(ts.port());
  ASSERT_TRUE(slowHead.send("GET /hello HTTP/1.1\r\nHo"));
  RawClient slowBody(ts.port());
  ASSERT_TRUE(slowBody.send("POST /form HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\na="));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.closedByPeer());
  EXPECT_TRUE(slowHead.closedByPeer());
  EXPECT_TRUE(slowBody.closedByPeer());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // A connection idle between requests is ended by the same timeout.
  RawClient keep(ts.port());
  EXPECT_EQ(keep.roundTrip("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
  // After one answered request, the kept-alive connection is idle and falls under the same 200 ms
  // header timeout.
  EXPECT_TRUE(keep.closedByPeer());
}

size_t threadCount() {
  size_t n = 0;
  // Linux-only: each entry in /proc/self/task is one thread of this process.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A gate that blocked handlers wait at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> entered{0};

  void pass() {
    // entered is counted before the wait, so the test can see how many handlers have arrived while
    // they are still blocked.
    entered++;
    std::unique_lock lock(mu);
    // The 10 s bound lets a failing test end instead of hanging on handlers that are never
    // released.
    cv.wait_for(lock, 10s, [&] { return open; });
  }
  // release(false) closes the gate again, so the next case can block a fresh set of handlers.
  void release(bool v = true) {
    std::lock_guard lock(mu);
    open = v;
    cv.notify_all();
  }
};

TEST(Server, HandlerLanesAreBoundedAndDoNotStallEachOther) {
  TestServer ts;
  Gate gate;
  auto blocking = [&](Request&, Response& res) {
    gate.pass();
    res.text(200, "released");
  };
  auto quick = [](Request&, Response& res) { res.text(200, "ok"); };
  // callsOutside routes run on their own lane, capped by maxOutsideThreads; the other routes use
  // the handler lane.
  const RouteOptions outside{.callsOutside = true};
  ASSERT_TRUE(ts.router.handle("GET /slow-service", blocking, outside));
  ASSERT_TRUE(ts.router.handle("GET /service", quick, outside));
  ASSERT_TRUE(ts.router.handle("GET /slow-local", blocking));
  ASSERT_TRUE(ts.router.handle("GET /local", quick));
  constexpr int kThreads = 3, kQueued = 2;
  size_t threadsBefore = threadCount();
  ts.start(ServerOptions{.ioThreads = 1,
                         .maxHandlerThreads = kThreads,
                         .maxOutsideThreads = kThreads,
                         .maxQueuedRequests = kQueued,
                         .minHandlerThreads = 1});

  struct Case { std::string blocked, sameLane, otherLane; };
  // The loop runs twice with the lanes swapped, so each lane is shown both filling up and staying
  // free while the other is full.
  for (const Case& c : {Case{"/slow-service", "/service", "/local"}, Case{"/slow-local", "/local", "/service"}}) {
    gate.release(false);
    gate.entered = 0;
    std::vector<std::unique_ptr<RawClient>> blocked;
    // Five blocked requests go out: three fill the lane's threads and two fill its queue.
    for (int i = 0; i < kThreads + kQueued; ++i) {
      blocked.push_back(std::make_unique<RawClient>(ts.port()));
      ASSERT_TRUE(blocked.back()->send("GET " + c.blocked + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    // Waits up to 5 s for three handlers to enter, then 50 ms more so that a fourth, if the cap
    // were not kept, would have time to show up.
    for (int i = 0; i < 500 && gate.entered < kThreads; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(gate.entered.load(), kThreads) << c.blocked;  // the rest wait in the queue
    // Both lanes together never hold more threads than their caps.
    EXPECT_LE(threadCount() - threadsBefore, size_t{1 + 2 * kThreads}) << c.blocked;

    RawClient over(ts.port(), 2000);
    auto busy = over.roundTrip("GET " + c.sameLane + " HTTP/1.1\r\nHost: x\r\n\r\n");
    // With the threads and the queue both full, a request for the same lane is refused at once
    // with 503 rather than queued.
    EXPECT_EQ(busy.status, 503) << c.blocked;
    EXPECT_EQ(busy.body, "服务器繁忙，请稍后再试\n") << c.blocked;
    EXPECT_EQ(busy.header("X-Frame-Options"), "SAMEORIGIN") << c.blocked;

    RawClient other(ts.port(), 2000);
    // The other lane still has free threads, so a quick request there is answered normally.
    EXPECT_EQ(other.roundTrip("GET " + c.otherLane + " HTTP/1.1\r\nHost: x\r\n\r\n").body, "ok") << c.blocked;

    gate.release();
    for (auto& b : blocked) EXPECT_EQ(b->read().body, "released") << c.blocked;
    // All five ran in the end, so the two queued requests were served once threads came free.
    EXPECT_EQ(gate.entered.load(), kThreads + kQueued) << c.blocked;
  }
}

// A load balancer carries many visitors over one address: the per-address
// cap leaves it alone while still holding for everyone else.
TEST(Server, BalancerAddressesAreNotCappedPerAddress) {
  TestServer ts;
  addEcho(ts.router);
  ts.start(ServerOptions{.maxConnectionsPerAddress = 2, .balancerAddresses = {"127.0.0.4", "not an address"}});
  std::vector<std::unique_ptr<RawClient>> open;
  for (int i = 0; i < 6; ++i) open.push_back(std::make_unique<RawClient>(ts.port(), 2000, "127.0.0.4"));
  for (int i = 0; i < 2; ++i) open.push_back(std::make_unique<RawClient>(ts.port(), 2000, "127.0.0.5"));
  for (size_t i = 0; i < open.size(); ++i)
    EXPECT_EQ(open[i]->roundTrip("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").status, 200) << i;
  RawClient third(ts.port(), 2000, "127.0.0.5");
  EXPECT_NE(third.roundTrip("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
}

TEST(Server, SlowClientsCannotLockOthersOut) {
  TestServer ts;
  addEcho(ts.router);
  ts.start(ServerOptions{.maxConnections = 64,
                         .maxConnectionsPerAddress = 8,
                         .headerTimeout = 20s,
                         .bodyTimeout = 20s,
                         .minRateBytes = 64,
                         .rateWindow = 300ms});
  // One address tries to hold every connection open.
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 64; ++i) held.push_back(std::make_unique<RawClient>(ts.port(), 2000));
  for (int i = 0; i < 200 && ts.server->openConnections() > 8; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_LE(ts.server->openConnections(), 8u);
  // Another source address is still let in while the first holds its eight connections.
  RawClient newcomer(ts.port(), 2000, "127.0.0.2");
  EXPECT_EQ(newcomer.roundTrip("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);

  // A trickle, one byte per 50 ms, never makes 64 bytes in a window: cut
  // long before the 20 s timeouts, in the head as in the body.
  struct Case { std::string name, ready, trickle; };
  // At one byte per 50 ms, a 300 ms window sees about 6 bytes, far under the required 64.
  const std::vector<Case> cases = {
      {"head", "", "GET /hello HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(100, 'p') + "\r\n\r\n"},
      {"body", "POST /form HTTP/1.1\r\nHost: x\r\nContent-Length: 60\r\n\r\n", std::string(60, 'a')},
  };
  for (const auto& c : cases) {
    RawClient slow(ts.port(), 2000, "127.0.0.3");
    ASSERT_TRUE(slow.send(c.ready)) << c.name;
    auto start = std::chrono::steady_clock::now();
    bool cut = false;
    for (char ch : c.trickle) {
      pollfd p{slow.fd(), POLLIN, 0};
      // Readable data means the server has already answered or closed, and a failed send means it
      // has closed. Either counts as a cut.
      if (::poll(&p, 1, 0) > 0 || !slow.send(std::string_view(&ch, 1))) {
        cut = true;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(cut) << c.name;
    EXPECT_TRUE(slow.closedByPeer()) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.name;
  }
}

TEST(Server, EveryAnswerCarriesTheCommonHeaders) {
  TestServer ts;
  addEcho(ts.router);
  ASSERT_TRUE(ts.router.handle("GET /throw", [](Request&, Response& res) -> void {
    res.headers().set("X-Frame-Options", "DENY");
    throw std::runtime_error("boom");
  }));
  ASSERT_TRUE(ts.router.handle("GET /own", [](Request&, Response& res) {
    res.headers().set("X-Frame-Options", "DENY");
    res.text(200, "own");
  }));
  ts.start();
  struct Case { std::string request; int status; std::string frame; };
  const std::vector<Case> cases = {
      {"GET /throw HTTP/1.1\r\nHost: x\r\n\r\n", 500, "SAMEORIGIN"},
      {"GET /own HTTP/1.1\r\nHost: x\r\n\r\n", 200, "DENY"},  // a handler's own value stays
      {"GET /missing HTTP/1.1\r\nHost: x\r\n\r\n", 404, "SAMEORIGIN"},
      {"BROKEN\r\n\r\n", 400, "SAMEORIGIN"},
  };
  for (const auto& c : cases) {
    RawClient cl(ts.port());
    auto r = cl.roundTrip(c.request);
    EXPECT_EQ(r.status, c.status) << c.request;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << c.request;
    EXPECT_EQ(r.header("X-Frame-Options"), c.frame) << c.request;
    EXPECT_EQ(r.header("Referrer-Policy"), "strict-origin-when-cross-origin") << c.request;
  }
}

TEST(Server, OnlyMultipartBodiesMayUseALargeRouteLimit) {
  TestServer ts;
  ASSERT_TRUE(ts.router.handle("POST /upload", [](Request& req, Response& res) {
    std::string problem = req.bodyProblem() == BodyProblem::None       ? "none"
                          : req.bodyProblem() == BodyProblem::TooLarge ? "too-large"
                                                                       : "malformed";
    auto files = req.files("f");
    uint64_t size = files.empty() ? req.body().size() : files[0].size;
    res.text(200, problem + "|" + std::to_string(size));
  }, RouteOptions{.maxBodyBytes = 8 << 20, .maxMemoryBytes = 1 << 20}));
  // The route allows 8 MiB, but non-multipart bodies are held to the server-wide 64 KiB whatever
  // their content type or framing.
  ts.start(ServerOptions{.maxPlainBodyBytes = 64 << 10});

  const std::string partHead = "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n\r\n";
  struct Case { std::string type; bool chunked; size_t size; std::string want; };
  const std::vector<Case> cases = {
      {"application/x-www-form-urlencoded", false, 200 << 10, "too-large|0"},
      {"application/octet-stream", true, 200 << 10, "too-large|0"},
      {"", false, 200 << 10, "too-large|0"},
      {"text/plain", false, 60 << 10, "none|61440"},
      {"multipart/form-data; boundary=B", false, 2 << 20, "none|2097152"},
      {"multipart/form-data; boundary=B", true, 2 << 20, "none|2097152"},
  };
  for (const auto& c : cases) {
    std::string body(c.size, 'x');
    if (c.type.starts_with("multipart/")) body = partHead + body + "\r\n--B--\r\n";
    std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\n";
    if (!c.type.empty()) head += "Content-Type: " + c.type + "\r\n";
    // The whole body is sent as one chunk whose size is written in hex, followed by the final zero
    // chunk.
    if (c.chunked) body = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body);
    head += c.chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(body.size()) + "\r\n";
    RawClient cl(ts.port(), 10000);
    auto r = cl.roundTrip(head + "\r\n" + body);
    EXPECT_EQ(r.body, c.want) << c.type << (c.chunked ? " chunked" : "");
  }
}

TEST(Server, ConnectionsOverTheCapAreClosed) {
  TestServer ts;
  addEcho(ts.router);
  ts.start(ServerOptions{.maxConnections = 2});
  RawClient a(ts.port()), b(ts.port());
  EXPECT_EQ(a.roundTrip("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
  EXPECT_EQ(b.roundTrip("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
  RawClient c(ts.port());
  EXPECT_TRUE(c.closedByPeer());
}

TEST(Server, ListenErrorsAreValues) {
  Server s([](Request&, Response&) {}, nullptr);
  // Each of the first three is refused: no port, a port above 65535, and a service name where a
  // port number is expected.
  EXPECT_FALSE(s.listen("127.0.0.1"));
  EXPECT_FALSE(s.listen(":99999"));
  EXPECT_FALSE(s.listen(":http"));
  ASSERT_TRUE(s.listen(":0"));  // all interfaces
  Server t([](Request&, Response&) {}, nullptr);
  // The port is already bound by s, so the second listen fails, and the message carries the listen
  // error wording.
  auto taken = t.listen("127.0.0.1:" + std::to_string(s.port()));
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().message().find("监听"), std::string::npos);
}

long vmRSSKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

TEST(Server, HugeMultipartUploadStreamsWithBoundedMemory) {
  auto tmp = std::filesystem::temp_directory_path() / ("mq-upload-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);
  constexpr uint64_t kVideo = 300ull << 20;
  TestServer ts;
  std::atomic<uint64_t> seenSize{0};
  std::atomic<bool> spilled{false}, lastByteOk{false};
  std::string seenNick;
  ASSERT_TRUE(ts.router.handle("POST /compose", [&](Request& req, Response& res) {
    auto files = req.files("videos");
    if (req.bodyProblem() != BodyProblem::None || files.size() != 1) {
      res.text(400, req.bodyError() ? req.bodyError()->message() : "no file");
      return;
    }
    seenNick = req.formValue("nickname");
    seenSize = files[0].size;
    spilled = !files[0].inMemory();
    auto in = files[0].open();
    // Seeking to the last byte shows that the spilled file was kept whole, since the client wrote
    // 'E' there.
    in->seekg(static_cast<std::streamoff>(kVideo - 1));
    lastByteOk = in->get() == 'E';
    res.json(200, "{\"ok\":true}\n");
  }, RouteOptions{.maxBodyBytes = 346030080, .maxMemoryBytes = 32ull << 20}));
  ts.start(ServerOptions{.tempDir = tmp});

  std::string head =
      "--BOUNDARY\r\nContent-Disposition: form-data; name=\"nickname\"\r\n\r\n小明\r\n"
      "--BOUNDARY\r\nContent-Disposition: form-data; name=\"videos\"; filename=\"v.mp4\"\r\n"
      "Content-Type: video/mp4\r\n\r\n";
  std::string tail = "\r\n--BOUNDARY--\r\n";
  uint64_t total = head.size() + kVideo + tail.size();

  long before = vmRSSKiB();
  std::atomic<long> peak{before};
  std::atomic<bool> done{false};
  // Samples RSS every 5 ms while the upload runs, keeping the highest value seen.
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), vmRSSKiB());
      std::this_thread::sleep_for(5ms);
    }
  });

  RawClient c(ts.port(), 30000);
  ASSERT_TRUE(c.send("POST /compose HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=BOUNDARY\r\n"
                     "Content-Length: " + std::to_string(total) + "\r\n\r\n" + head));
  std::string block(1 << 20, 'v');
  // 300 blocks of 1 MiB make up kVideo exactly, and the final block's last byte is set to 'E'.
  for (uint64_t sent = 0; sent < kVideo; sent += block.size()) {
    if (sent + block.size() >= kVideo) block.back() = 'E';
    ASSERT_TRUE(c.send(block));
  }
  // roundTrip sends the closing boundary and then waits for the handler's answer.
  auto r = c.roundTrip(tail);
  done = true;
  sampler.join();

  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(seenNick, "小明");
  EXPECT_EQ(seenSize.load(), kVideo);
  EXPECT_TRUE(spilled.load());
  EXPECT_TRUE(lastByteOk.load());
  // Up to 32 MiB is held in memory before the spill (more while the string
  // grows, and sanitizer builds keep freed blocks a while); buffering the
  // body would add 300 MiB.
  RecordProperty("rss_growth_kib", static_cast<int>(peak - before));
  // The bound is 150 MiB, about half the body, so buffering the whole upload in memory would fail
  // it.
  EXPECT_LT(peak - before, 150 * 1024) << "RSS grew by " << (peak - before) / 1024 << " MiB";
  // The temporary directory is empty once the request is over, so the spilled file is removed with
  // the request.
  EXPECT_TRUE(std::filesystem::is_empty(tmp));  // the spilled file went with the request
  std::filesystem::remove_all(tmp);
}

}  // namespace
}  // namespace mq::http
