#pragma once
// Learning of other instances' changes. Several instances of the program on
// one MySQL database each keep caches in memory (settings, the plugin
// catalogue and the running apps, the template set); a writer bumps a
// change counter (db/generation.h) next to its change, and every instance
// polls the counters once a second and reacts to those that moved:
//
//   "settings" → the settings cache is dropped;
//   "plugins"  → the plugin catalogue is dropped, apps are started or
//                stopped to match the enabled set, templates are rebuilt;
//   "apps"     → every running app is reloaded from its folder (an app was
//                reloaded or replaced elsewhere), templates are rebuilt.
//
// One poll is one small query (the whole counters table). The first poll
// only records the counters. An instance also reacts to its own bumps,
// which costs one redundant reload and keeps the rule simple. A failed
// poll is logged once per outage and retried at the next second.
//
// Read-your-writes: the poll alone would let the page after an
// administrator's save, served by another instance, show the old state for
// up to a second. So every request that may read them (catchUpWithOthers,
// called by the pipeline) first reads the counters it depends on — content,
// settings, plugins, apps — in one primary-key statement, and runs the
// reactions of those that moved before it is handled. The content number
// it read is kept in the Ctx for the content cache, which then needs no
// read of its own. Counters only grow: a number lower than one already
// seen (a slower reader finishing late) changes nothing.
//
// SQLite serves one instance, whose writers already updated its caches, so
// the watcher is started only on MySQL (startChangeWatcher) and requests
// on SQLite read nothing; `poll` is the same either way and tests call it
// directly.
//
// Threading: the watcher owns one thread; stop() ends it within a poll and
// must run before the database is closed. poll() and observe() may be
// called from any thread; one at a time runs (a request that saw a counter
// move waits for the reaction another thread is running for it).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/database.h"
#include "web/context.h"

namespace mq::web {

class ChangeWatcher {
 public:
  using Reactions = std::map<std::string, std::function<void()>, std::less<>>;
  ChangeWatcher(std::shared_ptr<db::Database> db, Reactions reactions);
  ~ChangeWatcher();  // stop()
  ChangeWatcher(const ChangeWatcher&) = delete;
  ChangeWatcher& operator=(const ChangeWatcher&) = delete;

  // Reads the counters; runs the reaction of every name that moved since the
  // last successful poll and returns those names (none at the first poll).
  Result<std::vector<std::string>> poll();
  // The same for counters read elsewhere (`now` may hold only some names).
  std::vector<std::string> observe(const std::map<std::string, int64_t>& now);
  const std::shared_ptr<db::Database>& database() const { return db_; }
  // Polls every `every` on a thread of its own (once; later calls do nothing).
  void start(std::chrono::milliseconds every = std::chrono::seconds(1));
  void stop();

 private:
  std::shared_ptr<db::Database> db_;
  Reactions reactions_;
  std::map<std::string, int64_t, std::less<>> seen_;
  bool primed_ = false;
  bool failing_ = false;
  std::mutex observeMu_;  // guards seen_ and primed_; held while reactions run
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

// The reactions of the running service (see the header).
ChangeWatcher::Reactions serviceReactions();
// Starts the process's watcher on the published database when it is MySQL;
// stops it (before the database closes).
void startChangeWatcher();
void stopChangeWatcher();

// Brings this instance up to date before request `c` is handled (see the
// header): nothing without a running watcher on the request's database. A
// failed read is left to the handler, which meets the database itself.
void catchUpWithOthers(Ctx& c);

}  // namespace mq::web
