#pragma once
// The back office's moderation pages (permission `posts`):
//   GET  /admin/review  — posts and comments held for review (status 2),
//                         oldest first, with the AI's reason;
//   POST /admin/review  — `action` "approve" or "reject" for every `item`
//                         ("post:<id>" or "comment:<id>"; at most 200);
//                         approving publishes, rejecting deletes (a post's
//                         files after the commit, when nothing else uses them);
//   GET  /admin/clean   — what banning the author of `post` or `comment`
//                         by `btype` (ip, fingerprint, both) would touch;
//   POST /admin/clean   — bans and hides (`mode` "hide") or deletes
//                         ("delete") everything the address/fingerprint
//                         posted, commented and liked, in one transaction;
//                         files go after the commit, when unreferenced.
// Every change is written to the moderation log.
#include "web/context.h"

namespace mq::web::admin {

Done AdminReview(Ctx& c);
Done AdminReviewAct(Ctx& c);
Done AdminClean(Ctx& c);
Done AdminCleanRun(Ctx& c);

}  // namespace mq::web::admin
