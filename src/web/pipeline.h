#pragma once
// The request pipeline wrapped around the router: security headers on
// every answer, the installation gate, plugin middleware, the CSRF cookie
// and check, address bans on the publishing paths, and the access log.
// Also the request-identity helpers handlers share.
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"
#include "http/router.h"

namespace mq::web {

inline constexpr std::string_view kCSRFCookie = "nyx_csrf";
inline constexpr long long kCSRFMaxAge = 2592000;

// Wraps `next` (the router) in the pipeline.
http::Handler Use(http::Handler next);

// The CSRF token attached to this request by the pipeline; empty if none.
std::string CSRFToken(const http::Request& req);
// An active X-API-Key; records its use (last_used).
bool HasAPIKey(const http::Request& req);
bool IsFingerprintBanned(std::string_view fingerprint);
bool isBanned(std::string_view ip);
// The active-key test without recording the use.
bool exemptCSRF(const http::Request& req);

// The visitor's address (trusted-proxy rule).
std::string ClientIP(const http::Request& req);
// X-Fingerprint, else the form field "fingerprint"; at most 128 bytes.
std::string FingerprintOf(const http::Request& req);

}  // namespace mq::web
