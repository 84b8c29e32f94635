#include "core/password.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>

namespace mq {

Result<std::string> HashPassword(std::string_view password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", 10, nullptr, 0, salt, sizeof salt)) return fail("生成密码盐失败");
  auto data = std::make_unique<crypt_data>();
  std::string pw(password.substr(0, 72));
  const char* out = crypt_r(pw.c_str(), salt, data.get());
  if (!out || out[0] == '*') return fail("密码哈希失败");
  return std::string(out);
}

bool CheckPassword(std::string_view hash, std::string_view password) {
  if (hash.size() < 7 || hash[0] != '$' || hash[1] != '2') return false;
  auto data = std::make_unique<crypt_data>();
  std::string pw(password.substr(0, 72));
  std::string h(hash);
  const char* out = crypt_r(pw.c_str(), h.c_str(), data.get());
  if (!out || out[0] == '*') return false;
  size_t n = std::strlen(out);
  return n == h.size() && CRYPTO_memcmp(out, h.data(), n) == 0;
}

}  // namespace mq
