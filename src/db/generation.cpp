#include "db/generation.h"

namespace mq::db {

Status bumpGeneration(Executor& db, std::string_view name) {
  // One statement either way, so two instances bumping at once both count.
  const char* sql = db.kind() == "mysql"
                        ? "INSERT INTO generations (name, value) VALUES (?, 1) ON DUPLICATE KEY UPDATE value = value + 1"
                        : "INSERT INTO generations (name, value) VALUES (?, 1) "
                          "ON CONFLICT(name) DO UPDATE SET value = value + 1";
  auto r = db.exec(sql, std::string(name));
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<int64_t> readGeneration(Executor& db, std::string_view name) {
  auto row = db.queryRow("SELECT value FROM generations WHERE name = ?", std::string(name));
  if (!row) return std::unexpected(row.error());
  return *row ? (**row).getInt("value") : 0;
}

Result<std::map<std::string, int64_t>> readGenerations(Executor& db) {
  auto rows = db.query("SELECT name, value FROM generations");
  if (!rows) return std::unexpected(rows.error());
  std::map<std::string, int64_t> out;
  for (const auto& r : *rows) out[r.getText("name")] = r.getInt("value");
  return out;
}

}  // namespace mq::db
