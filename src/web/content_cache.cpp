#include "web/content_cache.h"

#include <cstdlib>
#include <list>
#include <mutex>
#include <unordered_map>

#include "db/generation.h"

namespace mq::web {
namespace {

struct Entry {
  std::string key;
  std::weak_ptr<db::Database> owner;
  int64_t generation = 0;
  Value value;
  size_t bytes = 0;
};

class Lru {
 public:
  std::optional<Value> get(const std::shared_ptr<db::Database>& owner, const std::string& key, int64_t generation) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end() || it->second->generation != generation || !sameOwner(it->second->owner, owner))
      return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->value;
  }

  void put(const std::shared_ptr<db::Database>& owner, std::string key, int64_t generation, Value value,
           size_t bytes) {
    if (bytes > kContentCacheMaxBytes / 4) return;
    std::lock_guard lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      // A request that read an older number finishes late: keep the newer.
      if (sameOwner(it->second->owner, owner) && it->second->generation > generation) return;
      erase(it->second);
    }
    order_.push_front(Entry{key, owner, generation, std::move(value), bytes});
    index_.emplace(std::move(key), order_.begin());
    bytes_ += bytes;
    while (!order_.empty() && (order_.size() > kContentCacheMaxEntries || bytes_ > kContentCacheMaxBytes))
      erase(std::prev(order_.end()));
  }

  void clear() {
    std::lock_guard lock(mu_);
    index_.clear();
    order_.clear();
    bytes_ = 0;
  }

  size_t size() {
    std::lock_guard lock(mu_);
    return order_.size();
  }

 private:
  // The same handle: one control block, whatever the addresses.
  static bool sameOwner(const std::weak_ptr<db::Database>& a, const std::shared_ptr<db::Database>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
  }

  void erase(std::list<Entry>::iterator e) {
    bytes_ -= e->bytes;
    index_.erase(e->key);
    order_.erase(e);
  }

  std::mutex mu_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  size_t bytes_ = 0;
};

Lru& cache() {
  static Lru lru;
  return lru;
}

// MOONQUILL_CONTENT_CACHE=0 switches the cache off (read once).
bool cacheEnabled() {
  static const bool on = [] {
    const char* v = std::getenv("MOONQUILL_CONTENT_CACHE");
    return !(v && std::string_view(v) == "0");
  }();
  return on;
}

}  // namespace

namespace {

Outcome<Value> cachedUnder(const std::shared_ptr<db::Database>& db, const Result<int64_t>& generation,
                           std::string_view key, const std::function<Outcome<Made>()>& make) {
  if (!generation) {
    auto made = make();
    if (!made) return std::unexpected(made.error());
    return std::move(made->value);
  }
  std::string full(key);
  if (auto hit = cache().get(db, full, *generation)) return std::move(*hit);
  auto made = make();
  if (!made) return std::unexpected(made.error());
  if (made->keep) cache().put(db, std::move(full), *generation, made->value, made->bytes + key.size());
  return std::move(made->value);
}

}  // namespace

Outcome<Value> cachedContent(const std::shared_ptr<db::Database>& db, std::string_view key,
                             const std::function<Outcome<Made>()>& make) {
  auto generation = db && cacheEnabled() ? db::contentGeneration(*db) : Result<int64_t>(fail("off"));
  return cachedUnder(db, generation, key, make);
}

Outcome<Value> cachedContent(Ctx& c, std::string_view key, const std::function<Outcome<Made>()>& make) {
  (void)c.db();  // counts as the request's first use of the database
  const auto& seen = c.seenContent;
  if (seen && cacheEnabled() && seen->notedHere == db::contentChangesNotedHere())
    return cachedUnder(c.svc().database, seen->generation, key, make);
  return cachedContent(c.svc().database, key, make);
}

void clearContentCache() { cache().clear(); }

size_t contentCacheSize() { return cache().size(); }

}  // namespace mq::web
