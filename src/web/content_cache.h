#pragma once
// Answers that are the same for every visitor (feed pages of the API, the
// topic list, the latest notice), kept in memory and served again while the
// content generation (db/generation.h) they were read under is current.
//
// - An entry is keyed by its key text and belongs to one database handle
//   (another handle, even at the same address, never sees it) and one
//   generation. A lookup first reads the current generation
//   (SQLite: an atomic; MySQL/MariaDB: one primary-key read, because other
//   instances may write the same database), then serves the entry only when
//   it was stored under exactly that number. The generation is read before
//   the data, so what is stored is never older than its number says: a
//   write acknowledged before a request began is always seen by it.
// - Bounded: at most kMaxEntries entries and kMaxBytes bytes (sizes as the
//   caller counts them); the least recently used entry goes first. An entry
//   larger than a quarter of the budget is not kept.
// - Only data goes in, never a page carrying a visitor's token or name.
// - When the generation cannot be read (database away), nothing is served
//   from memory: the maker runs and reports the failure itself.
// - A request may read the generation once for all its lookups; see
//   Ctx::requestGeneration for when that is sound.
// - Thread-safe (one mutex; makers run outside it, so two requests may make
//   the same entry at once and the later one replaces the earlier).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/value.h"
#include "db/database.h"
#include "web/context.h"

namespace mq::web {

inline constexpr size_t kContentCacheMaxEntries = 256;
inline constexpr size_t kContentCacheMaxBytes = 4u << 20;

// The value of `key` for `db`: from memory when stored under the current
// generation, otherwise made by `make` (and kept when it succeeds). `make`
// answers the value and its approximate size in bytes.
struct Made {
  Value value;
  size_t bytes = 0;
  bool keep = true;  // false: serve this once, keep nothing
};
Outcome<Value> cachedContent(const std::shared_ptr<db::Database>& db, std::string_view key,
                             const std::function<Outcome<Made>()>& make);

// The same for the request's database, under the generation read when the
// request began (Ctx::seenContent) while this process has noted no content
// change since; otherwise a GET or HEAD request reads the generation once
// for all its lookups (Ctx::requestGeneration).
Outcome<Value> cachedContent(Ctx& c, std::string_view key, const std::function<Outcome<Made>()>& make);

// The same for the bytes of an answer: kept once and sent by every answer
// that needs them without a copy (http::Response::setSharedBody). An entry
// stored by cachedContent under the same key is not one of these, and the
// other way round.
using SharedText = std::shared_ptr<const std::string>;
Outcome<SharedText> cachedText(Ctx& c, std::string_view key, const std::function<Outcome<std::string>()>& make);

// Forgets every entry (tests, and the installation wizard's new database).
void clearContentCache();

// Entries held now (for tests).
size_t contentCacheSize();

}  // namespace mq::web
