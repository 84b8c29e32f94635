/*
 * Keeps the cross-instance state of shared_state.h in database tables, choosing each statement's
 * dialect by the executor's kind ("mysql" or the SQLite forms). Keys of attempts, hits and tokens
 * pass through storedKey, while lease and shared-value names are stored as given. The writers of
 * attempts, hits and tokens call sweepSharedState first, so lapsed rows are deleted as a side
 * effect of ordinary writes, at most once a minute per process through one atomic timestamp.
 * Driver errors come back as values, except during sweeping, where they are dropped.
 */
#include "db/shared_state.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>

#include "core/random.h"

namespace mq::db {

namespace {

// Longest key stored as given; a longer one becomes "sha256:" plus 64 hex digits, 71 bytes in all.
constexpr size_t kMaxKey = 160;
// One day in seconds: hits older than this are swept whatever their keep_until says.
constexpr int64_t kLongestWindow = 86400;

// The stored form of a key: as given when short, else its SHA-256 in hex.
std::string storedKey(std::string_view key) {
  if (key.size() <= kMaxKey) return std::string(key);
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), d);
  std::string out = "sha256:";
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

bool mysql(Executor& db) { return db.kind() == "mysql"; }

Status ok(const Result<ExecResult>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// Unix seconds of this process's last sweep; starting at 0 makes the first writer sweep.
std::atomic<int64_t> gLastSweep{0};

}  // namespace

// ---- Leases --------------------------------------------------------------------

Result<bool> takeLease(Executor& db, std::string_view name, std::string_view holder, int64_t seconds, int64_t now) {
  // Makes sure the row exists as an expired lease (expires 0), so the UPDATE below always has a
  // row to decide on.
  const char* ensure = mysql(db) ? "INSERT IGNORE INTO leases (name, holder, expires) VALUES (?, '', 0)"
                                 : "INSERT OR IGNORE INTO leases (name, holder, expires) VALUES (?, '', 0)";
  if (auto r = db.exec(ensure, std::string(name)); !r) return std::unexpected(r.error());
  // The one conditional statement decides between instances asking at once.
  int64_t until = now + seconds;
  // Wins when this holder already has it (renewal) or when the lease has expired (expires <= now).
  auto r = db.exec("UPDATE leases SET holder = ?, expires = ? WHERE name = ? AND (holder = ? OR expires <= ?)",
                   std::string(holder), until, std::string(name), std::string(holder), now);
  if (!r) return std::unexpected(r.error());
  // MySQL counts only changed rows, so a renewal within the same second
  // reads 0 affected: the row itself says who holds it.
  auto row = db.queryRow("SELECT holder, expires FROM leases WHERE name = ?", std::string(name));
  if (!row) return std::unexpected(row.error());
  // Both fields must match this call's write: with now 1000 and seconds 30, success needs holder
  // == holder and expires == 1030.
  return *row && (**row).getText("holder") == holder && (**row).getInt("expires") == until;
}

Status releaseLease(Executor& db, std::string_view name, std::string_view holder) {
  // Keeps the holder but sets expires to 0, so the next takeLease from anyone finds it expired.
  return ok(db.exec("UPDATE leases SET expires = 0 WHERE name = ? AND holder = ?", std::string(name),
                    std::string(holder)));
}

Result<std::string> leaseHolder(Executor& db, std::string_view name, int64_t now) {
  auto row = db.queryRow("SELECT holder, expires FROM leases WHERE name = ?", std::string(name));
  if (!row) return std::unexpected(row.error());
  // A missing row and an expired lease both read as free.
  if (!*row || (**row).getInt("expires") <= now) return std::string();
  return (**row).getText("holder");
}

const std::string& instanceId() {
  // Generated on the first call; initialising a function-local static is thread-safe, so every
  // caller sees one id.
  static const std::string id = RandomHex(8);
  return id;
}

// ---- Attempts ------------------------------------------------------------------

Result<int64_t> attemptCount(Executor& db, std::string_view key, int64_t now) {
  // A count stands through its `lapses` second inclusive; after that it reads as 0 even before the
  // sweep removes it.
  auto row = db.queryRow("SELECT n FROM attempts WHERE k = ? AND lapses >= ?", storedKey(key), now);
  if (!row) return std::unexpected(row.error());
  return *row ? (**row).getInt("n") : 0;
}

Status attemptFail(Executor& db, std::string_view key, int64_t window, int64_t now) {
  sweepSharedState(db, now);
  // CASE reads the old `lapses` on both engines (MySQL assigns left to right,
  // so `n` is set before `lapses` changes).
  const char* sql = mysql(db) ? "INSERT INTO attempts (k, n, lapses) VALUES (?, 1, ?) ON DUPLICATE KEY UPDATE "
                                "n = CASE WHEN lapses < ? THEN 1 ELSE n + 1 END, lapses = VALUES(lapses)"
                              : "INSERT INTO attempts (k, n, lapses) VALUES (?, 1, ?) ON CONFLICT(k) DO UPDATE SET "
                                "n = CASE WHEN lapses < ? THEN 1 ELSE n + 1 END, lapses = excluded.lapses";
  // With window 300: a first failure at 1000 stores n=1, lapses 1300; one at 1200 gives n=2,
  // lapses 1500; one at 1600 finds 1500 < 1600 and restarts at n=1.
  return ok(db.exec(sql, storedKey(key), now + window, now));
}

Status attemptReset(Executor& db, std::string_view key) {
  return ok(db.exec("DELETE FROM attempts WHERE k = ?", storedKey(key)));
}

// ---- Hits ----------------------------------------------------------------------

Result<int64_t> takeHits(Executor& db, std::span<const std::string> keys, int64_t limit, int64_t window,
                         int64_t now) {
  // No keys: nothing recorded, nothing to wait for.
  if (keys.empty()) return 0;
  sweepSharedState(db, now);
  std::vector<std::string> stored;
  for (const auto& k : keys) stored.push_back(storedKey(k));
  // Insert first, count after: whoever counts sees every hit recorded before
  // it, its own included, so a full key is never overrun by a race.
  std::vector<int64_t> ids;
  // Deletes the rows this call inserted, by id; on the error paths its own failure is ignored and
  // the first error is returned.
  auto undo = [&]() -> Status {
    for (int64_t id : ids) {
      if (auto r = db.exec("DELETE FROM flood_hits WHERE id = ?", id); !r) return std::unexpected(r.error());
    }
    return {};
  };
  for (const auto& k : stored) {
    auto r = db.exec("INSERT INTO flood_hits (bucket, at, keep_until) VALUES (?, ?, ?)", k, now, now + window);
    if (!r) {
      (void)undo();
      return std::unexpected(r.error());
    }
    // ids[i] belongs to stored[i]; a key given twice counts its first hit against its second.
    ids.push_back(r->lastInsertId);
  }
  int64_t wait = 0;
  for (size_t i = 0; i < stored.size(); ++i) {
    // Hits in the window that came before ours (lower id), oldest first.
    auto rows = db.query("SELECT at FROM flood_hits WHERE bucket = ? AND at > ? AND id < ? ORDER BY at, id",
                         stored[i], now - window, ids[i]);
    if (!rows) {
      (void)undo();
      return std::unexpected(rows.error());
    }
    auto before = static_cast<int64_t>(rows->size());
    if (before < limit) continue;
    // The hit that must leave before one more fits.
    int64_t at = (*rows)[static_cast<size_t>(before - limit)].getInt("at");
    wait = std::max(wait, std::max<int64_t>(1, at + window - now));
  }
  // Refused: every hit this call recorded is removed, so a refusal never counts against the keys.
  if (wait > 0) {
    if (auto st = undo(); !st) return std::unexpected(st.error());
  }
  return wait;
}

// ---- One-time tokens -----------------------------------------------------------

Result<bool> spendToken(Executor& db, std::string_view id, int64_t expires, int64_t now) {
  sweepSharedState(db, now);
  const char* sql = mysql(db) ? "INSERT IGNORE INTO spent_tokens (id, expires) VALUES (?, ?)"
                              : "INSERT OR IGNORE INTO spent_tokens (id, expires) VALUES (?, ?)";
  auto r = db.exec(sql, storedKey(id), expires);
  if (!r) return std::unexpected(r.error());
  // An ignored insert (id already spent) affects 0 rows.
  return r->rowsAffected == 1;
}

// ---- Shared records ----------------------------------------------------------

Status putSharedValue(Executor& db, std::string_view name, std::string_view value) {
  const char* sql = mysql(db) ? "INSERT INTO shared_values (name, value) VALUES (?, ?) "
                                "ON DUPLICATE KEY UPDATE value = VALUES(value)"
                              : "INSERT INTO shared_values (name, value) VALUES (?, ?) "
                                "ON CONFLICT(name) DO UPDATE SET value = excluded.value";
  return ok(db.exec(sql, std::string(name), std::string(value)));
}

Result<std::string> sharedValue(Executor& db, std::string_view name) {
  auto row = db.queryRow("SELECT value FROM shared_values WHERE name = ?", std::string(name));
  if (!row) return std::unexpected(row.error());
  // An absent name reads as "".
  return *row ? (**row).getText("value") : std::string();
}

// ---- Sweeping ------------------------------------------------------------------

void sweepSharedState(Executor& db, int64_t now, bool force) {
  int64_t last = gLastSweep.load(std::memory_order_relaxed);
  // Skips within 60 seconds of the last sweep; a clock that moved back (now < last) sweeps again.
  if (!force && now - last < 60 && now >= last) return;
  // Of threads racing past the check, only the one whose exchange succeeds sweeps.
  if (!force && !gLastSweep.compare_exchange_strong(last, now)) return;
  // A forced sweep records its time unconditionally, whatever another thread stored meanwhile.
  if (force) gLastSweep.store(now);
  // Failures here only leave rows for the next sweep.
  (void)db.exec("DELETE FROM attempts WHERE lapses < ?", now);
  (void)db.exec("DELETE FROM flood_hits WHERE keep_until <= ? OR at <= ?", now, now - kLongestWindow);
  (void)db.exec("DELETE FROM spent_tokens WHERE expires < ?", now);
}

}  // namespace mq::db
