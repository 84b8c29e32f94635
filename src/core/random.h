#pragma once
// Cryptographic randomness from the system source.
#include <cstddef>
#include <string>

namespace mq {

// n random bytes as 2n lowercase hexadecimal digits.
std::string RandomHex(size_t n);
// n random bytes.
std::string randomBytes(size_t n);

}  // namespace mq
