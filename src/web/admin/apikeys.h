#pragma once
// API keys in the back office (permission api). A key is a secret: the
// creation answer shows it in full once; the list shows it masked.
#include <string>
#include <string_view>

#include "web/context.h"

namespace mq::web::admin {

inline constexpr size_t kMaxKeyNameRunes = 30;

// The first 6 and the last 4 characters with "…" between; a key of 12
// characters or fewer shows only its first 2.
std::string maskKey(std::string_view key);

Done AdminAPIKeys(Ctx& c);       // GET /admin/apikeys
Done AdminAPIKeyCreate(Ctx& c);  // POST /admin/apikeys/create: renders the list with the new key
Done AdminAPIKeyDelete(Ctx& c);  // POST /admin/apikeys/delete

}  // namespace mq::web::admin
