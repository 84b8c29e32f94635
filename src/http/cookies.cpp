/*
 * Parses Cookie request headers into name/value pairs and builds Set-Cookie values from Cookie
 * structs. Both directions share the same name and value byte checks, so a name and value written
 * here pass the parser's checks.
 */
#include "http/cookies.h"

#include <fmt/format.h>

#include "core/ascii.h"

namespace mq::http {

namespace {

// Token bytes are visible ASCII other than the separators listed below. Space, controls, DEL and
// bytes of 0x80 and above are refused.
bool tokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=': case '{': case '}':
      return false;
    default:
      return true;
  }
}

bool validName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n)
    if (!tokenChar(c)) return false;
  return true;
}

// A value may hold printable ASCII and space, except the double quote, semicolon and backslash. A
// comma passes here and only makes serializeCookie quote the value.
bool valueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

}  // namespace

std::vector<std::pair<std::string, std::string>> parseCookieHeader(std::string_view header) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view part = trimASCIISpace(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = part.substr(0, eq), value = part.substr(eq + 1);
    if (!validName(name)) continue;
    // Only one enclosing pair of quotes is removed, so b="x y" yields x y. A lone " is too short
    // to strip and is then refused by the byte check.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    bool ok = true;
    for (unsigned char c : value)
      if (!valueByte(c)) ok = false;
    if (!ok) continue;
    out.emplace_back(std::string(name), std::string(value));
  }
  return out;
}

std::optional<std::string> findCookie(std::string_view header, std::string_view name) {
  for (auto& [n, v] : parseCookieHeader(header))
    if (n == name) return std::move(v);
  return std::nullopt;
}

std::string serializeCookie(const Cookie& c) {
  if (!validName(c.name)) return {};
  std::string value;
  bool quote = false;
  for (unsigned char ch : c.value) {
    if (!valueByte(ch)) continue;
    // Bytes outside valueByte have already been dropped, so a b;c is written as "a bc".
    if (ch == ' ' || ch == ',') quote = true;
    value += static_cast<char>(ch);
  }
  std::string out = c.name + "=" + (quote ? "\"" + value + "\"" : value);
  if (!c.path.empty()) {
    out += "; Path=";
    for (unsigned char ch : c.path)
      if (ch >= 0x20 && ch < 0x7f && ch != ';') out += static_cast<char>(ch);
  }
  if (!c.domain.empty() && validName(c.domain)) out += "; Domain=" + c.domain;
  if (c.maxAge > 0) out += fmt::format("; Max-Age={}", c.maxAge);
  else if (c.maxAge < 0) out += "; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0";
  if (c.httpOnly) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  switch (c.sameSite) {
    case SameSite::Lax: out += "; SameSite=Lax"; break;
    case SameSite::Strict: out += "; SameSite=Strict"; break;
    case SameSite::None: out += "; SameSite=None"; break;
    case SameSite::Unset: break;
  }
  return out;
}

Cookie expiredCookie(std::string name, std::string path) {
  Cookie c;
  c.name = std::move(name);
  c.path = std::move(path);
  c.maxAge = -1;
  return c;
}

}  // namespace mq::http
