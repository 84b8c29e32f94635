#pragma once
// One JSON string as toJSON (value.h) writes it, for writers that build a
// document directly instead of making Values first.
#include <string>
#include <string_view>

namespace mq {

// Appends `s` quoted and escaped: '<', '>' and '&' as \u003c, \u003e and
// \u0026, U+2028/U+2029 escaped, malformed UTF-8 bytes as U+FFFD.
void appendJSONString(std::string& out, std::string_view s);

}  // namespace mq
