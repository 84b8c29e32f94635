#pragma once
// Bans by client address or browser fingerprint. A (type, value) pair is
// stored at most once; the request pipeline refuses banned clients on the
// publishing paths.
//
// Pages (permission `posts`, as for banning):
//   GET  /admin/bans?page= — the bans, newest first, a page of the
//                            back office's size;
//   POST /admin/bans/lift  — lifts the ban `id` (303 back to the list),
//                            written to the moderation log as "unban"
//                            with its "<type>:<value>" target, as the
//                            ban was; a ban already gone answers 404.
#include <string_view>

#include "db/database.h"
#include "web/context.h"

namespace mq::web::admin {

// Adds the ban unless it exists; an empty value adds nothing. Returns
// whether a row was added.
Outcome<bool> addBan(db::Executor& db, std::string_view btype, std::string_view bvalue, std::string_view now);

Done AdminBans(Ctx& c);
Done AdminBanLift(Ctx& c);

}  // namespace mq::web::admin
