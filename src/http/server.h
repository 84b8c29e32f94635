#pragma once
// HTTP/1.1 server with keep-alive.
//
// A few I/O threads do all socket work with timeouts: the head (size
// capped), then the body within the limits of the route the request will
// reach (multipart bodies are parsed as they stream in, never held whole).
// The handler then runs on a handler pool that grows on demand, so a
// handler that blocks for a long time never stalls I/O or other requests;
// its response is written back by the I/O side, files in chunks.
//
// Malformed requests get 400 (oversized heads 431) and the connection is
// closed. A body over its limit or malformed still reaches the handler with
// Request::bodyProblem() set, and the connection is closed after the answer.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "http/router.h"

namespace mq::http {

struct ServerOptions {
  size_t ioThreads = 2;
  size_t maxHandlerThreads = 4096;  // the pool grows to this many
  size_t minHandlerThreads = 4;     // kept alive while idle
  std::chrono::seconds handlerIdle{60};  // an extra idle handler thread ends after this
  size_t maxConnections = 1024;     // more are accepted and closed at once
  size_t maxHeaderBytes = 16 << 10;
  std::chrono::milliseconds headerTimeout{30000};  // whole head, idle keep-alive included
  std::chrono::milliseconds bodyTimeout{30000};    // longest wait for the next body bytes
  std::chrono::milliseconds writeTimeout{60000};   // longest wait for one write to progress
  std::filesystem::path tempDir{};                 // spilled uploads; empty: system temp dir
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

  // Connections currently open (for tests and monitoring).
  size_t openConnections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace mq::http
