/*
 * Converts between Unix seconds and text: strftime formatting in UTC or local time, local
 * wall-clock arithmetic through mktime, and one hand-written parser for RFC 3339 and looser
 * date-time forms. The two public parse functions then filter that parser's results.
 */
#include "core/clock.h"

#include <chrono>
#include <ctime>

namespace mq {

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

namespace {

std::string formatWith(int64_t unixSeconds, const char* pattern, bool local) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  if (local) localtime_r(&t, &tm);
  else gmtime_r(&t, &tm);
  char buf[64];
  // strftime returns 0 when the result would not fit the 64-byte buffer, which gives an empty
  // string.
  size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

}  // namespace

std::string formatRFC3339(int64_t unixSeconds) { return formatWith(unixSeconds, "%Y-%m-%dT%H:%M:%SZ", false); }

std::string formatUTCTime(int64_t unixSeconds, const char* pattern) { return formatWith(unixSeconds, pattern, false); }

std::string formatLocalTime(int64_t unixSeconds, const char* pattern) { return formatWith(unixSeconds, pattern, true); }

int64_t localTimeOfDay(int64_t unixSeconds, int days, int minuteOfDay) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  localtime_r(&t, &local);
  // Out-of-range fields are left for mktime to normalise: January 31 plus one day becomes February
  // 1, and minuteOfDay 90 becomes 01:30.
  local.tm_mday += days;
  local.tm_hour = minuteOfDay / 60;
  local.tm_min = minuteOfDay % 60;
  local.tm_sec = 0;
  local.tm_isdst = -1;  // let mktime find the offset of that day and time
  return static_cast<int64_t>(std::mktime(&local));
}

std::string Now() { return formatRFC3339(unixNow()); }

namespace {

// Bounds are checked before any byte is read, so callers can chain this ahead of direct indexing.
bool digitsAt(std::string_view s, size_t at, size_t n, int& out) {
  out = 0;
  if (at + n > s.size()) return false;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

struct TimeText {
  int64_t unix = 0;
  char separator = 0;  // between date and time; 0 for a date alone
  bool zoned = false;
};

// One grammar for every accepted form; the callers decide which parts they
// require. Ranges are checked here because timegm would quietly roll
// 2023-02-30 over into March.
bool parseTimeParts(std::string_view s, TimeText& out) {
  int y, mo, d, h = 0, mi = 0, se = 0;
  // Short-circuit order matters here. The size check precedes s[4] and s[7], just as digitsAt(s,
  // 11, 2) and s.size() < 19 guard the time part's indexing.
  if (!digitsAt(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digitsAt(s, 5, 2, mo) || s[7] != '-' ||
      !digitsAt(s, 8, 2, d))
    return false;
  size_t at = 10;
  out = TimeText{};
  if (at < s.size()) {
    out.separator = s[at];
    if ((out.separator != ' ' && out.separator != 'T' && out.separator != 't') || !digitsAt(s, 11, 2, h) ||
        s.size() < 19 || s[13] != ':' || !digitsAt(s, 14, 2, mi) || s[16] != ':' || !digitsAt(s, 17, 2, se))
      return false;
    at = 19;
    if (at < s.size() && s[at] == '.') {
      // A fraction needs at least one digit and is skipped, so "12:00:00.5Z" parses as 12:00:00.
      size_t start = ++at;
      while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
      if (at == start) return false;
    }
  }
  int offset = 0;
  std::string_view zone = s.substr(at);
  if (zone == "Z" || zone == "z") {
    out.zoned = true;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int oh = 0, om = 0;
    if (!digitsAt(zone, 1, 2, oh) || !digitsAt(zone, 4, 2, om) || oh > 23 || om > 59) return false;
    // "+08:00" gives 28800; subtracting it turns 08:00+08:00 into 00:00 UTC.
    offset = (oh * 60 + om) * 60 * (zone[0] == '-' ? -1 : 1);
    out.zoned = true;
  } else if (!zone.empty()) {
    return false;
  }
  if (out.zoned && out.separator == 0) return false;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The table allows February 29, and the leap rule then rejects it in years such as 1900, while
  // 2000 passes.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || se > 59) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return false;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // timegm reads the fields as UTC, so a time without a zone is taken as UTC.
  out.unix = static_cast<int64_t>(timegm(&tm)) - offset;
  return true;
}

}  // namespace

bool parseRFC3339(std::string_view text, int64_t& unixSeconds) {
  TimeText t;
  // RFC 3339 additionally demands a zone and a T separator, so space-separated or zone-less text
  // is refused.
  if (!parseTimeParts(text, t) || !t.zoned || (t.separator != 'T' && t.separator != 't')) return false;
  unixSeconds = t.unix;
  return true;
}

bool parseTimeText(std::string_view text, int64_t& unixSeconds) {
  TimeText t;
  if (!parseTimeParts(text, t)) return false;
  unixSeconds = t.unix;
  return true;
}

}  // namespace mq
