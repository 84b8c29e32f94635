#include "web/admin/bans.h"

#include "db/content.h"

namespace mq::web::admin {

Outcome<bool> addBan(db::Executor& db, std::string_view btype, std::string_view bvalue, std::string_view now) {
  auto r = db::insertBan(db, btype, bvalue, now);
  if (!r) return dbFault(r.error(), "添加封禁失败");
  return *r;
}

}  // namespace mq::web::admin
