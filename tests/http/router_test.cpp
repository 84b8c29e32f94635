/*
 * Tests the Router on its own, without sockets, by building made requests and reading the Response
 * it fills. tableRouter registers patterns whose handlers echo their own pattern plus any captured
 * path values, so the body of a 200 tells which pattern won. route() serves one request and
 * returns the status, the body and either the Allow header (on 405) or the Location header
 * (otherwise). The tests check pattern precedence, redirects to cleaned paths, error text, pattern
 * validation, CONNECT handling, absolute-form targets, per-route options and cleanPath.
 */
#include "http/router.h"

#include <gtest/gtest.h>

namespace mq::http {
namespace {

// A router whose handlers answer with their own pattern and path values.
Router tableRouter(const std::vector<std::string>& patterns) {
  Router r;
  for (const auto& p : patterns) {
    // p is captured by value, so each handler keeps its own pattern after the loop moves on. A
    // match on "GET /post/{id}" for "/post/42" answers "GET /post/{id} id=42"; names whose value
    // is empty add nothing.
    auto st = r.handle(p, [p](Request& req, Response& res) {
      std::string v = p;
      for (const char* name : {"id", "slug", "rest"})
        if (!req.pathValue(name).empty()) v += " " + std::string(name) + "=" + req.pathValue(name);
      res.text(200, v);
    });
    // A rejected pattern fails the test but does not stop the loop, so the router is still built
    // from the others.
    EXPECT_TRUE(st) << p;
  }
  return r;
}

// The result of one routed request, flattened so that table cases can compare a single string.
struct Answer {
  int status;
  std::string body;
  std::string header;  // Allow or Location
};

Answer route(const Router& r, const std::string& method, const std::string& target) {
  Request req = Request::make(method, target);
  Response res;
  r.serve(req, res);
  // A 405 is checked by its Allow list and a 301 by its Location; for a 404 neither header is set,
  // so the cases expect an empty string.
  std::string h(res.headers().get(res.status() == 405 ? "Allow" : "Location"));
  return {res.status(), res.body(), h};
}

TEST(Router, SiteTableChoosesTheMostSpecificPattern) {
  Router r = tableRouter({
      "GET /static/", "GET /favicon.svg", "GET /{$}", "GET /post/{id}", "GET /post/{id}/edit",
      "POST /post/{id}/edit", "POST /post/{id}/delete", "GET /admin", "GET /admin/plugins",
      "POST /admin/plugins/upload", "/x/", "/admin/plugins/", "GET /u/{id}", "GET /files/{rest...}",
  });
  struct Case {
    std::string method, target;
    int status;
    std::string body;  // for 200: the pattern (and values); else the Allow/Location header
  };
  // HEAD "/" reaches "GET /{$}", which is also why the Allow lists read "GET, HEAD". "/static" is
  // redirected to "/static/" only because the subtree "/static/" is registered, while "/post/42/"
  // is a 404 because {id} takes exactly one segment. "/post/a%2Fb" gives id=a/b, so the escaped
  // slash is decoded only after the segment was matched.
  std::vector<Case> cases = {
      {"GET", "/", 200, "GET /{$}"},
      {"HEAD", "/", 200, "GET /{$}"},
      {"GET", "/nope", 404, ""},
      {"GET", "/static/app.css", 200, "GET /static/"},
      {"GET", "/static/", 200, "GET /static/"},
      {"GET", "/static", 301, "/static/"},
      {"GET", "/static/a/b/c.js", 200, "GET /static/"},
      {"GET", "/post/42", 200, "GET /post/{id} id=42"},
      {"GET", "/post/42/", 404, ""},
      {"GET", "/post/%E4%BD%A0", 200, "GET /post/{id} id=你"},
      {"GET", "/post/a%2Fb", 200, "GET /post/{id} id=a/b"},
      {"GET", "/post/42/edit", 200, "GET /post/{id}/edit id=42"},
      {"POST", "/post/42/edit", 200, "POST /post/{id}/edit id=42"},
      {"DELETE", "/post/42/edit", 405, "GET, HEAD, POST"},
      {"GET", "/post/42/delete", 405, "POST"},
      {"POST", "/post/42", 405, "GET, HEAD"},
      {"POST", "/", 405, "GET, HEAD"},
      {"GET", "/admin", 200, "GET /admin"},
      {"GET", "/admin/plugins", 200, "GET /admin/plugins"},
      {"POST", "/admin/plugins/upload", 200, "POST /admin/plugins/upload"},
      // Only POST is registered for upload: other methods fall to the subtree.
      {"GET", "/admin/plugins/upload", 200, "/admin/plugins/"},
      {"PATCH", "/admin/plugins/demo/page", 200, "/admin/plugins/"},
      {"DELETE", "/x/demo/items/1", 200, "/x/"},
      {"GET", "/x", 301, "/x/"},
      {"GET", "/x?a=1", 301, "/x/?a=1"},
      {"GET", "/u/7", 200, "GET /u/{id} id=7"},
      {"GET", "/files/a/b%20c", 200, "GET /files/{rest...} rest=a/b c"},
      // Unclean paths are redirected to their cleaned form, query kept.
      {"GET", "/post/../admin", 301, "/admin"},
      {"GET", "/static//app.css", 301, "/static/app.css"},
      {"GET", "/./post/1?x=2", 301, "/post/1?x=2"},
  };
  // The cases expect a body only for 200 answers; every other status is judged by its header
  // alone.
  for (const auto& c : cases) {
    auto a = route(r, c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    if (c.status == 200) EXPECT_EQ(a.body, c.body) << c.method << " " << c.target;
    else EXPECT_EQ(a.header, c.body) << c.method << " " << c.target;
  }
}

TEST(Router, ErrorAnswersAreGoStyleText) {
  Router r = tableRouter({"GET /a"});
  Request req = Request::make("GET", "/b");
  Response res;
  r.serve(req, res);
  EXPECT_EQ(res.status(), 404);
  EXPECT_EQ(res.body(), "404 page not found\n");
  EXPECT_EQ(res.headers().get("Content-Type"), "text/plain; charset=utf-8");
  Request post = Request::make("POST", "/a");
  Response res2;
  r.serve(post, res2);
  EXPECT_EQ(res2.status(), 405);
  EXPECT_EQ(res2.body(), "Method Not Allowed\n");
}

TEST(Router, RejectsBadAndDuplicatePatterns) {
  Router r;
  auto h = [](Request&, Response&) {};
  EXPECT_TRUE(r.handle("GET /post/{id}", h));
  // Patterns that differ only in their wildcard names have the same shape, so the second one is
  // refused.
  EXPECT_FALSE(r.handle("GET /post/{n}", h));  // same shape
  EXPECT_TRUE(r.handle("POST /post/{id}", h));  // other method
  for (const char* bad : {"post", "GET post", "GET /a/{$}/b", "GET /a{id}", "GET /{a}/{a}", "GET /{x...}/y", "GET /{}"})
    EXPECT_FALSE(r.handle(bad, h)) << bad;
  // A method's requests are matched on clean paths: an unclean pattern
  // could never be reached. CONNECT and method-less patterns match as sent.
  for (const char* unclean : {"GET //", "GET /a/../b", "POST /a/./b", "GET /a//b/", "PUT /a/.."}) {
    auto st = r.handle(unclean, h);
    ASSERT_FALSE(st) << unclean;
    // The message must carry the unclean-path wording, so the refusal is known to come from
    // cleaning and not from a syntax check.
    EXPECT_NE(st.error().message().find("不规范"), std::string::npos) << st.error().message();
  }
  // "GET /a/{b}/" is clean, since a trailing slash after a wildcard survives cleaning.
  for (const char* ok : {"CONNECT //x", "//foo", "GET /a/{b}/"}) EXPECT_TRUE(r.handle(ok, h)) << ok;
}

// CONNECT paths are routed as sent (no cleaning), with only the "/tree"
// → "/tree/" redirect; other methods get the cleaned path.
TEST(Router, ConnectPathsAreNotCleaned) {
  Router r = tableRouter({"/", "/foo/", "/foo", "/bar/", "//foo"});
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // CONNECT "/foo/../bar/./..//baz" is matched raw against the "/foo/" subtree, while GET of the
  // same target is cleaned to "/baz" and redirected there.
  std::vector<Case> cases = {
      {"CONNECT", "/", 200, "/"},
      {"CONNECT", "//", 200, "/"},
      {"CONNECT", "//foo", 200, "//foo"},
      {"CONNECT", "/foo/../bar/./..//baz", 200, "/foo/"},
      {"CONNECT", "/foo/x", 200, "/foo/"},
      {"CONNECT", "/bar", 301, "/bar/"},
      {"CONNECT", "/bar?q=1", 301, "/bar/?q=1"},
      {"GET", "//foo", 301, "/foo"},
      {"GET", "/foo/../bar/./..//baz", 301, "/baz"},
  };
  for (const auto& c : cases) {
    auto a = route(r, c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    if (c.status == 200) EXPECT_EQ(a.body, c.body) << c.method << " " << c.target;
    else EXPECT_EQ(a.header, c.body) << c.method << " " << c.target;
  }
}

// An absolute-form target without a path is told its path rather than
// silently served as "/".
TEST(Router, AbsoluteFormWithoutPathRedirectsToRoot) {
  Router r = tableRouter({"GET /{$}", "GET /post/{id}"});
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  for (const auto& c : std::vector<Case>{{"http://example.com", 301, "/"},
                                         {"https://example.com?x=1", 301, "/?x=1"},
                                         {"http://example.com/", 200, "GET /{$}"},
                                         {"http://example.com/post/7", 200, "GET /post/{id} id=7"}}) {
    auto a = route(r, "GET", c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(c.status == 200 ? a.body : a.header, c.body) << c.target;
  }
  // Redirecting an absolute-form target that has no path does not depend on any registered
  // pattern.
  EXPECT_EQ(route(Router(), "GET", "http://example.com").header, "/");  // even with nothing registered
}

TEST(Router, OptionsFollowTheRouteTheRequestWillReach) {
  Router r;
  auto h = [](Request&, Response&) {};
  // The fields are positional: maxBodyBytes first (330 MiB, 346030080 bytes), then the memory
  // limit.
  ASSERT_TRUE(r.handle("POST /compose", h, RouteOptions{330ull << 20, 32ull << 20}));
  ASSERT_TRUE(r.handle("/x/", h, RouteOptions{5, 5}));
  EXPECT_EQ(r.options("POST", "/compose").maxBodyBytes, 330ull << 20);
  // Only POST is registered at "/compose", so GET gets the default options and not the POST
  // route's limit.
  EXPECT_EQ(r.options("GET", "/compose").maxBodyBytes, RouteOptions{}.maxBodyBytes);
  // PUT "/x/a/b" falls into the method-less subtree "/x/", so it takes that route's limit of 5.
  EXPECT_EQ(r.options("PUT", "/x/a/b").maxBodyBytes, 5u);
  EXPECT_EQ(r.options("POST", "/elsewhere").maxBodyBytes, RouteOptions{}.maxBodyBytes);
}

TEST(Router, CleanPath) {
  struct Case { const char* in; const char* out; };
  // An empty path becomes "/", a missing leading slash is added, double slashes collapse, a
  // trailing slash is kept, and ".." never climbs above the root: "/a/b/..//" gives "/a/".
  for (auto c : std::vector<Case>{{"", "/"}, {"/", "/"}, {"a", "/a"}, {"/a//b/", "/a/b/"}, {"/a/./b/../c", "/a/c"},
                                  {"/../..", "/"}, {"/a/..", "/"}, {"/a/b/..//", "/a/"}})
    EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace mq::http
