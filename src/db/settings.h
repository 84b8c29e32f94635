#pragma once
// The site settings store: the `settings` table (k → v) with an in-memory
// cache in front of it.
//
// The cache remembers every key read once, including a key the table does
// not hold (or holds as NULL): after the first read of a key no request
// reads it from the database again. SetSetting replaces the entry of its key
// (absent or not) after its write succeeds, so every thread sees the new
// value from then on. Hits take only a shared lock; misses and writes
// serialise on one settings mutex, so two writers of one key leave table and
// cache agreeing, and a miss cannot put back a value older than a write. A
// failed read is not remembered. A write that bypasses SetSetting (raw SQL)
// is not seen for a key already read until the cache is dropped. Replacing
// the published database (a new installation) empties the cache.
//
// Several instances: every write also bumps the change counter "settings"
// (db/generation.h) in its transaction; an instance that sees the counter
// move calls DropSettingsCache, after which every key is read afresh. A
// read that was under way when the cache dropped is not remembered.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace mq {

// The value; nullopt when no database is published, the key is absent or
// its value is NULL. A failed query is an error (and is not cached), so a
// caller deciding something from a setting can tell "off" from "unknown".
Result<std::optional<std::string>> ReadSetting(std::string_view key);

// ReadSetting with "" for absent; a failed query stays an error ("读取设置
// <key> 失败: <cause>"). For settings that decide something (switches,
// credentials, reserved names): a failed read never passes for "off".
Result<std::string> RequireSetting(std::string_view key);

// ReadSetting with "" for absent and for a failed query, for callers whose
// default is as good as the stored value (display texts). Never fails.
std::string GetSetting(std::string_view key);

// Inserts or replaces the value and updates the cache. Succeeds without
// doing anything when no database is published. On a database error the
// error is returned and the cache is left as it was.
Status SetSetting(std::string_view key, std::string_view value);

// Stores every pair in one transaction, then updates the cache: readers
// see all of the new values or none of them. On a database error nothing is
// stored and the cache is left as it was.
Status SetSettings(const std::vector<std::pair<std::string, std::string>>& pairs);

// Forgets every remembered value (another instance changed settings).
void DropSettingsCache();

namespace db {
class Executor;
}
// The upsert alone, on a database that is not (yet) published: no cache,
// no settings mutex. The installation wizard seeds a new database with it.
Status SetSettingIn(db::Executor& db, std::string_view key, std::string_view value);

}  // namespace mq
