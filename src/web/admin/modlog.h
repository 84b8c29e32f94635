#pragma once
// The moderation log: one row per administrator action (who, when, what,
// on which target, from which address), written by every back-office
// action and listed, filtered, on GET /admin/modlog (permission `admins`).
// The back office offers no way to change or remove a row.
//
// Writing. `recordAction` is what a back-office handler calls once its
// action has taken effect; a failed write is logged and never undoes or
// fails the action (the action already happened; the log line says so).
// `writeModLog` writes on a given executor, for callers that want the entry
// inside their own transaction. Texts are cut to their column sizes.
//
// Action names are short codes ("post_delete", "ban", "approve", …); the
// page shows the label of a known code (`modActionLabel`) and the code
// itself otherwise, so other modules may add codes of their own
// ("plugin_install", …) without touching this one.
#include <string>
#include <string_view>

#include "db/database.h"
#include "db/models.h"
#include "web/context.h"

namespace mq::web::admin {

struct ModLogEntry {
  int64_t adminId = 0;
  std::string adminName;
  std::string action;  // a code, at most 32 bytes
  std::string target;  // e.g. "post:12", "ip:1.2.3.4", "setting"; at most 128 characters
  std::string detail;  // free text, at most 1000 characters
  std::string ip;
  std::string createdAt;
};

Status writeModLog(db::Executor& db, const ModLogEntry& e);

// The entry for the request's administrator, address and clock.
void recordAction(Ctx& c, const Admin& admin, std::string_view action, std::string_view target,
                  std::string_view detail = {});

// "删除帖子" for "post_delete"; the code itself when unknown.
std::string modActionLabel(std::string_view code);

// GET /admin/modlog?admin=&action=&target=&page=
Done AdminModLog(Ctx& c);

}  // namespace mq::web::admin
