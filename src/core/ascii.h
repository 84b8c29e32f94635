#pragma once
// ASCII-only case and space helpers for protocol tokens: header names,
// media types, URL schemes, HTML tag and attribute names, file extensions,
// JSON keywords. These are defined over ASCII by their protocols, so
// Unicode folding would be wrong for them (it would match "ſ" with "s" or
// "K" with "k"). Bytes outside ASCII pass through unchanged and compare
// only with themselves. User text goes through utf8.h instead.
// All functions are pure and thread-safe.
#include <string>
#include <string_view>

namespace mq {

constexpr char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// The text with A–Z lower-cased.
std::string asciiLower(std::string_view s);
// Equality with A–Z and a–z treated alike.
bool asciiEqualFold(std::string_view a, std::string_view b);
// Trims SP, HTAB, CR and LF at both ends (HTTP's optional white space plus
// the line ends a field may still carry).
std::string_view trimASCIISpace(std::string_view s);

}  // namespace mq
