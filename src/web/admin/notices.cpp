/*
 * Back-office handling of notices, topics and the community rules. AdminNotices reads every
 * notice, the topic list and the stored rules for one page. AdminNoticesSave dispatches on the
 * form field `op` to a single helper. Each helper validates, writes and redirects back with a
 * message. The action is recorded only when the helper succeeded. Creating a notice and every
 * delete call db::noteContentChange after their write.
 */
#include "web/admin/notices.h"

#include <fmt/format.h>

#include "core/identity.h"
#include "core/utf8.h"
#include "db/generation.h"
#include "web/admin/common.h"
#include "web/admin/modlog.h"
#include "web/admin_auth.h"
#include "web/feed.h"
#include "web/publish.h"

namespace mq::web::admin {
namespace {

constexpr std::string_view kPage = "/admin/notices";
constexpr size_t kMaxTitleRunes = 50;
constexpr size_t kMaxContentRunes = 1000;
constexpr size_t kMaxRulesRunes = 3000;

// The form value cleaned as user text is stored.
std::string cleaned(Ctx& c, std::string_view field) { return StripHTML(toValidUTF8(c.req.formValue(field))); }

Done createNotice(Ctx& c) {
  // Both fields are cleaned before the length checks, so the limits count the characters left
  // after HTML is removed.
  std::string title = cleaned(c, "title"), content = cleaned(c, "content");
  if (title.empty()) return refuse(400, "请填写公告标题");
  // For example, a 51-character title is refused with 400.
  if (runeCount(title) > kMaxTitleRunes) return refuse(400, fmt::format("公告标题最多 {} 个字符", kMaxTitleRunes));
  if (runeCount(content) > kMaxContentRunes)
    return refuse(400, fmt::format("公告内容最多 {} 个字符", kMaxContentRunes));
  auto r = c.db().exec("INSERT INTO notices(title,content,created_at) VALUES(?,?,?)", title, content, c.svc().now());
  if (!r) return dbFault(r.error(), "发布公告失败");
  // This runs after the insert. If it fails, the request answers with a database fault while the
  // new notice stays stored.
  if (auto st = db::noteContentChange(c.db()); !st) return dbFault(st.error(), "发布公告失败");
  return backTo(c, kPage, 1, "msg", "公告已发布");
}

// Deletes row `id` of `table` (a constant of this file), 404 when absent.
Done deleteRow(Ctx& c, std::string_view table, std::string_view missing, std::string_view done) {
  auto id = formId(c);
  if (!id) return std::unexpected(id.error());
  // The table name is formatted into the statement, and the id is bound as a parameter.
  auto r = c.db().exec(fmt::format("DELETE FROM {} WHERE id=?", table), *id);
  if (!r) return dbFault(r.error(), fmt::format("删除 {} 失败", table));
  // No deleted row means no such id. The answer is 404 and no content change is noted.
  if (r->rowsAffected == 0) return refuse(404, std::string(missing));
  // Notices and topics show on every page; a topic's name also on its cards.
  if (auto st = db::noteContentChange(c.db()); !st) return dbFault(st.error(), fmt::format("删除 {} 失败", table));
  return backTo(c, kPage, 1, "msg", done);
}

Done createTopic(Ctx& c) {
  std::string name = cleaned(c, "name");
  size_t n = runeCount(name);
  // A name that is empty after cleaning is refused along with an over-long one.
  if (n < 1 || n > kMaxTopicRunes) return refuse(400, fmt::format("话题名称须为 1-{} 个字符", kMaxTopicRunes));
  // A fault from ensureTopic is returned unchanged.
  auto id = ensureTopic(c.db(), name, c.svc().now());
  if (!id) return std::unexpected(id.error());
  return backTo(c, kPage, 1, "msg", "话题已保存");
}

Done saveRules(Ctx& c) {
  std::string rules = cleaned(c, "rules");
  if (runeCount(rules) > kMaxRulesRunes) return refuse(400, fmt::format("守则最多 {} 个字符", kMaxRulesRunes));
  // The rules are saved as a setting, and no content change is noted here.
  if (auto s = c.svc().setSetting("community_rules", rules); !s) return dbFault(s.error(), "保存守则失败");
  return backTo(c, kPage, 1, "msg", "守则已保存");
}

}  // namespace

Done AdminNotices(Ctx& c) {
  auto admin = requireAdmin(c, "notices");
  if (!admin) return std::unexpected(admin.error());
  auto rows = c.db().query(
      "SELECT id, IFNULL(title,'') AS title, IFNULL(content,'') AS content, IFNULL(created_at,'') AS created_at "
      "FROM notices ORDER BY id DESC");
  if (!rows) return dbFault(rows.error(), "公告列表查询失败");
  List notices;
  for (const auto& r : *rows) {
    notices.push_back(Value(Map{{"id", Value(r.getInt("id"))},
                                {"title", Value(r.getText("title"))},
                                {"content", Value(r.getText("content"))},
                                {"created_at", Value(r.getText("created_at"))}}));
  }
  auto topics = listTopics(c);
  if (!topics) return std::unexpected(topics.error());
  // A fault from reading the rules setting passes through, and the page is not rendered.
  auto rules = c.svc().requireSetting("community_rules");
  if (!rules) return std::unexpected(rules.error());
  return renderAdmin(c, "pg_admin_notices",
                     Map{{"notices", Value(std::move(notices))},
                         {"topics", Value(std::move(*topics))},
                         {"rules", Value(std::move(*rules))}});
}

Done AdminNoticesSave(Ctx& c) {
  auto admin = requireAdmin(c, "notices");
  if (!admin) return std::unexpected(admin.error());
  const std::string op = c.req.formValue("op");
  Done d;
  std::string what;
  if (op == "notice_create") {
    d = createNotice(c);
    // Recorded as action "notice", with `op` as the target and this text as the detail. The title
    // is cleaned again from the form for the log.
    what = cleaned(c, "title");
  } else if (op == "notice_delete") {
    d = deleteRow(c, "notices", "公告不存在", "公告已删除");
    // The raw form id is appended to the log detail without being parsed.
    what = "notice:" + c.req.formValue("id");
  } else if (op == "topic_create") {
    d = createTopic(c);
    what = cleaned(c, "name");
  } else if (op == "topic_delete") {
    d = deleteRow(c, "topics", "话题不存在", "话题已删除");
    what = "topic:" + c.req.formValue("id");
  } else if (op == "rules_save") {
    // rules_save leaves `what` empty, so its log entry has no detail.
    d = saveRules(c);
  } else {
    // An unknown op is refused before anything is written, and nothing is recorded.
    return refuse(400, "参数无效");
  }
  // Only a successful helper is recorded. Refusals and faults return without a log entry.
  if (d) recordAction(c, **admin, "notice", op, what);
  return d;
}

}  // namespace mq::web::admin
