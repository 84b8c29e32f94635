#include "core/password.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>

namespace mq {
namespace {

// bcrypt reads at most 72 bytes; cutting here keeps longer inputs from
// reaching the $2a$ wrap-around of very old implementations.
constexpr size_t kBcryptMaxBytes = 72;

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

Status ValidatePassword(std::string_view password) {
  if (hasNul(password)) return fail(std::string(kPasswordNulMessage));
  return {};
}

Result<std::string> HashPassword(std::string_view password) {
  if (auto ok = ValidatePassword(password); !ok) return std::unexpected(ok.error());
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", 10, nullptr, 0, salt, sizeof salt)) return fail("生成密码盐失败");
  auto data = std::make_unique<crypt_data>();
  std::string pw(password.substr(0, kBcryptMaxBytes));
  const char* out = crypt_r(pw.c_str(), salt, data.get());
  if (!out || out[0] == '*') return fail("密码哈希失败");
  return std::string(out);
}

bool CheckPassword(std::string_view hash, std::string_view password) {
  if (hasNul(password) || hasNul(hash)) return false;
  // Only the three spellings of correct bcrypt; not $2x$ (the old sign-extension bug kept
  // for compatibility) nor any other crypt scheme.
  if (!(hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"))) return false;
  auto data = std::make_unique<crypt_data>();
  std::string pw(password.substr(0, kBcryptMaxBytes));
  std::string h(hash);
  const char* out = crypt_r(pw.c_str(), h.c_str(), data.get());
  if (!out || out[0] == '*') return false;
  size_t n = std::strlen(out);
  return n == h.size() && CRYPTO_memcmp(out, h.data(), n) == 0;
}

}  // namespace mq
