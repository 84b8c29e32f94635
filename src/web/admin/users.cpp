/*
 * Lists users a page at a time and lets an admin with the users permission enable, disable or
 * delete one. Each action follows the same order. It checks the admin, reads the id from the form
 * and confirms the row exists. It then writes the change, records it in the moderation log and
 * redirects back to the list page the form came from, with a message.
 */
#include "web/admin/users.h"

#include <fmt/format.h>

#include "core/utf8.h"
#include "web/admin/common.h"
#include "web/admin/modlog.h"
#include "web/admin_auth.h"
#include "web/interact.h"

namespace mq::web::admin {
namespace {

// Newest users come first, and the posts column is counted per row by a subquery. The two
// placeholders are left for pagedRows, which is also given the count query.
constexpr std::string_view kListSQL =
    "SELECT u.id, u.username, u.email, u.status, IFNULL(u.created_at,'') AS created_at, "
    "(SELECT COUNT(1) FROM posts p WHERE p.user_id = u.id) AS posts "
    "FROM users u ORDER BY u.id DESC LIMIT ? OFFSET ?";

}  // namespace

Done AdminUsers(Ctx& c) {
  auto admin = requireAdmin(c, "users");
  if (!admin) return std::unexpected(admin.error());
  auto list = pagedRows(c, "SELECT COUNT(1) FROM users", kListSQL);
  if (!list) return std::unexpected(list.error());
  List users;
  for (const auto& r : list->rows) {
    users.push_back(Value(Map{{"ID", Value(r.getInt("id"))},
                              {"Username", Value(r.getText("username"))},
                              {"Email", Value(r.getText("email"))},
                              {"Status", Value(r.getInt("status"))},
                              {"CreatedAt", Value(r.getText("created_at"))},
                              {"Posts", Value(r.getInt("posts"))}}));
  }
  // The rows reach the page under the key users, together with the paging data from pagedRows.
  return renderAdmin(c, "pg_admin_users", list->data("users", std::move(users)));
}

Done AdminUserStatus(Ctx& c) {
  auto admin = requireAdmin(c, "users");
  if (!admin) return std::unexpected(admin.error());
  auto id = formId(c);
  if (!id) return std::unexpected(id.error());
  if (Done d = requireRow(c, "SELECT COUNT(1) FROM users WHERE id=?", *id, "用户不存在"); !d) return d;
  // Only the exact value "0" disables the user; any other value enables them, and so does a
  // missing field.
  const int status = c.req.formValue("status") == "0" ? 0 : 1;
  if (auto r = c.db().exec("UPDATE users SET status=? WHERE id=?", status, *id); !r)
    return dbFault(r.error(), "更新用户状态失败");
  recordAction(c, **admin, "user_status", fmt::format("user:{}", *id), status == 0 ? "禁用" : "启用");
  // The form's page value sends the admin back to the list page they acted from.
  return backTo(c, "/admin/users", pageOf(c.req.formValue("page")), "msg", status == 0 ? "用户已禁用" : "用户已启用");
}

Done AdminUserDelete(Ctx& c) {
  auto admin = requireAdmin(c, "users");
  if (!admin) return std::unexpected(admin.error());
  auto id = formId(c);
  if (!id) return std::unexpected(id.error());
  if (Done d = requireRow(c, "SELECT COUNT(1) FROM users WHERE id=?", *id, "用户不存在"); !d) return d;
  // Each post goes through deletePostCascade before the user row is removed. If one of these
  // deletes fails, the loop stops and the user row is not deleted.
  auto posts = c.db().query("SELECT id FROM posts WHERE user_id=?", *id);
  if (!posts) return dbFault(posts.error(), "用户帖子查询失败");
  for (const auto& p : *posts) {
    if (auto s = deletePostCascade(c.db(), p.getInt("id")); !s) return dbFault(s.error(), "删除用户帖子失败");
  }
  if (auto r = c.db().exec("DELETE FROM users WHERE id=?", *id); !r) return dbFault(r.error(), "删除用户失败");
  // The log note gives how many posts went with the user, counted from the earlier query.
  recordAction(c, **admin, "user_delete", fmt::format("user:{}", *id), fmt::format("连同帖子 {} 条", posts->size()));
  return backTo(c, "/admin/users", pageOf(c.req.formValue("page")), "msg", "用户已删除");
}

}  // namespace mq::web::admin
