/*
 * Keeps one process-wide registry of per-route request counts and latency histograms, fixed
 * counters, an in-flight count and callback gauges, and turns it into Prometheus text. A caller
 * resolves a route pattern once with route(), which takes the mutex and hands back a pointer that
 * stays valid. recordRequest then only does relaxed atomic adds through that pointer, with no
 * lock. render takes the mutex just long enough to copy the gauge map and the route pointers, then
 * reads every atomic without it, so one scrape can see a request counted in one metric and not yet
 * in another.
 */
#include "core/metrics.h"

#include <dirent.h>
#include <unistd.h>

#include <array>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace mq::metrics {

namespace {

// Upper bounds of the latency buckets, in seconds.
constexpr std::array<double, 12> kBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                             0.1,   0.25,   0.5,   1,    2.5,   10};
// Statuses 100 to 599 give 500 slots; anything outside is counted as 500.
constexpr int kMinStatus = 100, kMaxStatus = 599;

}  // namespace

// Its atomic members make it neither copyable nor movable, so it is built in place inside the
// registry's deque.
class RouteStats {
 public:
  explicit RouteStats(std::string p) : pattern(std::move(p)) {}
  const std::string pattern;
  // Indexed by status minus kMinStatus: a 404 lands in slot 304.
  std::array<std::atomic<uint64_t>, kMaxStatus - kMinStatus + 1> byStatus{};
  // Bucket i counts requests above bound i-1 and at most bound i, not cumulatively; render sums
  // them up.
  std::array<std::atomic<uint64_t>, kBuckets.size() + 1> buckets{};  // last: +Inf
  std::atomic<uint64_t> count{0};
  // Whole microseconds, truncated: 0.0123456 s adds 12345.
  std::atomic<uint64_t> microsSum{0};
};

namespace {

struct Gauge {
  std::string help;
  std::function<double()> read;
};

struct Registry {
  std::mutex mu;  // registration and scrape only
  // emplace_back on a deque never relocates existing elements, so the pointers route() has handed
  // out stay valid.
  std::deque<RouteStats> routes;
  // std::less<> lets find take a string_view without building a string; the ordered map also makes
  // render list routes sorted by pattern.
  std::map<std::string, RouteStats*, std::less<>> byPattern;
  std::map<std::string, Gauge, std::less<>> gauges;
  // Indexed by the Counter value; kCount gives the size.
  std::array<std::atomic<uint64_t>, static_cast<size_t>(Counter::kCount)> counters{};
  std::atomic<int64_t> inFlight{0};
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: used until the last thread ends
  return *r;
}

// Label values are route patterns chosen by the program (and by plugin
// authors), escaped anyway.
std::string escapeLabel(std::string_view v) {
  // Prometheus label escaping: a"b\c becomes a\"b\\c, and a newline becomes \n.
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// fmt prints the shortest text that reads back the same double: 0.0025 stays "0.0025", 10 stays
// "10".
std::string number(double v) { return fmt::format("{}", v); }

// Resident memory in bytes, 0 when /proc is not readable.
uint64_t residentBytes() {
  std::ifstream f("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  // statm's first two fields are total program size and resident size, both counted in pages.
  if (!(f >> size >> resident)) return 0;
  // Pages times page size: 1000 pages of 4096 bytes give 4096000.
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

uint64_t virtualBytes() {
  std::ifstream f("/proc/self/statm");
  uint64_t size = 0;
  if (!(f >> size)) return 0;
  return size * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Open descriptors (the one used to count them excluded).
int64_t openDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  // -1 when the listing can't be opened; render writes it as given.
  if (!d) return -1;
  int64_t n = 0;
  while (auto* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  // Names starting with '.' skip "." and ".."; the descriptor opendir holds is listed too, hence
  // the minus one.
  return n - 1;
}

}  // namespace

// Same pattern, same pointer: a second registration returns the first entry rather than creating
// another.
RouteStats* route(std::string_view pattern) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (auto it = r.byPattern.find(pattern); it != r.byPattern.end()) return it->second;
  RouteStats* s = &r.routes.emplace_back(std::string(pattern));
  r.byPattern.emplace(std::string(pattern), s);
  return s;
}

RouteStats* unmatchedRoute() {
  // Resolved once, with thread-safe static initialisation; it is the entry route("unmatched") also
  // returns.
  static RouteStats* s = route("unmatched");
  return s;
}

void recordRequest(RouteStats* rs, int status, double seconds) {
  if (!rs) rs = unmatchedRoute();
  // A status such as 0 or 999 is recorded as 500.
  if (status < kMinStatus || status > kMaxStatus) status = 500;
  rs->byStatus[status - kMinStatus].fetch_add(1, std::memory_order_relaxed);
  size_t b = 0;
  while (b < kBuckets.size() && seconds > kBuckets[b]) ++b;
  rs->buckets[b].fetch_add(1, std::memory_order_relaxed);
  rs->count.fetch_add(1, std::memory_order_relaxed);
  rs->microsSum.fetch_add(static_cast<uint64_t>(seconds * 1e6), std::memory_order_relaxed);
}

void requestStarted() { registry().inFlight.fetch_add(1, std::memory_order_relaxed); }
void requestFinished() { registry().inFlight.fetch_sub(1, std::memory_order_relaxed); }

void add(Counter c, uint64_t n) { registry().counters[static_cast<size_t>(c)].fetch_add(n, std::memory_order_relaxed); }
// Relaxed load: it may not yet include adds made on other threads.
uint64_t value(Counter c) { return registry().counters[static_cast<size_t>(c)].load(std::memory_order_relaxed); }

void setGauge(std::string name, std::string help, std::function<double()> read) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // operator[] replaces any gauge of the same name.
  r.gauges[std::move(name)] = Gauge{std::move(help), std::move(read)};
}

std::string render() {
  Registry& r = registry();
  std::string out;
  auto header = [&](std::string_view name, std::string_view type, std::string_view help) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  };
  std::map<std::string, Gauge, std::less<>> gauges;
  std::vector<RouteStats*> routes;
  {
    std::lock_guard lock(r.mu);
    gauges = r.gauges;
    for (auto& [p, s] : r.byPattern) routes.push_back(s);
  }

  header("moonquill_http_requests_total", "counter", "HTTP requests answered, by route pattern and status.");
  for (RouteStats* s : routes) {
    std::string label = escapeLabel(s->pattern);
    // Only statuses with a non-zero count are written.
    for (int st = kMinStatus; st <= kMaxStatus; ++st) {
      uint64_t n = s->byStatus[st - kMinStatus].load(std::memory_order_relaxed);
      if (n) out += fmt::format("moonquill_http_requests_total{{route=\"{}\",status=\"{}\"}} {}\n", label, st, n);
    }
  }
  header("moonquill_http_request_duration_seconds", "histogram", "Time to answer HTTP requests, by route pattern.");
  for (RouteStats* s : routes) {
    uint64_t count = s->count.load(std::memory_order_relaxed);
    // Routes that have never answered a request get no histogram lines.
    if (!count) continue;
    std::string label = escapeLabel(s->pattern);
    uint64_t cumulative = 0;
    for (size_t b = 0; b <= kBuckets.size(); ++b) {
      // Turns per-bucket counts into Prometheus' cumulative ones: counts 3, 0, 2 are written as 3,
      // 3, 5.
      cumulative += s->buckets[b].load(std::memory_order_relaxed);
      std::string le = b < kBuckets.size() ? number(kBuckets[b]) : "+Inf";
      out += fmt::format("moonquill_http_request_duration_seconds_bucket{{route=\"{}\",le=\"{}\"}} {}\n", label, le,
                         cumulative);
    }
    // The count is the +Inf bucket, so the two always agree in one scrape.
    out += fmt::format("moonquill_http_request_duration_seconds_sum{{route=\"{}\"}} {}\n", label,
                       number(static_cast<double>(s->microsSum.load(std::memory_order_relaxed)) / 1e6));
    out += fmt::format("moonquill_http_request_duration_seconds_count{{route=\"{}\"}} {}\n", label, cumulative);
  }
  header("moonquill_http_requests_in_flight", "gauge", "HTTP requests being handled now.");
  out += fmt::format("moonquill_http_requests_in_flight {}\n", r.inFlight.load(std::memory_order_relaxed));

  struct Named {
    Counter c;
    const char* name;
    const char* help;
    double scale = 1;
  };
  // scale turns AppCallMicros into seconds: 2500000 µs are written as 2.5.
  static constexpr Named kCounters[] = {
      {Counter::UploadBytes, "moonquill_upload_bytes_total", "Bytes of uploaded media stored."},
      {Counter::AICalls, "moonquill_ai_calls_total", "Calls to the AI moderation service."},
      {Counter::AIFailures, "moonquill_ai_failures_total", "Calls to the AI moderation service that failed."},
      {Counter::MailSent, "moonquill_mail_sent_total", "Messages handed to the mail server."},
      {Counter::MailFailures, "moonquill_mail_failures_total", "Messages the mail server did not take."},
      {Counter::AppCalls, "moonquill_app_calls_total", "Calls into plugin apps."},
      {Counter::AppFailures, "moonquill_app_failures_total", "Calls into plugin apps that failed or ran out of time."},
      {Counter::AppCallMicros, "moonquill_app_call_seconds_total", "Time spent waiting for plugin app calls.", 1e-6},
  };
  for (const Named& n : kCounters) {
    header(n.name, "counter", n.help);
    // Unscaled counters are printed as exact integers, with no trip through double.
    if (n.scale == 1)
      out += fmt::format("{} {}\n", n.name, value(n.c));
    else
      out += fmt::format("{} {}\n", n.name, number(static_cast<double>(value(n.c)) * n.scale));
  }
  for (auto& [name, g] : gauges) {
    // Any gauge whose name ends in "_total" is typed as a counter.
    header(name, name.ends_with("_total") ? "counter" : "gauge", g.help);
    // A gauge set with an empty function reads as 0.
    out += fmt::format("{} {}\n", name, number(g.read ? g.read() : 0));
  }
  // Read fresh from /proc on every scrape.
  header("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  out += fmt::format("process_resident_memory_bytes {}\n", residentBytes());
  header("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
  out += fmt::format("process_virtual_memory_bytes {}\n", virtualBytes());
  header("process_open_fds", "gauge", "Open file descriptors.");
  out += fmt::format("process_open_fds {}\n", openDescriptors());
  return out;
}

}  // namespace mq::metrics
