#pragma once
// The clock text stored in every time column: RFC 3339, UTC, whole seconds,
// suffix Z (e.g. 2026-12-14T13:06:57Z).
#include <cstdint>
#include <string>
#include <string_view>

namespace mq {

std::string Now();
std::string formatRFC3339(int64_t unixSeconds);
// The instant as strftime's `pattern` writes it, in UTC or in the
// process's local time zone (at most 63 bytes; longer gives "").
std::string formatUTCTime(int64_t unixSeconds, const char* pattern);
std::string formatLocalTime(int64_t unixSeconds, const char* pattern);
// The instant of local wall-clock time `minuteOfDay` (0 = midnight) on the
// day `days` after the local day containing `unixSeconds` (negative: before).
// Across a daylight-saving change the offset of that day and time applies.
int64_t localTimeOfDay(int64_t unixSeconds, int days, int minuteOfDay);
int64_t unixNow();
// Parses the stored form back (also accepts an offset such as +08:00 and a
// fraction, which is dropped); returns false when the text is not RFC 3339
// or names a day or time that does not exist (2023-02-29, 24:00:00).
bool parseRFC3339(std::string_view text, int64_t& unixSeconds);

// The looser forms other databases write: "YYYY-MM-DD", or a date and a time
// joined by a space or "T", with an optional fraction and an optional zone
// (Z or ±HH:MM). A time without a zone is taken as UTC. Same checks as above.
bool parseTimeText(std::string_view text, int64_t& unixSeconds);

}  // namespace mq
