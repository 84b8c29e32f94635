#pragma once
// The reports page of the back office (permission reports): the newest 200
// reports with the reported text and manual keep / hide / delete, the last
// 100 AI and manual actions, the AI status, and the AI patrol with its live
// progress.
//
// Manual decisions close the report ("人工处理: " + action) and write an
// ai_logs row ("管理员人工处理"), so AI and manual actions share one log;
// other pending reports on the same post stay pending. Starting the patrol
// answers JSON to the page script (X-Requested-With: XMLHttpRequest) —
// 400 without an AI configuration, 409 while a run is going — and a 303
// back to the page otherwise (?err=noai / ?err=running), so a reload never
// starts a second run. The run itself is in the background: no route here
// waits on the AI service.
#include <cstdint>

#include "ai/patrol.h"
#include "core/value.h"
#include "web/context.h"

namespace mq::web::admin {

// The status answer's percentage: done × 100 ÷ total rounded down; with no
// tasks 0 while running and 100 otherwise.
int64_t patrolPercent(const ai::Progress& p);

Done AdminReports(Ctx& c);       // GET /admin/reports
Done AdminReportHandle(Ctx& c);  // POST /admin/reports/handle: id, action (keep | hide | delete)
Done AdminPatrolStart(Ctx& c);   // POST /admin/reports/patrol
Done AdminPatrolStatus(Ctx& c);  // GET /admin/reports/patrol/status

}  // namespace mq::web::admin
