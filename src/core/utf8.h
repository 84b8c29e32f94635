#pragma once
// UTF-8 helpers shared by every module that counts, cuts, trims or compares
// text: lengths are code points, cuts never split a sequence, white space
// and case are Unicode's (case folding through ICU). Malformed bytes count
// as one code point each (U+FFFD). All functions are pure and thread-safe.
#include <cstddef>
#include <string>
#include <string_view>

namespace mq {

// Decodes the sequence at s[i] and advances i; malformed input (overlong
// forms, surrogates, cut sequences) yields U+FFFD and advances one byte.
char32_t decodeRune(std::string_view s, size_t& i);
// What decodeRuneStrict gives for malformed bytes: no code point at all, so
// it cannot be confused with a U+FFFD written in the text.
inline constexpr char32_t kMalformedRune = 0xFFFFFFFF;
// decodeRune that tells malformed bytes apart: kMalformedRune, one byte on.
char32_t decodeRuneStrict(std::string_view s, size_t& i);
// Appends a code point; invalid ones become U+FFFD.
void appendRune(std::string& out, char32_t cp);
// Unicode white space (tab, LF, VT, FF, CR, space, NEL, NBSP, U+2000–U+200A, …, U+3000).
bool isSpaceRune(char32_t r);
// Trims Unicode white space at both ends.
std::string_view trimSpace(std::string_view text);
// Whether the text is well-formed UTF-8 (no overlong forms, surrogates,
// values past U+10FFFF or cut sequences).
bool isValidUTF8(std::string_view text);
// The text made valid UTF-8: every malformed byte becomes U+FFFD, valid
// sequences stay as they are. Text from outside (forms, JSON, headers,
// files) goes through it once at the edge, so everything inside can trust
// it.
std::string toValidUTF8(std::string_view text);
// Unicode simple case folding of one code point (ICU's full table, default
// mappings: no Turkic dotless i, no width folding, no expansion such as
// ß → ss). Code points without a folding are returned unchanged.
char32_t foldRune(char32_t c);
// Equality under simple case folding, code point by code point. Malformed
// bytes compare as U+FFFD.
bool equalFold(std::string_view a, std::string_view b);
// Number of code points.
size_t runeCount(std::string_view text);
// The first n code points of the text.
std::string_view firstRunes(std::string_view text, size_t n);

}  // namespace mq
