/*
 * Builds the administrator dashboard and the about page. dashboardStats derives two UTC bounds
 * from the service clock: local midnight today, and the same local time seven days back. It then
 * runs the counters one after another and stops at the first database error. AdminDashboard adds
 * the last backup and, when plugin apps exist, lets them filter the whole map before rendering.
 */
#include "web/admin/dashboard.h"

#include <ctime>

#include "core/clock.h"
#include "web/admin/backups.h"
#include "web/admin/common.h"
#include "web/admin_auth.h"
#include "web/plugin_seams.h"

namespace mq::web::admin {
namespace {

// Distinct (user, address) pairs: UNION drops the repeats across both tables.
constexpr std::string_view kActiveSQL =
    "SELECT COUNT(1) AS n FROM (SELECT user_id, ip FROM posts WHERE created_at >= ? "
    "UNION SELECT user_id, ip FROM comments WHERE created_at >= ?) active_pairs";

}  // namespace

std::string localMidnightUTC(int64_t unixSeconds) { return formatRFC3339(localTimeOfDay(unixSeconds, 0, 0)); }

std::string daysAgoUTC(int64_t unixSeconds, int days) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  localtime_r(&t, &local);
  // tm_mday may drop below 1, and mktime normalises it. On the 3rd, minus 7 lands in the previous
  // month. tm_isdst = -1 lets mktime choose the daylight-saving state of the target date, so a
  // clock change in between keeps the local time instead of shifting it by an hour.
  local.tm_mday -= days;
  local.tm_isdst = -1;
  return formatRFC3339(static_cast<int64_t>(std::mktime(&local)));
}

Outcome<Map> dashboardStats(Ctx& c) {
  const int64_t now = c.svc().unixNow();
  const std::string today = localMidnightUTC(now);
  const std::string weekAgo = daysAgoUTC(now, 7);
  Map m;
  // Each counter is stored in `m` under its key as a long long. A query that returns no row stores
  // 0.
  auto count = [&](const char* key, std::string_view sql, auto&&... args) -> Done {
    auto row = c.db().queryRow(sql, args...);
    if (!row) return dbFault(row.error(), "仪表盘统计失败");
    m[key] = Value(static_cast<long long>(*row ? (**row).getInt(0) : 0));
    return {};
  };
  Done d = count("users", "SELECT COUNT(1) FROM users");
  // Each counter runs only while every earlier one succeeded, so the first failure is the one
  // returned.
  if (d) d = count("posts", "SELECT COUNT(1) FROM posts");
  if (d) d = count("today", "SELECT COUNT(1) FROM posts WHERE created_at >= ?", today);
  // The bound is passed twice, once for each side of the UNION.
  if (d) d = count("active7", kActiveSQL, weekAgo, weekAgo);
  if (d) d = count("comments", "SELECT COUNT(1) FROM comments");
  if (d) d = count("reports", "SELECT COUNT(1) FROM reports WHERE status=0");
  // Pending review sums posts and comments with status 2 in a single statement.
  if (d) d = count("review", "SELECT (SELECT COUNT(1) FROM posts WHERE status=2) + (SELECT COUNT(1) FROM comments WHERE status=2)");
  if (!d) return std::unexpected(d.error());
  return m;
}

Done AdminDashboard(Ctx& c) {
  auto admin = requireAdmin(c, "");
  if (!admin) return std::unexpected(admin.error());
  auto stats = dashboardStats(c);
  if (!stats) return std::unexpected(stats.error());
  Map data = std::move(*stats);
  data["lastBackup"] = lastBackup(c);
  if (plugin::HasApps()) {
    // The filter gets a copy of the data. If it returns anything other than a map, the result is
    // ignored and the unfiltered data is rendered.
    Value filtered = plugin::ApplyFilterValue("filter.admin.stats", Value(data));
    if (filtered.isMap()) data = filtered.asMap();
  }
  return renderAdmin(c, "pg_dashboard", std::move(data));
}

Done AdminAbout(Ctx& c) {
  auto admin = requireAdmin(c, "");
  if (!admin) return std::unexpected(admin.error());
  return renderAdmin(c, "pg_admin_about");
}

}  // namespace mq::web::admin
