/*
 * Signs and checks session tokens and stateless captchas with HMAC-SHA256 under a secret, draws
 * captcha pictures, decides which proxies are trusted, works out the visitor's address and strips
 * markup from user text. Session tokens and captcha ids share the same pieces: hmacHex for
 * signatures, and constant-time comparison when checking. Session tokens also carry their claims
 * in base64url. A captcha check keeps no state and returns the nonce for the caller to record.
 * TrustedProxies::parse turns an operator's list into 16-byte prefix ranges that contains()
 * matches, and clientIPFrom asks it about the peer and about each X-Forwarded-For hop.
 */
#include "core/identity.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/config.h"
#include "core/random.h"

namespace mq {
namespace {

// Lower-case hex, two digits per byte, high nibble first; for example, byte 0xA5 gives "a5".
std::string hexOf(const unsigned char* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

// Returns HMAC-SHA256 of data under key as 64 lower-case hex digits, one pair for each of the 32
// digest bytes.
std::string hmacHex(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  return hexOf(mac, len);
}

// Uses the URL-safe alphabet without padding: each 3 bytes become 4 characters, a trailing single
// byte becomes 2 and a trailing pair becomes 3, so "ab" encodes to the 3 characters "YWI".
std::string base64url(std::string_view in) {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  // Runs only while at least three bytes remain; the one or two bytes left over are handled after
  // the loop.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
    out += kAlpha[v & 63];
  }
  if (in.size() - i == 1) {
    unsigned v = byte(i) << 16;
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
  } else if (in.size() - i == 2) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
  }
  return out;
}

// Strict URL-safe Base64 without padding; nothing on malformed input.
std::optional<std::string> unbase64url(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // A lone trailing character holds only 6 bits, less than one byte, so no canonical encoding has
  // a length of 4k+1.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  // Trace for "YQ": 'Y' is 24 and 'Q' is 16, so acc = 24<<6|16 = 1552 and bits = 12. One byte is
  // emitted, (1552>>4)&0xFF = 97 = 'a', leaving 4 bits of value 0.
  for (char c : in) {
    int v = val(c);
    if (v < 0) return std::nullopt;
    // Only the low bits of acc are ever read, so its unsigned wrap-around on long input does not
    // change the result.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero, as a canonical encoder leaves them.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Maps n deterministically to [0, 1): it hashes the decimal text of n with SHA-256 and divides the
// first four digest bytes, read big-endian, by 2^32.
double rand01(int64_t n) {
  std::string text = std::to_string(n);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  uint32_t v = (uint32_t(digest[0]) << 24) | (uint32_t(digest[1]) << 16) | (uint32_t(digest[2]) << 8) | digest[3];
  return static_cast<double>(v) / 4294967296.0;
}

long roundWhole(double v) { return std::lround(v); }

}  // namespace

// ordered_json keeps the keys in the order uid, exp, kind. The signature covers exactly these
// payload bytes, and the verifier checks it against the decoded bytes, not against a
// re-serialization.
std::string signSessionWith(std::string_view secret, std::string_view kind, int64_t uid, int64_t exp) {
  nlohmann::ordered_json claims;
  claims["uid"] = uid;
  claims["exp"] = exp;
  claims["kind"] = std::string(kind);
  std::string payload = claims.dump();
  return base64url(payload) + "." + hmacHex(secret, payload);
}

std::optional<int64_t> verifySessionWith(std::string_view secret, std::string_view kind, std::string_view token,
                                         int64_t now) {
  // Only the first dot splits the token. A hex signature contains no dot, so any later dot ends up
  // in got and fails the length or byte comparison.
  size_t dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto payload = unbase64url(token.substr(0, dot));
  if (!payload) return std::nullopt;
  // The signature is checked before the payload is parsed, so JSON that was not signed with this
  // secret is never interpreted.
  std::string want = hmacHex(secret, *payload);
  std::string_view got = token.substr(dot + 1);
  // CRYPTO_memcmp needs equal lengths, so the lengths are compared first; the byte comparison then
  // takes the same time wherever the first difference lies.
  if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0) return std::nullopt;
  // With exceptions off, bad JSON gives a discarded value instead of a throw.
  auto claims = nlohmann::json::parse(*payload, nullptr, false);
  if (claims.is_discarded() || !claims.is_object()) return std::nullopt;
  auto uid = claims.find("uid");
  auto exp = claims.find("exp");
  auto k = claims.find("kind");
  if (uid == claims.end() || !uid->is_number_integer() || exp == claims.end() || !exp->is_number_integer() ||
      k == claims.end() || !k->is_string())
    return std::nullopt;
  if (k->get<std::string>() != kind) return std::nullopt;
  // A token whose exp equals now still passes; it is refused from the next second on.
  if (exp->get<int64_t>() < now) return std::nullopt;
  return uid->get<int64_t>();
}

std::string SignSession(std::string_view kind, int64_t uid, int64_t ttlSeconds) {
  return signSessionWith(config().Secret, kind, uid, unixNow() + ttlSeconds);
}

std::optional<int64_t> VerifySession(std::string_view kind, std::string_view token) {
  return verifySessionWith(config().Secret, kind, token, unixNow());
}

// Draws up to four characters of code at x = 26*i + 14 (14, 40, 66, 92), each with y between 28
// and 34 and rotated between -20 and +20 degrees about (x, 28), then four noise lines. The same
// code and seed always give the same picture, and characters after the fourth are not drawn.
std::string captchaSVG(std::string_view code, int64_t seed) {
  static constexpr const char* kColors[] = {"#e05575", "#5b8def", "#3aa675", "#c77b3f"};
  std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 120 44\" width=\"120\" height=\"44\">"
      "<rect width=\"120\" height=\"44\" rx=\"6\" fill=\"#f6f7fb\"/>";
  for (int i = 0; i < 4 && i < static_cast<int>(code.size()); ++i) {
    double a = rand01(seed + i);
    double b = rand01(seed + 7 * i);
    int x = 26 * i + 14;
    svg += fmt::format(
        "<text x=\"{}\" y=\"{}\" font-size=\"26\" font-weight=\"bold\" fill=\"{}\" font-family=\"monospace\" "
        "transform=\"rotate({} {} 28)\">{}</text>",
        x, roundWhole(28 + 6 * a), kColors[i], roundWhole(40 * (b - 0.5)), x, code[static_cast<size_t>(i)]);
  }
  for (int j = 0; j < 4; ++j) {
    svg += fmt::format(
        "<line x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\" stroke=\"{}\" stroke-width=\"1\" opacity=\"0.5\"/>",
        roundWhole(110 * rand01(seed + j)), roundWhole(40 * rand01(seed + 3 * j)),
        roundWhole(110 * rand01(seed + 11 * j)), roundWhole(40 * rand01(seed + 13 * j)), kColors[j]);
  }
  svg += "</svg>";
  return svg;
}

namespace {

// Both HMACs are cut to 32 hex digits (128 bits). The distinct "captcha" and "captcha-answer"
// prefixes keep one kind of HMAC input from ever matching the other.
std::string captchaTag(std::string_view secret, std::string_view exp, std::string_view nonce) {
  return hmacHex(secret, fmt::format("captcha|{}|{}", exp, nonce)).substr(0, 32);
}

std::string captchaAnswer(std::string_view secret, std::string_view nonce, std::string_view code) {
  return hmacHex(secret, fmt::format("captcha-answer|{}|{}", nonce, code)).substr(0, 32);
}

// Compares lengths first, then the bytes in constant time.
bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// The random nonce makes every id different, even for the same code and expiry. The picture is
// seeded from the wall clock in nanoseconds, so it cannot be rebuilt from the id.
Captcha captchaFor(std::string_view secret, std::string_view code, int64_t exp) {
  std::string nonce = RandomHex(8);
  std::string e = std::to_string(exp);
  Captcha c;
  c.id = fmt::format("{}.{}.{}.{}", e, nonce, captchaTag(secret, e, nonce), captchaAnswer(secret, nonce, code));
  int64_t seed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  c.svg = captchaSVG(code, seed);
  return c;
}

Captcha NewCaptcha(std::string_view secret, int64_t now) {
  // Two random bytes give n in 0..65535. n % 10000 is zero-padded to four digits, so 7 gives
  // "0007" and 65535 gives "5535".
  std::string two = randomBytes(2);
  unsigned n = (static_cast<unsigned char>(two[0]) << 8) | static_cast<unsigned char>(two[1]);
  return captchaFor(secret, fmt::format("{:04}", n % 10000), now + kCaptchaTTL);
}

std::optional<CaptchaCheck> CheckCaptcha(std::string_view secret, std::string_view id, std::string_view answer,
                                         int64_t now) {
  // Bounds the work spent on caller-supplied text before any splitting or HMAC.
  if (id.size() > 128) return std::nullopt;
  std::string_view part[4];
  std::string_view rest = id;
  // Requires exactly four dot-separated parts: each of the first three must end at a dot and the
  // fourth must contain none, so both "a.b.c" and "a.b.c.d.e" are refused.
  for (int i = 0; i < 4; ++i) {
    size_t dot = rest.find('.');
    if ((dot == std::string_view::npos) != (i == 3)) return std::nullopt;
    part[i] = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  int64_t exp = 0;
  for (char ch : part[0]) {
    // The bound is checked before multiplying, so exp stays below about 1e13 and cannot overflow
    // int64; non-digits are refused.
    if (ch < '0' || ch > '9' || exp > 1'000'000'000'000) return std::nullopt;
    exp = exp * 10 + (ch - '0');
  }
  // An empty exp or a nonce that is not 16 characters long is refused before the HMAC. A matching
  // tag shows that this exp and nonce were issued with the same secret.
  if (part[0].empty() || part[1].size() != 16 || !sameText(part[2], captchaTag(secret, part[0], part[1])))
    return std::nullopt;
  // Expiry is strict: at now == exp the captcha is already refused.
  if (now >= exp) return std::nullopt;
  std::string code(trimSpace(answer));
  // A wrong answer still returns a check, with right false, so the caller spends the nonce either
  // way.
  return CaptchaCheck{.nonce = std::string(part[1]), .exp = exp,
                      .right = sameText(part[3], captchaAnswer(secret, part[1], code))};
}

std::string peerHost(std::string_view peer) {
  std::string_view host = peer;
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && colon != 0) host = host.substr(0, colon);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return std::string(host);
}

// Accepts only bare address text: inet_pton refuses ports and brackets, so such input is not
// trusted here.
bool isTrustedProxy(std::string_view hostView) {
  std::string host(hostView);
  unsigned char b[16];
  if (inet_pton(AF_INET, host.c_str(), b) == 1) {
    // Covers 127/8, 10/8, 172.16/12 (second byte 16 to 31, high nibble 0001), 192.168/16 and
    // 169.254/16.
    return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254);
  }
  if (inet_pton(AF_INET6, host.c_str(), b) == 1) {
    static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::equal(b, b + 16, loop)) return true;
    if ((b[0] & 0xFE) == 0xFC) return true;               // fc00::/7
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
    // An IPv4 address mapped into IPv6 follows the IPv4 rules.
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::equal(b, b + 12, mapped)) {
      return b[12] == 127 || b[12] == 10 || (b[12] == 172 && (b[13] & 0xF0) == 16) ||
             (b[12] == 192 && b[13] == 168) || (b[12] == 169 && b[13] == 254);
    }
  }
  return false;
}

namespace {

bool isIPAddress(std::string_view text) {
  std::string host(text);
  unsigned char b[16];
  return inet_pton(AF_INET, host.c_str(), b) == 1 || inet_pton(AF_INET6, host.c_str(), b) == 1;
}

// One X-Forwarded-For element: trimmed, an IPv6 literal without brackets.
std::string_view forwardedHop(std::string_view element) {
  element = trimSpace(element);
  if (element.size() > 2 && element.front() == '[') {
    size_t close = element.find(']');
    if (close != std::string_view::npos) element = element.substr(1, close - 1);
  }
  return element;
}

}  // namespace

namespace {

// `text` as 16 bytes (IPv4 mapped into IPv6), with its family's width.
bool addressBytes(std::string_view text, unsigned char (&out)[16], int& width) {
  // Text longer than 64 characters is refused before it is copied; no address literal is that
  // long.
  if (text.empty() || text.size() > 64) return false;
  std::string host(text);
  unsigned char b[4];
  if (inet_pton(AF_INET, host.c_str(), b) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    std::copy(mapped, mapped + 12, out);
    std::copy(b, b + 4, out + 12);
    width = 32;
    return true;
  }
  width = 128;
  // When IPv6 parsing fails, width is still set to 128, but the false result tells callers to
  // ignore it.
  return inet_pton(AF_INET6, host.c_str(), out) == 1;
}

}  // namespace

Result<TrustedProxies> TrustedProxies::parse(std::string_view list) {
  if (list.size() > kMaxText) return fail(fmt::format("可信代理列表过长（最多 {} 字节）", kMaxText));
  TrustedProxies out;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view entry = trimSpace(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    // The limit is checked before the push, so the 65th non-empty entry is what fails.
    if (out.ranges_.size() == kMaxEntries) return fail(fmt::format("可信代理最多 {} 项", kMaxEntries));
    // The entry echoed in an error is cut to 80 bytes and made valid UTF-8.
    const std::string shown(toValidUTF8(entry.substr(0, 80)));
    const size_t slash = entry.find('/');
    Range r{};
    int width = 0;
    if (!addressBytes(entry.substr(0, slash), r.bytes, width))
      return fail(fmt::format("可信代理 “{}” 不是 IP 地址或网段", shown));
    r.bits = width;
    if (slash != std::string_view::npos) {
      const std::string_view bits = entry.substr(slash + 1);
      // Only one to three digits reach stoi, so it cannot overflow. The prefix may not exceed the
      // family's width of 32 or 128.
      if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string_view::npos ||
          std::stoi(std::string(bits)) > width)
        return fail(fmt::format("可信代理 “{}” 的前缀长度无效", shown));
      r.bits = std::stoi(std::string(bits));
    }
    if (width == 32) r.bits += 96;
    out.ranges_.push_back(r);
  }
  return out;
}

// Compares the first bits/8 bytes whole, then the top bits%8 bits of the next byte. A /20 IPv4
// range (116 bits) gives 14 bytes and mask 0xF0, fc00::/7 gives no whole byte and mask 0xFE, and a
// 0-bit prefix matches everything.
bool TrustedProxies::contains(std::string_view host) const {
  if (ranges_.empty()) return isTrustedProxy(host);
  unsigned char b[16];
  int width = 0;
  // A host that does not parse as an address, for instance one that still has a port, matches no
  // range.
  if (!addressBytes(host, b, width)) return false;
  for (const Range& r : ranges_) {
    const int whole = r.bits / 8, rest = r.bits % 8;
    if (!std::equal(r.bytes, r.bytes + whole, b)) continue;
    if (rest == 0) return true;
    const unsigned char mask = static_cast<unsigned char>(0xFF00 >> rest);
    if ((r.bytes[whole] & mask) == (b[whole] & mask)) return true;
  }
  return false;
}

std::string clientIPFrom(std::string_view peer, std::string_view forwardedFor, std::string_view realIP,
                         const TrustedProxies& trusted) {
  std::string host = peerHost(peer);
  // Headers from an untrusted peer are ignored entirely.
  if (!trusted.contains(host)) return host;
  if (trimSpace(forwardedFor).empty()) {
    std::string_view real = trimSpace(realIP);
    return isIPAddress(real) ? std::string(real) : host;
  }
  // Each proxy appends the address it was reached from, so only the
  // elements on the right, written by proxies we trust, are facts; anything
  // left of the first untrusted hop came from the client itself.
  std::string_view believed = host;  // the nearest hop known to be true
  std::string_view rest = forwardedFor;
  // hops counts every element looked at, empty ones included. Once kMaxForwardedHops is reached,
  // the nearest believed hop so far is the answer.
  for (size_t hops = 0;; ++hops) {
    if (hops == kMaxForwardedHops) return std::string(believed);
    const size_t comma = rest.rfind(',');
    const std::string_view element = comma == std::string_view::npos ? rest : rest.substr(comma + 1);
    const std::string_view hop = forwardedHop(element);
    // Empty elements, as in "a,,b", are skipped without moving the believed hop.
    if (!hop.empty()) {
      // Garbage where an address belongs: the hop that wrote it is the
      // last one that can be told apart.
      if (!isIPAddress(hop)) return std::string(believed);
      if (!trusted.contains(hop)) return std::string(hop);
      believed = hop;
    }
    if (comma == std::string_view::npos) return std::string(believed);  // all trusted: the left-most
    rest = rest.substr(0, comma);
  }
}

// Works in three passes over copies of the text. Pass one drops control characters except tab, LF
// and CR. Pass two drops the CR of each CRLF. Pass three removes each '<' through the next '>'.
// For example, "a<b>c" gives "ac", "x < y > z" gives "x  z", and "1 < 2" keeps its '<' because no
// '>' follows.
std::string StripHTML(std::string_view text) {
  std::string a;
  a.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c <= 0x08) || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F)) continue;
    a += ch;
  }
  std::string b;
  b.reserve(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    // Only a CR directly followed by LF is dropped; a lone CR stays.
    if (a[i] == '\r' && i + 1 < a.size() && a[i + 1] == '\n') continue;
    b += a[i];
  }
  std::string c;
  c.reserve(b.size());
  for (size_t i = 0; i < b.size();) {
    if (b[i] == '<') {
      size_t close = b.find('>', i + 1);
      if (close != std::string::npos) {
        i = close + 1;
        continue;
      }
    }
    c += b[i++];
  }
  return std::string(trimSpace(c));
}

}  // namespace mq
