#pragma once
// Attempt tables: how often a key (an address, a name, an e-mail) failed
// recently, for the limits on sign-in, administrator nicknames, e-mailed
// codes and code sends.
//
// key → (count, until). An entry is live while the clock has not passed
// `until`; a lapsed entry counts as absent. Every failure pushes the window
// to ten minutes after it. At most once an hour a failure also sweeps out
// every lapsed entry, so keys that failed once and never came back do not
// pile up. The clock is a parameter so the windows can be exercised
// directly. Thread-safe (one mutex per table).
//
// The process's tables (below) are named: while the published services have
// a database they count in its `attempts` table instead (db/shared_state.h)
// on the services' clock, so failures spread over several instances of the
// program add up to one limit; the memory map then stays empty. A table
// made without a name (tests with a clock of their own) always counts in
// memory. A database error reads as not blocked and leaves the failure
// uncounted: the credential check that follows needs the same database and
// answers "unavailable" itself.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "db/database.h"

namespace mq::web {

class AttemptTable {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kWindow = std::chrono::minutes(10);
  static constexpr auto kSweepEvery = std::chrono::hours(1);

  explicit AttemptTable(Clock::time_point start = Clock::now()) : lastSweep_(start) {}
  // A table shared through the database under keys "<name>:<key>".
  explicit AttemptTable(std::string name) : name_(std::move(name)), lastSweep_(Clock::now()) {}

  // A live entry with a count of `limit` or more; a lapsed entry is removed.
  bool blocked(const std::string& key, Clock::time_point now, int limit = 5);
  void fail(const std::string& key, Clock::time_point now);
  void reset(const std::string& key);
  // The live count, or 0; removes nothing.
  int count(const std::string& key, Clock::time_point now);
  // Entries held, live or lapsed.
  size_t size();

  // The same with the real clock.
  bool blocked(const std::string& key, int limit = 5) { return blocked(key, Clock::now(), limit); }
  void fail(const std::string& key) { fail(key, Clock::now()); }
  int count(const std::string& key) { return count(key, Clock::now()); }

 private:
  struct Entry {
    int count = 0;
    Clock::time_point until;
  };
  // The database of the published services when this table is named.
  std::shared_ptr<db::Database> shared() const;
  std::string name_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  Clock::time_point lastSweep_;
};

// The process's tables.
// Back-office sign-in and administrator nicknames, by client address.
AttemptTable& adminTries();
// Registration codes ("vcode:", "send:", "sendip:" keys).
AttemptTable& codeTries();
// Front-site sign-in ("ip:" and "name:" keys).
AttemptTable& loginTries();

}  // namespace mq::web
