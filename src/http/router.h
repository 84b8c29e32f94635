#pragma once
// Method-and-path router with the matching rules of Go 1.22's ServeMux.
//
// Patterns: "[METHOD ]/path". Segments are literals, one-segment
// wildcards "{name}", a final "{name...}" matching the rest, or a final
// "{$}" anchoring the end ("GET /{$}" matches only "/"). A pattern ending
// in "/" matches its whole subtree. A pattern without a method answers any
// method; one with GET also answers HEAD.
//
// When several patterns match, the most specific wins: at each segment a
// literal beats a wildcard beats a subtree, and a pattern for the request's
// method beats a pattern for any method. No match → 404 "404 page not
// found"; a path that matches only under other methods → 405 with an Allow
// header. Paths with "." or ".." segments or "//" are answered with a 301
// to the cleaned path (an absolute-form target without a path, such as
// "http://example.com", with a 301 to "/"), and "/tree" with a 301 to
// "/tree/" when only the subtree is registered. CONNECT paths are matched
// as sent, never cleaned; only the "/tree" → "/tree/" redirect applies.
//
// A pattern whose method is not CONNECT must have a clean path ("GET //"
// and "GET /a/../b" are refused at registration); patterns come from
// plugin apps at run time, so this is checked, not assumed.
//
// Deliberate differences from Go: no host patterns; two patterns that
// overlap without one being more specific are both accepted (Go panics)
// and the one whose first differing segment is more specific wins;
// redirects are 301 where Go now answers 307 (the cleaned path is the
// permanent address).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "http/request.h"
#include "http/response.h"

namespace mq::http {

using Handler = std::function<void(Request&, Response&)>;

// Limits the server applies while reading the body of a request routed here.
struct RouteOptions {
  uint64_t maxBodyBytes = 1ull << 20;     // whole body, after transfer decoding
  uint64_t maxMemoryBytes = 32ull << 20;  // multipart bytes held in memory
  // The handler never blocks (no database, no outside service, no large
  // disk reads): the server may run it on its I/O thread and skip the hand-off
  // to the handler pool.
  bool nonBlocking = false;
  // The handler may wait on an outside service (AI check, mail, a remote
  // database): the server runs it in a lane of its own, so such waits never
  // hold the threads that the other routes need.
  bool callsOutside = false;
};

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Registers `h` for `pattern`. Errors: a malformed pattern, or the same
  // pattern (method and path shape) registered twice.
  Status handle(std::string_view pattern, Handler h, RouteOptions opts = {});

  // Routes the request: sets its path values and runs the matching handler,
  // or answers 301/404/405 itself.
  void serve(Request& req, Response& res) const;

  // The limits of the route that `method` and the escaped `path` would reach
  // (the defaults when none matches). Asked by the server before it reads
  // the body.
  RouteOptions options(std::string_view method, std::string_view escapedPath) const;

  // A Handler that calls serve() on this router (which must outlive it).
  Handler handler() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Go's path cleaning for request paths: resolves "." and "..", collapses
// "//", keeps a trailing slash, always begins with "/".
std::string cleanPath(std::string_view path);

}  // namespace mq::http
