/*
 * Handles the back-office administrator list, creation and deletion, and each handler first
 * requires the `admins` permission through requireAdmin. Creation trims the username and reads the
 * password, builds the role and permission list from the form, and asks grantRefusal whether the
 * acting administrator may grant them. It then checks for an existing name, hashes the password
 * and inserts the row with the permissions as a JSON list. Deletion refuses the signed-in account
 * and, for an actor who is not super, any super target, then leaves the last-super check and the
 * delete to one transaction. Each successful change goes to recordAction before the redirect back
 * to the list.
 */
#include "web/admin/admins.h"

#include <fmt/format.h>

#include "core/password.h"
#include "core/utf8.h"
#include "web/accounts.h"
#include "web/admin/common.h"
#include "web/admin/modlog.h"
#include "web/admin_auth.h"

namespace mq::web::admin {
namespace {

// bcrypt reads at most 72 bytes: a longer password would be cut silently.
constexpr size_t kMaxPasswordBytes = 72;
constexpr std::string_view kBadForm = "用户名或密码不符合要求";
constexpr std::string_view kDuplicate = "创建失败（用户名可能重复）";
// Also returned when an actor who is not super ticks the `admins` box, even if that actor holds
// `admins` itself.
constexpr std::string_view kSuperOnly = "只有超级管理员可以创建超级管理员或授予管理员管理权限";

// Only the exact role text "super" counts; "custom" and any other stored value are treated as an
// ordinary administrator.
bool isSuper(const Admin& a) { return a.Role == "super"; }

// Deletes `id` unless it is the last super administrator; the count and the
// delete run in one transaction, the count locking the rows on MySQL.
Outcome<bool> deleteUnlessLastSuper(Ctx& c, int64_t id) {
  bool refused = false;
  // Only MySQL gets the row lock; on any other database kind the same SELECT runs inside the
  // transaction without it.
  const std::string lock = c.db().kind() == "mysql" ? " FOR UPDATE" : "";
  Status s = c.db().transaction([&](db::Tx& tx) -> Status {
    auto supers = tx.query("SELECT id, role FROM admins WHERE role='super'" + lock);
    if (!supers) return std::unexpected(supers.error());
    bool targetSuper = false;
    // Scans every super row to see whether the target is one of them; a target that is not super
    // is deleted whatever the count.
    for (const auto& r : *supers) targetSuper = targetSuper || r.getInt("id") == id;
    // Example: with supers 1 and 2, deleting 2 sees two rows and proceeds; with only super 1,
    // deleting 1 sees one row and is refused.
    if (targetSuper && supers->size() <= 1) {
      refused = true;
      // Returns success so the transaction ends without error; nothing has been written, and the
      // caller reads `refused` to tell this case apart.
      return {};
    }
    auto r = tx.exec("DELETE FROM admins WHERE id=?", id);
    if (!r) return std::unexpected(r.error());
    return {};
  });
  if (!s) return dbFault(s.error(), "删除管理员失败");
  // False only for the last-super refusal; a database failure comes back as the fault above
  // instead.
  return !refused;
}

}  // namespace

std::vector<std::string> checkedPermissions(const http::Request& req) {
  std::vector<std::string> out;
  for (const auto& p : kPermissions) {
    // A box counts only when its value is exactly "1"; the result follows kPermissions order, and
    // form fields that are not in the catalogue are never read.
    if (req.formValue("perm_" + std::string(p.name)) == "1") out.emplace_back(p.name);
  }
  return out;
}

std::string grantRefusal(const Admin& actor, std::string_view role, const std::vector<std::string>& perms) {
  // A super actor may grant any role and any permission, so no further checks apply.
  if (isSuper(actor)) return "";
  if (role == "super") return std::string(kSuperOnly);
  // The first offending permission decides the message: `admins` always gets kSuperOnly, and any
  // other permission the actor lacks gets the own-permissions message.
  for (const auto& p : perms) {
    if (p == "admins") return std::string(kSuperOnly);
    if (!actor.HasPerm(p)) return "只能授予您自己拥有的权限";
  }
  return "";
}

Done AdminAdmins(Ctx& c) {
  auto admin = requireAdmin(c, "admins");
  if (!admin) return std::unexpected(admin.error());
  auto rows = c.db().query(
      "SELECT id, username, role, IFNULL(perms,'[]') AS perms, IFNULL(created_at,'') AS created_at "
      "FROM admins ORDER BY id");
  if (!rows) return dbFault(rows.error(), "管理员列表查询失败");
  List admins;
  for (const auto& r : *rows) {
    admins.push_back(Value(Map{{"ID", Value(r.getInt("id"))},
                               {"Username", Value(r.getText("username"))},
                               {"Role", Value(r.getText("role"))},
                               {"Perms", Value(r.getText("perms"))},
                               {"CreatedAt", Value(r.getText("created_at"))}}));
  }
  const Admin& me = **admin;
  List perms;
  for (const auto& p : kPermissions) {
    // Mirrors grantRefusal, so the page marks as grantable exactly the boxes that AdminCreate
    // would accept from this administrator.
    bool grantable = isSuper(me) || (p.name != "admins" && me.HasPerm(p.name));
    perms.push_back(Value(Map{{"name", Value(p.name)}, {"label", Value(p.label)}, {"grantable", Value(grantable)}}));
  }
  return renderAdmin(c, "pg_admin_admins",
                     Map{{"admins", Value(std::move(admins))},
                         {"me", Value(me.ID)},
                         {"isSuper", Value(isSuper(me))},
                         {"perms", Value(std::move(perms))}});
}

Done AdminCreate(Ctx& c) {
  auto admin = requireAdmin(c, "admins");
  if (!admin) return std::unexpected(admin.error());
  const std::string username(trimSpace(c.req.formValue("username")));
  const std::string password = c.req.formValue("password");
  // Lengths are in bytes, not characters. For example, two CJK characters at three UTF-8 bytes
  // each reach the six-byte minimum, and the upper limit keeps the whole password inside what
  // bcrypt reads.
  if (!validUsername(username) || password.size() < 6 || password.size() > kMaxPasswordBytes)
    return refuse(400, std::string(kBadForm));
  // Any role value other than "super", including a missing one, becomes "custom".
  const std::string role = c.req.formValue("role") == "super" ? "super" : "custom";
  // A super administrator is stored with an empty permission list, so for it grantRefusal only
  // judges the role.
  std::vector<std::string> perms = role == "super" ? std::vector<std::string>{} : checkedPermissions(c.req);
  if (std::string why = grantRefusal(**admin, role, perms); !why.empty()) return refuse(403, why);

  // sameName supplies the name comparison for this database kind. The pre-check gives the friendly
  // duplicate message; the insert below still catches a name that appears between the two steps.
  auto taken = c.db().queryRow("SELECT COUNT(1) AS n FROM admins WHERE " + sameName(c.db()), username);
  if (!taken) return dbFault(taken.error(), "管理员查询失败");
  // No result row is treated as "not taken".
  if (*taken && (**taken).getInt("n") > 0) return refuse(400, std::string(kDuplicate));

  auto hash = HashPassword(password);
  if (!hash) return internal("管理员密码哈希失败: " + hash.error().message());
  List permList;
  for (auto& p : perms) permList.push_back(Value(p));
  auto r = c.db().exec("INSERT INTO admins(username,password,role,perms,created_at) VALUES(?,?,?,?,?)", username,
                       *hash, role, toJSON(Value(std::move(permList))), c.svc().now());
  if (!r) {
    // A second request with the same name may have won the race.
    if (db::isDuplicateKey(r.error())) return refuse(400, std::string(kDuplicate));
    return dbFault(r.error(), "创建管理员失败");
  }
  // The log target is "admin:" plus the new row id, and the detail is the username with its role
  // in brackets.
  recordAction(c, **admin, "admin_create", fmt::format("admin:{}", r->lastInsertId), username + "（" + role + "）");
  return backTo(c, "/admin/admins", 1, "msg", "管理员已添加");
}

Done AdminDelete(Ctx& c) {
  auto admin = requireAdmin(c, "admins");
  if (!admin) return std::unexpected(admin.error());
  auto id = formId(c);
  if (!id) return std::unexpected(id.error());
  // Checked before loading the target, so deleting oneself never reaches the database.
  if (*id == (**admin).ID) return backTo(c, "/admin/admins", 1, "err", "不能删除当前登录的账号");
  auto target = loadAdmin(c.db(), *id);
  if (!target) return dbFault(target.error(), "管理员查询失败");
  if (!*target) return refuse(404, "管理员不存在");
  // The super-only rule is checked here against the loaded row; the last-super rule is checked
  // again inside the transaction, where concurrent deletes are counted.
  if (isSuper(**target) && !isSuper(**admin)) return refuse(403, "只有超级管理员可以删除超级管理员");
  auto deleted = deleteUnlessLastSuper(c, *id);
  if (!deleted) return std::unexpected(deleted.error());
  // A false result means the target was the only super administrator left.
  if (!*deleted) return backTo(c, "/admin/admins", 1, "err", "不能删除最后一个超级管理员");
  recordAction(c, **admin, "admin_delete", fmt::format("admin:{}", *id), (**target).Username);
  return backTo(c, "/admin/admins", 1, "msg", "管理员已删除");
}

}  // namespace mq::web::admin
