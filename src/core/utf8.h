#pragma once
// UTF-8 helpers shared by every module that counts, cuts or trims text:
// lengths are code points, cuts never split a sequence, white space is
// Unicode's. Malformed bytes count as one code point each (U+FFFD).
#include <cstddef>
#include <string>
#include <string_view>

namespace mq {

// Decodes the sequence at s[i] and advances i; malformed input (overlong
// forms, surrogates, cut sequences) yields U+FFFD and advances one byte.
char32_t decodeRune(std::string_view s, size_t& i);
// Appends a code point; invalid ones become U+FFFD.
void appendRune(std::string& out, char32_t cp);
// Unicode white space (tab, LF, VT, FF, CR, space, NEL, NBSP, U+2000–U+200A, …, U+3000).
bool isSpaceRune(char32_t r);
// Trims Unicode white space at both ends.
std::string_view trimSpace(std::string_view text);
// Number of code points.
size_t runeCount(std::string_view text);
// The first n code points of the text.
std::string_view firstRunes(std::string_view text, size_t n);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates,
// cut sequences or values past U+10FFFF).
bool isValidUTF8(std::string_view text);
// The text with every malformed byte replaced by U+FFFD; valid text is
// returned unchanged. Text from outside is passed through this at the edge.
std::string toValidUTF8(std::string_view text);

}  // namespace mq
