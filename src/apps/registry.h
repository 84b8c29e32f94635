#pragma once
// Loaded apps, their lifecycle, and the immutable index of everything they
// registered (the snapshot) that request threads read without locks.
//
// Lifecycle: LoadApp(spec) unloads what is filed under the folder, starts a
// worker, runs the entry script, `onInstall` (optional) and `setup`
// (required, budget kept between 3 and 5 s) and, when all succeed, files the
// app, publishes a new snapshot and starts its jobs. Registrations are
// refused once the app is registered. Loads and unloads of one folder are
// serialised by a lock of that folder, so two quick reloads never leave two
// workers or two sets of jobs.
//
// Failure counting: calls from routes, pages, slots, filters, events,
// middleware, jobs and template rendering note their outcome; 20
// consecutive failures of one app unload it and ask the host to remove it
// from the enabled set.
//
// Threading: everything here may be called from any thread except an app's
// own worker thread.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/app.h"
#include "apps/worker.h"
#include "core/error.h"
#include "core/value.h"

namespace mq::apps {

inline constexpr int kFailureThreshold = 20;

struct App {
  std::shared_ptr<const AppSpec> spec;
  std::shared_ptr<Worker> worker;
  Registrations regs;
  // Set once when the failure threshold disables this instance, so calls
  // failing meanwhile do not disable it again.
  mutable std::atomic<bool> disabling{false};

  const std::string& Dir() const { return spec->folder; }
  const std::string& slug() const { return spec->slug; }
  bool open() const { return worker && !worker->Closed(); }
};
using AppRef = std::shared_ptr<const App>;

struct Hook {
  AppRef app;
  std::string fn;
};
struct FilterHook {
  AppRef app;
  std::string fn;
  int64_t priority = 100;
  bool pure = false;
};
struct RouteHook {
  AppRef app;
  RouteReg route;
};

struct Snapshot {
  std::map<std::string, AppRef, std::less<>> apps;    // by folder
  std::map<std::string, AppRef, std::less<>> bySlug;
  std::map<std::string, std::vector<Hook>, std::less<>> slots, events, middlewares;
  std::map<std::string, std::vector<FilterHook>, std::less<>> filters;  // ascending priority
  std::vector<RouteHook> routes;
  std::vector<MenuReg> menus;  // Slug filled, ascending Order
  std::map<std::string, std::string, std::less<>> pages;  // slug + page path → function
  bool empty = true;
  // Grows with every snapshot published in this process: results kept for
  // one set of registrations are told apart from the next one's.
  uint64_t version = 0;
};

std::shared_ptr<const Snapshot> CurrentSnapshot();
bool HasApps();
AppRef GetApp(std::string_view folder);
AppRef AppBySlug(std::string_view slug);
std::optional<std::string> AdminPageFn(std::string_view slug, std::string_view path);

Status LoadApp(AppSpec spec);
void UnloadApp(std::string_view folder);
// Unloads every app; the service calls it when it stops, so no worker is
// left running while the process exits.
void UnloadAll();
Status ReloadApp(AppSpec spec);
// Loads every spec; failures are logged (and a "load_error" row written)
// without stopping the others.
void Boot(const std::vector<AppSpec>& specs);

void noteFailure(const App& app, const Error& err);
void noteSuccess(const App& app);
int FailCount(std::string_view slug);

struct AppInfo {
  bool Running = false;
  int Routes = 0, Pages = 0, Menus = 0, Slots = 0, Events = 0, Filters = 0;
  std::vector<std::pair<std::string, std::string>> Jobs;  // name, period text
  std::vector<std::string> Perms;
  int Fails = 0;
  Value toValue() const;  // the back office's JSON shape
};
AppInfo AppInfoOf(std::string_view folder);

// Runs one job now as its ticker would (skipped when the app is closed);
// writes its log row and counts its outcome.
void runJob(const App& app, const JobReg& job);

}  // namespace mq::apps
