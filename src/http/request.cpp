/*
 * Builds a Request and answers lookups on it. make() sets the target, headers and peer address,
 * then either runs the whole body through one MultipartParser (a single feed followed by finish)
 * and stores the parsed fields and files, or passes it to setBody, which parses URL-encoded forms
 * for POST, PUT and PATCH. setTarget derives the escaped path, the decoded path and the query from
 * the request-target. Body failures go through setBodyProblem, which keeps only the first.
 */
#include "http/request.h"

#include "http/cookies.h"

namespace mq::http {

namespace {


}  // namespace

Request Request::make(std::string method, std::string target, Headers headers, std::string body,
                      std::string remoteAddr) {
  Request r;
  r.setTarget(std::move(method), std::move(target));
  r.headers_ = std::move(headers);
  r.remoteAddr_ = std::move(remoteAddr);
  std::string_view ct = r.headers_.get("Content-Type");
  if (mediaType(ct) == "multipart/form-data") {
    auto boundary = multipartBoundary(ct);
    // A multipart Content-Type without a usable boundary leaves the body unparsed: no fields, no
    // files, and body_ stays empty.
    if (!boundary) {
      r.setBodyProblem(BodyProblem::Malformed, boundary.error());
      return r;
    }
    // Default MultipartLimits: 32 MiB in memory, the system temporary directory, 1000 parts, 512
    // MiB spilled.
    MultipartParser p(std::move(*boundary), {});
    auto st = p.feed(body);
    // finish() runs only after a successful feed; whichever fails first decides TooLarge or
    // Malformed through tooLarge().
    if (st) st = p.finish();
    if (!st) r.setBodyProblem(p.tooLarge() ? BodyProblem::TooLarge : BodyProblem::Malformed, st.error());
    else r.setMultipart(p.take());
  } else {
    // Non-multipart bodies, URL-encoded forms included, go through setBody so make() parses them
    // as the server does.
    r.setBody(std::move(body));
  }
  return r;
}

bool Request::setTarget(std::string method, std::string target) {
  method_ = std::move(method);
  target_ = std::move(target);
  std::string_view t = target_;
  bool absolute = t.starts_with("http://") || t.starts_with("https://");
  if (absolute) {
    // absolute-form: drop scheme and authority; the path may be empty
    size_t start = t.find("://") + 3;
    size_t slash = t.find_first_of("/?", start);
    t = slash == std::string_view::npos ? std::string_view() : t.substr(slash);
  }
  // The asterisk-form is stored as the path for any method but is accepted only for OPTIONS.
  if (t == "*") {
    escapedPath_ = path_ = "*";
    return method_ == "OPTIONS";
  }
  size_t q = t.find('?');
  std::string_view p = t.substr(0, q);
  rawQuery_ = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
  if (size_t hash = rawQuery_.find('#'); hash != std::string::npos) rawQuery_.resize(hash);
  if (p.empty() && absolute) {
    // Kept empty so that routing can tell the client the path to ask for.
    escapedPath_.clear();
    path_.clear();
  } else {
    // A target of only a query ("?a=1") gets the path "/"; any other path not starting with '/' is
    // refused.
    if (p.empty() || p.front() != '/') {
      if (p.empty() && t.starts_with("?")) p = "/";
      else return false;
    }
    escapedPath_.assign(p);
    auto decoded = unescape(p, false);
    if (!decoded) return false;
    path_ = std::move(*decoded);
  }
  // Cleared first because setTarget may be called again on the same Request.
  query_.clear();
  (void)parseQuery(rawQuery_, query_);  // like a URL's Query(): bad pairs are left out
  return true;
}

std::string Request::cookie(std::string_view name) const {
  // Every Cookie header line is searched in order; the first line holding the name wins.
  for (auto h : headers_.values("Cookie"))
    if (auto v = findCookie(h, name)) return *v;
  return {};
}

bool Request::hasCookie(std::string_view name) const {
  for (auto h : headers_.values("Cookie"))
    if (findCookie(h, name)) return true;
  return false;
}

std::string Request::pathValue(std::string_view name) const {
  for (const auto& [n, v] : pathValues_)
    if (n == name) return v;
  return {};
}

std::string Request::formValue(std::string_view name) const {
  auto it = postForm_.find(name);
  // An empty value list falls through to the query, but a present empty string is returned as is.
  if (it != postForm_.end() && !it->second.empty()) return it->second.front();
  return query(name);
}

std::string Request::postFormValue(std::string_view name) const { return firstValue(postForm_, name); }

std::span<const FilePart> Request::files(std::string_view field) const {
  auto it = files_.find(field);
  if (it == files_.end()) return {};
  // The span views the stored vector and stays valid only while files_ is not replaced.
  return it->second;
}

std::string Request::attribute(std::string_view key) const {
  auto it = attrs_.find(key);
  return it == attrs_.end() ? std::string() : it->second;
}

void Request::setBody(std::string body) {
  body_ = std::move(body);
  if (method_ != "POST" && method_ != "PUT" && method_ != "PATCH") return;
  if (mediaType(headers_.get("Content-Type")) != "application/x-www-form-urlencoded") return;
  Values v;
  auto st = parseQuery(body_, v);
  // Whatever parseQuery put into v is kept even when it reports an error.
  postForm_ = std::move(v);
  if (!st) setBodyProblem(BodyProblem::Malformed, Error("表单解析失败: " + st.error().message(), st.error()));
}

void Request::setMultipart(MultipartForm form) {
  multipart_ = true;
  postForm_ = std::move(form.values);
  files_ = std::move(form.files);
}

void Request::setBodyProblem(BodyProblem p, Error e) {
  // The first problem explains the request best; keep it.
  if (bodyProblem_ != BodyProblem::None) return;
  bodyProblem_ = p;
  bodyError_ = std::move(e);
}

}  // namespace mq::http
