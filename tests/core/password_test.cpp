/*
 * Tests the password module. CheckPassword is run against fixed bcrypt hashes covering prefix
 * variants, the 72-byte limit, embedded NULs and malformed hashes. HashPassword and
 * ValidatePassword are checked for the shape of new hashes and the refusal of NUL bytes. Hashes
 * from HashPassword go back through CheckPassword, so both sides must cut passwords at the same
 * length.
 */
#include "core/password.h"

#include <gtest/gtest.h>

namespace mq {
namespace {

using namespace std::string_literals;

// Known answers from the crypt_blowfish test vectors (cost 5), so the check
// is tied to bcrypt itself rather than to whatever the library produces.
constexpr const char* kUU = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";  // "U*U"
constexpr const char* kEmpty = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.7uG0VCzI2bS7j6ymqJi9CdcdxiRTWNy";  // ""
constexpr const char* k72 = "$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui";
// The first 72 bytes are digits, both alphabets, then digits again (10+26+26+10), so everything
// from "chars after" lies past the limit.
const std::string kLong =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789chars after 72 are ignored";

TEST(CheckPassword, KnownAnswersPrefixesAndMalformedHashes) {
  // A std::string copy lets cases splice prefixes: substr(4) drops "$2a$", substr(7) drops
  // "$2a$05$".
  const std::string uu = kUU;
  struct Case { const char* name; std::string hash, password; bool want; };
  const Case cases[] = {
      {"$2a$", kUU, "U*U", true},
      {"$2a$ wrong", kUU, "U*U*", false},
      {"$2a$ 2", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK", "U*U*", true},
      {"$2a$ 3", "$2a$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a", "U*U*U", true},
      {"$2a$ empty", kEmpty, "", true},
      {"$2b$", "$2b$" + uu.substr(4), "U*U", true},
      {"$2y$", "$2y$" + uu.substr(4), "U*U", true},
      {"$2y$ 8-bit", "$2y$05$/OK.fbVrR/bpIqNJ5ianF.Sa7shbm4.OzKpvFnX1pQLmQW96oUlCq", "\xa3", true},
      {"$2x$ refused", "$2x$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e", "\xa3", false},
      // Only the first 72 bytes count.
      {"72-byte cut", k72, kLong, true},
      {"72-byte cut, other tail", k72, kLong.substr(0, 72) + "whatever", true},
      {"71 bytes", k72, kLong.substr(0, 71), false},
      // crypt() would stop at the NUL and see "U*U", or an empty password.
      {"NUL after the password", kUU, "U*U\0anything"s, false},
      {"NULs for an empty password", kEmpty, "\0\0\0\0\0\0"s, false},
      {"NUL in the hash", uu + "\0"s, "U*U", false},
      // Malformed hashes never match, nor crash.
      {"empty hash", "", "U*U", false},
      {"prefix only", "$2a$", "U*U", false},
      {"no digest", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.", "U*U", false},
      {"digest cut", uu.substr(0, uu.size() - 1), "U*U", false},
      {"digest extended", uu + "x", "U*U", false},
      {"cost out of range", "$2a$32$" + uu.substr(7), "U*U", false},
      {"cost not a number", "$2a$x5$" + uu.substr(7), "U*U", false},
      {"other scheme", "$1$saltsalt$2vnaRpHa6Jxjz5n83ok8Z0", "U*U", false},
      {"crypt failure token", "*0", "*0", false},
  };
  // Each case is tagged with its name, so a failure says which one broke.
  for (const auto& c : cases) EXPECT_EQ(CheckPassword(c.hash, c.password), c.want) << c.name;
}

TEST(HashPassword, Bcrypt2bCost10AndNulRefused) {
  // kLong is longer than 72 bytes, so the cut is also tested on the hashing side.
  auto h = HashPassword(kLong);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->substr(0, 7), "$2b$10$");
  // 60 is the 7-byte prefix plus 22 salt and 31 digest characters.
  EXPECT_EQ(h->size(), 60u);
  EXPECT_TRUE(CheckPassword(*h, kLong));
  EXPECT_TRUE(CheckPassword(*h, kLong.substr(0, 72)));
  EXPECT_FALSE(CheckPassword(*h, kLong.substr(0, 71)));

  // The s suffix keeps the embedded NULs; as plain C strings these would end at the first \0.
  for (const std::string& bad : {"secret\0anything"s, "\0\0\0\0\0\0"s, "\0"s}) {
    auto refused = HashPassword(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "密码不能包含空字符");
    ASSERT_FALSE(ValidatePassword(bad));
    EXPECT_EQ(ValidatePassword(bad).error().message(), "密码不能包含空字符");
  }
  // Spaces and non-ASCII text pass validation.
  EXPECT_TRUE(ValidatePassword("普通的密码 123"));
}

}  // namespace
}  // namespace mq
