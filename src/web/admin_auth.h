#pragma once
// Back-office identity: the signed-in administrator, the guard every
// back-office handler calls first, credential checks, and the attempt
// counter shared by back-office sign-in and administrator nicknames.
#include <optional>
#include <string>
#include <string_view>

#include "db/models.h"
#include "http/request.h"
#include "http/response.h"

namespace mq::web {

// The administrator named by a valid nyx_admin cookie, if the row exists.
std::optional<Admin> CurrentAdmin(const http::Request& req);
// No administrator: 302 to /admin/login; a missing permission (non-empty
// `perm`): 403 "没有操作权限". Otherwise the administrator.
std::optional<Admin> requireAdmin(http::Response& res, const http::Request& req, std::string_view perm);
// Both given and matching an admins row's bcrypt hash.
bool verifyAdminCreds(std::string_view username, std::string_view password);

// The attempt counter: five failures within ten minutes of the last one
// block a key until ten minutes after the fifth.
bool adminTryBlocked(const std::string& key);
void adminTryFail(const std::string& key);
void adminTryReset(const std::string& key);

}  // namespace mq::web
