#include "core/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "core/clock.h"

namespace mq {
namespace {

std::mutex gLogMutex;

void emit(std::string_view level, std::string_view message) {
  std::string line = formatLocalTime(unixNow(), "%Y/%m/%d %H:%M:%S ");
  if (!level.empty()) {
    line += '[';
    line += level;
    line += "] ";
  }
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(gLogMutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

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
  std::_Exit(1);
}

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
