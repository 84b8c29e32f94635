/*
 * Registers route patterns into one trie per method and dispatches requests through them. handle()
 * splits an optional method from a slash path, turns the path into segments (literals, {name},
 * {name...}, {$}, trailing slash), walks or grows the trie under methods[method] and stores a
 * shared Route at the leaf, refusing duplicates. serve() cleans the request path and matches it: a
 * literal beats a one-segment wildcard, which beats a subtree. It tries the request's method, then
 * GET for HEAD, then method-less patterns. It redirects to a slash-ended or cleaned path, answers
 * 405 or 404, and otherwise records wildcard values and stats on the Request before calling the
 * handler.
 */
#include "http/router.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/metrics.h"

namespace mq::http {

namespace {

// A path segment of a pattern; wild and multi with an empty name stands for a trailing slash.
struct Segment {
  std::string s;  // literal text, or the wildcard's name ("" for a trailing slash)
  bool wild = false;
  bool multi = false;
};

struct Route {
  std::string pattern;
  Handler handler;
  RouteOptions options;
  metrics::RouteStats* stats = nullptr;  // counts of this pattern, kept for the process's life
  std::vector<std::string> names;  // names of recorded wildcards, in order
  size_t segments = 0;
  bool subtree = false;  // ends in "/" or "{name...}"
};

// A trie node: literal children by decoded text, at most one single-segment wildcard child and one
// subtree child; wildcard names live in Route, not in nodes.
struct Node {
  std::shared_ptr<Route> route;  // set on leaves
  std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
  std::unique_ptr<Node> single;  // "{name}"
  std::unique_ptr<Node> multi;   // "{name...}" or trailing "/"
  // Whether the subtree child records the remaining path as a wildcard value.
  bool multiNamed = false;
};

// Visible ASCII other than the separator characters, as HTTP method tokens require.
bool tokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

bool validWildcardName(std::string_view n) {
  if (n.empty()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    unsigned char c = n[i];
    // Digits are allowed only after the first character: "id2" passes, "2id" does not.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80 || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

std::string segUnescape(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return std::string(s);
  auto r = unescape(s, false);
  // A segment that does not decode ("%zz") is kept as sent.
  return r ? std::move(*r) : std::string(s);
}

// Splits off the first segment of `path` (which begins with "/"); a path
// of only "/" gives the segment "/", matched by "{$}".
std::pair<std::string, std::string_view> firstSegment(std::string_view path) {
  // Example: "/a%20b/c" gives {"a b", "/c"}; "/a/" gives {"a", "/"}, and that "/" then gives the
  // segment "/".
  if (path == "/") return {"/", {}};
  path.remove_prefix(1);
  size_t i = path.find('/');
  if (i == std::string_view::npos) i = path.size();
  return {segUnescape(path.substr(0, i)), path.substr(i)};
}

const Node* matchPath(const Node* n, std::string_view path, std::vector<std::string>& matches) {
  if (!n) return nullptr;
  // The whole path is consumed, so only a node carrying a route counts.
  if (path.empty()) return n->route ? n : nullptr;
  auto [seg, rest] = firstSegment(path);
  // A literal beats a one-segment wildcard, which beats a subtree.
  if (auto it = n->children.find(seg); it != n->children.end()) {
    // Backtracking: values pushed by a failed branch are cut back to the mark before the next
    // choice is tried.
    size_t mark = matches.size();
    if (auto l = matchPath(it->second.get(), rest, matches)) return l;
    matches.resize(mark);
  }
  // The bare "/" of a trailing slash is never captured by {name}; only {$} or a subtree takes it.
  if (seg != "/" && n->single) {
    size_t mark = matches.size();
    matches.push_back(seg);
    if (auto l = matchPath(n->single.get(), rest, matches)) return l;
    matches.resize(mark);
  }
  if (n->multi) {
    // The rest after its leading slash is decoded as one string, so "/files/a/b" records "a/b" and
    // "%2F" becomes '/'.
    if (n->multiNamed) matches.push_back(segUnescape(path.substr(1)));
    return n->multi.get();
  }
  return nullptr;
}

// Go's path.Clean on a slash-rooted path.
std::string cleanRooted(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (auto s : parts) {
    out += '/';
    out += s;
  }
  return out.empty() ? "/" : out;
}

size_t countSlashes(std::string_view s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '/')); }

}  // namespace

std::string cleanPath(std::string_view p) {
  // A trailing slash survives cleaning: "/a/b/" stays "/a/b/", "a/.." becomes "/".
  if (p.empty()) return "/";
  std::string rooted = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = cleanRooted(rooted);
  if (rooted.back() == '/' && np != "/") np += '/';
  return np;
}

struct Router::Impl {
  std::map<std::string, Node, std::less<>> methods;  // "" = any method
  std::vector<std::shared_ptr<Route>> routes;

  struct Match {
    const Node* node = nullptr;
    std::vector<std::string> values;
  };

  Match match(std::string_view method, std::string_view path) const {
    Match m;
    // The "" tree holds method-less patterns, so an empty method goes straight to it below.
    if (auto it = methods.find(method); it != methods.end() && !method.empty()) {
      if ((m.node = matchPath(&it->second, path, m.values))) return m;
      m.values.clear();
    }
    if (method == "HEAD") {
      if (auto it = methods.find("GET"); it != methods.end()) {
        if ((m.node = matchPath(&it->second, path, m.values))) return m;
        m.values.clear();
      }
    }
    if (auto it = methods.find(""); it != methods.end()) m.node = matchPath(&it->second, path, m.values);
    return m;
  }

  // A match that consumed the whole path, not just the rest of a subtree.
  static bool exact(const Node* n, std::string_view path) {
    if (!n) return false;
    // Every node matchPath returns carries a route, so dereferencing is safe once n is non-null.
    const Route& r = *n->route;
    if (!r.subtree) return true;
    if (!path.ends_with('/')) return false;
    return r.segments == countSlashes(path);
  }

  std::vector<std::string> allowed(std::string_view path) const {
    // A std::set keeps the Allow list sorted and free of duplicates; method-less patterns are left
    // out, and GET implies HEAD.
    std::set<std::string> ms;
    for (const auto& [m, node] : methods) {
      if (m.empty()) continue;
      std::vector<std::string> tmp;
      if (matchPath(&node, path, tmp)) ms.insert(m);
    }
    if (ms.count("GET")) ms.insert("HEAD");
    return {ms.begin(), ms.end()};
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Status Router::handle(std::string_view pattern, Handler h, RouteOptions opts) {
  std::string_view rest = pattern;
  std::string method;
  // Example: "GET /a/{id}" gives method "GET" and path "/a/{id}"; without a space or tab the
  // pattern has no method.
  if (size_t sp = rest.find_first_of(" \t"); sp != std::string_view::npos) {
    method.assign(rest.substr(0, sp));
    rest.remove_prefix(sp);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    for (unsigned char c : method)
      if (!tokenChar(c)) return fail("路由模式的方法无效: " + std::string(pattern));
  }
  if (rest.empty() || rest.front() != '/') return fail("路由模式必须以 / 开头: " + std::string(pattern));
  // Requests with a method are matched on their cleaned path, so such a
  // pattern could never be reached (CONNECT paths are matched as sent).
  if (!method.empty() && method != "CONNECT" && rest != cleanPath(rest))
    return fail("路由模式的路径不规范（含 //、. 或 .. 段）: " + std::string(pattern));
  if (!h) return fail("路由缺少处理函数: " + std::string(pattern));

  std::vector<Segment> segs;
  std::set<std::string, std::less<>> seen;
  std::string_view p = rest;
  while (!p.empty()) {
    // Each pass removes one '/'; an empty remainder means the pattern ended in a slash, which
    // becomes a subtree.
    p.remove_prefix(1);  // the '/'
    if (p.empty()) {
      segs.push_back({"", true, true});
      break;
    }
    size_t i = p.find('/');
    if (i == std::string_view::npos) i = p.size();
    std::string_view seg = p.substr(0, i);
    p.remove_prefix(i);
    size_t brace = seg.find('{');
    if (brace == std::string_view::npos) {
      // Literal segments are decoded as request segments are, so "/a%20b" matches a request for
      // "/a b".
      segs.push_back({segUnescape(seg), false, false});
      continue;
    }
    // A wildcard must fill its segment: "{id}.json" is refused.
    if (brace != 0 || seg.back() != '}') return fail("路由模式的通配段无效: " + std::string(pattern));
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!p.empty()) return fail("{$} 只能位于路由模式末尾: " + std::string(pattern));
      // {$} is stored as the literal child "/", which firstSegment produces for a bare trailing
      // slash.
      segs.push_back({"/", false, false});
      break;
    }
    bool multi = name.ends_with("...");
    if (multi) {
      name.remove_suffix(3);
      if (!p.empty()) return fail("{...} 只能位于路由模式末尾: " + std::string(pattern));
    }
    if (!validWildcardName(name)) return fail("路由模式的通配名无效: " + std::string(pattern));
    if (!seen.insert(std::string(name)).second) return fail("路由模式的通配名重复: " + std::string(pattern));
    segs.push_back({std::string(name), true, multi});
  }

  auto route = std::make_shared<Route>();
  route->pattern = std::string(pattern);
  route->handler = std::move(h);
  route->options = opts;
  route->stats = metrics::route(pattern);
  route->segments = segs.size();
  // A subtree route matches any longer path below it; exact() treats it differently.
  route->subtree = !segs.empty() && segs.back().multi;

  Node* n = &impl_->methods[method];
  for (const auto& s : segs) {
    if (s.multi) {
      if (!n->multi) n->multi = std::make_unique<Node>();
      // Unnamed trailing-slash subtrees record nothing, so names stay aligned with captured
      // values.
      n->multiNamed = !s.s.empty();
      if (!s.s.empty()) route->names.push_back(s.s);
      n = n->multi.get();
    } else if (s.wild) {
      if (!n->single) n->single = std::make_unique<Node>();
      route->names.push_back(s.s);
      n = n->single.get();
    } else {
      auto& c = n->children[s.s];
      if (!c) c = std::make_unique<Node>();
      n = c.get();
    }
  }
  // Duplicates are judged on shape, not wildcard names: "GET /a/{x}" and "GET /a/{y}" reach the
  // same node and collide.
  if (n->route) return fail("路由模式重复注册: " + std::string(pattern) + " 与 " + n->route->pattern);
  n->route = route;
  impl_->routes.push_back(std::move(route));
  return {};
}

// The path a request is matched on: cleaned, except for CONNECT, whose
// path is taken as sent. Empty when the request cannot be routed.
static std::string routingPath(std::string_view method, std::string_view escaped) {
  // A path without a leading slash gives empty text, which serve answers with 400; an empty path
  // cleans to "/".
  if (method == "CONNECT") return escaped.starts_with('/') ? std::string(escaped) : std::string();
  // An empty path (absolute-form target without one) cleans to "/".
  if (!escaped.empty() && escaped.front() != '/') return {};
  return cleanPath(escaped);
}

void Router::serve(Request& req, Response& res) const {
  const std::string& escaped = req.escapedPath();
  std::string path = routingPath(req.method(), escaped);
  if (path.empty()) {
    res.text(400, "400 Bad Request\n");
    return;
  }
  auto m = impl_->match(req.method(), path);
  // Example: with only "/tree/" registered, "/tree" matches no route exactly, "/tree/" does, and
  // the client gets 301 to "/tree/" with its query.
  if (!Impl::exact(m.node, path) && !path.ends_with('/')) {
    // "/tree" when only "/tree/" is registered.
    std::string withSlash = path + "/";
    auto m2 = impl_->match(req.method(), withSlash);
    if (Impl::exact(m2.node, withSlash)) {
      res.redirect(301, req.rawQuery().empty() ? withSlash : withSlash + "?" + req.rawQuery());
      return;
    }
  }
  // The cleaning redirect comes before the 404 check: "/a/../b" is sent to "/b" whether or not
  // "/b" exists; CONNECT paths are never cleaned, so they never get here.
  if (path != escaped) {
    res.redirect(301, req.rawQuery().empty() ? path : path + "?" + req.rawQuery());
    return;
  }
  if (!m.node) {
    // A path that some method's patterns would match gets 405 with their Allow list; otherwise
    // 404.
    auto allowed = impl_->allowed(path);
    if (!allowed.empty()) {
      std::string allow;
      for (const auto& a : allowed) allow += (allow.empty() ? "" : ", ") + a;
      res.headers().set("Allow", allow);
      res.headers().set("X-Content-Type-Options", "nosniff");
      res.text(405, "Method Not Allowed\n");
      return;
    }
    res.headers().set("X-Content-Type-Options", "nosniff");
    res.text(404, "404 page not found\n");
    return;
  }
  const Route& r = *m.node->route;
  std::vector<std::pair<std::string, std::string>> values;
  // Names and captured values are paired by position, up to the shorter list.
  for (size_t i = 0; i < r.names.size() && i < m.values.size(); ++i) values.emplace_back(r.names[i], std::move(m.values[i]));
  req.setPathValues(std::move(values));
  req.setRouteStats(r.stats);
  r.handler(req, res);
}

RouteOptions Router::options(std::string_view method, std::string_view escapedPath) const {
  // Same cleaning and matching as serve but without redirects; an unroutable or unmatched path
  // gives default RouteOptions.
  std::string path = routingPath(method, escapedPath);
  if (path.empty()) return {};
  auto m = impl_->match(method, path);
  return m.node ? m.node->route->options : RouteOptions{};
}

Handler Router::handler() const {
  // The lambda captures this, so the Router must outlive the handler and stay at the same address.
  return [this](Request& req, Response& res) { serve(req, res); };
}

}  // namespace mq::http
