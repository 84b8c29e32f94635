/*
 * Keeps the loaded apps in a registry keyed by folder and, after every change, publishes an
 * immutable Snapshot of everything they registered, which readers load without taking the registry
 * lock. LoadApp runs under a per-folder lock. It unloads any previous app of that folder, checks
 * table-prefix overlap, starts a Worker, runs the entry script, onInstall and setup, and seals the
 * registrations. Only then does it register the app and start its jobs. Failures reported through
 * noteFailure are counted per slug until noteSuccess clears them; reaching kFailureThreshold asks
 * the host to disable the app and unloads it.
 */
#include "apps/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "apps/coerce.h"
#include "apps/jobs.h"
#include "apps/nyx_cache.h"
#include "apps/nyx_db.h"
#include "apps/runtime.h"
#include "core/log.h"

namespace mq::apps {
namespace {

std::mutex gRegistryMu;
std::map<std::string, AppRef, std::less<>> gRegistry;
// Replaced as a whole on each rebuild; a reader holding an older snapshot keeps it alive and
// unchanged while a newer one is published.
std::atomic<std::shared_ptr<const Snapshot>> gSnapshot{std::make_shared<const Snapshot>()};
// Whether the published snapshot holds an app: asked on every request, and
// a plain flag costs nothing where a load of gSnapshot takes its lock.
std::atomic<bool> gHasApps{false};

// Consecutive failures per slug, guarded by gFailMu; noteSuccess erases the entry, and reaching
// the threshold erases it too.
std::mutex gFailMu;
std::map<std::string, int, std::less<>> gFails;

// One lock per plugin folder: a load or unload of a folder waits for the
// previous one to finish.
std::mutex gFolderLocksMu;
// Entries are never removed; handing out a shared_ptr keeps a mutex alive for whoever holds it.
std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> gFolderLocks;

std::shared_ptr<std::mutex> folderLock(std::string_view folder) {
  std::lock_guard lk(gFolderLocksMu);
  auto& m = gFolderLocks[std::string(folder)];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

void rebuildSnapshot() {
  // Everything runs under gRegistryMu, so two rebuilds never interleave and snapshots are stored
  // in the order of their version numbers.
  std::lock_guard lk(gRegistryMu);
  auto s = std::make_shared<Snapshot>();
  for (auto& [folder, app] : gRegistry) {  // by folder name: a stable order
    s->apps[folder] = app;
    // Two folders with the same slug leave the later folder, in name order, in bySlug.
    s->bySlug[app->slug()] = app;
    for (auto& [name, fns] : app->regs.Slots)
      for (auto& f : fns) s->slots[name].push_back({app, f});
    for (auto& [name, fns] : app->regs.Events)
      for (auto& f : fns) s->events[name].push_back({app, f});
    for (auto& [name, regs] : app->regs.Filters)
      for (auto& f : regs) s->filters[name].push_back({app, f.Fn, f.Priority, f.Pure});
    for (auto& m : app->regs.Middlewares) s->middlewares[m.Phase].push_back({app, m.Fn});
    for (auto& r : app->regs.Routes) s->routes.push_back({app, r});
    // Taken by value, so setting Slug changes the snapshot's copy and not the app's own
    // registrations.
    for (auto m : app->regs.Menus) {
      m.Slug = app->slug();
      s->menus.push_back(std::move(m));
    }
    // The key is slug and path joined with nothing between, as AdminPageFn looks it up: slug
    // "demo" with path "/stats" gives "demo/stats".
    for (auto& p : app->regs.Pages) s->pages[app->slug() + p.Path] = p.Fn;
  }
  for (auto& [name, hooks] : s->filters)
    std::stable_sort(hooks.begin(), hooks.end(), [](auto& a, auto& b) { return a.priority < b.priority; });
  std::stable_sort(s->menus.begin(), s->menus.end(), [](auto& a, auto& b) { return a.Order < b.Order; });
  s->empty = gRegistry.empty();
  static uint64_t published = 0;  // under gRegistryMu
  s->version = ++published;
  const bool any = !s->empty;
  gSnapshot.store(std::move(s));
  // Stored after the snapshot and still under the lock; the release pairs with the acquire in
  // HasApps.
  gHasApps.store(any, std::memory_order_release);
}

void registerApp(AppRef app) {
  {
    std::lock_guard lk(gRegistryMu);
    // Replaces any app already registered under the same folder.
    gRegistry[app->Dir()] = std::move(app);
  }
  rebuildSnapshot();
}

void unregisterApp(std::string_view folder) {
  {
    std::lock_guard lk(gRegistryMu);
    if (auto it = gRegistry.find(folder); it != gRegistry.end()) gRegistry.erase(it);
  }
  rebuildSnapshot();
}

std::string folderOf(std::string_view name) {
  // Trims spaces and tabs, drops trailing slashes and keeps the last path segment: " plugins/demo/
  // " gives "demo", and "/" gives an empty name.
  std::string_view n = name;
  while (!n.empty() && (n.front() == ' ' || n.front() == '\t')) n.remove_prefix(1);
  while (!n.empty() && (n.back() == ' ' || n.back() == '\t')) n.remove_suffix(1);
  while (!n.empty() && n.back() == '/') n.remove_suffix(1);
  if (auto slash = n.rfind('/'); slash != std::string_view::npos) n = n.substr(slash + 1);
  return std::string(n);
}

// An optional callback: run when defined; failures other than the deadline
// are logged, never counted.
void callOptional(Worker& w, std::chrono::milliseconds budget, const std::string& name) {
  // A missing function counts as a successful null result; deadline failures are dropped silently
  // and others are only logged.
  auto r = w.Do(budget, [name](Runtime& rt) -> Result<Value> {
    if (!rt.hasFn(name)) return Value();
    return rt.callFn(name, {});
  });
  if (!r && r.error().message() != kDeadlineMessage)
    logWarn("插件回调 {} 执行失败: {}", name, r.error().message());
}

void unloadLocked(const std::string& folder) {
  // The caller holds the folder lock. onDisable runs while the worker is still open; then jobs
  // stop, the worker closes and the cache is dropped. The registry entry is removed last, which
  // rebuilds the snapshot even when no app was found.
  AppRef app = GetApp(folder);
  if (app) {
    if (app->open()) callOptional(*app->worker, app->spec->budget(), "onDisable");
    stopJobs(folder);
    app->worker->Close();
    dropCache(app->slug());
    if (Host host = currentHost(); host.logRow) host.logRow(app->slug(), "disable", "插件已卸载", {});
  }
  unregisterApp(folder);
}

// Counts registered names, not functions: three handlers under one slot name count as one, while
// AppInfoOf counts three.
size_t distinctNames(const auto& m) { return m.size(); }

// Table prefixes must not overlap: with pl_demo_ beside pl_demo_x_, the
// first app could reach the second one's tables (slugs a-b and a_b share
// one prefix).
Status prefixFree(const AppSpec& spec) {
  // Running apps in other folders and every installed slug are compared. One prefix starting with
  // the other, as pl_demo_ and pl_demo_x_ do, is refused. The own folder is skipped because it is
  // being replaced.
  std::string mine = tablePrefix(spec.slug);
  std::lock_guard lk(gRegistryMu);
  for (auto& [folder, app] : gRegistry) {
    if (folder == spec.folder) continue;
    std::string theirs = tablePrefix(app->slug());
    if (mine.starts_with(theirs) || theirs.starts_with(mine))
      return fail(fmt::format("插件 {} 的数据表前缀 {} 与已启用的插件 {} 的前缀 {} 重叠，不能同时启用", spec.slug,
                              mine, app->slug(), theirs));
  }
  for (const std::string& other : spec.installedSlugs) {
    std::string theirs = tablePrefix(other);
    if (mine.starts_with(theirs) || theirs.starts_with(mine))
      return fail(fmt::format("插件 {} 的数据表前缀 {} 与已安装的插件 {} 的前缀 {} 重叠，请先卸载其中一个", spec.slug,
                              mine, other, theirs));
  }
  return {};
}

}  // namespace

std::shared_ptr<const Snapshot> CurrentSnapshot() { return gSnapshot.load(); }
bool HasApps() { return gHasApps.load(std::memory_order_acquire); }

AppRef GetApp(std::string_view folder) {
  // Reads the live registry under its lock, which can be ahead of the published snapshot between
  // an update and its rebuild.
  std::lock_guard lk(gRegistryMu);
  auto it = gRegistry.find(folder);
  return it == gRegistry.end() ? nullptr : it->second;
}

AppRef AppBySlug(std::string_view slug) {
  auto s = CurrentSnapshot();
  auto it = s->bySlug.find(slug);
  return it == s->bySlug.end() ? nullptr : it->second;
}

std::optional<std::string> AdminPageFn(std::string_view slug, std::string_view path) {
  auto s = CurrentSnapshot();
  auto it = s->pages.find(std::string(slug) + std::string(path));
  if (it == s->pages.end()) return std::nullopt;
  return it->second;
}

Status LoadApp(AppSpec specIn) {
  std::string folder = folderOf(specIn.folder);
  if (folder.empty() || folder == "." || folder == "..") return fail("无效的插件目录");
  specIn.folder = folder;
  auto spec = std::make_shared<const AppSpec>(std::move(specIn));
  auto lock = folderLock(folder);
  std::lock_guard folderGuard(*lock);
  // The previous app of this folder is unloaded before the prefix check, so a load that fails from
  // here on leaves the folder with no app running.
  unloadLocked(folder);
  if (auto free = prefixFree(*spec); !free) return free;

  auto worker = Worker::Start(spec);
  if (!worker) return std::unexpected(worker.error());
  auto app = std::make_shared<App>();
  app->spec = spec;
  app->worker = *worker;
  Registrations* regs = &app->regs;
  Worker& w = **worker;

  auto entry = w.Do(spec->budget(), [regs](Runtime& rt) -> Result<Value> {
    // rt.regs points into the not yet published App, so everything the entry script and setup
    // register lands there.
    rt.regs = regs;
    if (auto s = rt.loadEntry(); !s) return std::unexpected(s.error());
    return Value();
  });
  // Only the worker is closed; the App was never registered.
  if (!entry) {
    w.Close();
    return std::unexpected(entry.error());
  }
  callOptional(w, spec->budget(), "onInstall");
  auto setup = w.Do(spec->setupBudget(), [](Runtime& rt) -> Result<Value> {
    if (!rt.hasFn("setup")) return fail("应用型插件必须定义 setup() 函数");
    return rt.callFn("setup", {});
  });
  if (!setup) {
    w.Close();
    return fail("setup() 执行失败: " + setup.error().message(), setup.error());
  }
  // From here on the registrations are only read; a script that registers
  // later (from a handler or a job) is refused instead of racing readers.
  auto sealed = w.Do(spec->setupBudget(), [](Runtime& rt) -> Result<Value> {
    // Runs on the worker like the script itself, after setup has returned.
    rt.sealed = true;
    return Value();
  });
  if (!sealed) {
    w.Close();
    return fail("setup() 执行失败: " + sealed.error().message(), sealed.error());
  }

  AppRef ref = app;
  // Registered before its jobs start, and any earlier failure count for the slug is cleared once
  // the app is live.
  registerApp(ref);
  startJobs(ref);
  noteSuccess(*ref);
  if (Host host = currentHost(); host.logRow) host.logRow(spec->slug, "enable", "插件已加载", {});
  logInfo("应用型插件 {}({}) 已加载：路由 {}、后台页 {}、菜单 {}、slot {}、事件 {}、过滤器 {}、任务 {}", spec->name,
          spec->slug, ref->regs.Routes.size(), ref->regs.Pages.size(), ref->regs.Menus.size(),
          distinctNames(ref->regs.Slots), distinctNames(ref->regs.Events), distinctNames(ref->regs.Filters),
          ref->regs.Jobs.size());
  return {};
}

void UnloadApp(std::string_view name) {
  std::string folder = folderOf(name);
  if (folder.empty() || folder == ".") return;
  auto lock = folderLock(folder);
  std::lock_guard folderGuard(*lock);
  unloadLocked(folder);
}

void UnloadAll() {
  auto snap = CurrentSnapshot();
  // Iterates a snapshot held here, so each unload rebuilding the published snapshot does not
  // disturb the loop.
  for (auto& [folder, app] : snap->apps) UnloadApp(folder);
}

Status ReloadApp(AppSpec spec) {
  // Unloads first, then loads; a load failure leaves the folder with nothing running.
  UnloadApp(spec.folder);
  return LoadApp(std::move(spec));
}

void Boot(const std::vector<AppSpec>& specs) {
  for (auto& spec : specs) {
    // Specs load in order; a failure is logged and written as a load_error row, and the remaining
    // specs still load.
    if (auto s = LoadApp(spec); !s) {
      logError("应用型插件 {} 加载失败: {}", spec.name, s.error().message());
      if (Host host = currentHost(); host.logRow) host.logRow(spec.slug, "load_error", s.error().message(), {});
    }
  }
}

void noteSuccess(const App& app) {
  std::lock_guard lk(gFailMu);
  if (auto it = gFails.find(app.slug()); it != gFails.end()) gFails.erase(it);
}

int FailCount(std::string_view slug) {
  std::lock_guard lk(gFailMu);
  auto it = gFails.find(slug);
  return it == gFails.end() ? 0 : it->second;
}

void noteFailure(const App& app, const Error& err) {
  // Calls that were under way when the app was unloaded count no more.
  if (!app.open() || app.disabling.load()) return;
  int count;
  {
    std::lock_guard lk(gFailMu);
    count = ++gFails[app.slug()];
    // With a threshold of 5, the fifth failure logs 5/5 and erases the count; only the caller
    // whose exchange finds disabling still false goes on to disable and unload.
    if (count == kFailureThreshold) gFails.erase(app.slug());
  }
  logWarn("插件 {} 执行失败({}/{}): {}", app.slug(), count, kFailureThreshold, err.message());
  if (count != kFailureThreshold || app.disabling.exchange(true)) return;
  logError("插件 {} 连续失败达到 {} 次，已自动禁用", app.slug(), kFailureThreshold);
  Host host = currentHost();
  if (host.logRow) host.logRow(app.slug(), "disable", "连续失败自动禁用", {});
  if (host.disable) host.disable(*app.spec);
  std::string folder = app.Dir();
  // Captures the folder name by value, so the detached thread holds no reference into the app.
  auto unload = [folder] { UnloadApp(folder); };
  // Never unload from the app's own worker thread: it would wait for itself.
  if (app.worker && app.worker->onWorkerThread()) std::thread(unload).detach();
  else unload();
}

AppInfo AppInfoOf(std::string_view name) {
  AppInfo info;
  AppRef app = GetApp(folderOf(name));
  if (!app) return info;
  info.Running = app->open();
  info.Routes = static_cast<int>(app->regs.Routes.size());
  info.Pages = static_cast<int>(app->regs.Pages.size());
  info.Menus = static_cast<int>(app->regs.Menus.size());
  for (auto& [n, f] : app->regs.Slots) info.Slots += static_cast<int>(f.size());
  for (auto& [n, f] : app->regs.Events) info.Events += static_cast<int>(f.size());
  for (auto& [n, f] : app->regs.Filters) info.Filters += static_cast<int>(f.size());
  for (auto& j : app->regs.Jobs) info.Jobs.emplace_back(j.Name, periodText(j.Every));
  info.Perms = app->spec->permissions;
  info.Fails = FailCount(app->slug());
  return info;
}

Value AppInfo::toValue() const {
  List jobs, perms;
  for (auto& [name, every] : Jobs) jobs.push_back(Value(Map{{"name", Value(name)}, {"every", Value(every)}}));
  for (auto& p : Perms) perms.push_back(Value(p));
  return Value(Map{{"running", Value(Running)}, {"routes", Value(Routes)}, {"pages", Value(Pages)},
                   {"menus", Value(Menus)}, {"slots", Value(Slots)}, {"events", Value(Events)},
                   {"filters", Value(Filters)}, {"jobs", Value(std::move(jobs))}, {"perms", Value(std::move(perms))},
                   {"fails", Value(Fails)}});
}

}  // namespace mq::apps
