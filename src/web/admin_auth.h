#pragma once
// Back-office identity: the guard every back-office handler calls first and
// the credential check shared with administrator nicknames. Failed
// credential checks count in adminTries() (attempts.h) by client address.
#include <string_view>

#include "db/models.h"
#include "web/context.h"

namespace mq::web {

// Every back-office handler begins with
//   auto admin = requireAdmin(c, "posts");
//   if (!admin) return std::unexpected(admin.error());
// No administrator signed in: a 302 to /admin/login. Signed in without
// `perm` (non-empty): 403 "没有操作权限". The look-up failing: 503. The
// returned pointer is never null and lives as long as the Ctx.
Outcome<const Admin*> requireAdmin(Ctx& c, std::string_view perm);

// Both given and matching an admins row's bcrypt hash. One bcrypt is spent
// even for an unknown name, so timing does not tell which names exist. A
// database error is a fault, never "wrong credentials".
Outcome<bool> verifyAdminCreds(Ctx& c, std::string_view username, std::string_view password);

// CheckPassword that always spends one bcrypt: an empty `hash` (no such
// account) is checked against a fixed hash and gives false.
bool checkPasswordTimed(std::string_view hash, std::string_view password);

}  // namespace mq::web
