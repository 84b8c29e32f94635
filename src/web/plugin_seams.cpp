#include "web/plugin_seams.h"

#include <memory>
#include <mutex>

namespace mq::plugin {
namespace {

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
std::vector<std::string> EnabledTemplateDirs() { return {}; }
void Emit(std::string_view, const Map&) {}
std::string ApplyFilterStr(std::string_view, std::string text) { return text; }
Value ApplyFilterValue(std::string_view, Value v) { return v; }
bool ApplyFilterBool(std::string_view filter, bool v, const Map& context) {
  auto f = currentStandIn();
  return f ? (*f)(filter, v, context) : v;
}
std::vector<std::string> NicknameBadges(std::string_view) { return {}; }
std::optional<GuardResult> CheckComposeGuard(std::string_view) { return std::nullopt; }
std::vector<std::string> GuardNicknames() { return {}; }

}  // namespace mq::plugin
