/*
 * Connects the web layer's plugin calls to two backends: the declarative hooks of enabled plugins,
 * which get the current services' data folder and clock, and the apps loaded in the apps registry.
 * Events, the "filter.content" string filter and slot HTML run the declarative part first and then
 * the apps; the other filters and both middleware steps go to the apps alone. A boolean-filter
 * function set through SetBoolFilterStandIn is kept in a shared pointer behind a mutex; while it
 * is set it answers the boolean filters in place of the apps, makes HasApps true and makes
 * PureFiltersVersion give nullopt. Loading an app builds an AppSpec from the cached plugin
 * manifest and hands it to the apps registry.
 */
#include "web/plugin_seams.h"

#include <memory>
#include <mutex>

#include "apps/registry.h"
#include "plugin/registry.h"
#include "web/context.h"

namespace mq::plugin {
namespace {

std::string dataDir() { return web::services()->dataDir; }
std::string now() {
  auto s = web::services();
  // Without a clock in the services, hooks get an empty time.
  return s->now ? s->now() : std::string();
}

std::mutex standInMu;
std::shared_ptr<const BoolFilterStandIn> standIn;

std::shared_ptr<const BoolFilterStandIn> currentStandIn() {
  // Only the pointer copy is locked; the caller keeps the function alive through its own copy even
  // if it is replaced or cleared meanwhile.
  std::lock_guard lock(standInMu);
  return standIn;
}

// What the app runtime needs of an app plugin's manifest; nothing for a
// declarative plugin. An unusable entry script stays empty, so loading
// fails with the runtime's message instead of quietly never running.
std::optional<apps::AppSpec> appSpecOf(const Plugin& p, const std::string& dir) {
  if (!p.IsApp()) return std::nullopt;
  apps::AppSpec s;
  s.name = p.name;
  s.slug = p.SlugOf();
  s.folder = p.Folder();
  s.dir = (PluginsDir(dir) / s.folder).string();
  s.entry = p.EntryPath();
  s.version = p.version;
  s.permissions = p.permissions;
  for (const auto& f : p.config) s.config.push_back({f.key, f.defaultValue});
  s.timeoutMs = static_cast<int>(p.Timeout().count());
  return s;
}

}  // namespace

void SetBoolFilterStandIn(BoolFilterStandIn f) {
  std::lock_guard lock(standInMu);
  // An empty function clears the setting instead of storing a callable that cannot be called.
  standIn = f ? std::make_shared<const BoolFilterStandIn>(std::move(f)) : nullptr;
}

bool HasApps() { return currentStandIn() != nullptr || apps::HasApps(); }

std::optional<MiddlewareResult> RunMiddlewareBefore(const Map& input) { return apps::RunMiddlewareBefore(input); }

void RunMiddlewareAfter(const Map& input) { apps::RunMiddlewareAfter(input); }

std::vector<std::string> EnabledTemplateDirs() { return EnabledTemplateDirs(dataDir()); }

void Emit(std::string_view event, const Map& data) {
  Notify(dataDir(), event, data, now());
  apps::Emit(event, data);
}

std::string ApplyFilterStr(std::string_view filter, std::string text) {
  if (filter == "filter.content") text = CallFilter(dataDir(), std::move(text));
  return apps::ApplyFilterStr(filter, std::move(text));
}

Value ApplyFilterValue(std::string_view filter, Value v) { return apps::ApplyFilterValue(filter, std::move(v)); }

std::optional<uint64_t> PureFiltersVersion(std::initializer_list<std::string_view> filters) {
  // While the function is set, no pure version is reported, so a filter answer it produced is
  // never marked as one that may be kept.
  if (currentStandIn()) return std::nullopt;
  return apps::PureFiltersVersion(filters);
}

uint64_t FilterMisses() { return apps::FilterMisses(); }

bool ApplyFilterBool(std::string_view filter, bool v, const Map& context) {
  if (auto f = currentStandIn()) return (*f)(filter, v, context);
  return apps::ApplyFilterBool(filter, v, context);
}

mq::List ApplyFilterValues(std::string_view filter, mq::List values) {
  return apps::ApplyFilterValues(filter, std::move(values));
}

std::vector<bool> ApplyFilterBools(std::string_view filter, const std::vector<bool>& v,
                                   const std::vector<Map>& contexts) {
  if (auto f = currentStandIn()) {
    std::vector<bool> out(v.size());
    // out is sized to v and filled only while both lists have an entry: 3 values with 2 contexts
    // give a third answer of false.
    for (size_t i = 0; i < v.size() && i < contexts.size(); ++i) out[i] = (*f)(filter, v[i], contexts[i]);
    return out;
  }
  return apps::ApplyFilterBools(filter, v, contexts);
}

std::string SlotHTML(std::string_view slot, const Value& data) {
  std::string html = CallHTML(dataDir(), slot);
  html += apps::SlotHTML(slot, data);
  return html;
}

std::vector<std::string> NicknameBadges(std::string_view nickname) { return NicknameBadges(dataDir(), nickname); }

std::optional<GuardResult> CheckComposeGuard(std::string_view nickname) {
  return CheckComposeGuard(dataDir(), nickname);
}

std::vector<std::string> GuardNicknames() { return GuardNicknames(dataDir()); }

Status LoadApp(std::string_view name) {
  const std::string dir = dataDir();
  auto all = CachedPlugins(dir);
  auto it = all->find(name);
  if (it == all->end()) return fail("插件不存在");
  auto spec = appSpecOf(it->second, dir);
  if (!spec) return {};
  // Every other app plugin's slug is passed along in installedSlugs.
  for (const auto& [other, p] : *all)
    if (other != name && p.IsApp()) spec->installedSlugs.push_back(p.SlugOf());
  return apps::LoadApp(std::move(*spec));
}

// Apps are keyed by LastElement of the name, and AppRunning looks them up with the same key.
void UnloadApp(std::string_view name) { apps::UnloadApp(LastElement(name)); }

Status ReloadApp(std::string_view name) {
  // Unloads before loading, so a failed load leaves the app stopped.
  UnloadApp(name);
  return LoadApp(name);
}

bool AppRunning(std::string_view name) { return apps::GetApp(LastElement(name)) != nullptr; }

}  // namespace mq::plugin
