#include "web/interact.h"

#include "core/clock.h"
#include "core/identity.h"
#include "db/database.h"
#include "media/upload.h"
#include "web/admin_auth.h"
#include "ai/client.h"
#include "web/plugin_seams.h"
#include "web/render.h"

namespace mq::web {
namespace {

bool ownerOrAdmin(const http::Request& req, const Post& p) {
  if (CurrentAdmin(req)) return true;
  auto u = CurrentUser(req);
  return u && p.UserID != 0 && u->ID == p.UserID;
}

}  // namespace

std::optional<Post> loadPost(int64_t id) {
  auto db = db::current();
  if (!db) return std::nullopt;
  auto row = db->queryRow(
      "SELECT id,user_id,IFNULL(nickname,'匿名'),IFNULL(content,''),topic_id,status,like_count,comment_count,"
      "IFNULL(is_admin,0),IFNULL(badges,''),IFNULL(created_at,'') FROM posts WHERE id=?",
      id);
  if (!row || !*row) return std::nullopt;
  const auto& r = **row;
  Post p;
  p.ID = r.getInt(0);
  p.UserID = r.getInt(1);
  p.Nickname = r.getText(2);
  p.Content = r.getText(3);
  p.TopicID = r.getInt(4);
  p.Status = r.getInt(5);
  p.LikeCount = r.getInt(6);
  p.CommentCount = r.getInt(7);
  p.IsAdmin = r.getInt(8);
  p.BadgesRaw = r.getText(9);
  p.CreatedAt = r.getText(10);
  return p;
}

LikeResult toggleLike(int64_t postId, const std::string& fingerprint) {
  LikeResult out;
  auto db = db::current();
  if (fingerprint.empty() || !db) return out;
  int64_t have = QueryInt("SELECT COUNT(1) FROM likes WHERE post_id=? AND fingerprint=?", postId, fingerprint);
  if (have == 0) {
    (void)db->exec("INSERT INTO likes(post_id,fingerprint,created_at) VALUES(?,?,?)", postId, fingerprint, Now());
    out.liked = true;
  } else {
    (void)db->exec("DELETE FROM likes WHERE post_id=? AND fingerprint=?", postId, fingerprint);
  }
  (void)db->exec("UPDATE posts SET like_count=(SELECT COUNT(1) FROM likes WHERE post_id=?) WHERE id=?", postId, postId);
  out.count = QueryInt("SELECT like_count FROM posts WHERE id=?", postId);
  plugin::Emit("like_toggled",
               Map{{"post_id", Value(postId)}, {"liked", Value(out.liked)}, {"count", Value(out.count)}});
  return out;
}

CommentResult addComment(int64_t postId, std::string nickname, const std::string& rawContent,
                         const std::string& fingerprint, const std::optional<User>& user) {
  std::string content = StripHTML(rawContent);
  size_t n = runeCount(content);
  if (n == 0 || n > 500) return {0, "评论需为 1-500 字"};
  if (QueryInt("SELECT COUNT(1) FROM posts WHERE id=? AND status=1", postId) == 0) return {0, "帖子不存在或不可见"};
  auto pc = ai::precheck(content, {}, "AI 评论预审失败");
  if (pc.kind == ai::PrecheckOutcome::Kind::Unavailable) return {0, std::string(ai::kUnavailableMsg)};
  if (pc.kind == ai::PrecheckOutcome::Kind::Violation) return {0, "评论未通过自动审核：" + pc.reason};
  if (nickname.empty()) nickname = "匿名";
  if (runeCount(nickname) > 20) nickname = std::string(firstRunes(nickname, 20));
  auto db = db::current();
  if (!db) return {0, "评论失败，请稍后重试"};
  auto r = db->exec(
      "INSERT INTO comments(post_id,user_id,nickname,content,ip,fingerprint,created_at) VALUES(?,?,?,?,?,?,?)", postId,
      user ? user->ID : 0, nickname, content, "", fingerprint, Now());
  if (!r) return {0, "评论失败，请稍后重试"};
  (void)db->exec("UPDATE posts SET comment_count=comment_count+1 WHERE id=?", postId);
  plugin::Emit("comment_created", Map{{"post_id", Value(postId)}, {"content", Value(content)}});
  return {r->lastInsertId, ""};
}

void deletePostCascade(int64_t postId) {
  auto db = db::current();
  if (!db) return;
  if (auto rows = db->query("SELECT IFNULL(path,'') FROM medias WHERE post_id=?", postId)) {
    for (const auto& r : *rows) {
      std::string path = r.getText(0);
      if (!path.empty()) media::RemoveUpload(path);
    }
  }
  for (const char* table : {"comments", "medias", "likes"})
    (void)db->exec(std::string("DELETE FROM ") + table + " WHERE post_id=?", postId);
  (void)db->exec("DELETE FROM posts WHERE id=?", postId);
}

void PostEdit(http::Request& req, http::Response& res) {
  auto post = loadPost(pathInt64(req, "id"));
  if (!post) return plain(res, 404, "404 page not found");
  if (!ownerOrAdmin(req, *post)) return plain(res, 403, "没有编辑权限");
  Render(res, req, "layout.html", "pg_edit", Map{{"post", post->toValue()}});
}

void PostEditSave(http::Request& req, http::Response& res) {
  auto post = loadPost(pathInt64(req, "id"));
  if (!post) return plain(res, 404, "404 page not found");
  if (!ownerOrAdmin(req, *post)) return plain(res, 403, "没有编辑权限");
  std::string content = StripHTML(req.formValue("content"));
  size_t n = runeCount(content);
  if (n == 0 || n > 3000) return plain(res, 400, "内容需为 1-3000 字");
  auto db = db::current();
  if (!db || !db->exec("UPDATE posts SET content=? WHERE id=?", content, post->ID)) return plain(res, 500, "保存失败");
  plugin::Emit("post_updated", Map{{"post_id", Value(post->ID)}, {"content", Value(content)}});
  res.redirect(303, "/post/" + req.pathValue("id"));
}

void PostDelete(http::Request& req, http::Response& res) {
  auto post = loadPost(pathInt64(req, "id"));
  if (!post) return plain(res, 404, "404 page not found");
  if (!ownerOrAdmin(req, *post)) return plain(res, 403, "没有删除权限");
  deletePostCascade(post->ID);
  plugin::Emit("post_deleted", Map{{"post_id", Value(post->ID)}});
  if (isXHR(req)) return okJSON(res, Map{{"redirect", Value("/")}});
  res.redirect(303, "/");
}

void Profile(http::Request& req, http::Response& res) {
  auto owner = GetUserByID(pathInt64(req, "id"));
  if (!owner) return plain(res, 404, "404 page not found");
  auto viewer = CurrentUser(req);
  bool isAdmin = CurrentAdmin(req).has_value();
  bool self = viewer && viewer->ID == owner->ID;
  std::string sql =
      "SELECT id,IFNULL(nickname,'匿名'),IFNULL(content,''),like_count,comment_count,IFNULL(is_admin,0),"
      "IFNULL(badges,''),IFNULL(created_at,'') FROM posts WHERE ";
  sql += (self || isAdmin) ? "user_id=?" : "user_id=? AND status=1";
  sql += " ORDER BY id DESC LIMIT 100";
  auto db = db::current();
  if (!db) return plain(res, 500, "查询失败");
  auto rows = db->query(sql, owner->ID);
  if (!rows) return plain(res, 500, "查询失败");
  List posts;
  for (const auto& r : *rows) {
    List badges;
    for (auto& b : DisplayBadges(r.getInt(5), r.getText(6))) badges.emplace_back(b);
    posts.emplace_back(Record{"Own",
                              Map{{"ID", Value(r.getInt(0))},
                                  {"Nickname", Value(r.getText(1))},
                                  {"Content", Value(r.getText(2))},
                                  {"LikeCount", Value(r.getInt(3))},
                                  {"CommentCount", Value(r.getInt(4))},
                                  {"IsAdmin", Value(r.getInt(5))},
                                  {"BadgesRaw", Value(r.getText(6))},
                                  {"Badges", Value(std::move(badges))},
                                  {"CreatedAt", Value(r.getText(7))}},
                              {}});
  }
  Render(res, req, "layout.html", "pg_profile",
         Map{{"owner", owner->toValue()}, {"posts", Value(std::move(posts))}, {"self", Value(self)},
             {"admin", Value(isAdmin)}});
}

}  // namespace mq::web
