#pragma once
// Notices, topics and the community rules (permission notices): one page
// and one form endpoint whose field `op` picks the action.
//
//   notice_create  title (required, ≤ 50 characters) and content
//                  (≤ 1000), both cleaned of HTML
//   notice_delete  id
//   topic_create   name, cleaned of HTML, 1–30 characters; an existing
//                  topic is left as it is
//   topic_delete   id (posts keep their topic id and show no topic)
//   rules_save     rules (≤ 3000 characters, cleaned of HTML; empty makes
//                  the AI use its built-in rules)
//
// Success is a 303 back to the page with a message; bad input (an unknown
// `op` too) is 400 with the reason, a missing row 404, a database failure
// 503 — never a redirect that looks like success.
#include "web/context.h"

namespace mq::web::admin {

Done AdminNotices(Ctx& c);      // GET /admin/notices
Done AdminNoticesSave(Ctx& c);  // POST /admin/notices

}  // namespace mq::web::admin
