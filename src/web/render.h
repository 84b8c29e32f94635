#pragma once
// Page rendering and the JSON answers every endpoint uses, plus the
// request readers handlers share (path and form integers, the signed-in
// front-site user).
#include <optional>
#include <string_view>

#include "core/value.h"
#include "db/models.h"
#include "http/request.h"
#include "http/response.h"

namespace mq::web {

// Renders `page` inside `layout` with the common page keys added (Page,
// csrf, nyxVersion, site, bg, donate, user, admin, plugin_menus, slots).
// Execution errors are logged; what was written stays the answer.
void Render(http::Response& res, const http::Request& req, std::string_view layout, std::string_view page,
            Map data = {});

// status + application/json + the value as JSON and a line break.
void JSON(http::Response& res, int status, const Value& v);
// 200 with {"ok": true, ...map} (an "ok" member of the map wins).
void okJSON(http::Response& res, Map m = {});
// {"ok": false, "msg": msg} with the status.
void failJSON(http::Response& res, int status, std::string_view msg);
// Plain-text error answers: the message and a line break.
void plain(http::Response& res, int status, std::string_view msg);

// The route wildcard `name` as a base-10 integer; 0 when empty or not a number.
int64_t pathInt64(const http::Request& req, std::string_view name);
// The trimmed form value `name` (body, then query) as an integer; 0 otherwise.
int64_t formInt64(const http::Request& req, std::string_view name);
// Parses a whole base-10 integer (optional sign); nothing otherwise.
std::optional<int64_t> parseInt64(std::string_view text);

// The signed-in, active front-site user of the request.
std::optional<User> CurrentUser(const http::Request& req);

// Whether the request came from the page script.
bool isXHR(const http::Request& req);

// Registers the web layer's template functions; call before SetupTemplates.
void registerTemplateFuncs();

}  // namespace mq::web
