#pragma once
// Log lines on standard error: "2026/12/15 12:00:00 [INFO] message".
// Start-up messages use logPlain (no level); fatal() logs and exits with 1.
//
// Every text argument is written with its control characters escaped
// ("\n", "\r", "\t", "\x1b", "\x7f"), so a value from outside (a request
// path, a header, a library's message) can never end the line early and
// forge another; the format string itself is written as given. Safe to
// call from any thread; each line is one write.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <type_traits>

namespace mq {

enum class LogLevel { Info, Warn, Error };

void logWrite(LogLevel level, std::string_view message);
void logPlainWrite(std::string_view message);
[[noreturn]] void fatalWrite(std::string_view message);

namespace logdetail {

// A text argument, formatted with its control characters escaped.
struct Escaped {
  std::string_view text;
};
std::string escapeControls(std::string_view text);

template <class T>
decltype(auto) arg(const T& a) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) return Escaped{std::string_view(a)};
  else return (a);
}

// `f` was checked against the arguments' own types at the call site.
template <class... A>
std::string format(fmt::string_view f, const A&... a) {
  return fmt::vformat(f, fmt::make_format_args(arg(a)...));
}

}  // namespace logdetail

template <class... A>
void logInfo(fmt::format_string<A...> f, A&&... a) { logWrite(LogLevel::Info, logdetail::format(f, a...)); }
template <class... A>
void logWarn(fmt::format_string<A...> f, A&&... a) { logWrite(LogLevel::Warn, logdetail::format(f, a...)); }
template <class... A>
void logError(fmt::format_string<A...> f, A&&... a) { logWrite(LogLevel::Error, logdetail::format(f, a...)); }
template <class... A>
void logPlain(fmt::format_string<A...> f, A&&... a) { logPlainWrite(logdetail::format(f, a...)); }
template <class... A>
[[noreturn]] void fatal(fmt::format_string<A...> f, A&&... a) { fatalWrite(logdetail::format(f, a...)); }

// "0s", "3ms", "1.204s", "2m3.5s": the compact duration notation of the access log,
// for a duration already rounded to the millisecond.
std::string compactDuration(long long milliseconds);

}  // namespace mq

template <>
struct fmt::formatter<mq::logdetail::Escaped> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const mq::logdetail::Escaped& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(mq::logdetail::escapeControls(e.text), ctx);
  }
};
