/*
 * A loopback HTTP server on its own thread. It accepts one connection at a time, splits the head
 * into the request line and headers, reads exactly Content-Length body bytes, and records the
 * request under a mutex. It then asks the test's handler for a reply, sleeps for the reply's
 * delay, writes the answer and closes the connection. Because requests are stored before the
 * handler runs, a test can see a request that is still blocked in its handler.
 */
#pragma once
// A tiny chat-completions peer on 127.0.0.1 (ephemeral port) for the client
// tests: one connection at a time, HTTP/1.1 with Content-Length, every
// request recorded, every answer chosen by the test. Plain sockets keep it
// independent of the project's own server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/value.h"

namespace mq::ai::testing {

// One parsed request as the handler and requests() see it; target is the second word of the
// request line, query included.
struct StubRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// The defaulted constructor lets tests write {200, body} or {200, body, 3s} and get an empty delay
// and no extra headers.
struct StubReply {
  StubReply(int s = 200, std::string b = "", std::chrono::milliseconds d = {}, std::string extra = "")
      : status(s), body(std::move(b)), delay(d), extraHeaders(std::move(extra)) {}
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // before answering
  std::string extraHeaders;           // whole lines, each ending "\r\n"
};

class StubPeer {
 public:
  using Handler = std::function<StubReply(const StubRequest&)>;

  // The address is zeroed apart from family and loopback, so the port is 0 and the kernel picks a
  // free one; getsockname then reads back the real port for base().
  explicit StubPeer(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // Setting stop_ ends the accept loop within one 20 ms poll; the join comes before close so the
  // thread never polls a closed descriptor, but a handler that never returns keeps the join
  // waiting.
  ~StubPeer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  StubPeer(const StubPeer&) = delete;
  StubPeer& operator=(const StubPeer&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy taken under the lock, so the caller can index it while the server thread keeps
  // appending.
  std::vector<StubRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short poll timeout is what lets run() notice stop_; timeouts and poll errors both just
      // loop again.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  }

  // Reads until `pred` holds or the peer goes away; false on a closed peer.
  bool readUntil(int c, std::string& buf, const std::function<bool()>& pred) {
    char chunk[65536];
    while (!pred()) {
      pollfd p{c, POLLIN, 0};
      if (stop_ || ::poll(&p, 1, 20) < 0) return false;
      // A 20 ms wait with no data only re-checks stop_; POLLHUP falls through to recv, which
      // returns 0 and ends the read.
      if (!(p.revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }

  void serve(int c) {
    std::string buf;
    size_t headEnd = std::string::npos;
    // The predicate stores the position of the blank line in headEnd as a side effect, so headEnd
    // is valid once this returns true.
    if (!readUntil(c, buf, [&] { return (headEnd = buf.find("\r\n\r\n")) != std::string::npos; })) return;
    StubRequest req;
    std::string head = buf.substr(0, headEnd);
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    req.method = first.substr(0, first.find(' '));
    req.target = first.substr(first.find(' ') + 1);
    req.target = req.target.substr(0, req.target.find(' '));
    // Each pass starts at a "\r\n" and takes the text up to the next one; the last header runs to
    // the end of head, where next is npos and the loop stops.
    for (size_t pos = lineEnd; pos != std::string::npos && pos < head.size();) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::ranges::transform(name, name.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        size_t v = line.find_first_not_of(' ', colon + 1);
        // A repeated header name keeps only its last value; leading spaces after the colon are
        // dropped.
        req.headers[name] = v == std::string::npos ? "" : line.substr(v);
      }
      pos = next;
    }
    // Without Content-Length the body is empty; stoul throws on a value that is not a number.
    size_t want = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
    size_t bodyStart = headEnd + 4;
    if (!readUntil(c, buf, [&] { return buf.size() >= bodyStart + want; })) return;
    req.body = buf.substr(bodyStart, want);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    StubReply r = handler_(req);
    // The delay is slept in 10 ms steps so destroying the peer cuts a long delay short; e.g. a 3 s
    // delay takes 300 steps unless stop_ is set.
    for (auto waited = std::chrono::milliseconds(0); waited < r.delay && !stop_; waited += std::chrono::milliseconds(10))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " Stub\r\nContent-Type: application/json\r\n" +
                      r.extraHeaders + "Content-Length: " + std::to_string(r.body.size()) +
                      "\r\nConnection: close\r\n\r\n" + r.body;
    for (size_t sent = 0; sent < out.size() && !stop_;) {
      ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // the client hung up (deadline, size cap)
      sent += static_cast<size_t>(n);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<StubRequest> requests_;
};

// A chat-completions answer whose first choice says `content`.
inline std::string completion(const std::string& content) {
  return toJSON(Map{{"id", "x"},
                    {"choices", List{Map{{"index", 0}, {"message", Map{{"role", "assistant"}, {"content", content}}}}}},
                    {"usage", Map{}}});
}

}  // namespace mq::ai::testing
