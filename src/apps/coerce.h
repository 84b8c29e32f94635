#pragma once
// How host functions of the script object read their arguments, and the
// small text rules shared by the registrations. Pure functions over Value:
// no interpreter involved, safe from any thread.
//
//  strOf:  null → "", bool → "1"/"0", int → digits, double → shortest text
//          that reads back as the same number, never with an exponent
//          (2.5 → "2.5", 1e-7 → "0.0000001"), string as is, anything else
//          → its template text (not to be relied on).
//  intOf:  null → 0, int as is, double truncated toward zero (0 for NaN,
//          clamped at the int64 range), string trimmed and read as a decimal
//          integer (0 when it is not one), anything else → 0.
//  boolOf: null → false, bool as is, numbers → not zero, string → "1" or
//          "true" in any case, anything else → false.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/value.h"

namespace mq::apps {

std::string strOf(const Value& v);
int64_t intOf(const Value& v);
bool boolOf(const Value& v);

// Route, page and menu paths: trimmed, backslashes made "/", a leading "/",
// no "//", no trailing "/" (except "/" itself); any ".." gives "/".
std::string normRelPath(std::string_view path);

// A job period: one or more decimal numbers with optional fractions, each
// with a unit ns, us, µs, ms, s, m or h, written together ("90s", "1h30m",
// "1.5h"), or "0". Shorter than 10 seconds is refused, as is anything that
// does not parse (messages are the script-facing ones).
// For tests only: MOONQUILL_TEST_MIN_JOB_PERIOD_MS (1-10000, read once)
// lowers that shortest period, so a test can watch a job's lease, which is
// one period long (jobs.h), change hands within seconds.
Result<std::chrono::nanoseconds> parseEvery(std::string_view text);

// A period as the back office shows it: "10s", "1m30s", "1h0m0s".
std::string periodText(std::chrono::nanoseconds d);

// Whether the text is an HTTP token (a header name or a method).
bool isHttpToken(std::string_view text);
// A header name in its canonical spelling: "content-type" → "Content-Type".
std::string canonicalHeader(std::string_view name);

// Text in double quotes with quotes, backslashes, control characters and
// malformed UTF-8 escaped, as messages quote what a script passed.
std::string quoted(std::string_view text);

}  // namespace mq::apps
