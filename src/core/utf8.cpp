/*
 * Decodes and encodes UTF-8 one code point at a time, and builds counting, trimming, cutting and
 * validation on decodeRune. decodeRune always advances the index by at least one byte, so every
 * loop over it ends, and a malformed byte costs exactly one step and yields U+FFFD. toValidUTF8
 * re-encodes through appendRune only when isValidUTF8 has found a fault.
 */
#include "core/utf8.h"

namespace mq {

char32_t decodeRune(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // Lead bytes pick the length: 0xC0, 0xC1 and 0xF5–0xFF get 0 and become a single U+FFFD, while
  // 0xE2, for example, gives 3.
  int len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // Keeps only the lead's payload bits: for len 3 the mask 0x7F >> 3 is 0x0F, so a 0xE2 lead
  // contributes 2.
  char32_t r = c & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are malformed.
  if ((len == 3 && r < 0x800) || (len == 4 && (r < 0x10000 || r > 0x10FFFF)) || (r >= 0xD800 && r <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return r;
}

void appendRune(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t i = b;
    if (!isSpaceRune(decodeRune(s, i))) break;
    b = i;
  }
  size_t e = s.size();
  // Each pass removes one whole trailing code point, and the scan never goes below b, so an
  // all-space string ends with e == b and an empty result.
  while (e > b) {
    // Step back to the start of the last sequence.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4) --start;
    size_t i = start;
    char32_t r = decodeRune(s, i);
    if (i != e) {  // not one whole sequence: the last byte alone decides
      start = e - 1;
      i = start;
      r = decodeRune(s, i);
    }
    if (!isSpaceRune(r)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  // n counts decodeRune calls, so each malformed byte counts as one: "a\xFF" gives 2.
  for (size_t i = 0; i < s.size(); ++n) decodeRune(s, i);
  return n;
}

std::string_view firstRunes(std::string_view s, size_t n) {
  size_t i = 0;
  // Stops just after the n-th code point, so a valid sequence is never split; an n past the count
  // returns all of s.
  for (size_t count = 0; i < s.size() && count < n; ++count) decodeRune(s, i);
  return s.substr(0, i);
}

}  // namespace mq

namespace mq {

bool isValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t at = i;
    // A U+FFFD that consumed one byte marks malformed input, while a real encoded U+FFFD consumes
    // three bytes and passes.
    if (decodeRune(s, i) == 0xFFFD && i == at + 1) return false;
  }
  return true;
}

std::string toValidUTF8(std::string_view s) {
  if (isValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) appendRune(out, decodeRune(s, i));
  return out;
}

}  // namespace mq
