/*
 * Serves the back-office post list and its two actions. AdminPosts pages through every post with
 * its topic name and hands the rows to the pg_admin_posts template. AdminPostDelete removes a post
 * together with its dependent rows, and AdminPostBan bans the stored IP, fingerprint or both of
 * the post's author. Both actions check the posts permission first, write the moderation log and
 * finish through answerDone.
 */
#include "web/admin/posts.h"

#include <fmt/format.h>
#include <tuple>

#include "core/utf8.h"
#include "web/admin/bans.h"
#include "web/admin/common.h"
#include "web/admin/modlog.h"
#include "web/admin_auth.h"
#include "web/interact.h"
#include "web/render.h"

namespace mq::web::admin {
namespace {

// Newest first; pagedRows supplies the LIMIT and OFFSET values. The LEFT JOIN keeps posts whose
// topic is missing, with an empty topic name.
constexpr std::string_view kListSQL =
    "SELECT p.id, IFNULL(p.nickname,'匿名') AS nickname, IFNULL(p.content,'') AS content, "
    "IFNULL(p.ip,'') AS ip, IFNULL(p.fingerprint,'') AS fingerprint, p.status, p.like_count, "
    "p.comment_count, IFNULL(p.created_at,'') AS created_at, IFNULL(t.name,'') AS topic "
    "FROM posts p LEFT JOIN topics t ON t.id = p.topic_id ORDER BY p.id DESC LIMIT ? OFFSET ?";

// Script requests get {"ok":true}; form posts go back to the list page named by the form's page
// field, so the admin stays on the page they acted from.
Done answerDone(Ctx& c, std::string_view msg) {
  if (c.isXHR()) return okJSON(c.res);
  return backTo(c, "/admin/posts", pageOf(c.req.formValue("page")), "msg", msg);
}

}  // namespace

Done AdminPosts(Ctx& c) {
  auto admin = requireAdmin(c, "posts");
  if (!admin) return std::unexpected(admin.error());
  auto list = pagedRows(c, "SELECT COUNT(1) FROM posts", kListSQL);
  if (!list) return std::unexpected(list.error());
  List posts;
  for (const auto& r : list->rows) {
    // IFNULL in the SQL only covers NULL nicknames; this check also turns a stored empty string
    // into the anonymous name.
    posts.push_back(Value(Map{{"ID", Value(r.getInt("id"))},
                              {"Nickname", Value(r.getText("nickname").empty() ? "匿名" : r.getText("nickname"))},
                              {"Content", Value(r.getText("content"))},
                              {"IP", Value(r.getText("ip"))},
                              {"Fingerprint", Value(r.getText("fingerprint"))},
                              {"Status", Value(r.getInt("status"))},
                              {"LikeCount", Value(r.getInt("like_count"))},
                              {"CommentCount", Value(r.getInt("comment_count"))},
                              {"CreatedAt", Value(r.getText("created_at"))},
                              {"Topic", Value(r.getText("topic"))}}));
  }
  return renderAdmin(c, "pg_admin_posts", list->data("posts", std::move(posts)));
}

Done AdminPostDelete(Ctx& c) {
  auto admin = requireAdmin(c, "posts");
  if (!admin) return std::unexpected(admin.error());
  auto id = formId(c);
  if (!id) return std::unexpected(id.error());
  // Refuses with the not-found message when the count is zero, before anything is deleted.
  if (Done d = requireRow(c, "SELECT COUNT(1) FROM posts WHERE id=?", *id, "帖子不存在"); !d) return d;
  if (auto s = deletePostCascade(c.db(), *id); !s) return dbFault(s.error(), "删除帖子失败");
  recordAction(c, **admin, "post_delete", fmt::format("post:{}", *id));
  return answerDone(c, "帖子已删除");
}

Done AdminPostBan(Ctx& c) {
  auto admin = requireAdmin(c, "posts");
  if (!admin) return std::unexpected(admin.error());
  auto id = formId(c);
  if (!id) return std::unexpected(id.error());
  const std::string btype = c.req.formValue("btype");
  // "both" sets both flags, so one request can add two bans; any other value, including a missing
  // field, is refused with 400.
  const bool byIP = btype == "ip" || btype == "both";
  const bool byFingerprint = btype == "fingerprint" || btype == "both";
  if (!byIP && !byFingerprint) return refuse(400, "封禁方式无效");
  auto row = c.db().queryRow("SELECT IFNULL(ip,'') AS ip, IFNULL(fingerprint,'') AS fp FROM posts WHERE id=?", *id);
  if (!row) return dbFault(row.error(), "帖子查询失败");
  if (!*row) return refuse(404, "帖子不存在");
  const std::string now = c.svc().now();
  // Walks the two ban kinds in order, IP then fingerprint, and skips the kinds not asked for; an
  // error from addBan stops the loop at that point.
  for (const auto& [on, btype, value] : {std::tuple{byIP, "ip", (**row).getText("ip")},
                                         std::tuple{byFingerprint, "fingerprint", (**row).getText("fp")}}) {
    if (!on) continue;
    auto r = addBan(c.db(), btype, value, now);
    if (!r) return std::unexpected(r.error());
    // Only a true result from addBan is written to the moderation log, together with the post it
    // came from.
    if (*r) recordAction(c, **admin, "ban", fmt::format("{}:{}", btype, value), fmt::format("来自 post:{}", *id));
  }
  return answerDone(c, "已封禁");
}

}  // namespace mq::web::admin
