#include "web/attempts.h"

namespace mq::web {

bool AttemptTable::blocked(const std::string& key, Clock::time_point now, int limit) {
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
  std::lock_guard lock(mu_);
  if (now - lastSweep_ > kSweepEvery) {
    lastSweep_ = now;
    std::erase_if(entries_, [now](const auto& kv) { return now > kv.second.until; });
  }
  auto [it, fresh] = entries_.try_emplace(key);
  Entry& e = it->second;
  if (fresh || now > e.until) e.count = 0;
  e.count += 1;
  e.until = now + kWindow;
}

void AttemptTable::reset(const std::string& key) {
  std::lock_guard lock(mu_);
  entries_.erase(key);
}

int AttemptTable::count(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || now > it->second.until) return 0;
  return it->second.count;
}

size_t AttemptTable::size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

AttemptTable& adminTries() {
  static AttemptTable t;
  return t;
}

AttemptTable& codeTries() {
  static AttemptTable t;
  return t;
}

AttemptTable& loginTries() {
  static AttemptTable t;
  return t;
}

}  // namespace mq::web
