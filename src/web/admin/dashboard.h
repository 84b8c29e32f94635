#pragma once
// The dashboard (any signed-in administrator) and the about page.
#include <cstdint>
#include <string>

#include "core/value.h"
#include "web/context.h"

namespace mq::web::admin {

// The stored-time text (UTC) of the local midnight that began the day
// containing `unixSeconds`, and of the same local time 7 calendar days
// earlier. Stored times are UTC, so "today" must start at the UTC instant
// of local midnight, not at the local date with a Z glued on.
std::string localMidnightUTC(int64_t unixSeconds);
std::string daysAgoUTC(int64_t unixSeconds, int days);

// The six counters: users, posts, today, active7 (distinct user/address
// pairs that posted or commented in the last 7 days), comments, reports
// (pending). A database error is a fault.
Outcome<Map> dashboardStats(Ctx& c);

Done AdminDashboard(Ctx& c);  // GET /admin
Done AdminAbout(Ctx& c);      // GET /admin/about

}  // namespace mq::web::admin
