#include "core/utf8.h"

#include <gtest/gtest.h>

namespace mq {

TEST(UTF8, MalformedBytesBecomeReplacementCharacters) {
  struct Case { const char* name; std::string in, want; };
  const Case cases[] = {
      {"valid text untouched", "表白 😀 a\uFFFDb", "表白 😀 a\uFFFDb"},
      {"stray bytes", "\xff\xfe", "\uFFFD\uFFFD"},
      {"lone continuation", "a\x80z", "a\uFFFDz"},
      {"overlong slash, 2 bytes", "a\xc0\xaf", "a\uFFFD\uFFFD"},
      {"overlong slash, 3 bytes", "\xe0\x80\xaf", "\uFFFD\uFFFD\uFFFD"},
      {"overlong, 4 bytes", "\xf0\x80\x80\xaf", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"surrogate half", "x\xed\xa0\x80y", "x\uFFFD\uFFFD\uFFFDy"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"cut at the end", "ab\xf0\x9f\x98", "ab\uFFFD\uFFFD\uFFFD"},
      {"cut before ASCII", "\xe8\xa1z表", "\uFFFD\uFFFDz表"},
      {"NUL is valid", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    const std::string got = toValidUTF8(c.in);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_TRUE(isValidUTF8(got)) << c.name;
    EXPECT_EQ(isValidUTF8(c.in), c.in == c.want) << c.name;
  }
}

// Case only, by the full Unicode table: every script with case, letters
// whose folding is not "the lower-case form", and nothing beyond case.
TEST(UTF8, EqualFoldIsSimpleCaseFolding) {
  struct Case { const char* a; const char* b; bool equal; };
  const Case cases[] = {
      {"Admin", "aDMIN", true},
      {"Σ", "σ", true},  {"ς", "σ", true},  {"ΣΟΦΊΑ", "σοφία", true},  // final sigma folds too
      {"ǅ", "ǆ", true},  {"Ǆ", "ǅ", true},  {"ǈ", "ǉ", true},          // title-case digraphs
      {"ẞ", "ß", true},  {"Straße", "STRASSE", false},                 // ß never becomes ss
      {"ＡＤＭＩＮ", "ａｄｍｉｎ", true}, {"ＡＤＭＩＮ", "admin", false},  // case, not width
      {"K", "\u212A", true},  {"Å", "\u212B", true},  {"ſ", "s", true},  {"µ", "μ", true},
      {"ꭰ", "Ꭰ", true},            // Cherokee folds to upper case
      {"Ა", "ა", true},            // Georgian Mtavruli
      {"𐐀", "𐐨", true},            // Deseret, beyond the BMP
      {"Ⰰ", "ⰰ", true},            // Glagolitic
      {"İ", "i", false},  {"I", "ı", false},  // no Turkic mappings
      {"管理员", "管理员", true},  {"管理员", "管理", false},  {"ab", "abc", false},  {"", "", true},
      {"a\xff", "A\xff", true},  {"\xff", "\uFFFD", true},   // malformed bytes compare as U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(equalFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace mq
