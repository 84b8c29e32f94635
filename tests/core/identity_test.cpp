/*
 * Tests the identity helpers against fixed secrets and clock values. Session tokens are a payload,
 * a dot and a signature, and verify only for their cookie kind, secret and lifetime. Captcha ids
 * carry their expiry and a signed answer. clientIPFrom walks the forwarding headers from the right
 * past trusted proxies, where TrustedProxies::parse either keeps the built-in rule or replaces it
 * with a named list. HTML stripping, code point counting and duration formatting are checked as
 * well.
 */
#include "core/identity.h"

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/log.h"

namespace mq {

TEST(Session, SignedTokensVerifyOnlyForTheirKindSecretAndLifetime) {
  const std::string secret = "k1";
  int64_t now = 1'800'000'000;
  // The last argument is the expiry time. The token stays valid while the check time is at most
  // that value.
  std::string t = signSessionWith(secret, kUserCookie, 42, now);
  EXPECT_EQ(verifySessionWith(secret, kUserCookie, t, now), 42);           // exp == now still valid
  EXPECT_FALSE(verifySessionWith(secret, kUserCookie, t, now + 1));         // one second later
  EXPECT_FALSE(verifySessionWith(secret, kAdminCookie, t, now));            // other cookie
  EXPECT_FALSE(verifySessionWith("k2", kUserCookie, t, now));               // other secret

  size_t dot = t.find('.');
  std::string flipped = t;
  // The character five places past the dot lies in the signature, and changing it must break
  // verification.
  flipped[dot + 5] = flipped[dot + 5] == 'a' ? 'b' : 'a';
  std::string upper = t;
  // An upper-cased signature is refused, so the signature comparison is exact and case-sensitive.
  for (size_t i = dot + 1; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  // A token also fails with an extra segment, without its signature, as a lone dot, or empty.
  for (const std::string& bad : {flipped, upper, t + ".x", t.substr(0, dot), std::string("."), std::string()}) {
    EXPECT_FALSE(verifySessionWith(secret, kUserCookie, bad, now)) << bad;
  }
}

TEST(Session, PayloadIsTheClaimsInOrder) {
  std::string t = signSessionWith("s", kAdminCookie, 7, 100);
  // {"uid":7,"exp":100,"kind":"nyx_admin"}
  EXPECT_EQ(t.substr(0, t.find('.')), "eyJ1aWQiOjcsImV4cCI6MTAwLCJraW5kIjoibnl4X2FkbWluIn0");
  // The signature after the dot is always 64 characters long.
  EXPECT_EQ(t.size() - t.find('.') - 1, 64u);
}

TEST(Captcha, TokenCarriesItsSignedAnswerAndExpiry) {
  const std::string secret = "k1";
  Captcha c = captchaFor(secret, "0427", 1000);
  // Any holder of the secret checks it, with the answer trimmed.
  auto ok = CheckCaptcha(secret, c.id, " 0427\n", 999);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->right);
  EXPECT_EQ(ok->exp, 1000);
  EXPECT_EQ(ok->nonce.size(), 16u);
  EXPECT_EQ(c.id.find("0427"), std::string::npos);  // the code is not readable from the token
  // A wrong answer is still a genuine token: its nonce is spent all the same.
  auto wrong = CheckCaptcha(secret, c.id, "0428", 999);
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(wrong->right);
  // A wrong answer still yields the token's nonce, so the caller can spend it either way.
  EXPECT_EQ(wrong->nonce, ok->nonce);

  std::string tampered = c.id;
  // The id begins with the expiry digits, so changing the first one changes the expiry and the
  // signature no longer matches.
  tampered[0] = tampered[0] == '9' ? '8' : '9';  // a later expiry
  const std::string refusedIds[] = {tampered, "", "1000", "1000.abc.def.0", c.id + ".x", "x" + c.id,
                                    std::string(200, '1')};
  for (const auto& id : refusedIds) EXPECT_FALSE(CheckCaptcha(secret, id, "0427", 999)) << id;
  EXPECT_FALSE(CheckCaptcha("k2", c.id, "0427", 999));   // another site's secret
  // A captcha is already expired when now equals its expiry, unlike a session token, which is
  // still valid at that moment.
  EXPECT_FALSE(CheckCaptcha(secret, c.id, "0427", 1000));  // expired
}

TEST(Captcha, NewCaptchasAreFourDigitsFiveMinutesLong) {
  Captcha c = NewCaptcha("k", 5000);
  // A new captcha's id starts with now plus kCaptchaTTL.
  EXPECT_EQ(c.id.substr(0, c.id.find('.')), std::to_string(5000 + kCaptchaTTL));
  std::string digits;
  // Each digit sits alone in its own text element, so the character just before each </text> is
  // one digit of the code.
  for (size_t at = 0; (at = c.svg.find("</text>", at)) != std::string::npos; ++at) digits += c.svg[at - 1];
  ASSERT_EQ(digits.size(), 4u);
  auto check = CheckCaptcha("k", c.id, digits, 5000);
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->right);
}

TEST(Captcha, PictureHoldsTheCodeInFourColours) {
  std::string svg = captchaSVG("0427", 12345);
  // rfind with start position 0 matches only at the beginning, so this checks the exact opening
  // tag and view box.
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

TEST(TrustedProxies, ParsesAddressesAndRangesAndNamesWhatItRefuses) {
  struct Case { std::string list; const char* error; };  // error: nullptr when accepted
  std::string many;
  // Builds 65 entries, one over the limit of 64, plus a trailing comma.
  for (int i = 0; i < 65; ++i) many += "10.0.0." + std::to_string(i) + ",";
  // Prefixes must be plain decimal within the family's range, so /0008, /-1 and a second slash are
  // refused. A range with host bits set is still accepted.
  const Case cases[] = {
      {"", nullptr},
      {" , ,", nullptr},
      {"10.0.0.5", nullptr},
      {" 10.0.0.0/8 ,fd00::/8,::1, 0.0.0.0/0 ", nullptr},
      {"10.1.2.3/16", nullptr},  // host bits set: the range all the same
      {"garbage", "“garbage”"},
      {"10.0.0.5 10.0.0.6", "“10.0.0.5 10.0.0.6”"},  // commas separate
      {"[::1]", "不是 IP 地址"},
      {"fe80::1%eth0", "不是 IP 地址"},
      {"10.0.0.256", "不是 IP 地址"},
      {"10.0.0.0/33", "前缀长度无效"},
      {"fd00::/129", "前缀长度无效"},
      {"10.0.0.0/", "前缀长度无效"},
      {"10.0.0.0/-1", "前缀长度无效"},
      {"10.0.0.0/8/8", "前缀长度无效"},
      {"10.0.0.0/0008", "前缀长度无效"},
      {many, "最多 64 项"},
      {std::string(5000, ' '), "过长"},
  };
  for (const auto& c : cases) {
    auto t = TrustedProxies::parse(c.list);
    if (!c.error) {
      EXPECT_TRUE(t) << c.list << ": " << t.error().message();
      continue;
    }
    ASSERT_FALSE(t) << c.list;
    EXPECT_NE(t.error().message().find(c.error), std::string::npos) << t.error().message();
  }
  // A list with only blanks and commas keeps the built-in rule.
  EXPECT_TRUE(TrustedProxies::parse(" , ")->builtIn());
  EXPECT_FALSE(TrustedProxies::parse("::1")->builtIn());
}

TEST(ClientIP, NamedProxiesReplaceTheBuiltInRule) {
  auto named = TrustedProxies::parse("203.0.113.7, 10.1.0.0/16, 2001:db8:1::/48");
  ASSERT_TRUE(named);
  // manyTrusted is one untrusted address followed by 40 trusted hops, and fewTrusted is the same
  // with 10. The 32-hop limit makes the long walk stop on a trusted hop, while the short one
  // reaches 6.6.6.6.
  std::string manyTrusted = "6.6.6.6";
  for (int i = 0; i < 40; ++i) manyTrusted += ", 10.1.0.9";
  std::string fewTrusted = "6.6.6.6";
  for (int i = 0; i < 10; ++i) fewTrusted += ", 10.1.0.9";
  struct Case { std::string peer, xff, xri, want; };
  // With a named list only those entries are trusted, so loopback and private peers lose the trust
  // the built-in rule gives them. An IPv4 peer written in IPv6 form still matches its IPv4 entry,
  // and an address with a port counts as garbage.
  const Case cases[] = {
      {"203.0.113.7:1", "198.51.100.1", "", "198.51.100.1"},
      {"127.0.0.1:1", "198.51.100.1", "", "127.0.0.1"},  // loopback is not named
      {"10.2.0.1:1", "1.1.1.1", "", "10.2.0.1"},         // outside the range
      {"10.1.2.3:1", "1.1.1.1, 10.1.9.9", "", "1.1.1.1"},
      {"10.1.2.3:1", "1.1.1.1, 192.168.0.1", "", "192.168.0.1"},  // private, but not named
      {"[2001:db8:1::5]:1", "2001:db8:2::9", "", "2001:db8:2::9"},
      {"[2001:db8:1::5]:1", "[2001:db8:1::6], 2001:db8:1:ffff::1", "", "2001:db8:1::6"},
      {"[::ffff:203.0.113.7]:1", "9.9.9.9", "", "9.9.9.9"},  // IPv4 written as IPv6
      {"10.1.0.1:1", " 6.6.6.6 ,  7.7.7.7 , 10.1.0.2 ", "", "7.7.7.7"},
      {"10.1.0.1:1", "6.6.6.6, garbage, 10.1.0.2", "", "10.1.0.2"},
      {"10.1.0.1:1", "<script>", "", "10.1.0.1"},
      {"10.1.0.1:1", "1.2.3.4:5678", "", "10.1.0.1"},  // a port is not an address
      {"10.1.0.1:1", fewTrusted, "", "6.6.6.6"},
      {"10.1.0.1:1", manyTrusted, "", "10.1.0.9"},  // the walk ends after 32 hops
      {"10.1.0.1:1", std::string(10000, ','), "", "10.1.0.1"},
      {"10.1.0.1:1", std::string(16000, '1'), "", "10.1.0.1"},
      {"10.1.0.1:1", "", "5.5.5.5", "5.5.5.5"},
      {"192.168.0.1:1", "", "5.5.5.5", "192.168.0.1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(clientIPFrom(c.peer, c.xff, c.xri, *named), c.want) << c.peer << " / " << c.xff.substr(0, 60);
  // The empty list is the built-in rule.
  auto builtIn = TrustedProxies::parse("");
  ASSERT_TRUE(builtIn);
  // The empty list restores the built-in rule, which trusts the private peer and takes the
  // forwarded address.
  EXPECT_EQ(clientIPFrom("192.168.0.1:1", "1.1.1.1", "", *builtIn), "1.1.1.1");
}

TEST(StripHTML, CleansTagsControlsAndBlanks) {
  struct Case { std::string in, want; };
  // Tags are removed, CRLF becomes LF, control characters other than tab are dropped, and blanks
  // around the text are trimmed, including the ideographic space U+3000. A lone "<" that starts no
  // tag is kept.
  const Case cases[] = {
      {"a<b>c</b>\r\nd", "ac\nd"},
      {"1 < 2", "1 < 2"},
      {std::string("x\x01y\x1f\tz"), "xy\tz"},
      {"\u3000 表白 \n", "表白"},
      {"<script>alert(1)</script>hi", "alert(1)hi"},
      {"<a\nhref=x>link</a>", "link"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripHTML(c.in), c.want) << c.in;
  // runeCount counts code points, not bytes: two CJK characters, an emoji and "a" make 4.
  EXPECT_EQ(runeCount("表白😀a"), 4u);
}

TEST(Log, CompactDurations) {
  struct Case { long long ms; const char* want; };
  // Durations under a second print as milliseconds. Longer ones print seconds with at most three
  // decimals and no trailing zeros. Once minutes or hours appear, the smaller units are kept even
  // when zero, as in 3600000 becoming 1h0m0s.
  const Case cases[] = {{0, "0s"}, {3, "3ms"}, {999, "999ms"}, {1000, "1s"}, {1204, "1.204s"},
                        {1500, "1.5s"}, {60000, "1m0s"}, {123456, "2m3.456s"}, {3600000, "1h0m0s"}};
  for (const auto& c : cases) EXPECT_EQ(compactDuration(c.ms), c.want) << c.ms;
}

}  // namespace mq
