#include "web/plugin_seams.h"

namespace mq::plugin {

bool HasApps() { return false; }
std::optional<MiddlewareResult> RunMiddlewareBefore(const Map&) { return std::nullopt; }
void RunMiddlewareAfter(const Map&) {}
std::vector<std::string> EnabledTemplateDirs() { return {}; }
void Emit(std::string_view, const Map&) {}
std::string ApplyFilterStr(std::string_view, std::string text) { return text; }
Value ApplyFilterValue(std::string_view, Value v) { return v; }
bool ApplyFilterBool(std::string_view, bool v, const Map&) { return v; }
std::vector<std::string> NicknameBadges(std::string_view) { return {}; }
std::optional<GuardResult> CheckComposeGuard(std::string_view) { return std::nullopt; }
std::vector<std::string> GuardNicknames() { return {}; }

}  // namespace mq::plugin
