/*
 * Keeps named change counters in the generations table and, on top of them, one content generation
 * whose storage depends on the database kind. On MySQL that generation is the "content" row,
 * bumped before COMMIT when a transaction is open. On SQLite it is a process-wide atomic moved at
 * once and again after COMMIT. A separate atomic counts every noteContentChange call in this
 * process, whatever the kind, so a caller can tell whether a generation it read earlier may still
 * stand.
 */
#include "db/generation.h"

#include <atomic>

#include "db/commit_notes.h"

namespace mq::db {

// Any kind other than "mysql" gets the ON CONFLICT(name) form, which needs a unique key on name to
// turn the insert into an update.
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
  // No row means the name was never bumped, so it reads as 0 rather than as an error.
  return *row ? (**row).getInt("value") : 0;
}

Result<std::map<std::string, int64_t>> readGenerations(Executor& db) {
  auto rows = db.query("SELECT name, value FROM generations");
  if (!rows) return std::unexpected(rows.error());
  std::map<std::string, int64_t> out;
  for (const auto& r : *rows) out[r.getText("name")] = r.getInt("value");
  return out;
}

Result<std::map<std::string, int64_t>> readGenerations(Executor& db, std::span<const std::string_view> names) {
  // The IN list is built from placeholders, so its length is capped: an empty span or more than 16
  // names is refused before any query.
  if (names.empty() || names.size() > 16) return fail("读取变更计数: 名称数量不合适");
  // One placeholder per name: three names give "IN (?,?,?)", bound in span order below.
  std::string sql = "SELECT name, value FROM generations WHERE name IN (?";
  for (size_t i = 1; i < names.size(); ++i) sql += ",?";
  sql += ")";
  std::vector<Param> args(names.begin(), names.end());
  auto rows = db.queryParams(sql, args);
  if (!rows) return std::unexpected(rows.error());
  std::map<std::string, int64_t> out;
  // Each asked name starts at 0 so it is present even without a row; rows found then overwrite
  // their entry.
  for (auto name : names) out.emplace(name, 0);
  for (const auto& r : *rows) out[r.getText("name")] = r.getInt("value");
  return out;
}

namespace {
// Counts calls to noteContentChange on either database; gLocalContent is the SQLite content
// generation.
std::atomic<uint64_t> gNotedHere{0};
std::atomic<int64_t> gLocalContent{0};
void bumpLocal() { gLocalContent.fetch_add(1, std::memory_order_acq_rel); }
}  // namespace

Status noteContentChange(Executor& db) {
  // Counted before the branch, so a MySQL bump that later fails has still moved this count.
  gNotedHere.fetch_add(1, std::memory_order_acq_rel);
  if (db.kind() == "mysql") {
    // Inside a transaction: one bump, the transaction's last statement.
    static const char tag = 0;
    if (beforeCommit(&tag, [](Executor& tx) { return bumpGeneration(tx, kContentGeneration); })) return {};
    return bumpGeneration(db, kContentGeneration);
  }
  // Moving now as well costs a few cache misses and nothing else; only the
  // move after COMMIT makes the change visible to cached readers.
  bumpLocal();
  afterCommit(bumpLocal);
  return {};
}

Result<int64_t> contentGeneration(Executor& db) {
  if (db.kind() == "mysql") return readGeneration(db, kContentGeneration);
  // On SQLite the read is of the atomic and cannot fail.
  return gLocalContent.load(std::memory_order_acquire);
}

uint64_t contentChangesNotedHere() { return gNotedHere.load(std::memory_order_acquire); }

}  // namespace mq::db
