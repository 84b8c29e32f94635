/*
 * Serves the review queue for held content (status 2) and the ban-and-clean tool for one author.
 * AdminReview lists held posts and comments with their latest AI hold reason; their "post:<id>" or
 * "comment:<id>" keys come back as item form values that AdminReviewAct parses with parseItem and
 * approves or rejects in one transaction. AdminClean previews what an author's IP or fingerprint
 * has produced, and AdminCleanRun bans it and hides or deletes that content; both find the author
 * through sourceOf. Upload files are removed only after a commit.
 */
#include "web/admin/review.h"

#include <fmt/format.h>

#include "db/content.h"
#include "media/upload.h"
#include "web/admin/common.h"
#include "web/admin/modlog.h"
#include "web/admin_auth.h"
#include "web/plugin_seams.h"
#include "web/review.h"

namespace mq::web::admin {
namespace {

// Where AdminReviewAct redirects after every outcome, including an empty selection.
constexpr std::string_view kPage = "/admin/review";
// kMaxItems caps the item values of one request; kListLimit caps each of the two lists shown, so
// the page holds at most 400 items.
constexpr size_t kMaxItems = 200;
constexpr int64_t kListLimit = 200;

// The reason is the newest ai_logs hold entry for the post, empty when the AI never held it.
// Lowest id first.
constexpr std::string_view kHeldPosts =
    "SELECT p.id, IFNULL(p.nickname,'匿名') AS nickname, IFNULL(p.content,'') AS content, IFNULL(p.ip,'') AS ip, "
    "IFNULL(p.fingerprint,'') AS fingerprint, IFNULL(p.created_at,'') AS created_at, "
    "IFNULL((SELECT a.reason FROM ai_logs a WHERE a.post_id=p.id AND a.target='post' AND a.action='hold' "
    "ORDER BY a.id DESC LIMIT 1),'') AS reason "
    "FROM posts p WHERE p.status=2 ORDER BY p.id LIMIT ?";
// For comment entries ai_logs.post_id holds the comment's id, which is why the subquery matches it
// against c.id with target='comment'.
constexpr std::string_view kHeldComments =
    "SELECT c.id, c.post_id, IFNULL(c.nickname,'匿名') AS nickname, IFNULL(c.content,'') AS content, "
    "IFNULL(c.ip,'') AS ip, IFNULL(c.fingerprint,'') AS fingerprint, IFNULL(c.created_at,'') AS created_at, "
    "IFNULL((SELECT a.reason FROM ai_logs a WHERE a.post_id=c.id AND a.target='comment' AND a.action='hold' "
    "ORDER BY a.id DESC LIMIT 1),'') AS reason "
    "FROM comments c WHERE c.status=2 ORDER BY c.id LIMIT ?";

struct Item {
  std::string target;  // "post" or "comment"
  int64_t id = 0;
};

// Accepts only "post:<id>" or "comment:<id>" with a positive id: "comment:7" fails the "post"
// prefix test, matches "comment" and gives {comment, 7}; "post:0" gives nothing.
std::optional<Item> parseItem(std::string_view raw) {
  for (std::string_view target : {"post", "comment"}) {
    if (raw.size() > target.size() && raw.substr(0, target.size()) == target && raw[target.size()] == ':') {
      auto id = parseInt64(raw.substr(target.size() + 1));
      if (id && *id > 0) return Item{std::string(target), *id};
    }
  }
  return std::nullopt;
}

// Fetches one held list and shapes each row for the template; Item carries the same key parseItem
// reads back, and comment rows also carry PostID.
Outcome<List> heldRows(Ctx& c, std::string_view sql, std::string_view target) {
  auto rows = c.db().query(sql, kListLimit);
  if (!rows) return dbFault(rows.error(), "查询待审核内容失败");
  List out;
  for (const auto& r : *rows) {
    Map m{{"ID", Value(r.getInt("id"))},
          {"Item", Value(fmt::format("{}:{}", target, r.getInt("id")))},
          {"Nickname", Value(r.getText("nickname"))},
          {"Content", Value(r.getText("content"))},
          {"IP", Value(r.getText("ip"))},
          {"Fingerprint", Value(r.getText("fingerprint"))},
          {"Reason", Value(r.getText("reason"))},
          {"CreatedAt", Value(r.getText("created_at"))}};
    if (target == "comment") m.emplace("PostID", Value(r.getInt("post_id")));
    out.emplace_back(std::move(m));
  }
  return out;
}

// The author of the post or comment the request names, by its stored
// address and fingerprint, narrowed to what `btype` bans.
struct Source {
  // "post:<id>" or "comment:<id>", used as the moderation log target.
  std::string target;
  // Only the fields btype selects are filled; the other stays empty.
  db::Authored who;
};
Outcome<Source> sourceOf(Ctx& c) {
  const std::string btype = c.req.formValue("btype");
  const bool byIP = btype == "ip" || btype == "both";
  const bool byFingerprint = btype == "fingerprint" || btype == "both";
  if (!byIP && !byFingerprint) return refuse(400, "封禁方式无效");
  int64_t postId = formInt64(c.req, "post"), commentId = formInt64(c.req, "comment");
  // Exactly one of post and comment must be positive: both set or neither set is refused, e.g.
  // post=5 with comment=0 picks the post.
  if ((postId > 0) == (commentId > 0)) return refuse(400, "参数无效");
  const bool isPost = postId > 0;
  auto row = c.db().queryRow(isPost ? "SELECT IFNULL(ip,'') AS ip, IFNULL(fingerprint,'') AS fp FROM posts WHERE id=?"
                                    : "SELECT IFNULL(ip,'') AS ip, IFNULL(fingerprint,'') AS fp FROM comments WHERE id=?",
                             isPost ? postId : commentId);
  if (!row) return dbFault(row.error(), "查询内容失败");
  if (!*row) return refuse(404, isPost ? "帖子不存在" : "评论不存在");
  Source s{fmt::format("{}:{}", isPost ? "post" : "comment", isPost ? postId : commentId), {}};
  if (byIP) s.who.ip = (**row).getText("ip");
  if (byFingerprint) s.who.fingerprint = (**row).getText("fp");
  // Refused when the selected fields are all empty, e.g. btype=ip on content stored without an
  // address.
  if (s.who.ip.empty() && s.who.fingerprint.empty()) return refuse(400, "该内容没有记录可封禁的 IP 或指纹");
  return s;
}

}  // namespace

Done AdminReview(Ctx& c) {
  auto admin = requireAdmin(c, "posts");
  if (!admin) return std::unexpected(admin.error());
  auto posts = heldRows(c, kHeldPosts, "post");
  if (!posts) return std::unexpected(posts.error());
  auto comments = heldRows(c, kHeldComments, "comment");
  if (!comments) return std::unexpected(comments.error());
  auto mode = reviewMode(c.svc());
  if (!mode) return std::unexpected(mode.error());
  // Any mode other than All and Flagged is shown as off.
  const char* modeText = *mode == ReviewMode::All ? "全部先审后发" : *mode == ReviewMode::Flagged ? "仅 AI 标记的内容" : "关闭";
  const auto total = static_cast<int64_t>(posts->size() + comments->size());
  return renderAdmin(c, "pg_admin_review",
                     Map{{"heldPosts", Value(Map{{"items", Value(std::move(*posts))}, {"kind", Value("post")},
                                                 {"what", Value("帖子")}})},
                         {"heldComments", Value(Map{{"items", Value(std::move(*comments))}, {"kind", Value("comment")},
                                                    {"what", Value("评论")}})},
                         {"total", Value(total)},
                         {"mode", Value(modeText)}});
}

Done AdminReviewAct(Ctx& c) {
  auto admin = requireAdmin(c, "posts");
  if (!admin) return std::unexpected(admin.error());
  const std::string action = c.req.postFormValue("action");
  if (action != "approve" && action != "reject") return refuse(400, "操作无效");
  std::vector<Item> items;
  // Only the request body is read here, and every value of the repeated item field is taken.
  if (auto it = c.req.postForm().find("item"); it != c.req.postForm().end()) {
    // The count is checked before parsing, and a single malformed item refuses the whole request
    // with nothing changed.
    if (it->second.size() > kMaxItems) return refuse(400, fmt::format("一次最多处理 {} 条", kMaxItems));
    for (const auto& raw : it->second) {
      auto item = parseItem(raw);
      if (!item) return refuse(400, "参数无效");
      items.push_back(*item);
    }
  }
  if (items.empty()) return backTo(c, kPage, 1, "err", "请先选择要处理的内容");

  const bool approve = action == "approve";
  std::vector<Item> done;
  std::vector<std::string> paths;
  Status s = c.db().transaction([&](db::Tx& tx) -> Status {
    // Cleared on entry so that if the transaction runs this body more than once, items and paths
    // are not collected twice.
    done.clear();
    paths.clear();
    for (const auto& item : items) {
      if (approve) {
        auto ok = db::approveHeld(tx, item.target, item.id);
        if (!ok) return std::unexpected(ok.error());
        // done holds only the items the call reported as changed, so the final message counts
        // those rather than the items sent.
        if (*ok) done.push_back(item);
      } else {
        auto gone = db::rejectHeld(tx, item.target, item.id);
        if (!gone) return std::unexpected(gone.error());
        if (*gone) {
          done.push_back(item);
          // A rejected item returns the upload paths it referenced; they are gathered here for
          // removal after the commit.
          paths.insert(paths.end(), (*gone)->begin(), (*gone)->end());
        }
      }
    }
    return {};
  });
  if (!s) return dbFault(s.error(), "处理待审核内容失败");
  // Runs after the commit, so a rolled-back batch deletes no file; only the paths
  // db::unreferencedPaths returns are removed.
  for (const auto& p : db::unreferencedPaths(c.db(), paths)) media::RemoveUpload(p);
  for (const auto& item : done) {
    recordAction(c, **admin, action, fmt::format("{}:{}", item.target, item.id));
    // Published now: what listens for new content hears of it now.
    if (!approve) continue;
    if (item.target == "post") {
      plugin::Emit("post_created", Map{{"post_id", Value(item.id)}});
    } else if (auto row = c.db().queryRow("SELECT post_id, IFNULL(content,'') AS content FROM comments WHERE id=?",
                                          item.id);
               row && *row) {
      plugin::Emit("comment_created",
                   Map{{"post_id", Value((**row).getInt("post_id"))}, {"content", Value((**row).getText("content"))}});
    }
  }
  return backTo(c, kPage, 1, "msg", fmt::format("已{} {} 条", approve ? "通过" : "拒绝", done.size()));
}

Done AdminClean(Ctx& c) {
  auto admin = requireAdmin(c, "posts");
  if (!admin) return std::unexpected(admin.error());
  auto src = sourceOf(c);
  if (!src) return std::unexpected(src.error());
  // Counts come from the author fields sourceOf filled for this btype.
  auto n = db::countAuthored(c.db(), src->who);
  if (!n) return dbFault(n.error(), "统计内容失败");
  return renderAdmin(c, "pg_admin_clean",
                     Map{{"target", Value(src->target)},
                         {"post", Value(formInt64(c.req, "post"))},
                         {"comment", Value(formInt64(c.req, "comment"))},
                         {"btype", Value(c.req.formValue("btype"))},
                         {"ip", Value(src->who.ip)},
                         {"fingerprint", Value(src->who.fingerprint)},
                         {"posts", Value(n->posts)},
                         {"comments", Value(n->comments)},
                         {"likes", Value(n->likes)}});
}

Done AdminCleanRun(Ctx& c) {
  auto admin = requireAdmin(c, "posts");
  if (!admin) return std::unexpected(admin.error());
  const std::string mode = c.req.postFormValue("mode");
  if (mode != "hide" && mode != "delete") return refuse(400, "清理方式无效");
  auto src = sourceOf(c);
  if (!src) return std::unexpected(src.error());
  const std::string now = c.svc().now();
  db::AuthoredCounts n;
  std::vector<std::string> paths;
  Status s = c.db().transaction([&](db::Tx& tx) -> Status {
    // Counted inside the transaction before removal, so the reported numbers describe the rows
    // this run hides or deletes.
    auto counted = db::countAuthored(tx, src->who);
    if (!counted) return std::unexpected(counted.error());
    n = *counted;
    // insertBan is called for both kinds inside the transaction; the log entries further down are
    // written only for non-empty values.
    for (const auto& [btype, value] : {std::pair{"ip", &src->who.ip}, std::pair{"fingerprint", &src->who.fingerprint}}) {
      if (auto b = db::insertBan(tx, btype, *value, now); !b) return std::unexpected(b.error());
    }
    // The third argument is true for hide and false for delete; the result is the list of upload
    // paths to consider for removal.
    auto removed = db::removeAuthored(tx, src->who, mode == "hide");
    if (!removed) return std::unexpected(removed.error());
    paths = std::move(*removed);
    return {};
  });
  if (!s) return dbFault(s.error(), "封禁并清理失败");
  for (const auto& p : db::unreferencedPaths(c.db(), paths)) media::RemoveUpload(p);
  const std::string detail =
      fmt::format("{}：帖子 {} 条，评论 {} 条，点赞 {} 个", mode == "hide" ? "隐藏" : "删除", n.posts, n.comments, n.likes);
  for (const auto& [btype, value] : {std::pair{"ip", &src->who.ip}, std::pair{"fingerprint", &src->who.fingerprint}}) {
    if (!value->empty()) recordAction(c, **admin, "ban", fmt::format("{}:{}", btype, *value), "来自 " + src->target);
  }
  recordAction(c, **admin, "clean", src->target, detail);
  // Ends on the post list, not the review page, with the counts in the message.
  return backTo(c, "/admin/posts", 1, "msg", "已封禁并清理，" + detail);
}

}  // namespace mq::web::admin
