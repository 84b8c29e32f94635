#pragma once
// Visitor identity helpers: signed session tokens for the sign-in cookies,
// the picture captcha, the trusted-proxy client-address rule and the
// cleaning of user text. No state: captchas are signed tokens.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/utf8.h"

namespace mq {

inline constexpr std::string_view kUserCookie = "nyx_user";    // 30 days
inline constexpr std::string_view kAdminCookie = "nyx_admin";  // 12 hours
inline constexpr int64_t kUserSessionTTL = 30LL * 24 * 3600;
inline constexpr int64_t kAdminSessionTTL = 12LL * 3600;

// "<base64url(claims)>.<hex hmac-sha256(claims)>", claims {"uid","exp","kind"},
// keyed with the configuration's secret. exp = now + ttl.
std::string SignSession(std::string_view kind, int64_t uid, int64_t ttlSeconds);
// The uid when the token is well formed, correctly signed (constant-time
// comparison), issued for `kind` and not expired (exp >= now).
std::optional<int64_t> VerifySession(std::string_view kind, std::string_view token);
// Same with an explicit secret and clock, for tests and tools.
std::string signSessionWith(std::string_view secret, std::string_view kind, int64_t uid, int64_t exp);
std::optional<int64_t> verifySessionWith(std::string_view secret, std::string_view kind, std::string_view token,
                                         int64_t now);

struct Captcha {
  std::string id;   // the signed token (see NewCaptcha)
  std::string svg;  // the picture
};
// A captcha keeps no state where it is made, so any instance of the
// program holding the same secret can check it: its id is the token
// "<exp>.<nonce>.<tag>.<answer>", where tag = HMAC-SHA256(secret,
// "captcha|<exp>|<nonce>") proves the token was issued here and answer =
// HMAC-SHA256(secret, "captcha-answer|<nonce>|<code>") binds the code
// without revealing it (both hex, cut to 32 digits). Single use is the
// caller's part: it records the nonce as spent until exp (in the
// database, shared by every instance), right answer or wrong.
inline constexpr int64_t kCaptchaTTL = 300;
// A four-digit captcha valid until now + kCaptchaTTL.
Captcha NewCaptcha(std::string_view secret, int64_t now);
// The same for a chosen code and expiry (tests and tools).
Captcha captchaFor(std::string_view secret, std::string_view code, int64_t exp);
struct CaptchaCheck {
  std::string nonce;  // record it as spent until exp
  int64_t exp = 0;
  bool right = false;  // the trimmed answer is the code
};
// Nullopt when the token is malformed, not signed with `secret` or expired
// (now >= exp): nothing to record. Otherwise the nonce to spend and
// whether the answer is right. Constant-time comparisons.
std::optional<CaptchaCheck> CheckCaptcha(std::string_view secret, std::string_view id, std::string_view answer,
                                         int64_t now);
// The picture for a code, drawn with the given seed.
std::string captchaSVG(std::string_view code, int64_t seed);

// The proxies whose forwarding headers are believed. Built in (the
// default): loopback, private and link-local addresses. An operator may
// name them instead, per instance (MOONQUILL_TRUSTED_PROXIES or
// --trusted-proxies): a comma-separated list of IP addresses and CIDR
// ranges ("10.0.0.5, 192.168.0.0/16, fd00::/8"); spaces around an entry are
// ignored. A named list replaces the built-in rule. An IPv4 address mapped
// into IPv6 (::ffff:a.b.c.d) matches the IPv4 entries. Immutable once
// parsed; safe to share between threads.
class TrustedProxies {
 public:
  static constexpr size_t kMaxEntries = 64;
  static constexpr size_t kMaxText = 4096;
  // The built-in rule.
  TrustedProxies() = default;
  // Empty (or only spaces and commas): the built-in rule. An error names the
  // first entry that is neither an address nor a range (host bits set in a
  // range are allowed and ignored), and refuses more than kMaxEntries
  // entries or more than kMaxText bytes.
  static Result<TrustedProxies> parse(std::string_view list);
  bool contains(std::string_view host) const;
  bool builtIn() const { return ranges_.empty(); }

 private:
  struct Range {
    unsigned char bytes[16];  // IPv4 as ::ffff:a.b.c.d
    int bits;
  };
  std::vector<Range> ranges_;
};

// The visitor's address. The peer ("ip:port", "[v6]:port") without its
// port, unless the peer is a trusted proxy. From a trusted peer,
// X-Forwarded-For is walked from the right, skipping trusted proxy
// addresses: the first untrusted address is the client (if all are
// trusted, the left-most one). An element that is not an IP address ends
// the walk at the hop to its right. At most kMaxForwardedHops elements are
// looked at, whatever the header's length: a longer run of trusted hops
// ends at the last one looked at.
// Only without X-Forwarded-For does a trusted peer's X-Real-IP count, when
// it is an IP address. The elements on the left are whatever the client
// chose to send, so they are never taken.
inline constexpr size_t kMaxForwardedHops = 32;
std::string clientIPFrom(std::string_view peer, std::string_view forwardedFor, std::string_view realIP,
                         const TrustedProxies& trusted = TrustedProxies());
// The peer text without port and brackets.
std::string peerHost(std::string_view peer);
// The built-in rule.
bool isTrustedProxy(std::string_view host);

// Removes control characters (keeping tab, LF, CR), turns CRLF into LF,
// removes "<...>" runs and trims white space.
std::string StripHTML(std::string_view text);

}  // namespace mq
