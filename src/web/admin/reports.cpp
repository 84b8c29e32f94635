/*
 * Serves the reports page, manual report decisions and the AI patrol controls. AdminReports
 * gathers the reports, the AI log, three on/off settings, whether an AI configuration exists and a
 * progress snapshot into one template map. AdminReportHandle acts on the reported post first, then
 * closes the report and logs the decision in one transaction. AdminPatrolStart only launches the
 * background run through ai::StartAsync, and AdminPatrolStatus returns the current progress
 * snapshot.
 */
#include "web/admin/reports.h"

#include <fmt/format.h>

#include "db/generation.h"
#include "web/admin/common.h"
#include "web/admin/modlog.h"
#include "web/admin_auth.h"
#include "web/interact.h"
#include "web/render.h"

namespace mq::web::admin {
namespace {

// The LEFT JOIN keeps reports whose post is gone: live_id is then NULL, which becomes
// PostExists=false, while post_id still shows the reported id (0 if it was NULL).
constexpr std::string_view kReportsSQL =
    "SELECT r.id, IFNULL(r.post_id,0) AS post_id, IFNULL(r.reason,'') AS reason, r.status, "
    "IFNULL(r.ai_result,'') AS ai_result, IFNULL(r.created_at,'') AS created_at, "
    "IFNULL(p.content,'') AS content, p.id AS live_id "
    "FROM reports r LEFT JOIN posts p ON p.id = r.post_id ORDER BY r.id DESC LIMIT 200";
// Rows without a target count as post actions.
constexpr std::string_view kLogsSQL =
    "SELECT id, IFNULL(post_id,0) AS post_id, IFNULL(action,'') AS action, IFNULL(reason,'') AS reason, "
    "IFNULL(target,'post') AS target, IFNULL(created_at,'') AS created_at FROM ai_logs ORDER BY id DESC LIMIT 100";

constexpr std::string_view kNoAI = "尚未接入 AI 模型，请先在「网站设置 → AI 模型接入」中完成配置";

// Maps the ?err= code set by AdminPatrolStart's redirects to its message; any other code, or none,
// gives an empty string.
std::string errText(std::string_view code) {
  if (code == "noai") return std::string(kNoAI);
  if (code == "running") return "已有一轮 AI 巡查正在进行中，请等待完成后再试";
  return {};
}

}  // namespace

int64_t patrolPercent(const ai::Progress& p) {
  if (p.total <= 0) return p.running ? 0 : 100;
  // Integer division rounds down: 3 done of 8 gives 300 / 8 = 37.
  return p.done * 100 / p.total;
}

Done AdminReports(Ctx& c) {
  auto admin = requireAdmin(c, "reports");
  if (!admin) return std::unexpected(admin.error());
  auto rows = c.db().query(kReportsSQL);
  if (!rows) return dbFault(rows.error(), "举报查询失败");
  List reports;
  for (const auto& r : *rows) {
    reports.push_back(Value(Map{{"ID", Value(r.getInt("id"))},
                                {"PostID", Value(r.getInt("post_id"))},
                                {"Reason", Value(r.getText("reason"))},
                                {"Status", Value(r.getInt("status"))},
                                {"AIResult", Value(r.getText("ai_result"))},
                                {"CreatedAt", Value(r.getText("created_at"))},
                                {"Content", Value(r.getText("content"))},
                                {"PostExists", Value(!r.at("live_id").isNull())}}));
  }
  auto logRows = c.db().query(kLogsSQL);
  if (!logRows) return dbFault(logRows.error(), "AI 记录查询失败");
  List logs;
  for (const auto& r : *logRows) {
    logs.push_back(Value(Map{{"ID", Value(r.getInt("id"))},
                             {"PostID", Value(r.getInt("post_id"))},
                             {"Action", Value(r.getText("action"))},
                             {"Reason", Value(r.getText("reason"))},
                             {"Target", Value(r.getText("target"))},
                             {"CreatedAt", Value(r.getText("created_at"))}}));
  }
  // A setting is on only when its stored text is exactly "1"; a failed read aborts the whole page.
  auto on = [&](std::string_view key) -> Outcome<bool> {
    auto v = c.svc().requireSetting(key);
    if (!v) return std::unexpected(v.error());
    return *v == "1";
  };
  Map data{{"reports", Value(std::move(reports))}, {"logs", Value(std::move(logs))}};
  // Each pair maps a template key to the setting it reads, e.g. patrol is true when ai_autopatrol
  // is "1".
  for (auto [key, setting] : {std::pair{"aiOn", "ai_enabled"}, std::pair{"patrol", "ai_autopatrol"},
                              std::pair{"precheck", "ai_precheck"}}) {
    auto v = on(setting);
    if (!v) return std::unexpected(v.error());
    data[key] = Value(*v);
  }
  auto conf = ai::aiConf();
  if (!conf) return dbFault(conf.error(), "读取 AI 设置失败");
  // aiConf yields an optional configuration; aiReady is true only when one is present, the same
  // test AdminPatrolStart makes before starting.
  data["aiReady"] = Value(conf->has_value());
  data["progress"] = ai::ProgressSnapshot().toValue();
  data["errMsg"] = Value(errText(c.req.query("err")));
  data["err"] = Value("");  // the code in ?err= is shown as errMsg, not as is
  return renderAdmin(c, "pg_admin_reports", std::move(data));
}

Done AdminReportHandle(Ctx& c) {
  auto admin = requireAdmin(c, "reports");
  if (!admin) return std::unexpected(admin.error());
  auto id = formId(c);
  if (!id) return std::unexpected(id.error());
  const std::string action = c.req.formValue("action");
  // keep leaves the post untouched but still closes the report.
  if (action != "keep" && action != "hide" && action != "delete") return refuse(400, "操作无效");
  auto row = c.db().queryRow("SELECT IFNULL(post_id,0) AS post_id FROM reports WHERE id=?", *id);
  if (!row) return dbFault(row.error(), "举报查询失败");
  if (!*row) return refuse(404, "举报不存在");
  // A report whose post_id is NULL yields 0 here, so hide and delete then act on post id 0.
  const int64_t postId = (**row).getInt("post_id");

  if (action == "hide") {
    if (auto r = c.db().exec("UPDATE posts SET status=0 WHERE id=?", postId); !r)
      return dbFault(r.error(), "隐藏帖子失败");
    // Hiding sets status 0 and then records a content change through db::noteContentChange; a
    // failure in either answers with the hide error.
    if (auto st = db::noteContentChange(c.db()); !st) return dbFault(st.error(), "隐藏帖子失败");
  } else if (action == "delete") {
    if (auto s = deletePostCascade(c.db(), postId); !s) return dbFault(s.error(), "删除帖子失败");
  }
  // The report is closed only once its post was dealt with.
  const std::string now = c.svc().now();
  // Closing the report and adding the ai_logs row commit together, so a decision is never logged
  // without the report being closed, or the reverse.
  Status s = c.db().transaction([&](db::Tx& tx) -> Status {
    if (auto r = tx.exec("UPDATE reports SET status=1, ai_result=? WHERE id=?", "人工处理: " + action, *id); !r)
      return std::unexpected(r.error());
    if (auto r = tx.exec("INSERT INTO ai_logs(post_id,action,reason,created_at) VALUES(?,?,?,?)", postId, action,
                         "管理员人工处理", now);
        !r)
      return std::unexpected(r.error());
    return {};
  });
  if (!s) return dbFault(s.error(), "举报处理失败");
  // The moderation log gets both the report and the action with its post.
  recordAction(c, **admin, "report_handle", fmt::format("report:{}", *id), fmt::format("{} post:{}", action, postId));
  c.res.redirect(303, "/admin/reports");
  return {};
}

Done AdminPatrolStart(Ctx& c) {
  auto admin = requireAdmin(c, "reports");
  if (!admin) return std::unexpected(admin.error());
  // Decided once: script requests get JSON errors with status codes, form posts get 303 redirects.
  const bool script = c.isXHR();
  auto conf = ai::aiConf();
  if (!conf) return dbFault(conf.error(), "读取 AI 设置失败");
  // The configuration is checked before StartAsync, so without one no run is attempted.
  if (!*conf) {
    if (script) return refuse(400, std::string(kNoAI));
    c.res.redirect(303, "/admin/reports?err=noai");
    return {};
  }
  // A false result from StartAsync is answered as a run already in progress; nothing is written to
  // the moderation log then.
  if (!ai::StartAsync()) {
    if (script) return refuse(409, "已有一轮巡查正在进行中，请稍候");
    c.res.redirect(303, "/admin/reports?err=running");
    return {};
  }
  recordAction(c, **admin, "patrol_start", "patrol");
  if (script) return okJSON(c.res);
  c.res.redirect(303, "/admin/reports");
  return {};
}

Done AdminPatrolStatus(Ctx& c) {
  auto admin = requireAdmin(c, "reports");
  if (!admin) return std::unexpected(admin.error());
  // One snapshot feeds both fields, so the percentage is always computed from the very progress
  // sent with it.
  ai::Progress p = ai::ProgressSnapshot();
  return okJSON(c.res, Map{{"progress", p.toValue()}, {"percent", Value(patrolPercent(p))}});
}

}  // namespace mq::web::admin
