#pragma once
// Log lines on standard error: "2026/12/15 12:00:00 [INFO] message".
// Start-up messages use logPlain (no level); fatal() logs and exits with 1.
#include <fmt/format.h>

#include <string_view>

namespace mq {

enum class LogLevel { Info, Warn, Error };

void logWrite(LogLevel level, std::string_view message);
void logPlainWrite(std::string_view message);
[[noreturn]] void fatalWrite(std::string_view message);

template <class... A>
void logInfo(fmt::format_string<A...> f, A&&... a) { logWrite(LogLevel::Info, fmt::format(f, std::forward<A>(a)...)); }
template <class... A>
void logWarn(fmt::format_string<A...> f, A&&... a) { logWrite(LogLevel::Warn, fmt::format(f, std::forward<A>(a)...)); }
template <class... A>
void logError(fmt::format_string<A...> f, A&&... a) { logWrite(LogLevel::Error, fmt::format(f, std::forward<A>(a)...)); }
template <class... A>
void logPlain(fmt::format_string<A...> f, A&&... a) { logPlainWrite(fmt::format(f, std::forward<A>(a)...)); }
template <class... A>
[[noreturn]] void fatal(fmt::format_string<A...> f, A&&... a) { fatalWrite(fmt::format(f, std::forward<A>(a)...)); }

// "0s", "3ms", "1.204s", "2m3.5s": the compact duration notation of the access log,
// for a duration already rounded to the millisecond.
std::string compactDuration(long long milliseconds);

}  // namespace mq
