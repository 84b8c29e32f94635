#pragma once
// The points where the web layer calls into plugins. Until the plugin
// system is built these report "no plugins": no apps, no middleware
// results, filters return their input, events go nowhere.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"

namespace mq::plugin {

// Whether any plugin app is loaded (asked anew on every request).
bool HasApps();

// What an aborting before-middleware answers with.
struct MiddlewareResult {
  bool Abort = false;
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  std::optional<Value> JSON;
  std::string Redirect;
};

std::optional<MiddlewareResult> RunMiddlewareBefore(const Map& input);
void RunMiddlewareAfter(const Map& input);

// Events and filters. Filters return their input while no plugin answers.
void Emit(std::string_view event, const Map& data);
std::string ApplyFilterStr(std::string_view filter, std::string text);
Value ApplyFilterValue(std::string_view filter, Value v);
bool ApplyFilterBool(std::string_view filter, bool v, const Map& context);

// Declarative nickname guards and badges of hook plugins.
struct GuardResult {
  bool Require = false;
  std::vector<std::string> Labels;
  std::string Message;
};
std::vector<std::string> NicknameBadges(std::string_view nickname);
std::optional<GuardResult> CheckComposeGuard(std::string_view nickname);
std::vector<std::string> GuardNicknames();

// Stands in for a loaded app's boolean filters until apps exist, so the
// callers' handling of a "no" can be tested: while set, HasApps() is true
// and ApplyFilterBool answers with it. Empty to remove. Thread-safe.
using BoolFilterStandIn = std::function<bool(std::string_view filter, bool v, const Map& context)>;
void SetBoolFilterStandIn(BoolFilterStandIn f);

// Folders of enabled plugins' template overrides.
std::vector<std::string> EnabledTemplateDirs();

}  // namespace mq::plugin
