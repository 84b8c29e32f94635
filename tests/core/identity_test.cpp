#include "core/identity.h"

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/log.h"

namespace mq {

TEST(Session, SignedTokensVerifyOnlyForTheirKindSecretAndLifetime) {
  const std::string secret = "k1";
  int64_t now = 1'800'000'000;
  std::string t = signSessionWith(secret, kUserCookie, 42, now);
  EXPECT_EQ(verifySessionWith(secret, kUserCookie, t, now), 42);           // exp == now still valid
  EXPECT_FALSE(verifySessionWith(secret, kUserCookie, t, now + 1));         // one second later
  EXPECT_FALSE(verifySessionWith(secret, kAdminCookie, t, now));            // other cookie
  EXPECT_FALSE(verifySessionWith("k2", kUserCookie, t, now));               // other secret

  size_t dot = t.find('.');
  std::string flipped = t;
  flipped[dot + 5] = flipped[dot + 5] == 'a' ? 'b' : 'a';
  std::string upper = t;
  for (size_t i = dot + 1; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  for (const std::string& bad : {flipped, upper, t + ".x", t.substr(0, dot), std::string("."), std::string()}) {
    EXPECT_FALSE(verifySessionWith(secret, kUserCookie, bad, now)) << bad;
  }
}

TEST(Session, PayloadIsTheClaimsInOrder) {
  std::string t = signSessionWith("s", kAdminCookie, 7, 100);
  // {"uid":7,"exp":100,"kind":"nyx_admin"}
  EXPECT_EQ(t.substr(0, t.find('.')), "eyJ1aWQiOjcsImV4cCI6MTAwLCJraW5kIjoibnl4X2FkbWluIn0");
  EXPECT_EQ(t.size() - t.find('.') - 1, 64u);
}

TEST(Captcha, OneShotTrimmedAndExpiring) {
  Captcha c = NewCaptcha();
  ASSERT_EQ(c.id.size(), 16u);
  auto code = captchaCodeForTest(c.id);
  ASSERT_TRUE(code);
  ASSERT_EQ(code->size(), 4u);
  EXPECT_TRUE(VerifyCaptcha(c.id, "  " + *code + "\n"));
  EXPECT_FALSE(VerifyCaptcha(c.id, *code));  // used up

  Captcha wrong = NewCaptcha();
  std::string right = *captchaCodeForTest(wrong.id);
  EXPECT_FALSE(VerifyCaptcha(wrong.id, right == "0000" ? "0001" : "0000"));
  EXPECT_FALSE(VerifyCaptcha(wrong.id, right));  // a wrong answer also uses it up

  putCaptchaForTest("expired", "1234", unixNow());
  EXPECT_FALSE(VerifyCaptcha("expired", "1234"));
  putCaptchaForTest("old", "1234", unixNow() - 1);
  putCaptchaForTest("live", "1234", unixNow() + 100);
  sweepCaptchas();
  EXPECT_FALSE(captchaCodeForTest("old"));
  EXPECT_TRUE(captchaCodeForTest("live"));
}

TEST(Captcha, FullStoreDropsTheOldestEntries) {
  const int64_t exp = unixNow() + 100;
  auto filler = [](size_t i) { return "filler" + std::to_string(i); };
  // Filling the store pushes out whatever earlier tests left in it.
  for (size_t i = 0; i < kMaxCaptchas; ++i) putCaptchaForTest(filler(i), "0000", exp);
  putCaptchaForTest("a", "1111", exp);
  EXPECT_FALSE(captchaCodeForTest(filler(0)));
  EXPECT_TRUE(captchaCodeForTest(filler(1)));
  EXPECT_EQ(captchaCodeForTest("a"), "1111");
  // A used entry leaves the age order too: with room again nothing is
  // dropped, and the next overflow takes the oldest live entry.
  EXPECT_TRUE(VerifyCaptcha(filler(1), "0000"));
  putCaptchaForTest("b", "2222", exp);
  EXPECT_TRUE(captchaCodeForTest(filler(2)));
  putCaptchaForTest("c", "3333", exp);
  EXPECT_FALSE(captchaCodeForTest(filler(2)));
  EXPECT_TRUE(captchaCodeForTest(filler(3)));
  EXPECT_EQ(captchaCodeForTest("b"), "2222");
}

TEST(Captcha, PictureHoldsTheCodeInFourColours) {
  std::string svg = captchaSVG("0427", 12345);
  EXPECT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 120 44\"", 0), 0u);
  for (const char* part : {">0</text>", ">4</text>", ">2</text>", ">7</text>", "#e05575", "#5b8def", "#3aa675",
                           "#c77b3f", "x=\"92\"", "rotate("}) {
    EXPECT_NE(svg.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(svg.substr(svg.size() - 6), "</svg>");
}

TEST(ClientIP, WalksForwardingFromTheRightPastTrustedProxies) {
  struct Case { const char* peer; const char* xff; const char* xri; const char* want; };
  const Case cases[] = {
      // A client's own header is only ever on the left of what proxies add.
      {"127.0.0.1:5000", "203.0.113.7, 10.0.0.1", "", "203.0.113.7"},
      {"127.0.0.1:5000", "6.6.6.6, 203.0.113.7", "", "203.0.113.7"},  // forged left element ignored
      {"10.1.2.3:1", " 1.2.3.4 ,5.6.7.8", "", "5.6.7.8"},
      {"10.0.0.2:1", "6.6.6.6, 198.51.100.4, 192.168.0.9, 127.0.0.1", "", "198.51.100.4"},
      {"10.0.0.2:1", "10.9.9.9, 192.168.0.9", "", "10.9.9.9"},  // all trusted: the left-most
      {"10.0.0.2:1", "1.1.1.1,, 2.2.2.2 ,", "", "2.2.2.2"},      // empty elements skipped
      {"10.0.0.2:1", "[2001:db8::7], fd00::1", "", "2001:db8::7"},
      {"10.0.0.2:1", "1.1.1.1, unknown, 10.0.0.5", "", "10.0.0.5"},  // garbage: the hop to its right
      {"10.0.0.2:1", "garbage", "", "10.0.0.2"},
      // Only a trusted peer's headers count at all.
      {"203.0.113.9:5000", "198.51.100.1", "198.51.100.2", "203.0.113.9"},
      {"172.16.0.1:1", "1.1.1.1", "", "1.1.1.1"},
      {"172.32.0.1:1", "1.1.1.1", "", "172.32.0.1"},
      {"169.254.0.5:1", "9.9.9.9", "", "9.9.9.9"},
      {"[fe80::1]:1", "9.9.9.9", "", "9.9.9.9"},
      {"[fd00::1]:1", "9.9.9.9", "", "9.9.9.9"},
      {"[2001:db8::1]:1", "9.9.9.9", "", "2001:db8::1"},
      {"[::ffff:10.0.0.1]:1", "9.9.9.9", "", "9.9.9.9"},
      // X-Real-IP only without X-Forwarded-For, and only an address.
      {"[::1]:40000", "", " 198.51.100.2 ", "198.51.100.2"},
      {"127.0.0.1:1", "198.51.100.3", "198.51.100.2", "198.51.100.3"},
      {"127.0.0.1:1", "", "not-an-ip", "127.0.0.1"},
      {"[::1]:40000", "", "", "::1"},
      {"192.168.1.1:1", "", "", "192.168.1.1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(clientIPFrom(c.peer, c.xff, c.xri), c.want) << c.peer << " / " << c.xff << " / " << c.xri;
}

TEST(StripHTML, CleansTagsControlsAndBlanks) {
  struct Case { std::string in, want; };
  const Case cases[] = {
      {"a<b>c</b>\r\nd", "ac\nd"},
      {"1 < 2", "1 < 2"},
      {std::string("x\x01y\x1f\tz"), "xy\tz"},
      {"\u3000 表白 \n", "表白"},
      {"<script>alert(1)</script>hi", "alert(1)hi"},
      {"<a\nhref=x>link</a>", "link"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripHTML(c.in), c.want) << c.in;
  EXPECT_EQ(runeCount("表白😀a"), 4u);
}

TEST(Log, CompactDurations) {
  struct Case { long long ms; const char* want; };
  const Case cases[] = {{0, "0s"}, {3, "3ms"}, {999, "999ms"}, {1000, "1s"}, {1204, "1.204s"},
                        {1500, "1.5s"}, {60000, "1m0s"}, {123456, "2m3.456s"}, {3600000, "1h0m0s"}};
  for (const auto& c : cases) EXPECT_EQ(compactDuration(c.ms), c.want) << c.ms;
}

}  // namespace mq
