#pragma once
// Self-update pages (permission "settings"): the version check against the
// update service named by `update_url`, and the one-click apply, which only
// a super administrator may run (whoever points the service at a program
// of their own runs it on the server). Applying is serialised by one lock
// taken without waiting (429 for a second apply); the program work is
// ops/update.h's. On success the answer is sent and the process restarts
// in place once the server has drained.
#include "web/context.h"

namespace mq::web::admin {

Done AdminUpdate(Ctx& c);       // GET /admin/update
Done AdminUpdateApply(Ctx& c);  // POST /admin/update/apply (JSON)

}  // namespace mq::web::admin
