#pragma once
// Cookies: reading the request's Cookie header and writing Set-Cookie.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mq::http {

enum class SameSite { Unset, Lax, Strict, None };

struct Cookie {
  std::string name{};
  std::string value{};
  std::string path{};    // empty: no Path attribute
  std::string domain{};  // empty: no Domain attribute
  // Seconds. 0: no Max-Age (a session cookie); negative: delete now
  // ("Max-Age=0" and an expiry in the past).
  long long maxAge = 0;
  bool httpOnly = false;
  bool secure = false;
  SameSite sameSite = SameSite::Unset;
};

// Every name/value pair of a Cookie header, in order. Pairs that are not
// valid cookies are skipped; values lose one layer of double quotes.
std::vector<std::pair<std::string, std::string>> parseCookieHeader(std::string_view header);

// The value of the first cookie called `name` in a Cookie header.
std::optional<std::string> findCookie(std::string_view header, std::string_view name);

// The Set-Cookie header value for `c`. Characters a cookie value may not
// hold are dropped; a value with a space or comma is quoted. Returns empty
// text when the name is not a valid token.
std::string serializeCookie(const Cookie& c);

// A cookie that makes the browser forget `name` at `path`.
Cookie expiredCookie(std::string name, std::string path = "/");

}  // namespace mq::http
