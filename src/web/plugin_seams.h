#pragma once
// The points where the web layer calls into plugins. Each seam runs the
// declarative hooks of enabled plugins first (plugin/hooks.h, with the
// published services' data folder and clock), then the handlers of loaded
// app plugins (src/apps).
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/dispatch.h"
#include "core/error.h"
#include "core/value.h"
#include "plugin/hooks.h"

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
// A page's worth at once (one call per app for the whole batch): each item
// as ApplyFilterValue / ApplyFilterBool would answer it alone.
mq::List ApplyFilterValues(std::string_view filter, mq::List values);
std::vector<bool> ApplyFilterBools(std::string_view filter, const std::vector<bool>& v, const std::vector<Map>& contexts);

// Whether the answer made through these filter chains may be kept: the
// version of the apps' registrations when every app handler of them is
// declared pure (nullopt otherwise, and while a stand-in is set), and how
// many filter calls failed on this thread (see apps/dispatch.h).
std::optional<uint64_t> PureFiltersVersion(std::initializer_list<std::string_view> filters);
uint64_t FilterMisses();

// The HTML of a page slot (trusted markup, inserted unescaped), `data`
// being what the page tells slot handlers.
std::string SlotHTML(std::string_view slot, const Value& data);

// Declarative nickname guards and badges of hook plugins.
std::vector<std::string> NicknameBadges(std::string_view nickname);
std::optional<GuardResult> CheckComposeGuard(std::string_view nickname);
std::vector<std::string> GuardNicknames();

// Folders of enabled plugins' template overrides.
std::vector<std::string> EnabledTemplateDirs();

// App lifecycle by plugin name: the plugin's manifest read from its folder,
// its app started on a worker of its own (or stopped). A plugin without an
// app loads nothing and succeeds.
Status LoadApp(std::string_view name);
void UnloadApp(std::string_view name);
Status ReloadApp(std::string_view name);
bool AppRunning(std::string_view name);

// Stands in for a loaded app's boolean filters, so the callers' handling of
// a "no" can be tested without writing an app: while set, HasApps() is true
// and ApplyFilterBool(s) answer with it. Empty to remove. Thread-safe.
using BoolFilterStandIn = std::function<bool(std::string_view filter, bool v, const Map& context)>;
void SetBoolFilterStandIn(BoolFilterStandIn f);

}  // namespace mq::plugin
