/*
 * Answers the site operations that app plugins ask for by name. appSiteCall gets the current
 * services, requires a database, and sends each op string to a helper that reads or writes posts,
 * comments, users, settings or counts. Each helper returns plain maps and lists. Writes clean text
 * the way the forms do and record a content change; new posts and comments also notify plugin
 * hooks once the write succeeds. Database failures are logged with the operation name and reach
 * the app only as one generic message, while the mail, upload and view entries pass through to
 * their services.
 */
#include "web/app_site.h"

#include <fmt/format.h>

#include "core/identity.h"
#include "core/log.h"
#include "core/utf8.h"
#include "db/content.h"
#include "db/generation.h"
#include "db/models.h"
#include "db/settings.h"
#include "mail/mailer.h"
#include "media/upload.h"
#include "plugin/hooks.h"
#include "tmpl/site.h"
#include "web/context.h"
#include "web/publish.h"

namespace mq::web {
namespace {

// The only text an app sees for any database failure; the real cause goes only to the log, through
// dbError.
constexpr const char* kDBFailed = "数据库操作失败";
constexpr size_t kMaxCommentRunes = 500;

// Logs the driver's message tagged with the operation, e.g. "post.get", then hands back kDBFailed
// so no SQL detail reaches plugin code.
Error dbError(std::string_view op, const Error& e) {
  logError("插件站点接口 {} 数据库错误: {}", op, e.message());
  return Error(kDBFailed);
}

// Widens to long long, the integer type every number in these maps is stored as.
long long num(int64_t v) { return static_cast<long long>(v); }

// Text as the forms clean it: valid UTF-8 without markup.
std::string cleaned(const Value& v) { return StripHTML(toValidUTF8(v.asString())); }

// Cleans the raw value, trims it and cuts it to kMaxNicknameRunes runes; anything that ends up
// empty, including pure markup, becomes "匿名".
std::string nicknameOf(const Value& v) {
  std::string n(trimSpace(cleaned(v)));
  n = std::string(firstRunes(n, kMaxNicknameRunes));
  return n.empty() ? "匿名" : n;
}

// Reads a NULL column as an empty string instead of passing the NULL to getText.
std::string orEmpty(const db::Row& r, std::string_view col) { return r.at(col).isNull() ? "" : r.getText(col); }

// The post shape apps see in post.list; postGet adds two fields to the same map. A NULL nickname
// shows as "匿名" and other NULL text columns show as "".
Value listedPost(const db::Row& r) {
  std::string nick = r.at("nickname").isNull() ? "匿名" : r.getText("nickname");
  return Value(Map{{"id", Value(num(r.getInt("id")))},
                   {"user_id", Value(num(r.getInt("user_id")))},
                   {"nickname", Value(nick)},
                   {"content", Value(orEmpty(r, "content"))},
                   {"topic", Value(orEmpty(r, "topic"))},
                   {"status", Value(num(r.getInt("status")))},
                   {"like_count", Value(num(r.getInt("like_count")))},
                   {"comment_count", Value(num(r.getInt("comment_count")))},
                   {"created_at", Value(orEmpty(r, "created_at"))}});
}

// Only these five User fields are exposed to apps.
Value userValue(const User& u) {
  return Value(Map{{"id", Value(num(u.ID))},
                   {"username", Value(u.Username)},
                   {"avatar", Value(u.Avatar)},
                   {"status", Value(num(u.Status))},
                   {"created_at", Value(u.CreatedAt)}});
}

// Filters are appended after WHERE 1=1 so each one can start with AND. Without include_hidden,
// only status 1 posts are listed. "before" gives keyset paging: before=120 yields ids 119 and
// lower, newest first. "limit" is bound exactly as the app gave it.
Result<Value> postList(db::Database& db, const Value& o) {
  std::string sql =
      "SELECT p.id, p.user_id, p.nickname, p.content, t.name AS topic, p.status, p.like_count, p.comment_count, "
      "p.created_at FROM posts p LEFT JOIN topics t ON t.id = p.topic_id WHERE 1=1";
  std::vector<db::Param> ps;
  if (!o.get("include_hidden").asBool()) sql += " AND p.status = 1";
  if (int64_t before = o.get("before").asInt(); before > 0) {
    sql += " AND p.id < ?";
    ps.emplace_back(before);
  }
  if (std::string topic = o.get("topic").asString(); !topic.empty()) {
    sql += " AND t.name = ?";
    ps.emplace_back(topic);
  }
  sql += " ORDER BY p.id DESC LIMIT ?";
  ps.emplace_back(o.get("limit").asInt());
  auto rows = db.queryParams(sql, ps);
  if (!rows) return std::unexpected(dbError("post.list", rows.error()));
  List out;
  for (auto& r : *rows) out.push_back(listedPost(r));
  return Value(std::move(out));
}

// A missing post is a null Value, not an error, so apps can test for absence. A found post is the
// listed shape plus topic_id and is_admin.
Result<Value> postGet(db::Database& db, int64_t id) {
  auto row = db.queryRow(
      "SELECT p.id, p.user_id, p.nickname, p.content, p.topic_id, t.name AS topic, p.status, p.like_count, "
      "p.comment_count, p.is_admin, p.created_at FROM posts p LEFT JOIN topics t ON t.id = p.topic_id WHERE p.id = ?",
      id);
  if (!row) return std::unexpected(dbError("post.get", row.error()));
  if (!*row) return Value();
  const db::Row& r = **row;
  Map m = listedPost(r).asMap();
  m["topic_id"] = Value(num(r.getInt("topic_id")));
  m["is_admin"] = Value(num(r.getInt("is_admin")));
  return Value(std::move(m));
}

// Counts runes, not bytes, after cleaning, so text made only of markup counts as 0 and is refused.
// Both bounds give the caller's message.
Result<std::string> validContent(const Value& raw, size_t max, const char* message) {
  std::string content = cleaned(raw);
  size_t n = runeCount(content);
  if (n == 0 || n > max) return fail(message);
  return content;
}

// The arguments are content, nickname and topic. The post is stored as user 0, with empty ip and
// fingerprint, status 1 (visible) and not admin.
Result<Value> postCreate(const Services& svc, const List& a) {
  auto content = validContent(a[0], kMaxContentRunes, "帖子内容需为 1-3000 字");
  if (!content) return std::unexpected(content.error());
  std::string nickname = nicknameOf(a[1]);
  std::string topic(trimSpace(cleaned(a[2])));
  std::string now = svc.now();
  int64_t topicId = 0;
  // An empty topic, or one longer than kMaxTopicRunes, saves the post without a topic instead of
  // refusing it.
  if (!topic.empty() && runeCount(topic) <= kMaxTopicRunes) {
    auto t = ensureTopic(*svc.database, topic, now);
    topicId = t ? *t : 0;  // a topic that cannot be made leaves the post without one
  }
  auto r = svc.database->exec(
      "INSERT INTO posts(user_id,nickname,content,topic_id,ip,fingerprint,status,is_admin,badges,created_at) "
      "VALUES(0,?,?,?,'','',1,0,'',?)",
      nickname, *content, topicId, now);
  if (!r) return std::unexpected(dbError("post.create", r.error()));
  // The content change is recorded outside any transaction, after the insert; hooks are notified
  // only when both steps succeeded.
  if (auto st = db::noteContentChange(*svc.database); !st) return std::unexpected(dbError("post.create", st.error()));
  plugin::Notify(svc.dataDir, "post_created",
                 Map{{"post_id", Value(num(r->lastInsertId))}, {"nickname", Value(nickname)}, {"content", Value(*content)}},
                 now);
  return Value(Map{{"id", Value(num(r->lastInsertId))}});
}

// Only the content column changes. The existence check below runs only when no row was reported as
// affected.
Result<Value> postUpdate(db::Database& db, int64_t id, const Value& raw) {
  auto content = validContent(raw, kMaxContentRunes, "帖子内容需为 1-3000 字");
  if (!content) return std::unexpected(content.error());
  auto r = db.exec("UPDATE posts SET content=? WHERE id=?", *content, id);
  if (!r) return std::unexpected(dbError("post.update", r.error()));
  if (auto st = db::noteContentChange(db); !st) return std::unexpected(dbError("post.update", st.error()));
  if (r->rowsAffected == 0) {
    // MySQL counts changed rows only: an unchanged text is not a missing post.
    auto row = db.queryRow("SELECT id FROM posts WHERE id=?", id);
    if (!row) return std::unexpected(dbError("post.update", row.error()));
    if (!*row) return fail(fmt::format("帖子 {} 不存在", id));
  }
  return Value();
}

// The existence check, the report cleanup and the post rows go in one transaction. The lambda
// returns success for a missing post, so "found" is what tells "no such post" apart from a
// database failure.
Result<Value> postRemove(db::Database& db, int64_t id) {
  std::vector<std::string> paths;
  bool found = false;
  Status s = db.transaction([&](db::Tx& tx) -> Status {
    auto row = tx.queryRow("SELECT id FROM posts WHERE id=?", id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    found = true;
    if (auto r = tx.exec("DELETE FROM reports WHERE post_id=?", id); !r) return std::unexpected(r.error());
    auto removed = db::deletePostRows(tx, id);
    if (!removed) return std::unexpected(removed.error());
    paths = std::move(*removed);
    return {};
  });
  if (!s) return std::unexpected(dbError("post.remove", s.error()));
  if (!found) return fail(fmt::format("帖子 {} 不存在", id));
  // Only after the commit, and only files no other post still uses.
  for (const auto& p : db::unreferencedPaths(db, paths)) media::RemoveUpload(p);
  return Value();
}

// Returns every comment row of the post in id order, with no status filter. An unknown post gives
// an empty list.
Result<Value> commentList(db::Database& db, int64_t postId) {
  auto rows = db.query("SELECT id, post_id, nickname, content, created_at FROM comments WHERE post_id=? ORDER BY id",
                       postId);
  if (!rows) return std::unexpected(dbError("comment.list", rows.error()));
  List out;
  for (auto& r : *rows)
    out.push_back(Value(Map{{"id", Value(num(r.getInt("id")))},
                            {"post_id", Value(num(r.getInt("post_id")))},
                            {"nickname", Value(r.at("nickname").isNull() ? "匿名" : r.getText("nickname"))},
                            {"content", Value(orEmpty(r, "content"))},
                            {"created_at", Value(orEmpty(r, "created_at"))}}));
  return Value(std::move(out));
}

// Only a post with status 1 can take a comment, and that is checked before the content. The
// insert, the comment_count increment and the content change commit together, so a failure leaves
// the counter as it was.
Result<Value> commentCreate(const Services& svc, const List& a) {
  db::Database& db = *svc.database;
  int64_t postId = a[0].asInt();
  auto post = db.queryRow("SELECT id FROM posts WHERE id=? AND status=1", postId);
  if (!post) return std::unexpected(dbError("comment.create", post.error()));
  if (!*post) return fail("帖子不存在或不可见");
  auto content = validContent(a[1], kMaxCommentRunes, "评论需为 1-500 字");
  if (!content) return std::unexpected(content.error());
  std::string nickname = nicknameOf(a[2]);
  std::string now = svc.now();
  int64_t id = 0;
  Status s = db.transaction([&](db::Tx& tx) -> Status {
    auto r = tx.exec(
        "INSERT INTO comments(post_id,user_id,nickname,content,ip,fingerprint,status,created_at) "
        "VALUES(?,0,?,?,'','',1,?)",
        postId, nickname, *content, now);
    if (!r) return std::unexpected(r.error());
    id = r->lastInsertId;
    if (auto u = tx.exec("UPDATE posts SET comment_count=comment_count+1 WHERE id=?", postId); !u)
      return std::unexpected(u.error());
    return db::noteContentChange(tx);
  });
  if (!s) return std::unexpected(dbError("comment.create", s.error()));
  plugin::Notify(svc.dataDir, "comment_created", Map{{"post_id", Value(num(postId))}, {"content", Value(*content)}},
                 now);
  return Value(Map{{"id", Value(num(id))}});
}

// Reads the parent post id first, then recounts comment_count from the remaining rows instead of
// decrementing, so the counter ends equal to the real row count.
Result<Value> commentRemove(db::Database& db, int64_t id) {
  bool found = false;
  Status s = db.transaction([&](db::Tx& tx) -> Status {
    auto row = tx.queryRow("SELECT post_id FROM comments WHERE id=?", id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    found = true;
    int64_t postId = (**row).getInt("post_id");
    if (auto r = tx.exec("DELETE FROM comments WHERE id=?", id); !r) return std::unexpected(r.error());
    if (auto r = tx.exec("UPDATE posts SET comment_count=(SELECT COUNT(*) FROM comments WHERE post_id=?) WHERE id=?",
                         postId, postId);
        !r)
      return std::unexpected(r.error());
    return db::noteContentChange(tx);
  });
  if (!s) return std::unexpected(dbError("comment.remove", s.error()));
  if (!found) return fail(fmt::format("评论 {} 不存在", id));
  return Value();
}

// A missing user gives a null Value; a found one gives the userValue shape.
Result<Value> userGet(db::Database& db, int64_t id) {
  auto u = loadUser(db, id);
  if (!u) return std::unexpected(dbError("user.get", u.error()));
  if (!*u) return Value();
  return userValue(**u);
}

// Resolves the id by name, then goes through userGet, so the result has the same shape as
// user.get.
Result<Value> userByName(db::Database& db, const std::string& name) {
  auto row = db.queryRow("SELECT id, username FROM users WHERE username=?", name);
  if (!row) return std::unexpected(dbError("user.byName", row.error()));
  // MariaDB compares names without regard to case; the name must be exact.
  if (!*row || (**row).getText("username") != name) return Value();
  return userGet(db, (**row).getInt("id"));
}

// Binds "since" only when it is non-empty, so the SQL must hold exactly one ? in that case and
// none otherwise. The count is column 0 of the first row.
int64_t countOf(db::Database& db, std::string_view sql, const std::string& since = {}) {
  auto row = since.empty() ? db.queryRow(sql) : db.queryRow(sql, since);
  if (!row || !*row) return 0;  // a failed count reads as 0
  return (**row).getInt(0);
}

// All settings as one flat map of key to text; NULL values become "".
Result<Value> settingAll(db::Database& db) {
  auto rows = db.query("SELECT k, v FROM settings");
  if (!rows) return std::unexpected(dbError("setting.all", rows.error()));
  Map out;
  for (auto& r : *rows) out[r.getText("k")] = Value(orEmpty(r, "v"));
  return Value(std::move(out));
}

}  // namespace

// "arg" returns a shared static null Value for any index past the end, so an app may pass fewer
// arguments than an op reads without an out-of-range access. An unknown op fails and names it.
Result<Value> appSiteCall(std::string_view op, const List& a) {
  auto svc = services();
  if (!svc || !svc->database) return fail("数据库未连接");
  db::Database& db = *svc->database;
  auto arg = [&](size_t i) -> const Value& {
    static const Value kNull;
    return i < a.size() ? a[i] : kNull;
  };
  // Goes through SetSetting instead of writing the settings table directly, and wraps its failure
  // like any database error.
  if (op == "setting.set") {
    if (auto s = SetSetting(arg(0).asString(), arg(1).asString()); !s)
      return std::unexpected(dbError(op, s.error()));
    return Value();
  }
  if (op == "setting.all") return settingAll(db);
  if (op == "post.list") return postList(db, arg(0));
  if (op == "post.get") return postGet(db, arg(0).asInt());
  if (op == "post.create") return postCreate(*svc, {arg(0), arg(1), arg(2)});
  if (op == "post.update") return postUpdate(db, arg(0).asInt(), arg(1));
  if (op == "post.remove") return postRemove(db, arg(0).asInt());
  if (op == "comment.list") return commentList(db, arg(0).asInt());
  if (op == "comment.create") return commentCreate(*svc, {arg(0), arg(1), arg(2)});
  if (op == "comment.remove") return commentRemove(db, arg(0).asInt());
  if (op == "user.get") return userGet(db, arg(0).asInt());
  if (op == "user.byName") return userByName(db, arg(0).asString());
  // Each count is a separate query. A count that fails reads as 0 here instead of failing the
  // whole call.
  if (op == "stats.overview")
    return Value(Map{{"users", Value(num(countOf(db, "SELECT COUNT(*) FROM users")))},
                     {"posts", Value(num(countOf(db, "SELECT COUNT(*) FROM posts")))},
                     {"comments", Value(num(countOf(db, "SELECT COUNT(*) FROM comments")))},
                     {"reports_pending", Value(num(countOf(db, "SELECT COUNT(*) FROM reports WHERE status=0")))}});
  if (op == "stats.today") {
    // Keeps the first ten characters of now() and appends T00:00:00Z. When now() is an ISO-8601
    // UTC timestamp, that is midnight UTC of the same day, compared as text against created_at.
    std::string since = svc->now().substr(0, 10) + "T00:00:00Z";
    return Value(Map{{"posts", Value(num(countOf(db, "SELECT COUNT(*) FROM posts WHERE created_at >= ?", since)))},
                     {"comments", Value(num(countOf(db, "SELECT COUNT(*) FROM comments WHERE created_at >= ?", since)))},
                     {"users", Value(num(countOf(db, "SELECT COUNT(*) FROM users WHERE created_at >= ?", since)))}});
  }
  return fail(fmt::format("未知的站点操作 {}", op));
}

// Passes straight through to the mailer, which uses the mail settings stored for the site.
Status appSendMail(std::string_view to, std::string_view subject, std::string_view body) {
  return mail::SendWithSettings(to, subject, body);
}

namespace {
// Success and the uploader's own errors, which are meant to be shown, pass through unchanged. Any
// other failure is logged and replaced by a generic message.
Result<std::string> shownUploadError(Result<std::string> r) {
  if (r || media::isUploaderError(r.error())) return r;
  logError("插件保存文件失败: {}", r.error().message());
  return fail("保存文件失败");
}
}  // namespace

Result<std::string> appSaveImage(std::string_view bytes) { return shownUploadError(media::SaveImageBytes(bytes)); }

Result<std::string> appSaveVideo(std::string_view bytes, const std::string& name) {
  return shownUploadError(media::SaveVideoBytes(bytes, name));
}

// Fails with a message when no template set is current, instead of calling the renderer without
// one.
Result<std::string> appRenderView(const std::string& folder, const std::string& name, const Value& data) {
  if (!tmpl::currentSet()) return fail("当前环境未装配模板渲染能力");
  return tmpl::RenderTemplate(folder, name, data);
}

}  // namespace mq::web
