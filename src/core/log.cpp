/*
 * Writes log lines to stderr, each prefixed with a local timestamp and an optional level tag.
 * Ordinary lines go out at once. Access lines are gathered in gPending and written by a background
 * Flusher once the oldest has waited kAccessLogDelayMs, or at once when the batch reaches
 * kAccessLogBuffer bytes. Every write holds gLogMutex, and an ordinary line first writes any
 * pending access lines, so output keeps arrival order.
 */
#include "core/log.h"

#include "core/access_log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <string>

#include "core/clock.h"

namespace mq {
namespace {

std::mutex gLogMutex;
// Access-log lines not yet written; guarded by gLogMutex.
std::string gPending;
std::chrono::steady_clock::time_point gPendingSince;

void writeOut(std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stderr);
  std::fflush(stderr);
}

// Called with gLogMutex held.
void flushPendingLocked() {
  if (gPending.empty()) return;
  writeOut(gPending);
  gPending.clear();
}

// The time prefix changes once a second: each thread remembers its last one.
std::string stamp() {
  thread_local int64_t lastSecond = -1;
  thread_local std::string lastText;
  int64_t now = unixNow();
  if (now != lastSecond) {
    lastText = formatLocalTime(now, "%Y/%m/%d %H:%M:%S ");
    lastSecond = now;
  }
  return lastText;
}

std::string lineOf(std::string_view level, std::string_view message) {
  std::string line = stamp();
  line.reserve(line.size() + level.size() + message.size() + 4);
  if (!level.empty()) {
    line += '[';
    line += level;
    line += "] ";
  }
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void emit(std::string_view level, std::string_view message) {
  std::string line = lineOf(level, message);
  std::lock_guard lock(gLogMutex);
  flushPendingLocked();
  writeOut(line);
}

// Writes gathered access lines once the first of them has waited
// kAccessLogDelayMs. Started with the first access line; when the process
// exits it writes what is left and stops.
class Flusher {
 public:
  // cv_ is declared before thread_, so it is constructed before the thread starts and destroyed
  // only after the thread has been joined.
  Flusher()
      : thread_([this](std::stop_token st) {
          std::unique_lock lock(gLogMutex);
          while (!st.stop_requested()) {
            if (gPending.empty()) {
              cv_.wait(lock, st, [] { return !gPending.empty(); });
              continue;
            }
            auto due = gPendingSince + std::chrono::milliseconds(kAccessLogDelayMs);
            // wait_until with a never-true predicate returns only at the deadline or on a stop
            // request; the loop then checks again.
            if (std::chrono::steady_clock::now() >= due) flushPendingLocked();
            else cv_.wait_until(lock, st, due, [] { return false; });
          }
          flushPendingLocked();
        }) {}

  // Called with gLogMutex held, when the first line of a batch arrives.
  void wake() { cv_.notify_one(); }

 private:
  std::condition_variable_any cv_;
  std::jthread thread_;
};

}  // namespace

void logAccessWrite(std::string_view message) {
  // The thread starts with the first access line. Because this is a function-local static, its
  // jthread is stopped and joined, writing what is left, when statics are destroyed.
  static Flusher flusher;
  std::string line = lineOf("INFO", message);
  std::lock_guard lock(gLogMutex);
  // Only the first line of a batch sets the start time and wakes the thread; later lines are
  // written with it.
  if (gPending.empty()) {
    gPendingSince = std::chrono::steady_clock::now();
    flusher.wake();
  }
  gPending += line;
  if (gPending.size() >= kAccessLogBuffer) flushPendingLocked();
}

void logFlush() {
  std::lock_guard lock(gLogMutex);
  flushPendingLocked();
}

namespace logdetail {

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out += ch;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

}  // namespace logdetail

void logWrite(LogLevel level, std::string_view message) {
  switch (level) {
    case LogLevel::Info: emit("INFO", message); break;
    case LogLevel::Warn: emit("WARN", message); break;
    case LogLevel::Error: emit("ERROR", message); break;
  }
}

void logPlainWrite(std::string_view message) { emit({}, message); }

void fatalWrite(std::string_view message) {
  emit({}, message);
  // _Exit skips destructors and atexit handlers, so the Flusher never finishes. emit has already
  // written any pending lines.
  std::_Exit(1);
}

// For example, 1500 gives "1.5s", 61000 gives "1m1s" and 3600000 gives "1h0m0s". Hours are never
// carried into days.
std::string compactDuration(long long ms) {
  if (ms <= 0) return "0s";
  if (ms < 1000) return fmt::format("{}ms", ms);
  auto secondsText = [](long long milli) {
    std::string s = fmt::format("{}.{:03}", milli / 1000, milli % 1000);
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s + "s";
  };
  if (ms < 60'000) return secondsText(ms);
  long long hours = ms / 3'600'000;
  long long minutes = (ms / 60'000) % 60;
  std::string out;
  if (hours > 0) out += fmt::format("{}h", hours);
  out += fmt::format("{}m", minutes);
  out += secondsText(ms % 60'000);
  return out;
}

}  // namespace mq
