#pragma once
// Browser-friendly "not found" and "method not allowed" answers.
//
// The router and the handlers answer 404 and 405 with a short plain-text
// body. A reader who follows a dead link in a browser should instead land
// on a page in the site's frame (title, document language, a way home). So
// after the handler has run, a 404 or 405 whose body is plain text is
// re-rendered as the page `pg_error` when the request says it accepts
// text/html and is not a script's request. The status and the other
// headers (Allow among them) stay; every other client keeps the plain text.
// Stateless; called on request threads.
#include <string_view>

#include "web/context.h"

namespace mq::web {

// Whether an Accept header value lists text/html with a non-zero quality.
bool acceptsHTML(std::string_view accept);

// Turns a plain-text 404/405 in `res` into the framed error page when the
// request accepts HTML; leaves every other answer alone.
void frameErrorPage(Ctx& c);

}  // namespace mq::web
