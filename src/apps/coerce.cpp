/*
 * Turns script-facing values and texts into the host's forms: loose conversions of Value to text,
 * integer and flag, path and header normalisation, quoting for messages, and parsing and printing
 * job periods. parseEvery reads each unit through unitOf. Its lower limit comes from
 * shortestPeriod, which reads the environment once on first use and then serves every thread.
 */
#include "apps/coerce.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "core/utf8.h"

namespace mq::apps {

std::string strOf(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "";
    case Value::Kind::Bool: return v.asBool() ? "1" : "0";
    case Value::Kind::Int: return std::to_string(v.asInt());
    // Fixed notation keeps exponents out of the text: 1e21 prints as twenty-two digits, not
    // "1e+21".
    case Value::Kind::Double: {
      double d = v.asDouble();
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
      // Fixed notation with the fewest digits that read back as the same
      // double: at most 309 integral digits plus the fraction.
      char buf[1100];
      auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      return std::string(buf, r.ptr);
    }
    case Value::Kind::String:
    case Value::Kind::Html: return v.asString();
    default: return v.toText();
  }
}

int64_t intOf(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int: return v.asInt();
    case Value::Kind::Double: {
      double d = v.asDouble();
      if (std::isnan(d)) return 0;
      // The literal rounds to 2^63, so every double outside the int64 range is clamped here before
      // the cast, which would otherwise be undefined. Fractions truncate toward zero, so -2.7
      // gives -2.
      if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
      if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(d);
    }
    case Value::Kind::String: {
      std::string_view s = trimSpace(v.asString());
      // from_chars takes no leading plus, so it is dropped first: " +42 " gives 42, while "42abc",
      // "+", an empty text and a number beyond int64 all give 0.
      if (!s.empty() && s.front() == '+') s.remove_prefix(1);
      int64_t out = 0;
      auto r = std::from_chars(s.data(), s.data() + s.size(), out);
      if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return 0;
      return out;
    }
    default: return 0;
  }
}

bool boolOf(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool: return v.asBool();
    case Value::Kind::Int: return v.asInt() != 0;
    case Value::Kind::Double: return v.asDouble() != 0;
    // Only "1" and "true" in any case count; "yes", "on" and "2" read as false.
    case Value::Kind::String: return v.asString() == "1" || equalFold(v.asString(), "true");
    default: return false;
  }
}

// Example: " a\\b//c/ " becomes "/a/b/c", while "a..b" becomes "/" because a ".." anywhere is
// refused.
std::string normRelPath(std::string_view path) {
  std::string p(trimSpace(path));
  if (p.empty()) return "/";
  for (char& c : p)
    if (c == '\\') c = '/';
  if (p.front() != '/') p.insert(p.begin(), '/');
  std::string out;
  out.reserve(p.size());
  for (char c : p)
    if (!(c == '/' && !out.empty() && out.back() == '/')) out.push_back(c);
  if (out.find("..") != std::string::npos) return "/";
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    // decodeRuneStrict advances i past the rune or past the malformed bytes; each of those bytes
    // is written as \xNN, so no malformed byte reaches the message.
    char32_t r = decodeRuneStrict(text, i);
    if (r == kMalformedRune) {
      for (size_t k = start; k < i; ++k) out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[k]));
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control characters and DEL become \xNN (a 0x01 byte gives \x01); any other rune is
        // copied as its original bytes.
        if (r < 0x20 || r == 0x7f) out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        else out.append(text.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

namespace {

// One unit of a period text and its length in nanoseconds.
bool unitOf(std::string_view s, size_t& i, double& scale) {
  // The longest unit name matching at i wins, so "1ms" reads as milliseconds rather than as
  // minutes followed by a stray "s"; "1m30s" still reads "m", since "m3" does not start with "ms".
  static constexpr struct {
    std::string_view name;
    double ns;
  } units[] = {{"ns", 1}, {"us", 1e3}, {"\xC2\xB5s", 1e3}, {"\xCE\xBCs", 1e3}, {"ms", 1e6},
               {"s", 1e9}, {"m", 60e9}, {"h", 3600e9}};
  const std::pair<std::string_view, double>* best = nullptr;
  std::pair<std::string_view, double> found;
  for (auto& u : units) {
    if (s.substr(i).starts_with(u.name) && (!best || u.name.size() > best->first.size())) {
      found = {u.name, u.ns};
      best = &found;
    }
  }
  if (!best) return false;
  i += best->first.size();
  scale = best->second;
  return true;
}

}  // namespace

namespace {

std::chrono::nanoseconds shortestPeriod() {
  // Evaluated once, as a function-local static: 10 seconds unless the variable holds a whole
  // number of milliseconds from 1 to 10000. "abc", "0" or "20000" leave the default.
  static const std::chrono::nanoseconds shortest = [] {
    std::chrono::nanoseconds d = std::chrono::seconds(10);
    const char* v = std::getenv("MOONQUILL_TEST_MIN_JOB_PERIOD_MS");
    if (!v) return d;
    int ms = 0;
    const std::string_view text(v);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (ec == std::errc() && end == text.data() + text.size() && ms >= 1 && ms <= 10000)
      d = std::chrono::milliseconds(ms);
    return d;
  }();
  return shortest;
}

}  // namespace

Result<std::chrono::nanoseconds> parseEvery(std::string_view text) {
  auto bad = [&] { return fail(fmt::format("无法解析周期 {}（示例：30s / 10m / 1h / 24h）", quoted(text))); };
  std::string_view s = trimSpace(text);
  bool negative = false;
  // A sign is taken only once, before the first number; "-1h" parses to a negative period that the
  // lower limit then refuses.
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A bare "0" is reported as too short rather than as unparseable.
  if (s == "0") return fail("任务周期不能小于 10s");
  if (s.empty()) return bad();
  long double total = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    long double number = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') number = number * 10 + (s[i++] - '0'), digits = true;
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double place = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') number += (s[i++] - '0') * place, place /= 10, digits = true;
    }
    // Each number needs a digit and must be followed by a unit: "1.5h" and "1h30m" both give 5400
    // s, while "90" or "h" fail.
    if (!digits || i == start) return bad();
    double scale = 0;
    if (!unitOf(s, i, scale)) return bad();
    total += number * scale;
    // Stops before the total leaves the int64 nanosecond range, roughly 292 years.
    if (total > 9.2e18L) return bad();
  }
  auto ns = std::chrono::nanoseconds(static_cast<int64_t>(negative ? -total : total));
  if (ns < shortestPeriod()) return fail("任务周期不能小于 10s");
  return ns;
}

// Whole seconds only, truncated: 90 s gives "1m30s", 3600 s gives "1h0m0s", 500 ms gives "0s".
std::string periodText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  auto secs = duration_cast<seconds>(d).count();
  long long h = secs / 3600, m = (secs % 3600) / 60, sec = secs % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, sec);
  if (m > 0) return fmt::format("{}m{}s", m, sec);
  return fmt::format("{}s", sec);
}

bool isHttpToken(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (!(std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos))
      return false;
  return true;
}

// The first character and each one after a "-" are upper-cased, all others lower-cased:
// "x-FORWARDED-for" gives "X-Forwarded-For".
std::string canonicalHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

}  // namespace mq::apps
