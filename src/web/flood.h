#pragma once
// Flood limits: how many times a client may post, comment, like, report,
// register, search or publish through an API key within a sliding window, and the
// refusal of the same post text twice within a window.
//
// Buckets. An action is counted under every key that names its client: the
// address (IPv4 as is, IPv6 grouped by its /64 prefix, since one host
// commonly holds a whole /64) and the fingerprint (when sent); API posts
// with a key are counted under the key instead. An attempt passes only when
// every bucket has room, and then counts in all of them at once, so one
// full bucket never eats a slot of another. Counting happens before the
// work (AI check, files, rows): an attempt that fails afterwards still
// counts, which is what keeps a scripted client from probing for free.
//
// Limits come from the settings `flood_<action>` (count) and
// `flood_<action>_window` (seconds); an absent value is the default, 0
// switches the limit off. `flood_duplicate_window` (seconds, default 600)
// is how long the same post text is refused (read from the posts table). Signed-in administrators (and
// posts whose author proved administrator credentials) are exempt.
//
// Storage. Counters live behind `HitStore`, reached through the services
// (`Services::hits`). A site on MySQL counts in its database
// (`DatabaseHitStore`, the `flood_hits` table), so every instance of the
// program on one database shares each limit; a site on SQLite has one
// process, which counts in an in-memory sliding-window log
// (`MemoryHitStore`), as does a site before installation.
// The clock is the services' `unixNow`, so tests move time by hand.
//
// Threading: any thread; `take` is atomic per call in every store.
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "web/context.h"

namespace mq::web {

// ---- Storage -----------------------------------------------------------------

class HitStore {
 public:
  virtual ~HitStore() = default;
  // When every key holds fewer than `limit` hits in the window
  // (now - windowSeconds, now], records one hit at `now` under each key and
  // returns 0. Otherwise records nothing and returns the seconds until a
  // hit leaves the fullest key's window (at least 1).
  virtual int64_t take(std::span<const std::string> keys, int64_t limit, int64_t windowSeconds, int64_t now) = 0;
};

// Hit times per key in memory. A key holds at most `limit` times; keys
// whose last hit left every window are swept at most once a minute.
// Memory: bounded by the keys touched within the longest window times the
// largest limit; a hostile client making up fingerprints fills one address
// bucket first, so the number of live keys grows with addresses, not requests.
class MemoryHitStore final : public HitStore {
 public:
  int64_t take(std::span<const std::string> keys, int64_t limit, int64_t windowSeconds, int64_t now) override;
  size_t size();

 private:
  struct Bucket {
    std::vector<int64_t> hits;  // ascending
    int64_t keepUntil = 0;      // when its newest hit leaves its window
  };
  void sweep(int64_t now);
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
  int64_t lastSweep_ = 0;
};

// Hits as rows of the database (db/shared_state.h takeHits); rows older
// that left their window are swept. A database that cannot be reached lets
// the attempt through (logged): the work that follows needs the same
// database and answers "unavailable" itself.
class DatabaseHitStore final : public HitStore {
 public:
  explicit DatabaseHitStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}
  int64_t take(std::span<const std::string> keys, int64_t limit, int64_t windowSeconds, int64_t now) override;

 private:
  std::shared_ptr<db::Database> db_;
};

// The process's store (one MemoryHitStore); tests give their services a
// store of their own.
std::shared_ptr<HitStore> processHitStore();

// The store an installed site counts in: on MySQL the database, which every
// instance on it shares; on SQLite (one process owns the file) and before
// installation the process's store, so a limit costs no write.
std::shared_ptr<HitStore> hitStoreFor(const std::shared_ptr<db::Database>& db);

// ---- Limits ------------------------------------------------------------------

enum class FloodAction { Post, Comment, Like, Report, Register, ApiPost, Search };

struct FloodRule {
  FloodAction action;
  std::string_view key;    // settings key of the count; "<key>_window" holds the seconds
  std::string_view label;  // as the settings page names it
  std::string_view verb;   // as the refusal names it
  int64_t limit;           // default count
  int64_t window;          // default seconds
};
std::span<const FloodRule> floodRules();
inline constexpr std::string_view kDuplicateWindowKey = "flood_duplicate_window";
inline constexpr int64_t kDuplicateWindowDefault = 600;
// The largest count and window the settings accept (one day, 10000 hits).
inline constexpr int64_t kMaxFloodLimit = 10000;
inline constexpr int64_t kMaxFloodWindow = 86400;

// The bucket name of an address: IPv4 as is, IPv6 as its /64 prefix
// ("2001:db8:1:2::/64"), an IPv4-mapped IPv6 address as the IPv4 address;
// anything unreadable as given.
std::string addressBucket(std::string_view ip);

// "3 分钟", "45 秒", "1 小时": the wait as the refusal shows it.
std::string waitText(int64_t seconds);

// Counts one `action` for the request's client (or for `apiKey` when given
// with ApiPost). Refused with 429 when a bucket is full; exempt for a
// signed-in administrator or when `exempt`. Unavailable when the settings
// cannot be read.
Done checkFlood(Ctx& c, FloodAction action, std::string_view apiKey = {}, bool exempt = false);

// Refuses (429) post text equal to a post (published or held) created
// within the duplicate window, whoever sent it; Retry-After is when that
// post leaves the window. Compares the cleaned text as stored. Exempt as
// above.
Done checkDuplicate(Ctx& c, std::string_view content, bool exempt = false);

}  // namespace mq::web
