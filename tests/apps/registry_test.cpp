// App lifecycle: loading steps and their messages, reloads, the snapshot,
// failure counting with automatic disabling, and job tickers.
#include "apps/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "apps/jobs.h"
#include "apps/runtime.h"
#include "fixture.h"

using namespace mq;
using namespace mq::apps;
using namespace mq::apps::testing;
using namespace std::chrono_literals;

namespace {

// Fixture for app lifecycle tests; TearDown resets the registry and host the same way as the
// script-object tests.
class Lifecycle : public ::testing::Test {
 protected:
  void TearDown() override {
    unloadAll();
    SetHost({});
  }
  // Calls a global function of a loaded app on its worker with a 1500 ms limit.
  Result<Value> call(std::string_view folder, const std::string& fn) {
    auto app = GetApp(folder);
    // Returns an error result instead of dereferencing a missing app.
    if (!app) return fail("not loaded");
    return app->worker->Do(1500ms, [fn](Runtime& rt) { return rt.callFn(fn, {}); });
  }
  AppFolders folders;
};

// Waits until `cond` holds or a few seconds pass.
template <class F>
bool eventually(F cond) {
  // Polls about every 10 ms, 300 times (about 3 s), then checks once more.
  for (int i = 0; i < 300; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

}  // namespace

// Cases 0, 1 and 3 are checked for an exact message or a clean load; case 2 is checked apart by
// prefix.
TEST_F(Lifecycle, LoadingStepsAndTheirMessages) {
  struct Case {
    const char* script;
    const char* error;  // nullptr: loads
  } cases[] = {
      {"var x = 1;", "setup() 执行失败: 应用型插件必须定义 setup() 函数"},
      {"function setup() { throw new Error('no db'); }", "setup() 执行失败: Error: no db"},
      {"function setup( {", nullptr},  // syntax error: checked by prefix below
      {"function onInstall() { throw new Error('ignored'); } function setup() {}", nullptr},
  };
  auto syntax = LoadApp(folders.write("a", cases[2].script));
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(syntax.error().message().starts_with("执行入口脚本失败: SyntaxError")) << syntax.error().message();
  // Case 3 shows a throw in onInstall does not fail the load.
  for (auto& c : {cases[0], cases[1], cases[3]}) {
    auto s = LoadApp(folders.write("a", c.script));
    if (c.error) EXPECT_EQ(s.error().message(), c.error);
    else EXPECT_TRUE(s) << s.error().message();
  }
  // A spec whose entry is first empty, then a file that does not exist.
  AppSpec noEntry = folders.write("b", "function setup() {}");
  noEntry.entry = "";
  EXPECT_EQ(LoadApp(noEntry).error().message(), "runtime.entry 缺失或非法（不允许绝对路径与 .. 穿越）");
  noEntry.entry = "missing.js";
  EXPECT_TRUE(LoadApp(noEntry).error().message().starts_with("读取入口脚本失败: "));
  // A folder of ".." is rejected with its own message.
  AppSpec badFolder = noEntry;
  badFolder.folder = "..";
  EXPECT_EQ(LoadApp(badFolder).error().message(), "无效的插件目录");
}

// setupBudget clamps the app timeout into 3 to 5 seconds: 1000 ms gives 3000, 20000 gives 5000,
// 4000 stays 4000.
TEST_F(Lifecycle, SetupBudgetIsKeptBetweenThreeAndFiveSeconds) {
  // A 1 s app budget still gives setup 3 s.
  auto slow = folders.write("slow", "function setup() { var end = Date.now() + 1500; while (Date.now() < end) {} }", 1000);
  // setup() busy-waits 1.5 s, longer than the 1 s app timeout, yet fits in the 3 s setup budget.
  EXPECT_TRUE(LoadApp(slow));
  EXPECT_EQ(slow.setupBudget(), 3000ms);
  slow.timeoutMs = 20000;
  EXPECT_EQ(slow.setupBudget(), 5000ms);
  slow.timeoutMs = 4000;
  EXPECT_EQ(slow.setupBudget(), 4000ms);
}

// A reload swaps in a new instance and closes the old worker; when the new setup throws, nothing
// stays loaded.
TEST_F(Lifecycle, ReloadReplacesTheInstanceAndAFailedReloadLeavesNone) {
  mustLoad(folders.write("r", "var gen = 1; function setup() {} function which() { return gen; }"));
  EXPECT_EQ(call("r", "which")->asInt(), 1);
  auto old = GetApp("r");
  ASSERT_TRUE(ReloadApp(folders.write("r", "var gen = 2; function setup() {} function which() { return gen; }")));
  EXPECT_EQ(call("r", "which")->asInt(), 2);
  EXPECT_TRUE(old->worker->Closed());
  EXPECT_FALSE(ReloadApp(folders.write("r", "function setup() { throw new Error('x'); }")));
  EXPECT_FALSE(GetApp("r"));
  EXPECT_FALSE(HasApps());
}

// Six threads reload the same spec at once; afterwards exactly one script context must be live,
// and none once the app is unloaded.
TEST_F(Lifecycle, ConcurrentReloadsLeaveOneWorkerAndOneSetOfJobs) {
  auto spec = folders.write("jobs", "function setup() { nyx.job('tick', '10s', () => 1); }");
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) threads.emplace_back([&] { EXPECT_TRUE(ReloadApp(spec)); });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(GetApp("jobs"));
  EXPECT_TRUE(eventually([] { return LiveContexts() == 1; })) << LiveContexts();
  UnloadApp("jobs");
  EXPECT_TRUE(eventually([] { return LiveContexts() == 0; })) << LiveContexts();
}

// Filter handlers are ordered by priority, ties by load order and registration order: one:2 (5),
// two:1 (5), one:1 (10), one:3 (10).
TEST_F(Lifecycle, SnapshotIndexesEveryRegistration) {
  mustLoad(folders.write("one", R"(function setup() {
    nyx.filter('filter.card', 10, () => 1); nyx.filter('filter.card', 5, () => 1);
    nyx.filter('filter.card', 10, () => 1);
    nyx.adminMenu({label: 'B', order: 2}); nyx.adminMenu({label: 'A', order: 1});
    nyx.adminPage('/settings', () => 1); nyx.middleware('http.after', () => 1);
  })"));
  mustLoad(folders.write("two", "function setup() { nyx.filter('filter.card', 5, () => 1); nyx.slot('body.end', () => 1); }"));
  auto s = CurrentSnapshot();
  EXPECT_FALSE(s->empty);
  EXPECT_TRUE(HasApps());
  std::vector<std::string> order;
  for (auto& h : s->filters.at("filter.card")) order.push_back(h.app->slug() + ":" + h.fn);
  EXPECT_EQ(order, (std::vector<std::string>{"one:__filter_2", "two:__filter_1", "one:__filter_1", "one:__filter_3"}));
  ASSERT_EQ(s->menus.size(), 2u);
  EXPECT_EQ(s->menus[0].Label, "A");
  EXPECT_EQ(s->menus[0].Slug, "one");
  // Filters took 1 to 3 and the menus took no generated name, so the admin page is number 4.
  EXPECT_EQ(AdminPageFn("one", "/settings"), "__adminpage_4");
  EXPECT_FALSE(AdminPageFn("two", "/settings"));
  EXPECT_EQ(AppBySlug("two")->Dir(), "two");
  auto info = AppInfoOf("one");
  // The info counts filters, menus and pages; the middleware registration is not among its fields.
  EXPECT_EQ(toJSON(info.toValue()),
            R"({"events":0,"fails":0,"filters":3,"jobs":[],"menus":2,"pages":1,"perms":[],"routes":0,"running":true,"slots":0})");
  UnloadApp("one");
  UnloadApp("two");
  EXPECT_FALSE(HasApps());
  EXPECT_FALSE(AppInfoOf("one").Running);
  // A reader that took the old snapshot keeps a consistent index.
  EXPECT_EQ(s->filters.at("filter.card").size(), 4u);
}

// Failures are counted per app; a success resets the count, and the 20th failure in a row calls
// disable once and unloads the app.
TEST_F(Lifecycle, TwentyConsecutiveFailuresDisableTheApp) {
  std::atomic<int> disabled{0};
  SetHost({.setting = {}, .logRow = {}, .disable = [&](const AppSpec& s) {
             if (s.slug == "flaky") ++disabled;
           }});
  mustLoad(folders.write("flaky", "function setup() {}"));
  auto app = GetApp("flaky");
  Error err("boom");
  // Nineteen failures stay below the limit.
  for (int i = 0; i < 19; ++i) noteFailure(*app, err);
  EXPECT_EQ(FailCount("flaky"), 19);
  noteSuccess(*app);
  EXPECT_EQ(FailCount("flaky"), 0);
  // Twenty in a row reach it, so disable runs, the worker closes and the count is cleared.
  for (int i = 0; i < 20; ++i) noteFailure(*app, err);
  EXPECT_EQ(disabled.load(), 1);
  EXPECT_FALSE(GetApp("flaky"));
  EXPECT_TRUE(app->worker->Closed());
  EXPECT_EQ(FailCount("flaky"), 0);
}

// Runs both jobs directly instead of waiting an hour for their tickers.
TEST_F(Lifecycle, FailingJobsCountAndWriteRows) {
  std::mutex mu;
  std::vector<std::string> rows;
  SetHost({.setting = {}, .logRow = [&](std::string_view, std::string_view action, std::string_view detail, auto) {
             std::lock_guard lk(mu);
             rows.push_back(std::string(action) + "|" + std::string(detail));
           }, .disable = {}});
  mustLoad(folders.write("job", R"(var n = 0; function setup() {
    nyx.job('ok', '1h', () => { n++; });
    nyx.job('bad', '1h', () => { throw new Error('down'); });
  } function count() { return n; })"));
  auto app = GetApp("job");
  // The ok job raises n to 1; the bad job throws, counts one failure and writes a failure row.
  runJob(*app, app->regs.Jobs[0]);
  runJob(*app, app->regs.Jobs[1]);
  EXPECT_EQ(call("job", "count")->asInt(), 1);
  EXPECT_EQ(FailCount("job"), 1);
  UnloadApp("job");
  SetHost({});
  std::lock_guard lk(mu);
  // Rows in order: load, each job result, then unload.
  EXPECT_EQ(rows, (std::vector<std::string>{"enable|插件已加载", "job:ok|执行完成", "job:bad|执行失败: Error: down",
                                            "disable|插件已卸载"}));
}

// The first run comes no earlier than one period after start, and stopping ends the loop with no
// runs afterwards.
TEST(Ticker, FirstRunAfterOnePeriodAndStopsOnSignal) {
  StopSignal stop;
  std::atomic<int> runs{0};
  auto start = Clock::now();
  Clock::time_point first{};
  std::thread t([&] {
    runTicker(100ms, stop, [&] {
      if (runs++ == 0) first = Clock::now();
    });
  });
  EXPECT_TRUE(eventually([&] { return runs.load() >= 2; }));
  stop.fire();
  t.join();
  EXPECT_GE(first - start, 100ms);
  // Any run after the stop would change this count during the 250 ms wait.
  int after = runs.load();
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(runs.load(), after);
}

// Missed ticks collapse to one pending tick instead of queueing.
TEST(Ticker, ASlowRunLeavesOneTickPending) {
  StopSignal stop;
  std::vector<Clock::time_point> at;
  std::thread t([&] {
    // Ticks fall at 200, 400, 600, 800, 1000 ms; the first run lasts until
    // 850 ms, so three ticks are missed. Margins allow ~100 ms of scheduling
    // delay on a loaded machine.
    runTicker(200ms, stop, [&] {
      at.push_back(Clock::now());
      if (at.size() == 1) std::this_thread::sleep_for(650ms);
      if (at.size() == 3) stop.fire();
    });
  });
  t.join();
  ASSERT_EQ(at.size(), 3u);
  EXPECT_LT(at[1] - at[0], 750ms);  // the pending tick runs at once, not at 1000 ms
  EXPECT_GE(at[2] - at[1], 20ms);   // the dropped ones do not run back to back
}
