#pragma once
// Access-log lines: written as logInfo (log.h) writes its lines, but
// gathered in memory so that a busy server does not pay a write system call
// per request.
//
// Gathered lines go out in one write when kAccessLogBuffer bytes have
// gathered, at the latest kAccessLogDelayMs after the first of them (a
// flusher thread started with the first line), before any other log line
// (so lines stay in order), at logFlush() and when the process exits. A
// line is never split or interleaved with another. Thread-safe.
#include <cstddef>
#include <string_view>

#include "core/log.h"

namespace mq {

inline constexpr size_t kAccessLogBuffer = 32 * 1024;
inline constexpr int kAccessLogDelayMs = 500;

void logAccessWrite(std::string_view message);
template <class... A>
void logAccess(fmt::format_string<A...> f, A&&... a) {
  logAccessWrite(logdetail::format(f, a...));
}
// Writes the gathered lines now.
void logFlush();

}  // namespace mq
