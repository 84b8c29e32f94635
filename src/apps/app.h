#pragma once
// What the rest of the service tells the app system about one app, and what
// an app's script registers while it loads.
//
// `AppSpec` is filled by the plugin registry from a checked manifest; the
// app system trusts its fields (the entry path is already confined to the
// folder). `Registrations` are written only on the app's worker while the
// app loads and are read-only once the app is registered.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/value.h"

namespace mq::db {
class Database;
}

namespace mq::apps {

inline constexpr int kDefaultTimeoutMs = 1500;
inline constexpr size_t kDefaultMemoryBytes = size_t{256} << 20;

struct ConfigField {
  std::string key;
  std::string defaultValue;
};

struct AppSpec {
  std::string name;     // the manifest's name; settings are "plugin.<name>.<key>"
  std::string slug;     // URL segment under /x/ and /admin/plugins/
  std::string folder;   // the plugin folder's last path element; registry key
  std::string dir;      // the plugin folder as the service sees it
  std::string entry;    // entry script relative to dir, already confined
  std::string version;
  std::vector<std::string> permissions;  // as written in the manifest
  std::vector<ConfigField> config;
  int timeoutMs = kDefaultTimeoutMs;        // budget of one call, 1..30000
  size_t memoryBytes = kDefaultMemoryBytes; // growth one call may cause
  // Slugs of the other installed app plugins, enabled or not: table
  // prefixes are checked against them too, so the tables of an app that is
  // off are not another app's to reach.
  std::vector<std::string> installedSlugs;

  bool hasPermission(std::string_view perm) const;
  std::chrono::milliseconds budget() const;
  // `setup` gets the budget kept between 3 and 5 seconds.
  std::chrono::milliseconds setupBudget() const;
};

struct RouteReg {
  std::string Method;  // upper case; "*" for any
  std::string Path;
  std::string Fn;
  std::string Auth = "none";
  std::string Perm;
  bool JSON = false;
};
struct PageReg {
  std::string Path, Fn, Perm;
};
struct MenuReg {
  std::string Slug, Label, Path, Perm;
  int64_t Order = 0;
};
struct FilterReg {
  std::string Fn;
  int64_t Priority = 100;
  // Declared by the app ({pure: true}): the result depends on the handler's
  // arguments alone, so a result may be kept and served again.
  bool Pure = false;
};
struct JobReg {
  std::string Name;
  std::chrono::nanoseconds Every{0};
  std::string Fn;
};
struct MiddlewareReg {
  std::string Phase;  // "http.before" or "http.after"
  std::string Fn;
};

struct Registrations {
  std::vector<RouteReg> Routes;
  std::vector<PageReg> Pages;
  std::vector<MenuReg> Menus;
  std::map<std::string, std::vector<std::string>, std::less<>> Slots;
  std::map<std::string, std::vector<std::string>, std::less<>> Events;
  std::map<std::string, std::vector<FilterReg>, std::less<>> Filters;
  std::vector<JobReg> Jobs;
  std::vector<MiddlewareReg> Middlewares;
};

// What the app system needs from the rest of the service. Every member may
// be empty (then: settings read as empty, log rows are not written, disabling
// only unloads). Called from any thread; must not call back into the app
// system.
struct Host {
  std::function<std::string(std::string_view key)> setting;
  std::function<void(std::string_view slug, std::string_view action, std::string_view detail,
                     std::chrono::nanoseconds elapsed)>
      logRow;
  // Removes the plugin from the enabled set, so it stays off after a restart.
  std::function<void(const AppSpec&)> disable;
  // The site's database for nyx.db and nyx.table (null or empty: "数据库未
  // 连接"). App statements go through its fenced calls only.
  std::function<std::shared_ptr<db::Database>()> database = {};

  // ---- Site services behind nyx.mail, nyx.media, the site data and
  // nyx.view. Empty where no site runs (the migration command): the members
  // then fail with their "not ready" texts. Each returns the text the script
  // sees on failure; none may hold the caller past its own limits.
  // Sends one plain-text mail through the site's SMTP settings.
  std::function<Status(std::string_view to, std::string_view subject, std::string_view body)> sendMail = {};
  // Stores decoded picture bytes as WebP / video bytes (by the name's
  // extension) in the upload storage; the result is the public path.
  std::function<Result<std::string>(std::string_view bytes)> saveImage = {};
  std::function<Result<std::string>(std::string_view bytes, const std::string& name)> saveVideo = {};
  // Site data by operation ("setting.set", "setting.all", "post.list",
  // "post.get", "post.create", "post.update", "post.remove", "comment.list",
  // "comment.create", "comment.remove", "user.get", "user.byName",
  // "stats.overview", "stats.today"); `args` are already checked for count.
  std::function<Result<Value>(std::string_view op, const List& args)> site = {};
  // Renders template `name` of `folder` with `data` (the site's template
  // language and functions).
  std::function<Result<std::string>(const std::string& folder, const std::string& name, const Value& data)> render = {};
};
void SetHost(Host host);
Host currentHost();

// Starts the script engine for the process and keeps the parent context the
// app contexts share. Idempotent; call it first from the main thread.
void InitEngine();
// How many app contexts exist now (each belongs to one worker thread).
int LiveContexts();

}  // namespace mq::apps
