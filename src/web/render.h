#pragma once
// Page rendering and the JSON success answers every endpoint uses.
// Failures are not answered here: handlers return a Fault (context.h) and
// `answer` writes it.
#include <string_view>

#include "core/value.h"
#include "http/response.h"
#include "web/context.h"

namespace mq::web {

// Renders `page` inside `layout` with the common page keys added (Page,
// csrf, nyxVersion, site, bg, donate, user, admin, plugin_menus, slots) and
// status 200. The signed-in user and administrator come from the context
// (looked up once per request); a lookup that could not complete fails the
// page with its fault. Template execution errors are logged; what was
// written stays the answer.
Done Render(Ctx& c, std::string_view layout, std::string_view page, Map data = {});

// The page shown for an inside failure (the fault's status and generic
// message, in the site's frame); plain text when no template set exists.
void renderErrorPage(Ctx& c, const Fault& f);

// status + application/json + the value as JSON and a line break.
void JSON(http::Response& res, int status, const Value& v);
// 200 with {"ok": true, ...map} (an "ok" member of the map wins), passed
// through the plugin filter "filter.api.response" when apps are loaded.
Done okJSON(http::Response& res, Map m = {});

}  // namespace mq::web
