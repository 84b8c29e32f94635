#pragma once
// The points where the web layer calls into plugins: the declarative hooks
// answer first where they take part, then the app plugins (src/apps).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/dispatch.h"
#include "core/value.h"

namespace mq::plugin {

// Whether any plugin app is loaded (asked anew on every request).
bool HasApps();

// What an aborting before-middleware answers with.
using MiddlewareResult = apps::MiddlewareResult;

std::optional<MiddlewareResult> RunMiddlewareBefore(const Map& input);
void RunMiddlewareAfter(const Map& input);

// Events and filters. Filters return their input while no plugin answers.
void Emit(std::string_view event, const Map& data);
std::string ApplyFilterStr(std::string_view filter, std::string text);
Value ApplyFilterValue(std::string_view filter, Value v);
bool ApplyFilterBool(std::string_view filter, bool v, const Map& context);
// The HTML of one page slot (inserted into the page unescaped).
std::string SlotHTML(std::string_view slot, const Value& data);

// Declarative nickname guards and badges of hook plugins.
struct GuardResult {
  bool Require = false;
  std::vector<std::string> Labels;
  std::string Message;
};
std::vector<std::string> NicknameBadges(std::string_view nickname);
std::optional<GuardResult> CheckComposeGuard(std::string_view nickname);
std::vector<std::string> GuardNicknames();

// Folders of enabled plugins' template overrides.
std::vector<std::string> EnabledTemplateDirs();

}  // namespace mq::plugin
