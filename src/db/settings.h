#pragma once
// The site settings store: the `settings` table (k → v) with an in-memory
// cache in front of it.
//
// The cache holds only keys that were found or written; a key missing from
// the table is looked up again on every read. Hits take only a shared lock;
// misses and writes serialise on one settings mutex, so two writers of one
// key leave table and cache agreeing. A write that bypasses SetSetting (raw
// SQL) is not seen for a key already cached. Replacing the published
// database (a new installation) empties the cache.
#include <string>
#include <string_view>

#include "core/error.h"

namespace mq {

// The value, or "" when no database is published, the key is absent, its
// value is NULL or the query fails. Never fails.
std::string GetSetting(std::string_view key);

// Inserts or replaces the value and updates the cache. Succeeds without
// doing anything when no database is published. On a database error the
// error is returned and the cache is left as it was.
Status SetSetting(std::string_view key, std::string_view value);

namespace db {
class Executor;
}
// The upsert alone, on a database that is not (yet) published: no cache,
// no settings mutex. The installation wizard seeds a new database with it.
Status SetSettingIn(db::Executor& db, std::string_view key, std::string_view value);

}  // namespace mq
