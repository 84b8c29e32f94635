#pragma once
// The points where the web layer calls into plugins. Until the plugin
// system is built these report "no plugins": no apps, no middleware
// results, filters return their input, events go nowhere.
#include <optional>
#include <string>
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

// Folders of enabled plugins' template overrides.
std::vector<std::string> EnabledTemplateDirs();

}  // namespace mq::plugin
