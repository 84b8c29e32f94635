#pragma once
// The clock text stored in every time column: RFC 3339, UTC, whole seconds,
// suffix Z (e.g. 2026-12-14T13:06:57Z).
#include <cstdint>
#include <string>

namespace mq {

std::string Now();
std::string formatRFC3339(int64_t unixSeconds);
int64_t unixNow();
// Parses the stored form back (also accepts an offset such as +08:00);
// returns false when the text is not RFC 3339.
bool parseRFC3339(const std::string& text, int64_t& unixSeconds);

}  // namespace mq
