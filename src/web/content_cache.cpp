#include "web/content_cache.h"

#include <condition_variable>
#include <cstdlib>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "db/generation.h"

namespace mq::web {
namespace {

// What an entry holds: a value, or an answer's bytes shared as they are.
struct Stored {
  Value value;
  SharedText text;
};

struct Entry {
  std::string key;
  std::weak_ptr<db::Database> owner;
  int64_t generation = 0;
  Stored stored;
  size_t bytes = 0;
};

class Lru {
 public:
  std::optional<Stored> get(const std::shared_ptr<db::Database>& owner, const std::string& key, int64_t generation) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end() || it->second->generation != generation || !sameOwner(it->second->owner, owner))
      return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->stored;
  }

  void put(const std::shared_ptr<db::Database>& owner, std::string key, int64_t generation, Stored stored,
           size_t bytes) {
    if (bytes > kContentCacheMaxBytes / 4) return;
    std::lock_guard lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      // A request that read an older number finishes late: keep the newer.
      if (sameOwner(it->second->owner, owner) && it->second->generation > generation) return;
      erase(it->second);
    }
    order_.push_front(Entry{key, owner, generation, std::move(stored), bytes});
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

// Reads of a shared generation (MySQL/MariaDB: a round trip each) by
// requests asking at the same time. A caller may only use a read that began
// after it asked, so it sees every write acknowledged before then; one such
// read answers everybody waiting for it. With one read at a time a caller
// waits for at most the read in flight and its own.
class SharedReads {
 public:
  Result<int64_t> read(db::Database& db) {
    std::unique_lock lock(mu_);
    const uint64_t mine = started_ + 1;  // the first read to begin after now
    for (;;) {
      if (finished_ >= mine) return last_;
      if (!running_) break;
      cv_.wait(lock);
    }
    running_ = true;
    started_ = mine;
    lock.unlock();
    auto g = db::contentGeneration(db);
    lock.lock();
    last_ = g;
    finished_ = mine;
    running_ = false;
    cv_.notify_all();
    return g;
  }

  private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t started_ = 0, finished_ = 0;  // reads begun, the last read finished
  bool running_ = false;
  Result<int64_t> last_ = 0;  // the outcome of read number finished_
};

// The shared reads of each open handle (entries of closed handles go when
// the next handle is added).
SharedReads& readsOf(const std::shared_ptr<db::Database>& db) {
  static std::mutex mu;
  static std::vector<std::pair<std::weak_ptr<db::Database>, std::unique_ptr<SharedReads>>> all;
  std::lock_guard lock(mu);
  for (auto& [owner, reads] : all)
    if (!owner.owner_before(db) && !db.owner_before(owner)) return *reads;
  std::erase_if(all, [](const auto& e) { return e.first.expired(); });
  all.emplace_back(db, std::make_unique<SharedReads>());
  return *all.back().second;
}

// The generation to look entries up under; an error when nothing may be
// served from memory (cache off, no database, generation unreadable).
Result<int64_t> generationFor(const std::shared_ptr<db::Database>& db, std::optional<int64_t>* memo) {
  if (!db || !cacheEnabled()) return fail("off");
  if (memo && *memo) return **memo;
  auto g = db->kind() == "mysql" ? readsOf(db).read(*db) : db::contentGeneration(*db);
  if (g && memo) *memo = *g;
  return g;
}

Outcome<Value> cachedValue(const std::shared_ptr<db::Database>& db, const Result<int64_t>& generation,
                           std::string_view key, const std::function<Outcome<Made>()>& make) {
  if (!generation) {
    auto made = make();
    if (!made) return std::unexpected(made.error());
    return std::move(made->value);
  }
  std::string full(key);
  if (auto hit = cache().get(db, full, *generation); hit && !hit->text) return std::move(hit->value);
  auto made = make();
  if (!made) return std::unexpected(made.error());
  if (made->keep)
    cache().put(db, std::move(full), *generation, Stored{made->value, nullptr}, made->bytes + key.size());
  return std::move(made->value);
}

// The memo of a request that changes no content (Ctx::requestGeneration).
std::optional<int64_t>* memoOf(Ctx& c) {
  const std::string& m = c.req.method();
  return m == "GET" || m == "HEAD" ? &c.requestGeneration() : nullptr;
}

// The generation a request looks its entries up under: the one read when
// it began (Ctx::seenContent, on MySQL) while this process has noted no
// content change since, else one read per GET or HEAD request, else a read
// per lookup.
Result<int64_t> generationOf(Ctx& c) {
  const auto& db = c.svc().database;
  const auto& seen = c.seenContent;
  if (db && cacheEnabled() && seen && seen->notedHere == db::contentChangesNotedHere()) return seen->generation;
  return generationFor(db, memoOf(c));
}

}  // namespace

Outcome<Value> cachedContent(const std::shared_ptr<db::Database>& db, std::string_view key,
                             const std::function<Outcome<Made>()>& make) {
  return cachedValue(db, generationFor(db, nullptr), key, make);
}

Outcome<Value> cachedContent(Ctx& c, std::string_view key, const std::function<Outcome<Made>()>& make) {
  (void)c.db();  // counts as the request's first use of the database
  return cachedValue(c.svc().database, generationOf(c), key, make);
}

Outcome<SharedText> cachedText(Ctx& c, std::string_view key, const std::function<Outcome<std::string>()>& make) {
  (void)c.db();
  const auto& db = c.svc().database;
  auto generation = generationOf(c);
  std::string full;
  if (generation) {
    full = key;
    if (auto hit = cache().get(db, full, *generation); hit && hit->text) return std::move(hit->text);
  }
  auto made = make();
  if (!made) return std::unexpected(made.error());
  auto text = std::make_shared<const std::string>(std::move(*made));
  if (generation) cache().put(db, std::move(full), *generation, Stored{Value(), text}, text->size() + key.size());
  return text;
}

void clearContentCache() { cache().clear(); }

size_t contentCacheSize() { return cache().size(); }

}  // namespace mq::web
