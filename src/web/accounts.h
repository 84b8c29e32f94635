#pragma once
// Front-site accounts: sign-in, sign-out, registration, and the e-mailed
// registration code required whenever the site has an outgoing mail server.
// Code sends and wrong codes are limited through codeTries() (attempts.h).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "web/context.h"

namespace mq::web {

Done LoginPage(Ctx& c);
// Failures count per client address and per name (loginTries, attempts.h):
// five within ten minutes answer 429 "登录失败次数过多，请 10 分钟后再试"
// until the window lapses. One bcrypt is spent whether or not the name
// exists.
Done LoginSubmit(Ctx& c);
Done Logout(Ctx& c);
Done RegisterPage(Ctx& c);
Done RegisterSubmit(Ctx& c);
Done RegisterCode(Ctx& c);

// A uniform-ish number in [0, n) from four bytes of the system's
// cryptographic source read as a big-endian unsigned integer.
uint32_t randomInt(uint32_t n);

// 3–20 characters, each an ASCII letter, digit or underscore, or a CJK
// ideograph U+4E00–U+9FA5.
bool validUsername(std::string_view name);

// One RFC 5322 address: a bare addr-spec, or a display name (or nothing)
// followed by an addr-spec in angle brackets, with comments and folding
// white space where the grammar allows them. Returns the bare address
// (local part re-quoted only when it needs quoting); nothing when the text
// is not exactly one address.
std::optional<std::string> parseAddress(std::string_view text);

// The message as a query value: "&" → "%26", "+" → "%2B", nothing else.
std::string urlQueryEscape(std::string_view text);

// Whether `next` is a path on this site: "/" not followed by "/" or "\",
// and no control character, white space or backslash anywhere (browsers
// drop tabs and line breaks, which would turn "/\t/evil" into "//evil").
bool localRedirect(std::string_view next);

}  // namespace mq::web
