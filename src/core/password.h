#pragma once
// bcrypt password hashes (cost 10) through libxcrypt. Hashing costs tens
// of milliseconds by design: never call it on a path that does not need it.
#include <string>
#include <string_view>

#include "core/error.h"

namespace mq {

// A "$2b$10$..." hash of the password (only its first 72 bytes count).
Result<std::string> HashPassword(std::string_view password);
// Whether the password matches a $2a$/$2b$/$2y$ hash; false for anything
// malformed. The comparison runs in constant time.
bool CheckPassword(std::string_view hash, std::string_view password);

}  // namespace mq
