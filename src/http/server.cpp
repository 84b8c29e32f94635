#include "http/server.h"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/log.h"
#include "http/asio.h"
#include "http/chunked.h"

namespace mq::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// ---- handler pool ----

// Threads that run handlers. It grows whenever every thread is busy (up to
// a cap), so a handler that blocks for a long time only holds its own
// thread; extra threads end after staying idle for a while. Jobs beyond the
// threads wait in a queue of bounded length; past it, trySubmit refuses.
class HandlerPool {
 public:
  using Job = std::move_only_function<void()>;

  HandlerPool(size_t minThreads, size_t maxThreads, size_t maxQueued, std::chrono::seconds idle)
      : min_(std::max<size_t>(1, std::min(minThreads, maxThreads))),
        max_(std::max<size_t>(1, maxThreads)),
        maxInFlight_(max_ + maxQueued),
        idle_(idle) {}
  ~HandlerPool() { stop(); }

  // Takes `job` and returns true, or leaves it untouched and returns false
  // when every thread is busy and the queue is full.
  bool trySubmit(Job& job) {
    std::lock_guard lock(mu_);
    if (stopping_ || inFlight_ >= maxInFlight_) return false;
    reapLocked();
    ++inFlight_;
    queue_.push_back(std::move(job));
    if (queue_.size() > waiting_ && threads_.size() < max_) {
      std::thread t([this] { work(); });
      auto id = t.get_id();
      threads_.emplace(id, std::move(t));
    }
    cv_.notify_one();
    return true;
  }

  // Jobs waiting for a thread, and jobs running.
  std::pair<size_t, size_t> load() const {
    std::lock_guard lock(mu_);
    return {queue_.size(), inFlight_ - queue_.size()};
  }

  void stop() {
    std::map<std::thread::id, std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
      threads.swap(threads_);
      for (auto& t : finished_) t.join();
      finished_.clear();
    }
    for (auto& [id, t] : threads) t.join();
    std::lock_guard lock(mu_);
    queue_.clear();
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      while (queue_.empty() && !stopping_) {
        ++waiting_;
        bool timedOut = cv_.wait_for(lock, idle_) == std::cv_status::timeout;
        --waiting_;
        if (timedOut && queue_.empty() && !stopping_ && threads_.size() > min_) {
          // Retire: hand our own std::thread to be joined by someone else.
          auto it = threads_.find(std::this_thread::get_id());
          if (it != threads_.end()) {
            finished_.push_back(std::move(it->second));
            threads_.erase(it);
          }
          return;
        }
      }
      if (stopping_) return;
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      --inFlight_;
    }
  }

  void reapLocked() {
    for (auto& t : finished_) t.join();
    finished_.clear();
  }

  const size_t min_, max_, maxInFlight_;
  const std::chrono::seconds idle_;
  size_t inFlight_ = 0;  // queued or running
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> finished_;
  size_t waiting_ = 0;
  bool stopping_ = false;
};

// ---- helpers ----


std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

// The Date header value, formatted once per second per thread.
void appendDecimal(std::string& out, uint64_t v) {
  fmt::format_int f(v);
  out.append(f.data(), f.size());
}

const std::string& currentDate() {
  thread_local int64_t last = -1;
  thread_local std::string text;
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  if (now != last) {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t t = static_cast<std::time_t>(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    text = fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", days[tm.tm_wday], tm.tm_mday,
                       months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    last = now;
  }
  return text;
}

// A Content-Type for a body the handler did not label.
std::string_view sniffType(std::string_view body) {
  std::string_view s = body.substr(0, 512);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  auto startsFold = [&](std::string_view p) {
    if (s.size() < p.size()) return false;
    return asciiEqualFold(s.substr(0, p.size()), p);
  };
  if (startsFold("<!doctype html") || startsFold("<html") || startsFold("<head") || startsFold("<body") ||
      startsFold("<div") || startsFold("<p") || startsFold("<a ") || startsFold("<br"))
    return "text/html; charset=utf-8";
  for (unsigned char c : s)
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != 0x0c && c != 0x1b) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

// Header text must not end a line early: drop CR and LF.
void appendClean(std::string& out, std::string_view v) {
  for (char c : v)
    if (c != '\r' && c != '\n') out += c;
}

bool bodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

struct ConnCount {
  std::atomic<size_t>& n;
  explicit ConnCount(std::atomic<size_t>& c) : n(c) {}
  ~ConnCount() { n.fetch_sub(1, std::memory_order_relaxed); }
};

// Open connections per client address. IPv6 clients are counted per /64,
// the block one subscriber usually holds.
class AddressSlots {
 public:
  AddressSlots(size_t cap, const std::vector<std::string>& uncapped) : cap_(cap) {
    for (const auto& text : uncapped) {
      boost::system::error_code ec;
      auto addr = asio::ip::make_address(text, ec);
      if (!ec) uncapped_.insert(keyOf(addr));
    }
  }

  static std::string keyOf(const asio::ip::address& addr) {
    auto a = addr;
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    if (a.is_v4()) {
      auto b = a.to_v4().to_bytes();
      return std::string(b.begin(), b.end());
    }
    auto b = a.to_v6().to_bytes();
    return std::string(b.begin(), b.begin() + 8) + '6';
  }

  bool tryTake(const std::string& key) {
    if (uncapped_.contains(key)) return true;
    std::lock_guard lock(mu_);
    size_t& n = open_[key];
    if (n >= cap_) return false;
    ++n;
    return true;
  }

  void release(const std::string& key) {
    if (uncapped_.contains(key)) return;
    std::lock_guard lock(mu_);
    auto it = open_.find(key);
    if (it != open_.end() && --it->second == 0) open_.erase(it);
  }

 private:
  const size_t cap_;
  std::unordered_set<std::string> uncapped_;  // set once, read without the lock
  std::mutex mu_;
  std::unordered_map<std::string, size_t> open_;
};

struct AddressSlot {
  AddressSlots& slots;
  std::string key;
  ~AddressSlot() { slots.release(key); }
};

using Clock = std::chrono::steady_clock;

// The minimum transfer rate of a head or body that has begun: each window
// must bring `minBytes`, or the connection is given up.
class Pace {
 public:
  Pace(uint64_t minBytes, Clock::duration window) : minBytes_(minBytes), window_(window) {}

  void begin(Clock::time_point now) {
    running_ = true;
    start_ = now;
    bytes_ = 0;
  }
  bool running() const { return running_; }
  // The latest moment the next bytes may arrive without falling short.
  Clock::time_point deadline() const {
    if (!running_ || bytes_ >= minBytes_) return Clock::time_point::max();
    return start_ + window_;
  }
  // Counts `n` bytes that arrived at `now`; false when the window that just
  // ended fell short.
  bool add(uint64_t n, Clock::time_point now) {
    if (!running_) return true;
    bytes_ += n;
    if (now < start_ + window_) return true;
    if (bytes_ < minBytes_) return false;
    begin(now);
    return true;
  }

 private:
  const uint64_t minBytes_;
  const Clock::duration window_;
  bool running_ = false;
  Clock::time_point start_{};
  uint64_t bytes_ = 0;
};

// Where the head ends ("\r\n\r\n"), searching from `from`; npos if not yet.
size_t headEnd(std::string_view data, size_t from) {
  return data.find("\r\n\r\n", from >= 3 ? from - 3 : 0);
}

// A header line continued on the next (obsolete line folding).
bool hasObsFold(std::string_view head) {
  for (size_t i = head.find("\r\n"); i != std::string_view::npos; i = head.find("\r\n", i + 2))
    if (i + 2 < head.size() && (head[i + 2] == ' ' || head[i + 2] == '\t')) return true;
  return false;
}

std::string_view bufferText(const beast::flat_buffer& buf) {
  auto d = buf.data();
  return {static_cast<const char*>(d.data()), d.size()};
}

constexpr size_t kChunk = 64 << 10;
constexpr size_t kInlineBody = 16 << 10;  // bodies up to this size are copied behind the head

enum class Framing { Ok, Bad, Unsupported };

// Transfer-Encoding of a request: absent, or exactly "chunked". A final
// coding other than chunked (or any in HTTP/1.0) leaves the body length
// unknowable; other codings before chunked are not implemented.
Framing transferFraming(const bhttp::request_parser<bhttp::buffer_body>::value_type& msg) {
  if (msg.count(bhttp::field::transfer_encoding) == 0) return Framing::Ok;
  size_t codings = 0, chunked = 0;
  bool lastChunked = false;
  auto [first, last] = msg.equal_range(bhttp::field::transfer_encoding);
  for (auto f = first; f != last; ++f) {
    for (auto tok : bhttp::token_list(f->value())) {
      ++codings;
      lastChunked = beast::iequals(tok, "chunked");
      if (lastChunked) ++chunked;
    }
  }
  if (msg.version() < 11 || !lastChunked || chunked > 1) return Framing::Bad;
  return codings > 1 ? Framing::Unsupported : Framing::Ok;
}

}  // namespace

// ---- server ----

struct Server::Impl {
  Handler handler;
  LimitsLookup limits;
  ServerOptions opts;
  std::atomic<size_t> conns{0};
  std::atomic<bool> stopped{false};
  std::atomic<size_t> active{0};       // requests read and not yet answered
  std::atomic<bool> draining{false};   // no more requests on any connection
  std::mutex runMu;
  std::condition_variable runCv;
  bool started = false;

  asio::io_context ioc;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<std::thread> ioThreads;
  AddressSlots addressSlots;
  HandlerPool pool;         // ordinary routes
  HandlerPool outsidePool;  // routes that wait on outside services

  Impl(Handler h, LimitsLookup l, ServerOptions o)
      : handler(std::move(h)),
        limits(std::move(l)),
        opts(std::move(o)),
        ioc(static_cast<int>(std::max<size_t>(1, opts.ioThreads))),
        addressSlots(std::max<size_t>(1, opts.maxConnectionsPerAddress), opts.balancerAddresses),
        pool(opts.minHandlerThreads, opts.maxHandlerThreads, opts.maxQueuedRequests, opts.handlerIdle),
        outsidePool(1, opts.maxOutsideThreads, opts.maxQueuedRequests, opts.handlerIdle) {}

  asio::awaitable<void> acceptLoop(tcp::acceptor& acc) {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket sock = co_await acc.async_accept(asio::make_strand(ioc), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acc.is_open()) co_return;
        // Out of descriptors and the like: breathe, then go on accepting.
        asio::steady_timer t(acc.get_executor(), std::chrono::milliseconds(50));
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      auto peer = sock.remote_endpoint(ec);
      if (ec) continue;
      if (conns.fetch_add(1, std::memory_order_relaxed) >= opts.maxConnections) {
        conns.fetch_sub(1, std::memory_order_relaxed);
        sock.close(ec);
        continue;
      }
      std::string key = AddressSlots::keyOf(peer.address());
      if (!addressSlots.tryTake(key)) {
        conns.fetch_sub(1, std::memory_order_relaxed);
        sock.close(ec);
        continue;
      }
      sock.set_option(tcp::no_delay(true), ec);
      auto ex = sock.get_executor();
      asio::co_spawn(ex, session(std::move(sock), endpointText(peer), std::move(key)), asio::detached);
    }
  }

  // A complete answer of the server's own, ending the connection.
  std::string simpleAnswer(int status, std::string_view body, std::string_view extraHeaders = {}) const {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\n", status,
                                  statusText(status));
    for (const auto& [k, v] : opts.commonHeaders) out += fmt::format("{}: {}\r\n", k, v);
    out += extraHeaders;
    out += fmt::format("Connection: close\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
    return out;
  }

  // Runs the handler; a failure that escapes it becomes a 500.
  void invoke(Request& req, Response& res) {
    try {
      handler(req, res);
    } catch (const std::exception& e) {
      logError("处理请求 {} {} 时出错: {}", req.method(), req.path(), e.what());
      res.reset();
      res.text(500, "500 Internal Server Error\n");
    } catch (...) {
      res.reset();
      res.text(500, "500 Internal Server Error\n");
    }
  }

  // Runs the handler on its lane and resumes the session on its strand.
  // False when the lane is full: the handler did not run.
  asio::awaitable<bool> runHandler(HandlerPool& lane, Request& req, Response& res) {
    bool accepted = true;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this, &lane, &req, &res, &accepted](auto completion) {
          HandlerPool::Job job = [this, &req, &res, &accepted, completion = std::move(completion)]() mutable {
            if (accepted) invoke(req, res);
            auto ex = asio::get_associated_executor(completion);
            asio::post(ex, std::move(completion));
          };
          if (!lane.trySubmit(job)) {
            accepted = false;
            job();  // only resumes the session
          }
        },
        asio::use_awaitable);
    co_return accepted;
  }

  // After answering with "Connection: close" while the client may still be
  // sending: read and drop a little so the answer is not lost to a reset.
  asio::awaitable<void> lingerClose(beast::tcp_stream& stream) {
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, 16384> sink;
    size_t dropped = 0;
    stream.expires_after(std::chrono::milliseconds(500));
    while (dropped < (1u << 20)) {
      size_t n = co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      dropped += n;
    }
    stream.socket().close(ec);
  }

  asio::awaitable<bool> writeAll(beast::tcp_stream& stream, std::span<const asio::const_buffer> bufs) {
    boost::system::error_code ec;
    stream.expires_after(opts.writeTimeout);
    co_await asio::async_write(stream, bufs, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  // Writes the response; false when the connection failed.
  asio::awaitable<bool> writeResponse(beast::tcp_stream& stream, const Request& req, Response& res, bool close,
                                      unsigned version, std::unique_ptr<char[]>& chunk) {
    int status = res.status();
    if (status < 100 || status > 999) status = 500;
    bool head = req.method() == "HEAD";
    bool withBody = bodyAllowed(status);
    uint64_t length = res.contentLength();
    Headers& h = res.headers();
    h.del("Content-Length");
    h.del("Transfer-Encoding");
    h.del("Connection");
    if (withBody && !h.has("Content-Type") && length > 0 && !res.file()) h.set("Content-Type", sniffType(res.body()));
    for (const auto& [k, v] : opts.commonHeaders)
      if (!h.has(k)) h.set(k, v);

    // Small bodies travel in the same packet as the head; larger ones are
    // sent from where they are, so the head's buffer need not hold them.
    const bool bodyInHead = !head && withBody && !res.file() && res.body().size() <= kInlineBody;
    std::string out;
    out.reserve(512 + (bodyInHead ? res.body().size() : 0));
    std::string_view reason = statusText(status);
    out += "HTTP/1.1 ";
    appendDecimal(out, static_cast<uint64_t>(status));
    out += ' ';
    out += reason;
    out += "\r\n";
    for (const auto& [k, v] : h.fields()) {
      appendClean(out, k);
      out += ": ";
      appendClean(out, v);
      out += "\r\n";
    }
    if (!h.has("Date")) {
      out += "Date: ";
      out += currentDate();
      out += "\r\n";
    }
    if (withBody && status != 304) {
      out += "Content-Length: ";
      appendDecimal(out, length);
      out += "\r\n";
    }
    if (close) out += "Connection: close\r\n";
    else if (version == 10) out += "Connection: keep-alive\r\n";
    out += "\r\n";

    if (head || !withBody) {
      std::array<asio::const_buffer, 1> b{asio::buffer(out)};
      co_return co_await writeAll(stream, b);
    }
    if (!res.file()) {
      if (bodyInHead) {
        out += res.body();
        std::array<asio::const_buffer, 1> b{asio::buffer(out)};
        co_return co_await writeAll(stream, b);
      }
      std::array<asio::const_buffer, 2> b{asio::buffer(out), asio::buffer(res.body())};
      co_return co_await writeAll(stream, b);
    }
    FileBody& f = *res.file();
    if (!chunk) chunk = std::make_unique<char[]>(kChunk);
    uint64_t off = f.offset, left = f.length;
    bool headSent = false;
    while (left > 0 || !headSent) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
      ssize_t n = want ? ::pread(f.file.get(), chunk.get(), want, static_cast<off_t>(off)) : 0;
      if (n < 0 && errno == EINTR) continue;
      if (want && n <= 0) co_return false;  // the file shrank: the promised length cannot be kept
      // The head travels with the first piece of the file.
      std::array<asio::const_buffer, 2> b{asio::buffer(out.data(), headSent ? 0 : out.size()),
                                          asio::buffer(chunk.get(), static_cast<size_t>(n))};
      if (!co_await writeAll(stream, b)) co_return false;
      headSent = true;
      off += static_cast<uint64_t>(n);
      left -= static_cast<uint64_t>(n);
    }
    co_return true;
  }


  // Reads more bytes into `buf` (at most `room`) before `deadline`, and
  // before the pace falls short. False when the connection must end: closed
  // by the peer, timed out or too slow.
  asio::awaitable<bool> readMore(beast::tcp_stream& stream, beast::flat_buffer& buf, size_t room,
                                 Clock::time_point deadline, Pace& pace) {
    deadline = std::min(deadline, pace.deadline());
    if (deadline <= Clock::now()) co_return false;
    stream.expires_at(deadline);
    boost::system::error_code ec;
    size_t n = co_await stream.async_read_some(buf.prepare(room), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    buf.commit(n);
    co_return pace.add(n, Clock::now());
  }

  enum class HeadRead { Ok, Closed, Bad, TooLarge };

  // Reads one request head into `parser`. The idle wait before it and the
  // whole head share headerTimeout; once it has begun it must also keep the
  // pace. The head is handed to the parser only once complete, so obsolete
  // line folding can be refused on the raw bytes.
  asio::awaitable<HeadRead> readHead(beast::tcp_stream& stream, beast::flat_buffer& buf,
                                     bhttp::request_parser<bhttp::buffer_body>& parser) {
    auto deadline = Clock::now() + opts.headerTimeout;
    Pace pace(opts.minRateBytes, opts.rateWindow);
    size_t scanned = 0;
    for (;;) {
      if (buf.size() > 0) {
        if (!pace.running()) pace.begin(Clock::now());
        std::string_view data = bufferText(buf);
        size_t end = headEnd(data, scanned);
        scanned = data.size();
        if (end != std::string_view::npos) {
          if (hasObsFold(data.substr(0, end + 2))) co_return HeadRead::Bad;
          boost::system::error_code ec;
          buf.consume(parser.put(buf.data(), ec));
          if (ec == bhttp::error::header_limit) co_return HeadRead::TooLarge;
          if (ec || !parser.is_header_done()) co_return HeadRead::Bad;
          co_return HeadRead::Ok;
        }
        if (data.size() >= opts.maxHeaderBytes) co_return HeadRead::TooLarge;
      }
      if (!co_await readMore(stream, buf, opts.maxHeaderBytes + 4 - buf.size(), deadline, pace))
        co_return HeadRead::Closed;
    }
  }

  // Checks a parsed head and fills the request's method and target. 0 when
  // fine, else the status that refuses it.
  static int checkHead(const bhttp::request_parser<bhttp::buffer_body>::value_type& msg, Request& req) {
    // Not a proxy: a tunnel request is refused before routing.
    if (msg.method() == bhttp::verb::connect) return 405;
    // A body whose length cannot be known for sure would let the rest of
    // the stream be read as another request.
    switch (transferFraming(msg)) {
      case Framing::Ok: break;
      case Framing::Bad: return 400;
      case Framing::Unsupported: return 501;
    }
    if (!req.setTarget(std::string(msg.method_string()), std::string(msg.target()))) return 400;
    return 0;
  }

  // Answers a request the server refuses itself and ends the connection.
  asio::awaitable<void> refuse(beast::tcp_stream& stream, int status) {
    std::string body = fmt::format("{} {}", status, statusText(status));
    std::string answer = simpleAnswer(status, body, status == 405 ? "Allow: GET, HEAD, POST\r\n" : "");
    std::array<asio::const_buffer, 1> b{asio::buffer(answer)};
    if (co_await writeAll(stream, b)) co_await lingerClose(stream);
  }

  asio::awaitable<void> session(tcp::socket sock, std::string remote, std::string addressKey) {
    ConnCount guard(conns);
    AddressSlot slot{addressSlots, std::move(addressKey)};
    beast::tcp_stream stream(std::move(sock));
    beast::flat_buffer buf;
    std::unique_ptr<char[]> chunk;

    for (;;) {
      bhttp::request_parser<bhttp::buffer_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(opts.maxHeaderBytes));
      // Limits are ours, per route. (Boost 1.74 compares a Content-Length
      // against an empty optional as "too large", so pass the maximum.)
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      HeadRead head = co_await readHead(stream, buf, parser);
      if (head == HeadRead::Closed) co_return;
      int refusal = head == HeadRead::TooLarge ? 431 : head == HeadRead::Bad ? 400 : 0;
      auto& msg = parser.get();
      Request req;
      if (!refusal) refusal = checkHead(msg, req);
      if (refusal) {
        co_await refuse(stream, refusal);
        co_return;
      }
      for (const auto& f : msg) req.mutableHeaders().add(f.name_string(), f.value());
      req.setRemoteAddr(remote);
      unsigned version = msg.version();
      bool close = !msg.keep_alive() || draining.load();
      active.fetch_add(1, std::memory_order_relaxed);
      ConnCount busy(active);

      RouteOptions ro = limits ? limits(req.method(), req.escapedPath()) : RouteOptions{};
      if (!parser.is_done()) {
        bool ok = co_await readBody(stream, buf, parser, req, ro, chunk);
        if (!ok) co_return;  // connection broken or protocol error already answered
        if (req.bodyProblem() != BodyProblem::None) close = true;
      }

      Response res;
      // Handlers that cannot block answer right here: the round trip through
      // the pool costs more than they do.
      bool ran = true;
      if (ro.nonBlocking) invoke(req, res);
      else ran = co_await runHandler(ro.callsOutside ? outsidePool : pool, req, res);
      if (!ran) {
        res.text(503, "服务器繁忙，请稍后再试\n");
        res.headers().set("Retry-After", "5");
        close = true;
      }
      if (stopped.load()) co_return;
      if (draining.load()) close = true;
      if (!co_await writeResponse(stream, req, res, close, version, chunk)) co_return;
      if (close) {
        co_await lingerClose(stream);
        co_return;
      }
    }
  }

  // Reads the body within the route's limits into `req`. Returns false
  // when the connection must simply end (broken, timed out, too slow, or a
  // protocol error that has been answered already).
  asio::awaitable<bool> readBody(beast::tcp_stream& stream, beast::flat_buffer& buf,
                                 bhttp::request_parser<bhttp::buffer_body>& parser, Request& req,
                                 const RouteOptions& ro, std::unique_ptr<char[]>& chunk) {
    auto& msg = parser.get();
    std::string_view ct = req.header("Content-Type");
    bool multipart = mediaType(ct) == "multipart/form-data";
    // Only multipart streams to its parts (and to disk); any other body is
    // held whole, so a route's large limit does not apply to it.
    uint64_t limit = multipart ? ro.maxBodyBytes : std::min(ro.maxBodyBytes, opts.maxPlainBodyBytes);
    auto tooLarge = [&] {
      req.setBodyProblem(BodyProblem::TooLarge, Error(fmt::format("请求体超过 {} 字节的上限", limit)));
    };
    auto cl = parser.content_length();
    if (cl && *cl > limit) {
      // Leave the body unread; the connection closes after the answer.
      tooLarge();
      co_return true;
    }
    auto expect = msg[bhttp::field::expect];
    if (msg.version() >= 11 && asciiEqualFold(expect, "100-continue")) {
      static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
      std::array<asio::const_buffer, 1> b{asio::buffer(cont)};
      if (!co_await writeAll(stream, b)) co_return false;
    }

    std::unique_ptr<MultipartParser> mp;
    if (multipart) {
      auto boundary = multipartBoundary(ct);
      if (!boundary) {
        req.setBodyProblem(BodyProblem::Malformed, boundary.error());
        co_return true;
      }
      MultipartLimits ml;
      ml.maxMemory = ro.maxMemoryBytes;
      ml.tempDir = opts.tempDir;
      mp = std::make_unique<MultipartParser>(std::move(*boundary), std::move(ml));
    }

    if (!chunk) chunk = std::make_unique<char[]>(kChunk);
    std::string body;
    if (!mp && cl) body.reserve(static_cast<size_t>(*cl));
    uint64_t total = 0;
    Pace pace(opts.minRateBytes, opts.rateWindow);
    pace.begin(Clock::now());
    // Chunk-size lines are judged whole by the framer before the parser
    // sees them, so the verdict does not depend on how the bytes arrived.
    const bool chunked = parser.chunked();
    ChunkFramer framer(opts.maxHeaderBytes);
    uint64_t handed = 0;  // body bytes the parser has consumed
    if (chunked) framer.scan(bufferText(buf));
    while (!parser.is_done()) {
      msg.body().data = chunk.get();
      msg.body().size = kChunk;
      boost::system::error_code ec = bhttp::error::need_more;
      size_t used = 0;
      size_t offer = chunked ? static_cast<size_t>(std::min<uint64_t>(buf.size(), framer.ready() - handed)) : buf.size();
      if (offer > 0) {
        used = parser.put(asio::buffer(buf.data(), offer), ec);
        buf.consume(used);
        handed += used;
        if (ec == bhttp::error::need_buffer) ec = {};
      }
      size_t n = kChunk - msg.body().size;
      if (!ec && used == 0 && n == 0) ec = bhttp::error::need_more;
      if (n > 0) {
        total += n;
        if (total > limit) {
          tooLarge();
          co_return true;
        }
        std::string_view piece(chunk.get(), n);
        if (mp) {
          if (auto st = mp->feed(piece); !st) {
            req.setBodyProblem(mp->tooLarge() ? BodyProblem::TooLarge : BodyProblem::Malformed, st.error());
            co_return true;
          }
        } else {
          body.append(piece);
        }
      }
      if (ec == bhttp::error::need_more && chunked && framer.failed()) {
        // Stuck before a chunk-size line the framer refused.
        co_await refuse(stream, 400);
        co_return false;
      }
      if (ec == bhttp::error::need_more) {
        // The parser waits for a whole chunk-size line (extensions
        // included) or the whole trailer section: capped like a head.
        if (buf.size() > opts.maxHeaderBytes) {
          std::string_view data = bufferText(buf);
          if (data.starts_with("\r\n")) data.remove_prefix(2);
          bool trailer = data.find('\n') != std::string_view::npos;  // the size line is complete
          co_await refuse(stream, trailer ? 431 : 400);
          co_return false;
        }
        size_t before = buf.size();
        if (!co_await readMore(stream, buf, kChunk, Clock::now() + opts.bodyTimeout, pace)) co_return false;
        if (chunked) framer.scan(bufferText(buf).substr(before));
        continue;
      }
      if (ec) {
        co_await refuse(stream, 400);
        co_return false;
      }
    }
    if (buf.capacity() > kChunk) buf.shrink_to_fit();
    if (mp) {
      if (auto st = mp->finish(); !st)
        req.setBodyProblem(mp->tooLarge() ? BodyProblem::TooLarge : BodyProblem::Malformed, st.error());
      else req.setMultipart(mp->take());
    } else {
      req.setBody(std::move(body));
    }
    co_return true;
  }
};

Server::Server(Handler handler, LimitsLookup limits, ServerOptions opts)
    : impl_(std::make_shared<Impl>(std::move(handler), std::move(limits), std::move(opts))) {}

Server::~Server() { stop(); }

Status Server::listen(std::string_view address) {
  std::string host, port;
  if (address.starts_with("[")) {
    size_t close = address.find("]:");
    if (close == std::string_view::npos) return fail("无效的监听地址: " + std::string(address));
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("无效的监听地址（缺少端口）: " + std::string(address));
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535)
    return fail("无效的监听端口: " + std::string(address));
  auto portNum = static_cast<unsigned short>(std::stoul(port));

  std::vector<tcp::endpoint> eps;
  boost::system::error_code ec;
  if (host.empty()) {
    eps.emplace_back(tcp::v6(), portNum);  // dual-stack where IPv6 exists
  } else {
    tcp::resolver resolver(impl_->ioc);
    auto results = resolver.resolve(host, port, ec);
    if (ec) return fail(fmt::format("解析监听地址 {} 失败: {}", address, ec.message()));
    for (const auto& r : results) eps.push_back(r.endpoint());
    if (eps.empty()) return fail(fmt::format("解析监听地址 {} 失败", address));
  }

  auto bindOne = [&](const tcp::endpoint& ep, bool dual) -> Status {
    auto acc = std::make_unique<tcp::acceptor>(impl_->ioc);
    acc->open(ep.protocol(), ec);
    if (ec) return fail(fmt::format("监听 {} 失败: {}", address, ec.message()));
    acc->set_option(asio::socket_base::reuse_address(true), ec);
    if (dual) acc->set_option(asio::ip::v6_only(false), ec);
    acc->bind(ep, ec);
    if (ec) return fail(fmt::format("监听 {} 失败: {}", address, ec.message()));
    acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(fmt::format("监听 {} 失败: {}", address, ec.message()));
    impl_->acceptors.push_back(std::move(acc));
    return {};
  };

  if (host.empty()) {
    if (auto st = bindOne(eps[0], true); !st) {
      // No IPv6 on this machine: all IPv4 interfaces instead.
      if (auto st4 = bindOne(tcp::endpoint(tcp::v4(), portNum), false); !st4) return st4;
    }
    return {};
  }
  return bindOne(eps[0], false);
}

uint16_t Server::port() const {
  if (impl_->acceptors.empty()) return 0;
  boost::system::error_code ec;
  auto ep = impl_->acceptors.front()->local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::start() {
  std::lock_guard lock(impl_->runMu);
  if (impl_->started) return;
  impl_->started = true;
  for (auto& acc : impl_->acceptors) asio::co_spawn(impl_->ioc, impl_->acceptLoop(*acc), asio::detached);
  size_t n = std::max<size_t>(1, impl_->opts.ioThreads);
  for (size_t i = 0; i < n; ++i)
    impl_->ioThreads.emplace_back([impl = impl_.get()] {
      for (;;) {
        try {
          impl->ioc.run();
          return;
        } catch (const std::exception& e) {
          logError("HTTP I/O 线程出错: {}", e.what());
        }
      }
    });
}

Status Server::run(std::string_view address) {
  if (auto st = listen(address); !st) return st;
  start();
  std::unique_lock lock(impl_->runMu);
  impl_->runCv.wait(lock, [&] { return impl_->stopped.load(); });
  return {};
}

void Server::stop() {
  if (impl_->stopped.exchange(true)) return;
  {
    std::lock_guard lock(impl_->runMu);
    impl_->runCv.notify_all();
  }
  asio::post(impl_->ioc, [impl = impl_.get()] {
    boost::system::error_code ec;
    for (auto& a : impl->acceptors) a->close(ec);
  });
  impl_->ioc.stop();
  for (auto& t : impl_->ioThreads) t.join();
  impl_->ioThreads.clear();
  impl_->pool.stop();
  impl_->outsidePool.stop();
}

bool Server::drain(std::chrono::milliseconds deadline) {
  if (impl_->stopped.load()) return true;
  impl_->draining.store(true);
  asio::post(impl_->ioc, [impl = impl_.get()] {
    boost::system::error_code ec;
    for (auto& a : impl->acceptors) a->close(ec);
  });
  auto until = std::chrono::steady_clock::now() + deadline;
  bool done = false;
  while (!(done = impl_->active.load() == 0) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop();
  return done;
}

size_t Server::openConnections() const { return impl_->conns.load(); }

Server::Load Server::load() const {
  Load l;
  auto [q1, r1] = impl_->pool.load();
  auto [q2, r2] = impl_->outsidePool.load();
  l.queued = q1 + q2;
  l.running = r1 + r2;
  l.connections = impl_->conns.load();
  l.active = impl_->active.load();
  return l;
}

}  // namespace mq::http
