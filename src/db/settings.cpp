#include "db/settings.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "db/database.h"
#include "db/generation.h"

namespace mq {
namespace {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// nullopt records that the table has no value for the key (absent or NULL),
// so a missing key costs one query per process rather than one per read.
struct Cache {
  std::shared_mutex mu;  // guards map and generation
  std::unordered_map<std::string, std::optional<std::string>, StringHash, std::equal_to<>> map;
  uint64_t generation = 0;  // of the database handle the map belongs to
  uint64_t drops = 0;       // DropSettingsCache calls so far
};

Cache& cache() {
  static Cache c;
  return c;
}

// The one mutex of the database side of reads (on a miss) and writes.
std::mutex& settingsMutex() {
  static std::mutex m;
  return m;
}

uint64_t dropsNow() {
  std::shared_lock lock(cache().mu);
  return cache().drops;
}

// Stores a pair, first emptying the map when it belonged to another handle.
// A value read before a drop (`drops` then) is older than the change that
// caused the drop: it is not stored.
void cachePut(uint64_t generation, std::string_view key, std::optional<std::string> value, uint64_t drops) {
  Cache& c = cache();
  std::unique_lock lock(c.mu);
  if (c.drops != drops) return;
  if (c.generation != generation) {
    c.map.clear();
    c.generation = generation;
  }
  c.map.insert_or_assign(std::string(key), std::move(value));
}

// Another instance learns of the change through the counter.
constexpr std::string_view kGeneration = "settings";

}  // namespace

void DropSettingsCache() {
  Cache& c = cache();
  std::unique_lock lock(c.mu);
  c.map.clear();
  ++c.drops;
}

namespace {

}  // namespace

Result<std::optional<std::string>> ReadSetting(std::string_view key) {
  auto [db, generation] = db::published();
  if (!db) return std::nullopt;
  Cache& c = cache();
  {
    std::shared_lock lock(c.mu);
    if (c.generation == generation) {
      if (auto it = c.map.find(key); it != c.map.end()) return it->second;
    }
  }
  std::lock_guard lock(settingsMutex());
  // Another thread may have filled the entry while this one waited.
  {
    std::shared_lock cacheLock(c.mu);
    if (c.generation == generation) {
      if (auto it = c.map.find(key); it != c.map.end()) return it->second;
    }
  }
  const uint64_t drops = dropsNow();
  auto row = db->queryRow("SELECT v FROM settings WHERE k=?", key);
  if (!row) return std::unexpected(row.error());  // proves nothing: not remembered
  std::optional<std::string> v = *row ? (*row)->optText(0) : std::nullopt;
  cachePut(generation, key, v, drops);
  return v;
}

Result<std::string> RequireSetting(std::string_view key) {
  auto v = ReadSetting(key);
  if (!v) return fail(fmt::format("读取设置 {} 失败: {}", key, v.error().message()), v.error());
  return v->value_or(std::string());
}

std::string GetSetting(std::string_view key) {
  auto v = ReadSetting(key);
  return v && *v ? std::move(**v) : std::string();
}

Status SetSettingIn(db::Executor& db, std::string_view key, std::string_view value) {
  const char* sql = db.kind() == "mysql"
                        ? "INSERT INTO settings(k,v) VALUES(?,?) ON DUPLICATE KEY UPDATE v=VALUES(v)"
                        : "INSERT INTO settings(k,v) VALUES(?,?) ON CONFLICT(k) DO UPDATE SET v=excluded.v";
  if (auto r = db.exec(sql, key, value); !r) return std::unexpected(r.error());
  return {};
}

Status SetSetting(std::string_view key, std::string_view value) {
  auto [db, generation] = db::published();
  if (!db) return {};
  std::lock_guard lock(settingsMutex());
  const uint64_t drops = dropsNow();
  // Not a transaction of its own: callers may already be inside one.
  if (auto r = SetSettingIn(*db, key, value); !r) return r;
  if (auto b = db::bumpGeneration(*db, kGeneration); !b) return b;
  cachePut(generation, key, std::string(value), drops);
  return {};
}

Status SetSettings(const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto [db, generation] = db::published();
  if (!db) return {};
  std::lock_guard lock(settingsMutex());
  const uint64_t drops = dropsNow();
  Status s = db->transaction([&](db::Tx& tx) -> Status {
    for (const auto& [k, v] : pairs)
      if (auto r = SetSettingIn(tx, k, v); !r) return r;
    return db::bumpGeneration(tx, kGeneration);
  });
  if (!s) return s;
  for (const auto& [k, v] : pairs) cachePut(generation, k, v, drops);
  return {};
}

}  // namespace mq
