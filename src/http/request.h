#pragma once
// The request a handler sees. The server fills it completely before the
// handler runs: the head, the peer address, and the body already read
// (in memory, as parsed form fields, or as multipart fields and files)
// within the matched route's limits. Tests and other callers build one
// with Request::make.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "http/forms.h"
#include "http/headers.h"
#include "http/multipart.h"

namespace mq::metrics {
class RouteStats;
}

namespace mq::http {

// Why the body could not be given to the handler in full.
enum class BodyProblem {
  None,
  TooLarge,   // more bytes than the route allows (the rest was not read), or a
              // multipart form past its memory, part-count or spill limits
  Malformed,  // a form or multipart body that does not parse, or a broken transfer
};

class Request {
 public:
  Request() = default;
  Request(Request&&) = default;
  Request& operator=(Request&&) = default;

  // A request as the server would hand it over: `target` is the
  // request-target ("/path?query"); a body with a form Content-Type set in
  // `headers` is parsed as the server parses it.
  static Request make(std::string method, std::string target, Headers headers = {},
                      std::string body = {}, std::string remoteAddr = "127.0.0.1:1234");

  const std::string& method() const { return method_; }
  // The request-target exactly as received.
  const std::string& target() const { return target_; }
  // The URL path, percent-decoded ("/a%20b" → "/a b"). Empty for an
  // absolute-form target without a path ("http://example.com"), which the
  // router answers with a redirect to "/".
  const std::string& path() const { return path_; }
  // The path as sent, still escaped (what routing matches segment by segment).
  const std::string& escapedPath() const { return escapedPath_; }
  const std::string& rawQuery() const { return rawQuery_; }
  // The first value of query parameter `name`, or empty text.
  std::string query(std::string_view name) const { return firstValue(query_, name); }
  const Values& queryValues() const { return query_; }

  // The first value of header `name` (case-insensitive), or empty text.
  std::string_view header(std::string_view name) const { return headers_.get(name); }
  const Headers& headers() const { return headers_; }
  // The value of the first cookie called `name`, or empty text.
  std::string cookie(std::string_view name) const;
  bool hasCookie(std::string_view name) const;

  // The peer address as the connection gives it: "127.0.0.1:50312", "[::1]:40000".
  const std::string& remoteAddr() const { return remoteAddr_; }
  // The value matched by router wildcard {name}, or empty text.
  std::string pathValue(std::string_view name) const;

  // The raw body for bodies that are not multipart (empty for multipart).
  const std::string& body() const { return body_; }
  // Like Go's FormValue: the first value of `name` among the body's form
  // fields (URL-encoded or multipart), then the query.
  std::string formValue(std::string_view name) const;
  // The first value of `name` among the body's form fields only.
  std::string postFormValue(std::string_view name) const;
  const Values& postForm() const { return postForm_; }
  // The uploaded files of multipart field `field`, in the order sent.
  std::span<const FilePart> files(std::string_view field) const;
  bool isMultipart() const { return multipart_; }

  // What went wrong with the body, if anything; bodyError() explains it.
  BodyProblem bodyProblem() const { return bodyProblem_; }
  const std::optional<Error>& bodyError() const { return bodyError_; }

  // Per-request values attached by the request pipeline (e.g. the CSRF token).
  std::map<std::string, std::string, std::less<>>& attributes() { return attrs_; }
  const std::map<std::string, std::string, std::less<>>& attributes() const { return attrs_; }
  std::string attribute(std::string_view key) const;

  // ---- filled by the server and the router ----
  // Sets method and target and derives path, escaped path and query.
  // Returns false when the target is not an origin-form path.
  bool setTarget(std::string method, std::string target);
  Headers& mutableHeaders() { return headers_; }
  void setRemoteAddr(std::string addr) { remoteAddr_ = std::move(addr); }
  // Stores a non-multipart body and, for a URL-encoded form with POST, PUT
  // or PATCH, parses its fields (a bad escape marks the body malformed).
  void setBody(std::string body);
  void setMultipart(MultipartForm form);
  void setBodyProblem(BodyProblem p, Error e);
  void setPathValues(std::vector<std::pair<std::string, std::string>> v) { pathValues_ = std::move(v); }
  // The counters of the route pattern that matched (set by the router;
  // nullptr before routing or when nothing matched).
  metrics::RouteStats* routeStats() const { return routeStats_; }
  void setRouteStats(metrics::RouteStats* s) { routeStats_ = s; }

 private:
  std::string method_, target_, path_, escapedPath_, rawQuery_;
  Values query_;
  Headers headers_;
  std::string remoteAddr_;
  std::vector<std::pair<std::string, std::string>> pathValues_;
  std::string body_;
  Values postForm_;
  std::map<std::string, std::vector<FilePart>, std::less<>> files_;
  bool multipart_ = false;
  BodyProblem bodyProblem_ = BodyProblem::None;
  std::optional<Error> bodyError_;
  std::map<std::string, std::string, std::less<>> attrs_;
  metrics::RouteStats* routeStats_ = nullptr;
};

}  // namespace mq::http
