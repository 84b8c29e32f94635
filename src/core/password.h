#pragma once
// bcrypt password hashes (cost 10) through libxcrypt. Hashing costs tens
// of milliseconds by design: never call it on a path that does not need it.
//
// crypt() reads a C string, so a NUL byte would silently end the password
// there ("secret\0anything" would hash as "secret"). Passwords with NUL are
// therefore refused when set and never match when checked.
#include <string>
#include <string_view>

#include "core/error.h"

namespace mq {

// The message for a password that contains a NUL byte.
inline constexpr std::string_view kPasswordNulMessage = "密码不能包含空字符";

// Whether a password may be set: refused with kPasswordNulMessage when it
// contains a NUL byte. Every form that sets a password calls it.
Status ValidatePassword(std::string_view password);
// A "$2b$10$..." hash of the password (only its first 72 bytes count).
// Refuses what ValidatePassword refuses.
Result<std::string> HashPassword(std::string_view password);
// Whether the password matches a $2a$/$2b$/$2y$ hash (first 72 bytes);
// false for anything malformed and for a password containing NUL. The
// comparison runs in constant time.
bool CheckPassword(std::string_view hash, std::string_view password);

}  // namespace mq
