/*
 * Counts failures per key, either in memory or, for a named table while the services hold a
 * database, in the shared attempts table under "<name>:<key>". Each method first asks shared()
 * which store applies, so the clock argument matters only for the memory store.
 */
#include "web/attempts.h"

#include "db/shared_state.h"
#include "web/context.h"

namespace mq::web {

namespace {

// The ten-minute window in seconds (600), as the database store expects it.
constexpr int64_t kWindowSeconds = std::chrono::duration_cast<std::chrono::seconds>(AttemptTable::kWindow).count();

// The key of `key` in the shared `attempts` table of the table `table`.
std::string sharedKey(const std::string& table, const std::string& key) { return table + ":" + key; }

}  // namespace

std::shared_ptr<db::Database> AttemptTable::shared() const {
  // An unnamed table never uses the database; a named one uses it only while the services have
  // one.
  if (name_.empty()) return nullptr;
  return services()->database;
}

bool AttemptTable::blocked(const std::string& key, Clock::time_point now, int limit) {
  if (auto db = shared()) {
    // Unreadable counts as not blocked: the credential check that follows
    // needs the same database and answers "unavailable" itself.
    auto n = db::attemptCount(*db, sharedKey(name_, key), services()->unixNow());
    return n && *n >= limit;
  }
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  if (now > it->second.until) {
    entries_.erase(it);
    return false;
  }
  return it->second.count >= limit;
}

void AttemptTable::fail(const std::string& key, Clock::time_point now) {
  if (auto db = shared()) {
    (void)db::attemptFail(*db, sharedKey(name_, key), kWindowSeconds, services()->unixNow());
    return;
  }
  std::lock_guard lock(mu_);
  // The sweep runs only on a failure, at most once per kSweepEvery, never on reads.
  if (now - lastSweep_ > kSweepEvery) {
    lastSweep_ = now;
    std::erase_if(entries_, [now](const auto& kv) { return now > kv.second.until; });
  }
  auto [it, fresh] = entries_.try_emplace(key);
  Entry& e = it->second;
  // A lapsed entry restarts from zero. Failures at 0 and 5 minutes give count 2, live until 15
  // minutes; a failure at 16 minutes gives count 1 again.
  if (fresh || now > e.until) e.count = 0;
  e.count += 1;
  e.until = now + kWindow;
}

void AttemptTable::reset(const std::string& key) {
  if (auto db = shared()) {
    (void)db::attemptReset(*db, sharedKey(name_, key));
    return;
  }
  std::lock_guard lock(mu_);
  entries_.erase(key);
}

int AttemptTable::count(const std::string& key, Clock::time_point now) {
  if (auto db = shared()) {
    auto n = db::attemptCount(*db, sharedKey(name_, key), services()->unixNow());
    return n ? static_cast<int>(*n) : 0;
  }
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  // Unlike blocked, this leaves a lapsed entry in the map.
  if (it == entries_.end() || now > it->second.until) return 0;
  return it->second.count;
}

size_t AttemptTable::size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

AttemptTable& adminTries() {
  static AttemptTable t("admin");
  return t;
}

AttemptTable& codeTries() {
  static AttemptTable t("code");
  return t;
}

AttemptTable& loginTries() {
  static AttemptTable t("login");
  return t;
}

}  // namespace mq::web
