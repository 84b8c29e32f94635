// App plugins seen through the whole request path: the pipeline's
// middleware, app routes and pages, page slots and the JSON answer filter,
// with the plugin log table of a real site.
#include "web/app_plugins.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "apps/registry.h"
#include "core/metrics.h"
#include "db/generation.h"
#include "http/router.h"
#include "plugin/registry.h"
#include "web/plugin_seams.h"
#include "web/pipeline.h"
#include "web/site_fixture.h"

using namespace mq;
using namespace mqtest;

namespace {

const char* kSample = R"(
  function setup() {
    nyx.route('GET', '/', ctx => ({body: '<p>sample</p>'}));
    nyx.route('GET', '/fail', () => { throw new Error('oops'); }, {json: true});
    nyx.route('GET', '/mine', ctx => ({body: 'mine'}), {auth: 'user'});
    nyx.adminPage('/', ctx => ({body: 'page'}));
    nyx.adminMenu({label: '示例', path: '/'});
    nyx.slot('footer_html', d => '<footer-x data-page="' + d.page + '"></footer-x>');
    nyx.filter('filter.api.response', r => { r.sample = true; });
    nyx.middleware('http.before', info => info.path === '/blocked' ? {abort: true, status: 451, body: 'no'} : null);
    nyx.middleware('http.after', info => { nyx.log.info('after ' + info.path + ' ' + info.status); });
  }
)";

class AppPlugins : public ::testing::Test {
 protected:
  void SetUp() override {
    site = InProcessSite::open("sqlite");
    ASSERT_TRUE(site);
    web::startAppPlugins();
    auto dir = site->root / "plugins" / "sample";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "main.js") << kSample;
    apps::AppSpec spec;
    spec.name = spec.slug = spec.folder = "sample";
    spec.dir = dir.string();
    spec.entry = "main.js";
    auto s = apps::LoadApp(spec);
    ASSERT_TRUE(s) << s.error().message();
    pipeline = web::Use(site->router().handler());
  }
  void TearDown() override {
    for (auto& name : loaded) apps::UnloadApp(name);
    apps::UnloadApp("sample");
    apps::SetHost({});
  }
  // Loads `code` as the app `name` (unloaded again at tear-down).
  void loadApp(const std::string& name, const std::string& code) {
    auto dir = site->root / "plugins" / name;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "main.js", std::ios::trunc) << code;
    apps::AppSpec spec;
    spec.name = spec.slug = spec.folder = name;
    spec.dir = dir.string();
    spec.entry = "main.js";
    auto s = apps::ReloadApp(spec);
    ASSERT_TRUE(s) << s.error().message();
    loaded.push_back(name);
  }
  http::Response get(const std::string& target) {
    auto req = http::Request::make("GET", target);
    http::Response res;
    pipeline(req, res);
    return res;
  }

  std::unique_ptr<InProcessSite> site;
  http::Handler pipeline;
  std::vector<std::string> loaded;
};

}  // namespace

TEST_F(AppPlugins, ServedThroughThePipeline) {
  const uint64_t calls = metrics::value(metrics::Counter::AppCalls);
  const uint64_t failures = metrics::value(metrics::Counter::AppFailures);
  EXPECT_EQ(get("/x/sample/").body(), "<p>sample</p>");
  auto failed = get("/x/sample/fail");
  EXPECT_EQ(failed.status(), 500);
  // Both calls counted for the metrics page (middleware adds its own).
  EXPECT_GE(metrics::value(metrics::Counter::AppCalls), calls + 2);
  EXPECT_EQ(metrics::value(metrics::Counter::AppFailures), failures + 1);
  EXPECT_NE(metrics::render().find("moonquill_app_call_seconds_total "), std::string::npos);
  EXPECT_EQ(failed.body(), "{\"msg\":\"插件执行失败\",\"ok\":false}\n");
  EXPECT_EQ(site->count("SELECT COUNT(*) FROM plugin_logs WHERE action = 'route:__route_2'"), 1);

  auto mine = get("/x/sample/mine?a=1");
  EXPECT_EQ(mine.status(), 302);
  EXPECT_EQ(mine.headers().get("Location"), "/login?next=%2Fx%2Fsample%2Fmine%3Fa%3D1");
  EXPECT_EQ(get("/admin/plugins/sample/").headers().get("Location"), "/admin/login");
  EXPECT_EQ(get("/x/other/").status(), 404);

  auto blocked = get("/blocked");
  EXPECT_EQ(blocked.status(), 451);
  EXPECT_EQ(blocked.body(), "no");
  EXPECT_GE(site->count("SELECT COUNT(*) FROM plugin_logs WHERE action = 'log.info' AND detail = 'after /x/sample/ 200'"),
            1);
}

TEST_F(AppPlugins, SlotsAndTheAnswerFilterReachPages) {
  auto index = get("/");
  EXPECT_EQ(index.status(), 200);
  EXPECT_NE(index.body().find("<footer-x data-page=\"pg_index\"></footer-x>"), std::string::npos);
  auto topics = get("/api/v1/topics");
  EXPECT_NE(topics.body().find("\"sample\":true"), std::string::npos) << topics.body();
}

// An app whose entry script lies outside its folder must fail to load with
// the runtime's message, not report success and never run.
TEST_F(AppPlugins, AnUnusableEntryScriptFailsToLoad) {
  for (const char* entry : {"../outside.js", "/etc/passwd", ""}) {
    auto dir = site->root / "plugins" / "badentry";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "plugin.json", std::ios::trunc)
        << R"({"name":"badentry","kind":"app","runtime":{"entry":")" << entry << R"("}})";
    plugin::InvalidatePluginCache();
    auto s = plugin::LoadApp("badentry");
    ASSERT_FALSE(s) << entry;
    EXPECT_EQ(s.error().message(), "runtime.entry 缺失或非法（不允许绝对路径与 .. 穿越）") << entry;
    EXPECT_FALSE(plugin::AppRunning("badentry"));
  }
}

// Table prefixes are checked against every installed app, enabled or not:
// pl_demo_ would reach pl_demo_x_'s tables while that app is switched off.
TEST_F(AppPlugins, AnAppWhosePrefixOverlapsAnInstalledOneDoesNotLoad) {
  for (const char* name : {"demo", "demo-x"}) {
    auto dir = site->root / "plugins" / name;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "plugin.json") << R"({"name":")" << name << R"(","kind":"app","runtime":{"entry":"main.js"}})";
    std::ofstream(dir / "main.js") << "function setup() {}";
  }
  plugin::InvalidatePluginCache();
  auto s = plugin::LoadApp("demo");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "插件 demo 的数据表前缀 pl_demo_ 与已安装的插件 demo-x 的前缀 pl_demo_x_ 重叠，请先卸载其中一个");
  EXPECT_FALSE(plugin::AppRunning("demo"));
}

// The feed's answer is kept only while every filter it passes through is
// declared pure, and only for the content and the registrations it was made
// under; a handler that failed leaves nothing kept.
TEST_F(AppPlugins, FeedAnswersOfPureFiltersAreKeptWhileTheyHold) {
  apps::UnloadApp("sample");  // its answer filter is not declared pure
  ASSERT_TRUE(site->db->exec("INSERT INTO posts(nickname,content,status,created_at) "
                             "VALUES('匿名','first',1,'2026-12-16T08:00:00Z')"));
  ASSERT_TRUE(db::noteContentChange(*site->db));
  // `seen` counts the card filter's calls; `fail` makes the next one throw.
  const std::string counting = R"(
    var seen = 0, fail = false;
    function setup() {
      nyx.filter('filter.card', c => { seen++; if (fail) { fail = false; throw new Error('x'); }
                                       c.content += '#'; return c; }OPTS);
      nyx.route('GET', '/seen', () => ({body: String(seen)}));
      nyx.route('GET', '/fail', () => { fail = true; return {body: 'ok'}; });
    }
  )";
  auto withOpts = [&](const std::string& opts) {
    std::string code = counting;
    code.replace(code.find("OPTS"), 4, opts);
    return code;
  };
  auto seen = [&](const std::string& app) { return std::stoi(get("/x/" + app + "/seen").body()); };
  const std::string feed = "/api/v1/posts?limit=10";

  loadApp("pure", withOpts(", {pure: true}"));
  EXPECT_NE(get(feed).body().find("first#"), std::string::npos);
  EXPECT_NE(get(feed).body().find("first#"), std::string::npos);
  EXPECT_EQ(seen("pure"), 1);
  // New content is filtered afresh.
  ASSERT_TRUE(site->db->exec("INSERT INTO posts(nickname,content,status,created_at) "
                             "VALUES('匿名','second',1,'2026-12-16T09:00:00Z')"));
  ASSERT_TRUE(db::noteContentChange(*site->db));
  auto body = get(feed).body();
  EXPECT_NE(body.find("second#"), std::string::npos) << body;
  EXPECT_EQ(seen("pure"), 3);
  // A failed handler leaves its card unchanged, served once, not kept.
  get("/x/pure/fail");
  ASSERT_TRUE(db::noteContentChange(*site->db));
  body = get(feed).body();
  EXPECT_NE(body.find("\"second\""), std::string::npos) << body;
  EXPECT_NE(get(feed).body().find("second#"), std::string::npos);
  EXPECT_EQ(seen("pure"), 7);
  EXPECT_NE(get(feed).body().find("second#"), std::string::npos);
  EXPECT_EQ(seen("pure"), 7);

  // One handler not declared pure (here of another app) and nothing is kept.
  loadApp("plain", withOpts(""));
  get(feed);
  get(feed);
  EXPECT_EQ(seen("plain"), 4);
  EXPECT_EQ(seen("pure"), 11);
}
