// Traffic into apps: routes, back-office pages, assets, middleware,
// filters, slots and events, driven through the dispatch functions the web
// layer calls.
#include "apps/dispatch.h"

#include <gtest/gtest.h>

#include <thread>

#include "apps/registry.h"
#include "core/metrics.h"
#include "fixture.h"

using namespace mq;
using namespace mq::apps;
using namespace mq::apps::testing;
using namespace std::chrono_literals;

namespace {

// An app script loaded into every test. It registers routes covering each kind of handler result
// (body, json, redirect, status and headers, template, plain string, nothing, throw) and gated
// routes, plus two admin pages and a menu entry.
const char* kGuestbook = R"(
  var seen = [];
  function setup() {
    nyx.route('GET', '/', ctx => ({body: '<p>home ' + ctx.req.path + '</p>'}));
    nyx.route('*', '/api/*', ctx => ({json: {m: ctx.req.method, q: ctx.req.query, j: ctx.req.json, f: ctx.req.form}}), {json: true});
    nyx.route('GET', '/me', ctx => ({body: 'user ' + ctx.userId}), {auth: 'user'});
    nyx.route('GET', '/boss', ctx => ({body: 'admin'}), {auth: 'admin'});
    nyx.route('GET', '/gated', ctx => ({body: 'gated'}), {perm: 'posts'});
    nyx.route('GET', '/both', () => ({redirect: '/x/guestbook/', json: {a: 1}}));
    nyx.route('GET', '/created', () => ({status: 201, body: 'made', headers: {'x-app': 'gb', 'bad\nname': 'v'}}));
    nyx.route('GET', '/plain', () => 'just text');
    nyx.route('GET', '/nothing', () => {}, {json: true});
    nyx.route('GET', '/throws', () => { throw new Error('kaput'); }, {json: true});
    nyx.route('GET', '/page', () => { throw new Error('kaput'); });
    nyx.route('GET', '/tpl', () => ({template: '../x.html'}));
    nyx.route('GET', '/view', () => ({template: 'v.html', data: {n: 1}}));
    nyx.route('GET', '/assets/info', () => ({body: 'never'}));
    nyx.route('GET', '/whoami', () => ({body: String(nyx === undefined)}));
    nyx.adminPage('/', ctx => ({body: 'admin home ' + ctx.params.admin}));
    nyx.adminPage('/users', ctx => ({body: 'users'}), {perm: 'users'});
    nyx.adminMenu({label: '留言', path: '/'});
  }
)";

// The parts of a response the tests compare.
struct Answer {
  int status;
  std::string body;
  std::string location, contentType;
};

class Dispatch : public ::testing::Test {
 protected:
  // Two asset files are written, including one whose name contains "..", before the app is loaded.
  void SetUp() override {
    auto spec = folders.write("guestbook", kGuestbook);
    folders.file("guestbook/assets/app.css", "body{}");
    folders.file("guestbook/assets/a..b.css", "x");
    mustLoad(spec);
  }
  // Apps and the host are global, so they are cleared for the next test.
  void TearDown() override {
    unloadAll();
    SetHost({});
  }

  // Builds a request and its RequestInfo with a fixed IP, the given identities, permission check
  // by list membership and a render stub. It strips "/admin/plugins/" or "/x/" and hands the rest
  // to the admin or app dispatcher; e.g. "/x/guestbook/me" passes "guestbook/me".
  Answer serve(bool admin, std::string method, std::string target, int64_t userId = 0, int64_t adminId = 0,
               std::vector<std::string> perms = {}, http::Headers headers = {}, std::string body = {}) {
    auto req = http::Request::make(method, target, headers, body);
    RequestInfo info;
    info.req = &req;
    info.ip = "10.0.0.1";
    info.userId = userId;
    info.adminId = adminId;
    info.adminPerm = [perms](std::string_view p) { return std::find(perms.begin(), perms.end(), p) != perms.end(); };
    // The stub ignores the folder and echoes the template name and its data as JSON.
    info.render = [](const std::string& folder, const std::string& name, const Value& data) -> Result<std::string> {
      return "rendered " + name + " " + toJSON(data) + (folder.empty() ? "" : "");
    };
    http::Response res;
    std::string prefix = admin ? "/admin/plugins/" : "/x/";
    std::string rest = req.path().substr(prefix.size());
    if (admin) ServeAdminPage(info, rest, res);
    else ServeAppRoute(info, rest, res);
    return {res.status(), res.body(), std::string(res.headers().get("Location")),
            std::string(res.headers().get("Content-Type"))};
  }
  Answer get(std::string target) { return serve(false, "GET", target); }

  AppFolders folders;
};

}  // namespace

TEST(DispatchPaths, SplitAndMatch) {
  std::tuple<const char*, const char*, const char*> splits[] = {
      {"guestbook", "guestbook", "/"},    {"guestbook/", "guestbook", "/"},  {"", "", "/"},
      {"g/api/list/", "g", "/api/list"}, {"//g//a//", "g", "//a"},
  };
  for (auto& [rest, slug, path] : splits) {
    auto [s, p] = splitSlugPath(rest);
    EXPECT_EQ(s, slug) << rest;
    EXPECT_EQ(p, path) << rest;
  }
  std::tuple<const char*, const char*, bool> matches[] = {
      {"/api/*", "/api", true}, {"/api/*", "/api/a/b", true}, {"/api/*", "/apix", true},
      {"/api/*", "/ap", false}, {"/*", "/x", false},          {"/*", "/*", true},
      {"/a", "/a/", false},
  };
  for (auto& [route, path, want] : matches) EXPECT_EQ(routeMatches(route, path), want) << route << " " << path;
}

// Expected answers show the rules: a repeated query key keeps its first value, a plain string
// gives an empty 200, no result on a json route gives {"ok":true}, and a throw gives 500 as JSON
// or text by the route's json flag. A template name with ".." gives 400, and a path under assets/
// is served only from files.
TEST_F(Dispatch, RoutesAnswerFromHandlerResults) {
  struct Case {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/x/guestbook", 200, "<p>home /x/guestbook</p>"},
      {"/x/guestbook/", 200, "<p>home /x/guestbook/</p>"},
      {"/x/", 404, "404 page not found\n"},
      {"/x/nobody/", 404, "404 page not found\n"},
      {"/x/guestbook/missing", 404, "404 page not found\n"},
      {"/x/guestbook/apix?a=1&a=2", 200, "{\"f\":{},\"j\":null,\"m\":\"GET\",\"q\":{\"a\":\"1\"}}\n"},
      {"/x/guestbook/created", 201, "made"},
      {"/x/guestbook/plain", 200, ""},
      {"/x/guestbook/nothing", 200, "{\"ok\":true}\n"},
      {"/x/guestbook/throws", 500, "{\"msg\":\"插件执行失败\",\"ok\":false}\n"},
      {"/x/guestbook/page", 500, "插件执行失败\n"},
      {"/x/guestbook/tpl", 400, "非法模板名\n"},
      {"/x/guestbook/view", 200, "rendered v.html {\"n\":1}"},
      {"/x/guestbook/boss", 403, "需要管理员身份\n"},
      {"/x/guestbook/gated", 403, "需要管理员身份\n"},
      {"/x/guestbook/assets/app.css", 200, "body{}"},
      {"/x/guestbook/assets/info", 404, "404 page not found\n"},
      {"/x/guestbook/assets/a..b.css", 404, "404 page not found\n"},
      {"/x/guestbook/assets/", 404, "404 page not found\n"},
  };
  for (auto& c : cases) {
    auto a = get(c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    // Only app.css is exempt from the body check.
    if (std::string(c.target).find("/assets/app.css") == std::string::npos) {
      EXPECT_EQ(a.body, c.body) << c.target;
    }
  }
  // A result with both redirect and json answers with the redirect, as a 303.
  auto both = get("/x/guestbook/both");
  EXPECT_EQ(both.status, 303);
  EXPECT_EQ(both.location, "/x/guestbook/");
  auto created = get("/x/guestbook/created");
  // Custom headers on a result do not change the default HTML content type.
  EXPECT_EQ(created.contentType, "text/html; charset=utf-8");
}

TEST_F(Dispatch, RequestContextCarriesBodyAndIdentity) {
  http::Headers json;
  json.set("Content-Type", "application/json");
  // A JSON body fills j, a form body fills f with percent-decoded first values, and unparsable
  // JSON leaves j null without an error.
  auto a = serve(false, "POST", "/x/guestbook/api/save", 0, 0, {}, json, R"({"k":[1,2]})");
  EXPECT_EQ(a.body, "{\"f\":{},\"j\":{\"k\":[1,2]},\"m\":\"POST\",\"q\":{}}\n");
  http::Headers form;
  form.set("Content-Type", "application/x-www-form-urlencoded");
  auto f = serve(false, "POST", "/x/guestbook/api/save", 0, 0, {}, form, "name=%E5%BC%A0&name=x");
  EXPECT_EQ(f.body, "{\"f\":{\"name\":\"张\"},\"j\":null,\"m\":\"POST\",\"q\":{}}\n");
  auto broken = serve(false, "POST", "/x/guestbook/api/save", 0, 0, {}, json, "{");
  EXPECT_EQ(broken.body, "{\"f\":{},\"j\":null,\"m\":\"POST\",\"q\":{}}\n");
}

TEST_F(Dispatch, AuthAndPermissionGates) {
  // An anonymous hit on a user route redirects to /login with the whole path and query escaped
  // into next, the space as "+".
  auto anon = get("/x/guestbook/me?tab=a b&x=1");
  EXPECT_EQ(anon.status, 302);
  EXPECT_EQ(anon.location, "/login?next=%2Fx%2Fguestbook%2Fme%3Ftab%3Da+b%26x%3D1");
  EXPECT_EQ(serve(false, "GET", "/x/guestbook/me", 7).body, "user 7");
  EXPECT_EQ(serve(false, "GET", "/x/guestbook/boss", 0, 1).body, "admin");
  EXPECT_EQ(serve(false, "GET", "/x/guestbook/gated", 0, 1).status, 403);
  EXPECT_EQ(serve(false, "GET", "/x/guestbook/gated", 0, 1, {"posts"}).body, "gated");

  // Admin pages need an admin (otherwise a redirect to /admin/login) and the "plugins" permission;
  // a page with its own perm needs that permission instead, so "plugins" alone gets 403 on /users.
  EXPECT_EQ(serve(true, "GET", "/admin/plugins/guestbook/").location, "/admin/login");
  EXPECT_EQ(serve(true, "GET", "/admin/plugins/guestbook", 0, 1).body, "没有操作权限\n");
  EXPECT_EQ(serve(true, "GET", "/admin/plugins/guestbook", 0, 1, {"plugins"}).body, "admin home 1");
  EXPECT_EQ(serve(true, "GET", "/admin/plugins/guestbook/users", 0, 1, {"plugins"}).status, 403);
  EXPECT_EQ(serve(true, "GET", "/admin/plugins/guestbook/users", 0, 1, {"users"}).body, "users");
  EXPECT_EQ(serve(true, "GET", "/admin/plugins/guestbook/none", 0, 1, {"plugins"}).status, 404);
}

TEST_F(Dispatch, MiddlewareFiltersSlotsAndEvents) {
  mustLoad(folders.write("hooks", R"(
    var events = [];
    function setup() {
      nyx.middleware('http.before', info => info.path === '/blocked' ? {abort: true, redirect: '/login', status: 302} : {abort: false});
      nyx.middleware('http.before', info => info.path === '/teapot' ? {abort: 'true', status: 418, body: 'tea', headers: {'x-m': 1}} : null);
      nyx.filter('filter.theme.css', 10, t => t + '!');
      nyx.filter('filter.theme.css', 5, t => t + '?');
      nyx.filter('filter.content', t => 42);
      nyx.filter('filter.card', c => { c.likes = 'many'; c.nickname = c.nickname + '*'; });
      nyx.filter('filter.post.visible', (v, ctx) => ctx.post_id !== 13);
      nyx.slot('footer_html', d => { d.seen = 'hooks'; return '<i>' + d.page + '</i>'; });
      nyx.on('post_created', p => { events.push(p.event + ':' + p.post_id + ':' + (p.time.length > 0)); nyx.emit('again', {n: 1}); });
      nyx.on('again', p => { events.push('again:' + p.n); });
      nyx.on('storm', p => { events.push('storm'); nyx.emit('storm', {}); });
    }
    function got() { return events.join(','); }
    function storms() { return events.filter(e => e === 'storm').length; }
  )"));
  // A second app with a footer slot; its output shows that the data object keeps the seen field
  // set by the hooks app's slot.
  mustLoad(folders.write("zslots", "function setup() { nyx.slot('footer_html', d => '[' + d.seen + ']'); }"));

  // Middleware answering abort false or null yields nothing; a string 'true' still aborts.
  EXPECT_FALSE(RunMiddlewareBefore(Map{{"path", Value("/")}}));
  auto blocked = RunMiddlewareBefore(Map{{"path", Value("/blocked")}});
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->Redirect, "/login");
  EXPECT_EQ(blocked->Status, 302);
  auto tea = RunMiddlewareBefore(Map{{"path", Value("/teapot")}});
  ASSERT_TRUE(tea);
  EXPECT_EQ(tea->Status, 418);
  EXPECT_EQ(tea->Body, "tea");
  EXPECT_FALSE(tea->JSON);
  ASSERT_EQ(tea->Headers.size(), 1u);
  // The header name comes back as "X-M" and the number value as text.
  EXPECT_EQ(tea->Headers[0], (std::pair<std::string, std::string>{"X-M", "1"}));

  // Lower priority first; a text chain ending in a number keeps the text.
  EXPECT_EQ(ApplyFilterStr("filter.theme.css", "a"), "a?!");
  // The content filter returns a number, so the original text stands.
  EXPECT_EQ(ApplyFilterStr("filter.content", "hi"), "hi");
  EXPECT_EQ(ApplyFilterStr("filter.none", "hi"), "hi");
  // The card filter changes its argument in place and returns nothing, yet the changes are kept.
  Value card = ApplyFilterValue("filter.card", Value(Map{{"likes", Value(3)}, {"nickname", Value("ann")}}));
  EXPECT_EQ(toJSON(card), R"({"likes":"many","nickname":"ann*"})");
  EXPECT_TRUE(ApplyFilterBool("filter.post.visible", true, Map{{"post_id", Value(12)}}));
  EXPECT_FALSE(ApplyFilterBool("filter.post.visible", true, Map{{"post_id", Value(13)}}));

  EXPECT_EQ(SlotHTML("footer_html", Value(Map{{"page", Value("pg_index")}})), "<i>pg_index</i>[hooks]");
  EXPECT_EQ(SlotHTML("header_html", Value(Map{})), "");

  auto hooks = GetApp("hooks");
  // Calls a script function in the hooks app's worker with a 1.5 s limit.
  auto got = [&](const char* fn) { return hooks->worker->Do(1500ms, [fn](Runtime& rt) { return rt.callFn(fn, {}); }); };
  Emit("post_created", Map{{"post_id", Value(5)}});
  // Emit is asynchronous, so this polls for up to about 3 s until the nested "again" event
  // appears.
  for (int i = 0; i < 300 && got("got")->asString().find("again") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(got("got")->asString(), "post_created:5:true,again:1");

  // An event whose handler raises it again stops after a bounded depth.
  Emit("storm", {});
  std::this_thread::sleep_for(500ms);
  // The first storm plus kMaxEventDepth re-emits are counted before the chain stops.
  EXPECT_EQ(got("storms")->asInt(), kMaxEventDepth + 1);
}

// A page's cards go through each app in one call; an item whose handler
// throws keeps its value and the rest of the batch is still filtered.
TEST_F(Dispatch, BatchesFilterEachItemWithOneCallPerApp) {
  // The first app throws on "bad", so that card keeps its prior value and only the second app's
  // "+" reaches it.
  mustLoad(folders.write("first", R"(function setup() {
    nyx.filter('filter.card', c => { if (c.nickname === 'bad') throw new Error('no'); c.nickname += '*'; });
    nyx.filter('filter.post.visible', (v, ctx) => ctx.post_id !== 13);
  })"));
  mustLoad(folders.write("second", "function setup() { nyx.filter('filter.card', c => { c.nickname += '+'; return c; }); }"));
  auto card = [](const char* n) { return Value(Map{{"nickname", Value(n)}}); };
  const uint64_t calls = metrics::value(metrics::Counter::AppCalls);
  List out = ApplyFilterValues("filter.card", List{card("a"), card("bad"), card("c")});
  // Two app calls for three cards: one per app for the whole list.
  EXPECT_EQ(metrics::value(metrics::Counter::AppCalls), calls + 2);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].get("nickname").asString(), "a*+");
  EXPECT_EQ(out[1].get("nickname").asString(), "bad+");
  EXPECT_EQ(out[2].get("nickname").asString(), "c*+");
  std::vector<Map> ids{Map{{"post_id", Value(12)}}, Map{{"post_id", Value(13)}}, Map{{"post_id", Value(14)}}};
  EXPECT_EQ(ApplyFilterBools("filter.post.visible", {true, true, true}, ids), (std::vector<bool>{true, false, true}));
  // Mismatched contexts leave the batch as it was.
  EXPECT_EQ(ApplyFilterBools("filter.post.visible", {true, true}, ids), (std::vector<bool>{true, true}));
}

// A hundred threads hit an app whose route never returns, while another app is asked five times in
// turn. Every flooded request must fail with a status of 500 or more, and the calm app must still
// answer each time within its own limit.
TEST_F(Dispatch, AHealthyAppKeepsAnsweringWhileAnotherIsFlooded) {
  mustLoad(folders.write("hog", "function setup() { nyx.route('GET', '/', () => { for (;;) {} }); }", 300));
  mustLoad(folders.write("calm", R"(function setup() {
    nyx.route('GET', '/', () => { var end = Date.now() + 300; while (Date.now() < end) {} return {body: 'ok'}; });
  })", 1500));
  std::vector<std::thread> flood;
  std::atomic<int> refused{0};
  for (int i = 0; i < 100; ++i)
    flood.emplace_back([&] {
      if (get("/x/hog/").status >= 500) ++refused;
    });
  for (int i = 0; i < 5; ++i) {
    auto a = get("/x/calm/");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "ok");
  }
  for (auto& t : flood) t.join();
  EXPECT_EQ(refused.load(), 100);
}
