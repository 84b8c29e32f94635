#include "web/admin/bans.h"

namespace mq::web::admin {

Outcome<bool> addBan(db::Executor& db, std::string_view btype, std::string_view bvalue, std::string_view now) {
  if (bvalue.empty()) return false;
  auto r = db.exec(
      "INSERT INTO bans(btype,bvalue,created_at) SELECT ?,?,? FROM (SELECT 1 AS one) AS seed "
      "WHERE NOT EXISTS (SELECT 1 FROM bans WHERE btype=? AND bvalue=?)",
      btype, bvalue, now, btype, bvalue);
  if (!r) return dbFault(r.error(), "添加封禁失败");
  return r->rowsAffected > 0;
}

}  // namespace mq::web::admin
