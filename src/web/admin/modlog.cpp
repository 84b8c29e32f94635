/*
 * Writes and lists the moderation log. recordAction fills an entry from the request's
 * administrator, address and clock and writes it through writeModLog, which cuts each text to its
 * column size; a failed write is only logged. AdminModLog reads three filters from the query and
 * counts the matching rows. It clamps the page to the last one, reads that page newest first, and
 * pairs each action code with its label. kLabels also supplies the action choices offered to the
 * filter.
 */
#include "web/admin/modlog.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/log.h"
#include "core/utf8.h"
#include "web/admin/common.h"
#include "web/admin_auth.h"

namespace mq::web::admin {
namespace {

// The order here is the order in which the page offers actions to filter by. Codes not listed are
// shown as they are.
constexpr std::array<std::pair<std::string_view, std::string_view>, 30> kLabels{{
    {"post_delete", "删除帖子"},     {"post_hide", "隐藏帖子"},       {"post_edit", "编辑帖子"},
    {"ban", "封禁"},                 {"unban", "解除封禁"},           {"clean", "封禁并清理"},
    {"approve", "审核通过"},         {"reject", "审核拒绝"},          {"report_handle", "处理举报"},
    {"patrol_start", "启动 AI 巡查"}, {"user_status", "修改用户状态"}, {"user_delete", "删除用户"},
    {"admin_create", "添加管理员"},  {"admin_delete", "删除管理员"},  {"apikey_create", "创建 API 密钥"},
    {"apikey_delete", "删除 API 密钥"}, {"settings", "修改设置"},     {"notice", "公告与话题"},
    {"theme_upload", "上传主题"},    {"theme_switch", "切换主题"},    {"theme_delete", "删除主题"},
    {"backup_schedule", "备份计划"}, {"backup_run", "立即备份"},      {"migrate_start", "数据迁移"},
    {"plugin_install", "安装插件"},  {"plugin_config", "插件设置"},   {"plugin_delete", "删除插件"},
    {"plugin_enable", "启用插件"},   {"plugin_disable", "禁用插件"},  {"plugin_logs_clear", "清空插件日志"},
}};

// Invalid UTF-8 is repaired first so that the cut counts characters. A 70-character name cut to 64
// keeps its first 64 characters.
std::string cut(std::string_view s, size_t runes) {
  std::string v = toValidUTF8(s);
  return runeCount(v) > runes ? std::string(firstRunes(v, runes)) : v;
}

}  // namespace

std::string modActionLabel(std::string_view code) {
  // Linear search over the table. The first matching code gives the label.
  for (const auto& [k, label] : kLabels)
    if (k == code) return std::string(label);
  return std::string(code);
}

Status writeModLog(db::Executor& db, const ModLogEntry& e) {
  auto r = db.exec(
      "INSERT INTO mod_logs(admin_id,admin_name,action,target,detail,ip,created_at) VALUES(?,?,?,?,?,?,?)",
      e.adminId, cut(e.adminName, 64), cut(e.action, 32), cut(e.target, 128), cut(e.detail, 1000), cut(e.ip, 64),
      e.createdAt);
  if (!r) return std::unexpected(r.error());
  return {};
}

void recordAction(Ctx& c, const Admin& admin, std::string_view action, std::string_view target,
                  std::string_view detail) {
  ModLogEntry e{admin.ID,         admin.Username, std::string(action), std::string(target),
                std::string(detail), c.ip(),     c.svc().now()};
  // A failure is logged with the administrator, action and target, and nothing is returned, so the
  // caller's action stands.
  if (auto s = writeModLog(c.db(), e); !s)
    logError("管理日志写入失败（{} {} {}）: {}", admin.Username, action, target, s.error().message());
}

Done AdminModLog(Ctx& c) {
  auto admin = requireAdmin(c, "admins");
  if (!admin) return std::unexpected(admin.error());
  // Filters are cut with the same limits writeModLog applies, so a filter can still equal a stored
  // value.
  const std::string who = cut(trimSpace(c.req.query("admin")), 64);
  const std::string action = cut(trimSpace(c.req.query("action")), 32);
  const std::string target = cut(trimSpace(c.req.query("target")), 128);
  // Empty filters match everything; the target filter matches a prefix
  // ("post:" lists every post action).
  constexpr std::string_view kWhere =
      " WHERE (?='' OR admin_name=?) AND (?='' OR action=?) AND (?='' OR SUBSTR(target,1,?)=?)";
  // Prefix length in characters, for SUBSTR. The target "post:" gives 5, so only rows whose target
  // starts with "post:" match. An empty target gives 0 and the `?=''` test matches everything.
  const auto prefix = static_cast<int64_t>(runeCount(target));
  const int64_t page = pageOf(c.req.query("page"));
  // Each filter is bound twice, once for its emptiness test and once for the comparison. The
  // argument order must follow the placeholders in kWhere exactly.
  auto count = c.db().queryRow(std::string("SELECT COUNT(1) AS n FROM mod_logs") + std::string(kWhere), who, who,
                               action, action, target, prefix, target);
  if (!count) return dbFault(count.error(), "查询管理日志失败");
  // If the count returns no row, the total is 0.
  const int64_t n = *count ? (**count).getInt("n") : 0;
  const int64_t pages = pageCount(n);
  // A page past the end shows the last page. With 45 rows there are 3 pages, so page=9 shows page
  // 3 at offset 40. Since pageOf is at least 1 and pageCount is at least 1, the offset is never
  // negative.
  const int64_t shown = std::min(page, pages);
  // IFNULL turns a NULL detail or time into empty text for the page.
  auto rows = c.db().query(std::string("SELECT id, admin_name, action, target, IFNULL(detail,'') AS detail, ip, "
                                       "IFNULL(created_at,'') AS created_at FROM mod_logs") +
                               std::string(kWhere) + " ORDER BY id DESC LIMIT ? OFFSET ?",
                           who, who, action, action, target, prefix, target, kPageSize, (shown - 1) * kPageSize);
  if (!rows) return dbFault(rows.error(), "查询管理日志失败");
  List entries;
  for (const auto& r : *rows) {
    entries.emplace_back(Map{{"ID", Value(r.getInt("id"))},
                             {"Admin", Value(r.getText("admin_name"))},
                             {"Action", Value(r.getText("action"))},
                             {"Label", Value(modActionLabel(r.getText("action")))},
                             {"Target", Value(r.getText("target"))},
                             {"Detail", Value(r.getText("detail"))},
                             {"IP", Value(r.getText("ip"))},
                             {"CreatedAt", Value(r.getText("created_at"))}});
  }
  List actions;
  // The filter choices come from kLabels, so codes that other modules add do not appear among
  // them.
  for (const auto& [k, label] : kLabels) actions.emplace_back(Map{{"code", Value(k)}, {"label", Value(label)}});
  return renderAdmin(c, "pg_admin_modlog",
                     Map{{"entries", Value(std::move(entries))},
                         {"actions", Value(std::move(actions))},
                         {"f_admin", Value(who)},
                         {"f_action", Value(action)},
                         {"f_target", Value(target)},
                         {"page", Value(shown)},
                         {"pages", Value(pages)},
                         {"total", Value(n)}});
}

}  // namespace mq::web::admin
