/*
 * Guards back-office handlers and checks administrator credentials. It spends one password-hash
 * comparison whether or not the name exists.
 */
#include "web/admin_auth.h"

#include "core/password.h"

namespace mq::web {

bool checkPasswordTimed(std::string_view hash, std::string_view password) {
  if (!hash.empty()) return CheckPassword(hash, password);
  // Made once; a hash no password of a visitor is meant to match.
  static const std::string decoy = HashPassword("moonquill: no such account").value_or("");
  (void)CheckPassword(decoy, password);
  return false;
}

Outcome<const Admin*> requireAdmin(Ctx& c, std::string_view perm) {
  auto admin = c.admin();
  if (!admin) return std::unexpected(admin.error());
  // A null admin means nobody is signed in, which gives a redirect rather than a refusal.
  if (!*admin) return redirectTo("/admin/login");
  if (!perm.empty() && !(*admin)->HasPerm(perm)) return refuse(403, "没有操作权限");
  return *admin;
}

Outcome<bool> verifyAdminCreds(Ctx& c, std::string_view username, std::string_view password) {
  // An empty name or an empty password gives plain false without querying the database or spending
  // a hash.
  if (username.empty() || password.empty()) return false;
  auto row = c.db().queryRow("SELECT password FROM admins WHERE " + sameName(c.db()), username);
  if (!row) return dbFault(row.error(), "管理员校验失败");
  // A missing row leaves hash empty, which sends the check to the decoy hash.
  std::string hash = *row ? (**row).getText("password") : std::string();
  return checkPasswordTimed(hash, password);
}

}  // namespace mq::web
