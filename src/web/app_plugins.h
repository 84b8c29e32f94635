#pragma once
// The web side of app plugins: app routes under /x/<slug>/ and app
// back-office pages under /admin/plugins/<slug>/ (the fixed plugin
// administration routes are more specific and win), and the slot data a
// rendered page hands to the app slot handlers. The dispatch itself lives
// in src/apps/dispatch.h; this file only tells it who the visitor is.
#include <string_view>

#include "core/value.h"
#include "web/context.h"

namespace mq::web {

// Starts the script engine and gives the app system the settings store and
// the plugin log table. Call once at start-up on the main thread.
void startAppPlugins();
// Unloads every app (their workers end) once the server has stopped.
void stopAppPlugins();

Done AppRoute(Ctx& c);      // any method, "/x/..."
Done AdminAppPage(Ctx& c);  // any method, "/admin/plugins/..."

// The back-office side bar entries apps registered (nyx.adminMenu), in
// their order: maps with Slug, Label, Path and Perm.
Value pluginMenus();

// What the plugin page shows of a loaded app (its registrations, jobs,
// permissions and failures), by plugin name.
Value appInfoValue(std::string_view name);

// Puts the output of the fourteen page slots into `data` (as trusted HTML)
// when any app is loaded; `page` is the page template's name.
void fillPluginSlots(Ctx& c, std::string_view page, Map& data);

}  // namespace mq::web
