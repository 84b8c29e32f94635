/*
 * Keeps this instance's caches in step with change counters that other instances bump. observe
 * compares a snapshot of counters with seen_ under observeMu_ and runs the reaction of each name
 * that grew. poll feeds it the full table, the watcher thread calls poll every interval, and
 * catchUpWithOthers feeds it the counters one request depends on. The process's watcher lives in
 * gWatcher under gWatcherMu, with gWatching as a check that needs no lock.
 */
#include "web/changes.h"

#include <algorithm>
#include <atomic>

#include "core/log.h"
#include "db/generation.h"
#include "db/settings.h"
#include "plugin/registry.h"
#include "tmpl/site.h"
#include "web/context.h"
#include "web/plugin_seams.h"

namespace mq::web {

ChangeWatcher::ChangeWatcher(std::shared_ptr<db::Database> db, Reactions reactions)
    : db_(std::move(db)), reactions_(std::move(reactions)) {}

ChangeWatcher::~ChangeWatcher() { stop(); }

Result<std::vector<std::string>> ChangeWatcher::poll() {
  auto now = db::readGenerations(*db_);
  if (!now) return std::unexpected(now.error());
  return observe(*now);
}

std::vector<std::string> ChangeWatcher::observe(const std::map<std::string, int64_t>& now) {
  std::lock_guard lock(observeMu_);
  std::vector<std::string> moved;
  for (const auto& [name, value] : now) {
    auto [it, fresh] = seen_.try_emplace(name, 0);
    // A known name that did not grow is skipped, so a late, lower reading changes nothing: after
    // settings 4 has been seen, a snapshot with settings 3 leaves 4.
    if (value <= it->second && !fresh) continue;
    // A row that appears after the first poll was bumped since.
    if (primed_ && value > it->second) moved.push_back(name);
    it->second = std::max(it->second, value);
  }
  // Reactions run after the whole snapshot is recorded and while observeMu_ is still held, so a
  // concurrent observer of the same move waits for them to finish.
  primed_ = true;
  for (const auto& name : moved) {
    if (auto r = reactions_.find(name); r != reactions_.end()) r->second();
  }
  return moved;
}

void ChangeWatcher::start(std::chrono::milliseconds every) {
  std::lock_guard lock(mu_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this, every] {
    std::unique_lock lk(mu_);
    while (!stopping_) {
      // mu_ is released during the poll so stop() can set stopping_ without waiting for the query.
      lk.unlock();
      auto r = poll();
      if (!r && !failing_) logWarn("读取变更计数失败: {}", r.error().message());
      // failing_ is touched only by this thread; the warning is logged on the first failure after
      // a success.
      failing_ = !r;
      lk.lock();
      cv_.wait_for(lk, every, [this] { return stopping_; });
    }
  });
}

void ChangeWatcher::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // A stop called from the watcher thread itself, such as inside a reaction, skips the join, since
  // joining its own thread would throw.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

namespace {

// Starts and stops apps to match the enabled set, and reloads the running
// ones when `reload`.
void syncApps(bool reload) {
  // The catalogue is dropped first so that the enabled set and the plugin list are read fresh.
  plugin::InvalidatePluginCache();
  auto enabled = plugin::EnabledSet();
  if (!enabled) {
    logWarn("同步插件失败: {}", enabled.error().message());
    return;
  }
  auto all = plugin::CachedPlugins(services()->dataDir);
  for (const auto& [name, p] : *all) {
    if (!p.IsApp()) continue;
    const bool on = enabled->contains(name);
    const bool running = plugin::AppRunning(name);
    if (on && (!running || reload)) {
      if (auto st = plugin::ReloadApp(name); !st) logError("应用型插件 {} 加载失败: {}", name, st.error().message());
    } else if (!on && running) {
      plugin::UnloadApp(name);
    }
  }
  // Apps whose folder was removed elsewhere.
  for (const auto& name : *enabled) {
    if (!all->contains(name) && plugin::AppRunning(name)) plugin::UnloadApp(name);
  }
  tmpl::RebuildTemplates();
}

std::mutex gWatcherMu;
std::shared_ptr<ChangeWatcher> gWatcher;
// Whether gWatcher is set: requests on SQLite stop at this load.
std::atomic<bool> gWatching{false};

// What a request may read that another instance can change.
constexpr std::string_view kRequestCounters[] = {db::kContentGeneration, "settings", plugin::kPluginsGeneration,
                                                  plugin::kAppsGeneration};

}  // namespace

ChangeWatcher::Reactions serviceReactions() {
  return {
      {"settings", [] { DropSettingsCache(); }},
      {std::string(plugin::kPluginsGeneration), [] { syncApps(false); }},
      {std::string(plugin::kAppsGeneration), [] { syncApps(true); }},
  };
}

void startChangeWatcher() {
  auto db = services()->database;
  // Without a database, or with one that is not MySQL, no watcher starts and gWatching stays
  // false, so catchUpWithOthers returns at once.
  if (!db || db->kind() != "mysql") return;
  std::lock_guard lock(gWatcherMu);
  if (gWatcher) return;
  gWatcher = std::make_shared<ChangeWatcher>(db, serviceReactions());
  gWatcher->start();
  gWatching = true;
}

void stopChangeWatcher() {
  std::shared_ptr<ChangeWatcher> w;
  {
    std::lock_guard lock(gWatcherMu);
    w = std::move(gWatcher);
    gWatching = false;
  }
  // The watcher is stopped outside gWatcherMu, so requests copying the pointer are not held during
  // the join.
  if (w) w->stop();
}

void catchUpWithOthers(Ctx& c) {
  if (!gWatching.load(std::memory_order_acquire)) return;
  std::shared_ptr<ChangeWatcher> w;
  {
    std::lock_guard lock(gWatcherMu);
    w = gWatcher;
  }
  if (!w || !c.hasDB() || w->database() != c.svc().database) return;
  // The local change count is taken before the counters are read and is stored with the content
  // number for the content cache.
  const uint64_t noted = db::contentChangesNotedHere();
  auto now = db::readGenerations(c.db(), kRequestCounters);
  if (!now) return;
  c.seenContent = Ctx::SeenContent{.generation = (*now)[std::string(db::kContentGeneration)], .notedHere = noted};
  w->observe(*now);
}

}  // namespace mq::web
