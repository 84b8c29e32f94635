#include "db/content.h"

namespace mq::db {

Result<std::vector<std::string>> deletePostRows(Executor& tx, int64_t postId) {
  auto rows = tx.query("SELECT IFNULL(path,'') AS path FROM medias WHERE post_id=?", postId);
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> paths;
  for (const auto& r : *rows)
    if (auto p = r.getText("path"); !p.empty()) paths.push_back(std::move(p));
  for (std::string_view sql : {"DELETE FROM comments WHERE post_id=?", "DELETE FROM medias WHERE post_id=?",
                               "DELETE FROM likes WHERE post_id=?", "DELETE FROM posts WHERE id=?"}) {
    if (auto r = tx.exec(sql, postId); !r) return std::unexpected(r.error());
  }
  return paths;
}

std::vector<std::string> unreferencedPaths(Executor& db, const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    auto row = db.queryRow("SELECT COUNT(1) AS n FROM medias WHERE path=?", p);
    if (row && (!*row || (**row).getInt("n") == 0)) out.push_back(p);
  }
  return out;
}

Result<bool> insertBan(Executor& db, std::string_view btype, std::string_view bvalue, std::string_view now) {
  if (bvalue.empty()) return false;
  auto r = db.exec(
      "INSERT INTO bans(btype,bvalue,created_at) SELECT ?,?,? FROM (SELECT 1 AS one) AS seed "
      "WHERE NOT EXISTS (SELECT 1 FROM bans WHERE btype=? AND bvalue=?)",
      btype, bvalue, now, btype, bvalue);
  if (!r) return std::unexpected(r.error());
  return r->rowsAffected > 0;
}

}  // namespace mq::db
