#include "web/plugin_seams.h"

namespace mq::plugin {

bool HasApps() { return false; }
std::optional<MiddlewareResult> RunMiddlewareBefore(const Map&) { return std::nullopt; }
void RunMiddlewareAfter(const Map&) {}
std::vector<std::string> EnabledTemplateDirs() { return {}; }

}  // namespace mq::plugin
