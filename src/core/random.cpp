/*
 * Fills n bytes from OpenSSL's generator, falls back to the kernel's getrandom when that fails,
 * and aborts rather than return short or unfilled bytes; RandomHex encodes those bytes as
 * hexadecimal.
 */
#include "core/random.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <sys/random.h>

namespace mq {

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    // The kernel source as a fallback; never hand out predictable bytes.
    size_t got = 0;
    while (got < n) {
      ssize_t r = getrandom(out.data() + got, n - got, 0);
      // Any error or zero-byte read ends the process.
      if (r <= 0) std::abort();
      got += static_cast<size_t>(r);
    }
  }
  return out;
}

std::string RandomHex(size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string bytes = randomBytes(n);
  std::string out;
  out.reserve(2 * n);
  for (unsigned char c : bytes) {
    // High nibble first: byte 0xa7 becomes "a7".
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace mq
