/*
 * Lists bans page by page and lifts them, under the `posts` permission. addBan wraps db::insertBan
 * for callers in other handlers, turning a database error into a fault. Lifting reads the ban
 * before deleting it, so the log entry can still name its type and value once the row is gone.
 */
#include "web/admin/bans.h"

#include <fmt/format.h>

#include "db/content.h"
#include "web/admin/common.h"
#include "web/admin/modlog.h"
#include "web/admin_auth.h"

namespace mq::web::admin {

// Passes on insertBan's boolean unchanged; only the error path is changed here.
Outcome<bool> addBan(db::Executor& db, std::string_view btype, std::string_view bvalue, std::string_view now) {
  auto r = db::insertBan(db, btype, bvalue, now);
  if (!r) return dbFault(r.error(), "添加封禁失败");
  return *r;
}

Done AdminBans(Ctx& c) {
  auto admin = requireAdmin(c, "posts");
  if (!admin) return std::unexpected(admin.error());
  // pagedRows takes a count query and a page query whose LIMIT and OFFSET placeholders it fills.
  auto paged = pagedRows(c, "SELECT COUNT(1) FROM bans",
                         "SELECT id, IFNULL(btype,'') AS btype, IFNULL(bvalue,'') AS bvalue, "
                         "IFNULL(created_at,'') AS created_at FROM bans ORDER BY id DESC LIMIT ? OFFSET ?");
  if (!paged) return std::unexpected(paged.error());
  List bans;
  for (const auto& r : paged->rows) {
    const std::string type = r.getText("btype");
    // "ip" is labelled "IP" and "fingerprint" is labelled "指纹"; any other type is shown as its raw
    // value.
    bans.emplace_back(Map{{"ID", Value(r.getInt("id"))},
                          {"Type", Value(type)},
                          {"Label", Value(type == "ip" ? "IP" : type == "fingerprint" ? "指纹" : type)},
                          {"Value", Value(r.getText("bvalue"))},
                          {"CreatedAt", Value(r.getText("created_at"))}});
  }
  return renderAdmin(c, "pg_admin_bans", paged->data("bans", std::move(bans)));
}

Done AdminBanLift(Ctx& c) {
  auto admin = requireAdmin(c, "posts");
  if (!admin) return std::unexpected(admin.error());
  auto id = formId(c);
  if (!id) return std::unexpected(id.error());
  // Read first because the log entry below needs the type and value after the delete.
  auto row = c.db().queryRow("SELECT IFNULL(btype,'') AS btype, IFNULL(bvalue,'') AS bvalue FROM bans WHERE id=?", *id);
  if (!row) return dbFault(row.error(), "查询封禁失败");
  if (!*row) return refuse(404, "该封禁不存在或已解除");
  auto gone = c.db().exec("DELETE FROM bans WHERE id=?", *id);
  if (!gone) return dbFault(gone.error(), "解除封禁失败");
  // Two administrators lifting the same ban at once: only the one whose
  // delete took the row writes the log.
  if (gone->rowsAffected == 0) return refuse(404, "该封禁不存在或已解除");
  recordAction(c, **admin, "unban", fmt::format("{}:{}", (**row).getText("btype"), (**row).getText("bvalue")));
  // Returns to the page number posted with the form, so the administrator stays where they were in
  // the list.
  return backTo(c, "/admin/bans", pageOf(c.req.postFormValue("page")), "msg", "已解除封禁");
}

}  // namespace mq::web::admin
