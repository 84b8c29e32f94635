#pragma once
// HTTP/1.1 server with keep-alive.
//
// A few I/O threads do all socket work with timeouts: the head (size
// capped), then the body within the limits of the route the request will
// reach (multipart bodies are parsed as they stream in, never held whole;
// any other body is held in memory and therefore capped at
// maxPlainBodyBytes whatever the route allows). Chunk-size lines and the
// trailer section are capped like the head, so no framing element is ever
// buffered beyond maxHeaderBytes.
//
// Slow clients: each address (IPv4 address, IPv6 /64) may hold at most
// maxConnectionsPerAddress connections, and once a head or body has begun,
// every rateWindow must bring at least minRateBytes (or finish it), so a
// trickle cannot hold a connection for long.
//
// Handlers run on bounded thread lanes: one for ordinary routes and one
// for routes marked callsOutside, so a handler stuck on a slow outside
// service never holds the threads the other routes need. When a lane and
// its queue are full the request is answered 503 at once.
//
// Malformed requests get 400 (oversized heads and trailers 431, CONNECT
// 405, transfer codings other than chunked 501) and the connection is
// closed. A body over its limit or malformed still reaches the handler with
// Request::bodyProblem() set, and the connection is closed after the answer.
// Every answer, the server's own included, carries commonHeaders unless the
// handler set them itself.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "http/router.h"

namespace mq::http {

struct ServerOptions {
  size_t ioThreads = 2;
  size_t maxHandlerThreads = 32;   // ordinary routes: threads at most
  size_t maxOutsideThreads = 64;   // routes marked callsOutside: threads at most
  size_t maxQueuedRequests = 256;  // per lane, waiting for a thread; beyond: 503
  size_t minHandlerThreads = 4;    // kept alive while idle (ordinary lane)
  std::chrono::seconds handlerIdle{60};  // an extra idle handler thread ends after this
  size_t maxConnections = 1024;     // more are accepted and closed at once
  size_t maxConnectionsPerAddress = 64;  // per IPv4 address or IPv6 /64; more are closed at once
  // Load balancers in front of this instance (IP addresses): each carries
  // many visitors' connections, so the per-address cap does not apply to
  // them (maxConnections still does). Unparsable entries are ignored.
  std::vector<std::string> balancerAddresses{};
  size_t maxHeaderBytes = 16 << 10;      // the head, each chunk-size line, the trailer section
  uint64_t maxPlainBodyBytes = 1 << 20;  // bodies other than multipart/form-data
  std::chrono::milliseconds headerTimeout{30000};  // whole head, idle keep-alive included
  std::chrono::milliseconds bodyTimeout{30000};    // longest wait for the next body bytes
  // Once a head or a body has begun, each window must bring this many bytes
  // (or complete it); a slower client is disconnected.
  uint64_t minRateBytes = 1024;
  std::chrono::milliseconds rateWindow{10000};
  std::chrono::milliseconds writeTimeout{60000};   // longest wait for one write to progress
  std::filesystem::path tempDir{};                 // spilled uploads; empty: system temp dir
  // Added to every answer that does not set them itself, including the 500
  // of a handler that threw and the server's own error answers.
  std::vector<std::pair<std::string, std::string>> commonHeaders{
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "SAMEORIGIN"},
      {"Referrer-Policy", "strict-origin-when-cross-origin"},
  };
};

// Gives the body limits for a request before its body is read.
using LimitsLookup = std::function<RouteOptions(std::string_view method, std::string_view escapedPath)>;

class Server {
 public:
  // `handler` answers every request; `limits` picks the body limits
  // (e.g. Router::options). Both must be safe to call from many threads.
  Server(Handler handler, LimitsLookup limits, ServerOptions opts = {});
  ~Server();  // stops and joins every thread
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds "host:port", ":port" (all interfaces, IPv6 and IPv4 when
  // available) or "[v6]:port"; port 0 picks a free port. Errors when the
  // address is invalid or cannot be bound.
  Status listen(std::string_view address);
  // The bound port (after listen).
  uint16_t port() const;
  // Starts the I/O threads and returns.
  void start();
  // listen + start, then blocks until stop() is called.
  Status run(std::string_view address);
  // Stops accepting and closes connections; joins threads.
  void stop();
  // Graceful stop: closes the listening sockets, answers requests already
  // read (with "Connection: close"), waits up to `deadline` for them, then
  // stop(). Idle keep-alive connections are closed without an answer. True
  // when every request in flight was answered in time. Call from a thread
  // other than the I/O and handler threads.
  bool drain(std::chrono::milliseconds deadline);

  // Connections currently open (for tests and monitoring).
  size_t openConnections() const;

  // A snapshot for monitoring (takes each lane's lock once).
  struct Load {
    size_t queued = 0;       // handler jobs waiting for a thread (both lanes)
    size_t running = 0;      // handler jobs running
    size_t connections = 0;  // open connections
    size_t active = 0;       // requests read and not yet answered
  };
  Load load() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace mq::http
