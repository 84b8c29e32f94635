// Standard Base64 both ways: the RFC 4648 vectors, line breaks in encoded
// text, and the texts that are not Base64 at all.
#include "core/base64.h"

#include <gtest/gtest.h>

using mq::base64Decode;
using mq::base64Encode;

TEST(Base64, RfcVectorsBothWaysAndEveryByte) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(base64Encode(plain), encoded);
    EXPECT_EQ(base64Decode(encoded), plain);
  }
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(base64Decode(base64Encode(all)), all);
  EXPECT_EQ(base64Decode("Zm9v\r\nYmFy\n"), "foobar");
}

TEST(Base64, RefusesWhatIsNotBase64) {
  using namespace std::string_literals;
  for (const std::string& bad : {"Zm9"s, "Zm9v="s, "Z==="s, "Zg=a"s, "Zg==Zg=="s, "Zm 9v"s, "Zm9-"s, "Zm9_"s, "===="s,
                                 "Zm\0v"s})
    EXPECT_FALSE(base64Decode(bad)) << bad;
}
