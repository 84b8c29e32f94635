#include "web/plugin_seams.h"

#include <memory>
#include <mutex>

#include "plugin/registry.h"
#include "web/context.h"

namespace mq::plugin {
namespace {

std::string dataDir() { return web::services()->dataDir; }
std::string now() {
  auto s = web::services();
  return s->now ? s->now() : std::string();
}

std::mutex standInMu;
std::shared_ptr<const BoolFilterStandIn> standIn;

std::shared_ptr<const BoolFilterStandIn> currentStandIn() {
  std::lock_guard lock(standInMu);
  return standIn;
}

}  // namespace

void SetBoolFilterStandIn(BoolFilterStandIn f) {
  std::lock_guard lock(standInMu);
  standIn = f ? std::make_shared<const BoolFilterStandIn>(std::move(f)) : nullptr;
}

bool HasApps() { return currentStandIn() != nullptr; }
std::optional<MiddlewareResult> RunMiddlewareBefore(const Map&) { return std::nullopt; }
void RunMiddlewareAfter(const Map&) {}

std::vector<std::string> EnabledTemplateDirs() {
  std::vector<std::string> dirs = EnabledTemplateDirs(dataDir());
  return dirs;
}

void Emit(std::string_view event, const Map& data) {
  Notify(dataDir(), event, data, now());
}

std::string ApplyFilterStr(std::string_view filter, std::string text) {
  if (filter == "filter.content") text = CallFilter(dataDir(), std::move(text));
  return text;
}

Value ApplyFilterValue(std::string_view, Value v) { return v; }
bool ApplyFilterBool(std::string_view filter, bool v, const Map& context) {
  auto f = currentStandIn();
  return f ? (*f)(filter, v, context) : v;
}

std::string SlotHTML(std::string_view slot, const Map&) {
  std::string html = CallHTML(dataDir(), slot);
  return html;
}

std::vector<std::string> NicknameBadges(std::string_view nickname) {
  std::vector<std::string> badges = NicknameBadges(dataDir(), nickname);
  return badges;
}

std::optional<GuardResult> CheckComposeGuard(std::string_view nickname) {
  std::optional<GuardResult> guard = CheckComposeGuard(dataDir(), nickname);
  return guard;
}

std::vector<std::string> GuardNicknames() {
  std::vector<std::string> nicks = GuardNicknames(dataDir());
  return nicks;
}

Status LoadApp(std::string_view) { return {}; }
void UnloadApp(std::string_view) {}
Status ReloadApp(std::string_view) { return {}; }
bool AppRunning(std::string_view) { return false; }

}  // namespace mq::plugin
