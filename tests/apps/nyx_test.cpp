// The script object: registrations and their checks, core members, and
// the refusal of registrations once an app is loaded.
#include <gtest/gtest.h>

#include <mutex>

#include "apps/registry.h"
#include "fixture.h"

using namespace mq;
using namespace mq::apps;
using namespace mq::apps::testing;
using namespace std::chrono_literals;

namespace {

// Fixture for the script-object tests; the log rows and mutex are filled only by tests that
// install a logRow host callback.
class Nyx : public ::testing::Test {
 protected:
  // Unloads every app and installs an empty host so no app, callback or setting leaks into the
  // next test.
  void TearDown() override {
    unloadAll();
    SetHost({});
  }
  AppFolders folders;
  std::mutex mu;
  // Guarded by mu because the logRow callback may be invoked off the test thread.
  std::vector<std::string> rows;  // log rows as slug|action|detail
};

}  // namespace

// Each case loads a fresh "reg" app whose setup() runs the snippet, then checks what the
// registrations recorded after normalisation.
TEST_F(Nyx, RegistrationsRecordNormalisedValues) {
  struct Case {
    const char* name;
    const char* setup;
    std::function<void(const Registrations&)> check;
  } cases[] = {
      {"route defaults", "nyx.route('', 'api\\\\list/', 'h');",
       [](const Registrations& r) {
         // The JS source is api\\list/, so the path check shows a backslash becoming a slash, a
         // leading slash added and the trailing one dropped; an empty method becomes GET and auth
         // defaults to none.
         ASSERT_EQ(r.Routes.size(), 1u);
         EXPECT_EQ(r.Routes[0].Method, "GET");
         EXPECT_EQ(r.Routes[0].Path, "/api/list");
         EXPECT_EQ(r.Routes[0].Fn, "h");
         EXPECT_EQ(r.Routes[0].Auth, "none");
         EXPECT_FALSE(r.Routes[0].JSON);
       }},
      {"route options", "nyx.route('post', '/a/../b', () => 1, {auth: 'ADMIN', perm: ' posts ', json: 'true'});",
       [](const Registrations& r) {
         // Method and auth are case-folded and perm is trimmed; the string 'true' still turns json
         // on.
         EXPECT_EQ(r.Routes[0].Method, "POST");
         EXPECT_EQ(r.Routes[0].Path, "/");
         EXPECT_EQ(r.Routes[0].Auth, "admin");
         EXPECT_EQ(r.Routes[0].Perm, "posts");
         EXPECT_TRUE(r.Routes[0].JSON);
       }},
      {"generated names are shared by all kinds",
       "nyx.route('GET', '/a', () => 1); nyx.route('GET', '/b', () => 2); nyx.slot('footer_html', () => 'x');"
       "nyx.job('', '10s', () => 1);",
       [](const Registrations& r) {
         // One counter numbers every generated name, whatever the kind: route 1, route 2, slot 3,
         // job 4; the empty job name also gets a generated one.
         EXPECT_EQ(r.Routes[0].Fn, "__route_1");
         EXPECT_EQ(r.Routes[1].Fn, "__route_2");
         EXPECT_EQ(r.Slots.at("footer_html").at(0), "__slot_3");
         EXPECT_EQ(r.Jobs.at(0).Name, "__job_4");
         EXPECT_EQ(r.Jobs.at(0).Every, 10s);
       }},
      {"filter priorities",
       "nyx.filter('filter.card', c => c); nyx.filter('filter.card', '5', c => c); nyx.filter('filter.card', 7, 'named');",
       [](const Registrations& r) {
         auto& f = r.Filters.at("filter.card");
         ASSERT_EQ(f.size(), 3u);
         // With no priority the default is 100; the string '5' is parsed as 5, and a named handler
         // keeps its name as Fn.
         EXPECT_EQ(f[0].Priority, 100);
         EXPECT_EQ(f[1].Priority, 5);
         EXPECT_EQ(f[2].Priority, 7);
         EXPECT_EQ(f[2].Fn, "named");
         EXPECT_FALSE(f[0].Pure || f[1].Pure || f[2].Pure);
       }},
      {"filter options after the handler",
       "nyx.filter('filter.card', c => c, {pure: true}); nyx.filter('filter.card', 5, c => c, {pure: 1});"
       "nyx.filter('filter.card', 6, c => c, {});",
       [](const Registrations& r) {
         auto& f = r.Filters.at("filter.card");
         ASSERT_EQ(f.size(), 3u);
         // An options object after the handler sets pure, with any truthy value, in both the two-
         // and three-argument forms; an empty object leaves pure false.
         EXPECT_EQ(f[0].Priority, 100);
         EXPECT_TRUE(f[0].Pure);
         EXPECT_EQ(f[1].Priority, 5);
         EXPECT_TRUE(f[1].Pure);
         EXPECT_FALSE(f[2].Pure);
       }},
      {"menu label cut to 24 characters",
       "nyx.adminMenu({label: '一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十', path: 'x/', order: '3'});",
       [](const Registrations& r) {
         // Thirty characters in, the first 24 kept, counted as characters and not bytes; 'x/'
         // becomes /x and order '3' becomes 3.
         EXPECT_EQ(r.Menus.at(0).Label, "一二三四五六七八九十一二三四五六七八九十一二三四");
         EXPECT_EQ(r.Menus[0].Path, "/x");
         EXPECT_EQ(r.Menus[0].Order, 3);
       }},
      {"pages, middleware phases, events",
       "nyx.adminPage('/p', () => 1, {perm: ' users '}); nyx.middleware(' HTTP.Before ', () => 1);"
       "nyx.on('post_created', 'onPost'); nyx.job('一'.repeat(50), '1h30m', () => 1);",
       [](const Registrations& r) {
         EXPECT_EQ(r.Pages.at(0).Perm, "users");
         EXPECT_EQ(r.Middlewares.at(0).Phase, "http.before");
         EXPECT_EQ(r.Events.at("post_created").at(0), "onPost");
         // The 50-character name is cut to 40 characters, each 3 bytes in UTF-8, so 120 bytes;
         // '1h30m' parses to 90 minutes.
         EXPECT_EQ(r.Jobs.at(0).Name.size(), 40u * 3);
         EXPECT_EQ(r.Jobs[0].Every, 90min);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Loading must succeed for each case; the same folder is reused, so the app is unloaded at the
    // end of each pass.
    mustLoad(folders.write("reg", std::string("function setup() {") + c.setup + "}"));
    auto app = GetApp("reg");
    ASSERT_TRUE(app);
    c.check(app->regs);
    UnloadApp("reg");
  }
}

TEST_F(Nyx, RegistrationChecksFailTheLoadWithTheirMessage) {
  // Pairs of a setup() body and the message its check throws.
  std::pair<const char*, const char*> cases[] = {
      {"nyx.route('GET', '/')", "nyx.route(method, path, handler, opts?) 参数不足"},
      {"nyx.route('GET', '/', null)", "需要一个函数或函数名"},
      {"nyx.route('GET', '/', '  ')", "需要一个函数或函数名"},
      {"nyx.adminMenu('x')", "nyx.adminMenu({label, path, perm, order}) 需要一个对象参数"},
      {"nyx.adminMenu({label: '  '})", "adminMenu 需要 label"},
      {"nyx.adminPage('/p')", "nyx.adminPage(path, handler, opts?) 参数不足"},
      {"nyx.slot(' ', () => 1)", "slot 名称不能为空"},
      {"nyx.slot('a')", "nyx.slot(name, handler) 参数不足"},
      {"nyx.on('', () => 1)", "事件名不能为空"},
      {"nyx.emit()", "nyx.emit(event, payload?) 需要事件名"},
      {"nyx.filter('f')", "nyx.filter(name, handler) 或 nyx.filter(name, priority, handler) 参数不足"},
      {"nyx.filter('', () => 1)", "过滤器名不能为空"},
      {"nyx.filter('f', 'named')", "nyx.filter(name, priority, handler) 的 handler 必须是函数"},
      {"nyx.job('j', '5s', () => 1)", "任务周期不能小于 10s"},
      {"nyx.job('j', '1 h', () => 1)", "无法解析周期 \"1 h\"（示例：30s / 10m / 1h / 24h）"},
      {"nyx.job('j', '10s')", "nyx.job(name, every, handler) 参数不足"},
      {"nyx.middleware('http.around', () => 1)", "middleware phase 仅支持 \"http.before\" 或 \"http.after\""},
  };
  for (auto& [code, msg] : cases) {
    auto s = LoadApp(folders.write("bad", std::string("function setup() {") + code + "}"));
    ASSERT_FALSE(s) << code;
    // A throw inside setup() fails the load, with the check's message behind a fixed setup prefix.
    EXPECT_EQ(s.error().message(), std::string("setup() 执行失败: Error: ") + msg) << code;
    // A failed load leaves no app registered under the folder.
    EXPECT_FALSE(GetApp("bad"));
  }
  // At the top level of the entry script the same check fails the entry.
  auto top = LoadApp(folders.write("bad", "nyx.slot('', () => 1); function setup() {}"));
  // Outside setup() the error carries the entry-script prefix instead.
  EXPECT_EQ(top.error().message(), "执行入口脚本失败: Error: slot 名称不能为空");
}

TEST_F(Nyx, RegistrationsAfterLoadAreRefused) {
  mustLoad(folders.write("late", R"(
    function setup() { nyx.route('GET', '/', 'late'); }
    function late() {
      try { nyx.route('GET', '/more', () => 1); return 'accepted'; } catch (e) { return e.message; }
    }
    function onInstall() { nyx.slot('footer_html', () => 'from onInstall'); }
  )"));
  auto app = GetApp("late");
  // late() runs after loading has finished and returns either 'accepted' or the message it caught.
  auto r = app->worker->Do(1500ms, [](Runtime& rt) { return rt.callFn("late", {}); });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->asString(), "插件已加载完成，不能再注册");
  // Still one route: the refused call added nothing to the registrations.
  EXPECT_EQ(app->regs.Routes.size(), 1u);
  EXPECT_EQ(app->regs.Slots.size(), 1u);  // onInstall may still register
}

TEST_F(Nyx, CoreMembers) {
  // The host setting for this app's greeting overrides the spec config; an empty answer lets spec
  // config values show through.
  SetHost({.setting = [](std::string_view key) -> std::string {
             if (key == "plugin.test/core.greeting") return "你好";
             return "";
           },
           .logRow =
               [this](std::string_view slug, std::string_view action, std::string_view detail, auto) {
                 std::lock_guard lk(mu);
                 rows.push_back(std::string(slug) + "|" + std::string(action) + "|" + std::string(detail));
               },
           .disable = {}});
  // probe() collects the core members in one object so each can be checked from C++.
  auto spec = folders.write("core", R"(
    function setup() {}
    function probe() {
      return {
        version: nyx.version, name: nyx.plugin.name, slug: nyx.plugin.slug, dir: nyx.plugin.dir,
        greeting: nyx.plugin.config('greeting'), color: nyx.plugin.config('color'),
        unknown: nyx.plugin.config('nope'), empty: nyx.plugin.config(''), all: nyx.plugin.configs(),
        encoded: nyx.json.encode({b: '<&>', a: [1, 2.5, null]}), noArg: nyx.json.encode(),
        decoded: nyx.json.decode('{"x": [1, "y"]}'), decodeNothing: typeof nyx.json.decode(),
        logged: typeof nyx.log.info('a', 1, true, null),
      };
    }
    function bad() { try { nyx.json.decode('{'); } catch (e) { return 'threw'; } }
    function noKey() { nyx.plugin.config(); }
  )");
  // greeting here is overridden by the host setting; color has no setting and keeps "red".
  spec.config = {{"greeting", "hi"}, {"color", "red"}};
  mustLoad(spec);
  auto app = GetApp("core");
  auto r = app->worker->Do(1500ms, [](Runtime& rt) { return rt.callFn("probe", {}); });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->get("version").asString(), "2.1.3");
  EXPECT_EQ(r->get("name").asString(), "test/core");
  EXPECT_EQ(r->get("slug").asString(), "core");
  EXPECT_EQ(r->get("dir").asString(), spec.dir);
  EXPECT_EQ(r->get("greeting").asString(), "你好");
  EXPECT_EQ(r->get("color").asString(), "red");
  // An unknown key and an empty key both give an empty string rather than throwing.
  EXPECT_EQ(r->get("unknown").asString(), "");
  EXPECT_EQ(r->get("empty").asString(), "");
  // configs() merges both sources, with the host value winning for greeting.
  EXPECT_EQ(toJSON(r->get("all")), R"({"color":"red","greeting":"你好"})");
  EXPECT_EQ(r->get("encoded").asString(), R"({"a":[1,2.5,null],"b":"\u003c\u0026\u003e"})");
  // encode() with no argument gives an empty string; decode() with no argument gives undefined.
  EXPECT_EQ(r->get("noArg").asString(), "");
  EXPECT_EQ(toJSON(r->get("decoded")), R"({"x":[1,"y"]})");
  EXPECT_EQ(r->get("decodeNothing").asString(), "undefined");
  EXPECT_EQ(r->get("logged").asString(), "undefined");
  // Malformed JSON makes decode throw, which bad() catches.
  EXPECT_EQ(app->worker->Do(1500ms, [](Runtime& rt) { return rt.callFn("bad", {}); })->asString(), "threw");
  // config() with no key throws, and the error reaches the caller of callFn.
  EXPECT_EQ(app->worker->Do(1500ms, [](Runtime& rt) { return rt.callFn("noKey", {}); }).error().message(),
            "Error: nyx.plugin.config(key) 需要一个参数");
  std::lock_guard lk(mu);
  // log.info joins its arguments with spaces: 'a', 1, true as 1, and null as empty, giving "a 1 1
  // ".
  EXPECT_NE(std::find(rows.begin(), rows.end(), "core|log.info|a 1 1 "), rows.end());
}
