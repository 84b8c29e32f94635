#pragma once
// The request pipeline wrapped around the router: security headers on
// every answer, the installation gate, plugin middleware, the CSRF cookie
// and check, address bans on the publishing paths, and the access log.
// GET /healthz is answered before the gate (200 when the database answers
// "SELECT 1" within two seconds, else 503; no log line).
// It makes the request's Ctx (context.h) with the services current when the
// request arrives; the handlers reached through `route` use that Ctx.
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "web/context.h"

namespace mq::web {

inline constexpr std::string_view kCSRFCookie = "nyx_csrf";
inline constexpr long long kCSRFMaxAge = 2592000;

// Wraps `next` (the router) in the pipeline.
http::Handler Use(http::Handler next);

// The CSRF token attached to this request by the pipeline; empty if none.
std::string CSRFToken(const http::Request& req);

// Ban tests; a database error fails the request (503), never "not banned".
Outcome<bool> isFingerprintBanned(Ctx& c);
Outcome<bool> isAddressBanned(Ctx& c);

}  // namespace mq::web
