#include "web/plugin_seams.h"

#include "apps/registry.h"

namespace mq::plugin {

bool HasApps() {
  return apps::HasApps();
}

std::optional<MiddlewareResult> RunMiddlewareBefore(const Map& input) {
  return apps::RunMiddlewareBefore(input);
}

void RunMiddlewareAfter(const Map& input) {
  apps::RunMiddlewareAfter(input);
}

std::vector<std::string> EnabledTemplateDirs() { return {}; }

void Emit(std::string_view event, const Map& data) {
  apps::Emit(event, data);
}

std::string ApplyFilterStr(std::string_view filter, std::string text) {
  return apps::ApplyFilterStr(filter, std::move(text));
}

Value ApplyFilterValue(std::string_view filter, Value v) {
  return apps::ApplyFilterValue(filter, std::move(v));
}

bool ApplyFilterBool(std::string_view filter, bool v, const Map& context) {
  return apps::ApplyFilterBool(filter, v, context);
}

std::string SlotHTML(std::string_view slot, const Value& data) {
  return apps::SlotHTML(slot, data);
}

std::vector<std::string> NicknameBadges(std::string_view) { return {}; }
std::optional<GuardResult> CheckComposeGuard(std::string_view) { return std::nullopt; }
std::vector<std::string> GuardNicknames() { return {}; }

}  // namespace mq::plugin
