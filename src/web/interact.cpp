/*
 * Handles a post after it exists: toggling likes, adding comments, editing, deleting it with its
 * files, and showing a user's profile. Handlers that change a post first resolve it through
 * editablePost, which asks about an administrator before the owner. Each one then writes inside
 * one database transaction, and only after the commit does it log an administrator's action or
 * emit a plugin event, so listeners never hear of a change that rolled back. The like, comment and
 * edit writes call db::noteContentChange in that same transaction: the like only when a row
 * changed, the comment only when it is not held. Failures come back as Outcome values, database
 * errors through dbFault and rule breaks through refuse with an HTTP status.
 */
#include "web/interact.h"

#include <fmt/format.h>

#include "ai/client.h"
#include "core/identity.h"
#include "core/log.h"
#include "db/content.h"
#include "db/generation.h"
#include "media/upload.h"
#include "web/admin/modlog.h"
#include "web/plugin_seams.h"
#include "web/publish.h"
#include "web/render.h"
#include "web/review.h"

namespace mq::web {
namespace {

// The post of the request's {id}, owned by the signed-in user or any
// signed-in administrator; `denied` is the 403 message.
Outcome<Post> editablePost(Ctx& c, std::string_view denied) {
  auto post = loadPost(c.db(), pathInt64(c.req, "id"));
  if (!post) return std::unexpected(post.error());
  // A missing post answers 404 before any permission check, so administrators get 404 for it too.
  if (!*post) return refuse(404, "404 page not found");
  auto admin = c.admin();
  if (!admin) return std::unexpected(admin.error());
  // The administrator check comes first, so an administrator acting on another user's post needs
  // no user lookup.
  if (*admin) return std::move(**post);
  auto user = c.user();
  if (!user) return std::unexpected(user.error());
  // A post whose UserID is 0 can be edited by administrators only; the zero test keeps it from
  // matching a user whose ID is also 0.
  if (*user && (**post).UserID != 0 && (*user)->ID == (**post).UserID) return std::move(**post);
  return refuse(403, std::string(denied));
}

// An administrator acting from the front site is logged like one acting
// from the back office (the admin lookup is cached in the Ctx).
void logIfAdmin(Ctx& c, std::string_view action, int64_t postId) {
  auto who = c.admin();
  // A failed or empty admin lookup writes nothing and is not reported, so logging cannot fail a
  // request whose change has already committed.
  if (who && *who) admin::recordAction(c, **who, action, "post:" + std::to_string(postId), "前台操作");
}

// Reads the first column of the first row as an integer, or 0 when the query returns no row; only
// a database error fails.
Outcome<int64_t> countOf(db::Executor& db, std::string_view sql, int64_t id) {
  auto row = db.queryRow(sql, id);
  if (!row) return dbFault(row.error());
  return *row ? (**row).getInt(0) : 0;
}

}  // namespace

Outcome<std::optional<Post>> loadPost(db::Executor& db, int64_t id) {
  // The query text is formatted on the first call and reused after that, because a static local is
  // initialised once and thread-safely.
  static const std::string sql = fmt::format("SELECT {} FROM posts p WHERE p.id=?", kPostColumns);
  auto row = db.queryRow(sql, id);
  if (!row) return dbFault(row.error(), "读取帖子失败");
  // A missing post is a success holding an empty optional, which leaves the 404 decision to the
  // caller.
  if (!*row) return std::optional<Post>();
  return std::optional<Post>(postFromRow(**row));
}

Outcome<LikeResult> toggleLike(Ctx& c, int64_t postId, const std::string& fingerprint) {
  LikeResult out;
  // Without a fingerprint nothing is written and the answer is count 0, liked false, not the
  // post's real count.
  if (fingerprint.empty()) return out;
  // One transaction: the row and the counter change together, so the counter
  // moves by exactly the rows that changed instead of being recounted (a
  // recount reads every like of the post: a popular post would make each
  // like slower than the last). On MySQL the post's row is locked first:
  // every like of the post writes that row anyway, and taking it before the
  // likes index keeps two toggles of one fingerprint (a duplicate's shared
  // lock, then the delete) from deadlocking. Inserting first keeps new
  // likes from taking gap locks on each other.
  const std::string now = c.svc().now();
  Status s = c.db().transaction([&](db::Tx& tx) -> Status {
    if (tx.kind() == "mysql") {
      if (auto lock = tx.query("SELECT id FROM posts WHERE id=? FOR UPDATE", postId); !lock)
        return std::unexpected(lock.error());
    }
    // The insert is tried first and assumed to be a like; a duplicate-key error means this
    // fingerprint already likes the post, so its row is deleted instead.
    int64_t delta = 1;
    out.liked = true;
    auto ins = tx.exec("INSERT INTO likes(post_id,fingerprint,created_at) VALUES(?,?,?)", postId, fingerprint, now);
    if (!ins) {
      if (!db::isDuplicateKey(ins.error())) return std::unexpected(ins.error());
      auto del = tx.exec("DELETE FROM likes WHERE post_id=? AND fingerprint=?", postId, fingerprint);
      if (!del) return std::unexpected(del.error());
      out.liked = false;
      // delta is the negated count of deleted rows: normally -1, but 0 if a concurrent toggle
      // already removed the row, and then the counter is left alone.
      delta = -del->rowsAffected;
    }
    if (delta != 0) {
      if (auto up = tx.exec("UPDATE posts SET like_count=like_count+? WHERE id=?", delta, postId); !up)
        return std::unexpected(up.error());
      if (auto st = db::noteContentChange(tx); !st) return st;
    }
    // The count is read back inside the transaction, so it includes this toggle; a post that no
    // longer exists reads as 0.
    auto count = tx.queryRow("SELECT like_count FROM posts WHERE id=?", postId);
    if (!count) return std::unexpected(count.error());
    out.count = *count ? (**count).getInt("like_count") : 0;
    return {};
  });
  if (!s) return dbFault(s.error(), "点赞失败");
  // Emitted only after the commit, with the count read inside the transaction.
  plugin::Emit("like_toggled",
               Map{{"post_id", Value(postId)}, {"liked", Value(out.liked)}, {"count", Value(out.count)}});
  return out;
}

Outcome<CommentAdded> addComment(Ctx& c, int64_t postId, std::string nickname, std::string_view rawContent,
                            const std::optional<User>& user) {
  // The text is cleaned before it is counted, so the 1–500 limit applies to what is stored; a
  // comment made only of HTML tags strips to nothing and is refused.
  std::string content = StripHTML(toValidUTF8(rawContent));
  size_t n = runeCount(content);
  if (n == 0 || n > 500) return refuse(400, "评论需为 1-500 字");
  db::Database& db = c.db();
  // Only posts with status 1 take comments; a held or hidden post gets the same 400 as a missing
  // one.
  auto visible = countOf(db, "SELECT COUNT(1) FROM posts WHERE id=? AND status=1", postId);
  if (!visible) return std::unexpected(visible.error());
  if (*visible == 0) return refuse(400, "帖子不存在或不可见");
  // Screening runs outside the transaction, so no transaction is open while it works; its hold
  // flag decides the stored status below.
  auto screened = screen(c, content, {}, "AI 评论预审失败", Refusal{400, "评论未通过自动审核：", ""}, false);
  if (!screened) return std::unexpected(screened.error());
  nickname = toValidUTF8(nickname);
  if (nickname.empty()) nickname = "匿名";
  // Cut by code points, not bytes: a 25-character nickname keeps its first 20.
  if (runeCount(nickname) > 20) nickname = std::string(firstRunes(nickname, 20));
  const std::string now = c.svc().now();
  CommentAdded out{0, screened->hold};
  Status s = db.transaction([&](db::Tx& tx) -> Status {
    auto r = tx.exec(
        "INSERT INTO comments(post_id,user_id,nickname,content,ip,fingerprint,status,created_at) "
        "VALUES(?,?,?,?,?,?,?,?)",
        postId, user ? user->ID : 0, nickname, content, c.ip(), c.fingerprint(), out.held ? kHeldStatus : 1, now);
    if (!r) return std::unexpected(r.error());
    out.id = r->lastInsertId;
    // A held comment records its hold and returns before the counter update, so comment_count
    // leaves it out and no content change is noted.
    if (out.held) return recordHold(tx, "comment", out.id, screened->reason, now);
    if (auto u = tx.exec("UPDATE posts SET comment_count=comment_count+1 WHERE id=?", postId); !u)
      return std::unexpected(u.error());
    return db::noteContentChange(tx);
  });
  if (!s) return dbFault(s.error(), "评论写入失败");
  // Held comments emit no event here.
  if (!out.held) plugin::Emit("comment_created", Map{{"post_id", Value(postId)}, {"content", Value(content)}});
  return out;
}

Status deletePostCascade(db::Database& db, int64_t postId) {
  std::vector<std::string> paths;
  Status s = db.transaction([&](db::Tx& tx) -> Status {
    // deletePostRows removes the rows and returns the media paths they had, for the file cleanup
    // after the commit.
    auto r = db::deletePostRows(tx, postId);
    if (!r) return std::unexpected(r.error());
    paths = std::move(*r);
    return {};
  });
  if (!s) {
    logError("删除帖子 {} 失败（已回滚）: {}", postId, s.error().message());
    return s;
  }
  // Files are removed only after the commit, and only paths that no remaining row references, so a
  // rollback never leaves rows pointing to deleted files.
  for (const auto& p : db::unreferencedPaths(db, paths)) media::RemoveUpload(p);
  return {};
}

Done PostEdit(Ctx& c) {
  auto post = editablePost(c, "没有编辑权限");
  if (!post) return std::unexpected(post.error());
  return Render(c, "layout.html", "pg_edit", Map{{"post", post->toValue()}});
}

Done PostEditSave(Ctx& c) {
  auto post = editablePost(c, "没有编辑权限");
  if (!post) return std::unexpected(post.error());
  std::string content = StripHTML(toValidUTF8(c.req.formValue("content")));
  size_t n = runeCount(content);
  if (n == 0 || n > 3000) return refuse(400, "内容需为 1-3000 字");
  // New text is new content: it passes the pre-publication check like a new
  // post, and the patrol looks at it again.
  if (auto pass = passPrecheck(content, {}, "AI 发帖预审失败", "，请修改后重新发布"); !pass)
    return std::unexpected(pass.error());
  Status saved = c.db().transaction([&](db::Tx& tx) -> Status {
    // Setting ai_reviewed back to 0 is what queues the new text for review again; status and
    // counters are untouched.
    if (auto r = tx.exec("UPDATE posts SET content=?, ai_reviewed=0 WHERE id=?", content, post->ID); !r)
      return std::unexpected(r.error());
    return db::noteContentChange(tx);
  });
  if (!saved) return dbFault(saved.error(), "保存帖子失败");
  // Logged after the commit, so a failed save leaves no entry.
  logIfAdmin(c, "post_edit", post->ID);
  plugin::Emit("post_updated", Map{{"post_id", Value(post->ID)}, {"content", Value(content)}});
  // 303 makes the browser follow with GET; the target uses the {id} text from the path as it was
  // sent.
  c.res.redirect(303, "/post/" + c.req.pathValue("id"));
  return {};
}

Done PostDelete(Ctx& c) {
  auto post = editablePost(c, "没有删除权限");
  if (!post) return std::unexpected(post.error());
  if (auto s = deletePostCascade(c.db(), post->ID); !s) return dbFault(s.error(), "删除帖子失败");
  logIfAdmin(c, "post_delete", post->ID);
  plugin::Emit("post_deleted", Map{{"post_id", Value(post->ID)}});
  // Requests marked as XHR get JSON naming the redirect target instead of a 303.
  if (c.isXHR()) return okJSON(c.res, Map{{"redirect", Value("/")}});
  c.res.redirect(303, "/");
  return {};
}

Done Profile(Ctx& c) {
  auto owner = loadUser(c.db(), pathInt64(c.req, "id"));
  if (!owner) return dbFault(owner.error(), "读取用户失败");
  if (!*owner) return refuse(404, "404 page not found");
  auto viewer = c.user();
  if (!viewer) return std::unexpected(viewer.error());
  auto admin = c.admin();
  if (!admin) return std::unexpected(admin.error());
  bool self = *viewer && (*viewer)->ID == (*owner)->ID;
  bool isAdmin = *admin != nullptr;
  std::string sql =
      "SELECT id, IFNULL(nickname,'匿名') AS nickname, IFNULL(content,'') AS content, like_count, comment_count, "
      "IFNULL(is_admin,0) AS is_admin, IFNULL(badges,'') AS badges, IFNULL(created_at,'') AS created_at, "
      "status FROM posts WHERE ";
  // The owner and administrators see all of the user's posts, held ones included; everyone else
  // sees only status 1.
  sql += (self || isAdmin) ? "user_id=?" : "user_id=? AND status=1";
  // Newest first, capped at 100 posts.
  sql += " ORDER BY id DESC LIMIT 100";
  auto rows = c.db().query(sql, (*owner)->ID);
  if (!rows) return dbFault(rows.error(), "查询用户帖子失败");
  List posts;
  for (const auto& r : *rows) {
    List badges;
    for (auto& b : DisplayBadges(r.getInt("is_admin"), r.getText("badges"))) badges.emplace_back(b);
    posts.emplace_back(Record{"Own",
                              Map{{"ID", Value(r.getInt("id"))},
                                  {"Nickname", Value(r.getText("nickname"))},
                                  {"Content", Value(r.getText("content"))},
                                  {"LikeCount", Value(r.getInt("like_count"))},
                                  {"CommentCount", Value(r.getInt("comment_count"))},
                                  {"IsAdmin", Value(r.getInt("is_admin"))},
                                  {"BadgesRaw", Value(r.getText("badges"))},
                                  {"Badges", Value(std::move(badges))},
                                  {"CreatedAt", Value(r.getText("created_at"))},
                                  {"Held", Value(r.getInt("status") == kHeldStatus)}},
                              {}});
  }
  return Render(c, "layout.html", "pg_profile",
                Map{{"owner", (*owner)->toValue()},
                    {"posts", Value(std::move(posts))},
                    {"self", Value(self)},
                    {"admin", Value(isAdmin)}});
}

}  // namespace mq::web
