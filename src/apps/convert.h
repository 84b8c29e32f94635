#pragma once
// Values crossing between scripts and the host. Runs on an app's worker
// thread only (needs its context and realm).
//
// Script → host: undefined and null → null; numbers that are whole and
// within ±2^53 → int, other numbers → double; strings → UTF-8 (unpaired
// surrogates become U+FFFD); arrays → lists; other objects → maps of their
// own enumerable string keys; functions and symbols → null; BigInt → double.
// Nesting deeper than kMaxDepth, more than kMaxElements array elements and
// object members in one value, a string longer than kMaxStringUnits UTF-16
// units, or an object that contains itself fail the conversion. An array's
// length is checked before anything is allocated for it.
//
// Host → script: maps → plain objects (keys may be any UTF-8), lists →
// arrays, html → strings, records → objects of their fields, ints beyond
// ±2^53 → the nearest double. Malformed UTF-8 becomes U+FFFD.
#include <cstddef>
#include <string>

#include "apps/js.h"
#include "core/error.h"
#include "core/value.h"

namespace mq::apps {

inline constexpr int kMaxDepth = 64;
inline constexpr size_t kMaxElements = 100000;
inline constexpr size_t kMaxStringUnits = size_t{8} << 20;

// A conversion that fails with a pending script exception leaves it pending;
// limit violations return an error without touching the exception state.
Result<Value> toHost(JSContext* cx, JS::HandleValue v);
bool toScript(JSContext* cx, const Value& v, JS::MutableHandleValue out);

// UTF-8 text of a script string, capped at kMaxStringUnits (longer fails).
Result<std::string> stringText(JSContext* cx, JSString* s);
JSString* newString(JSContext* cx, std::string_view utf8);
// A property key from UTF-8 text (names given as char* would be Latin-1).
bool keyOf(JSContext* cx, std::string_view utf8, JS::MutableHandleId id);

}  // namespace mq::apps
