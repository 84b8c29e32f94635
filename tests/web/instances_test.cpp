// Two instances of the real executable on one MariaDB database, as behind a
// load balancer: the second joins with the first's config.json (the
// wizard refuses to install over the first), and what one instance learns
// or changes holds on the other — captcha answers, sign-in failure
// counts, settings, an app's job.
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "core/clock.h"
#include "core/value.h"
#include "db/database.h"
#include "db/settings.h"
#include "support/backend.h"
#include "support/forms.h"
#include "support/harness.h"

using namespace mqtest;
namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

namespace {

class TwoInstances : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = Backend::make("mysql");
    if (!backend_->usable()) GTEST_SKIP() << "MQ_TEST_MYSQL not set";
    ASSERT_TRUE(a_.start()) << a_.log();
    ASSERT_EQ(post(a_, "/install", backend_->installFields()).status, 200) << a_.log();
    // The second instance, not yet configured, is refused by its wizard.
    ASSERT_TRUE(b_.start()) << b_.log();
    auto again = post(b_, "/install", backend_->installFields());
    EXPECT_EQ(again.status, 409);
    EXPECT_NE(again.body.find("该数据库已由另一个实例安装"), std::string::npos) << again.body;
    // It joins with the first's configuration, as an operator would.
    b_.stop();
    fs::copy_file(a_.dataDir() + "/config.json", b_.dataDir() + "/config.json",
                  fs::copy_options::overwrite_existing);
    ASSERT_TRUE(b_.start()) << b_.log();
    db_ = backend_->open(a_);
    ASSERT_TRUE(db_);
  }
  void TearDown() override {
    a_.stop();
    b_.stop();
  }

  static Headers withToken(Service& s, Headers h = {}) {
    std::string token = get(s.port(), "/favicon.svg").setCookie("nyx_csrf");
    h.emplace_back("Cookie", "nyx_csrf=" + token);
    h.emplace_back("X-CSRF-Token", token);
    return h;
  }
  static HttpResponse post(Service& s, const std::string& path, const Fields& fields, Headers h = {}) {
    h = withToken(s, std::move(h));
    h.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    h.emplace_back("X-Requested-With", "XMLHttpRequest");
    return fetch(s.port(), {"POST", path, h, form(fields)});
  }

  std::unique_ptr<Backend> backend_;
  Service a_, b_;
  std::shared_ptr<mq::db::Database> db_;
};

TEST_F(TwoInstances, CaptchaFetchedFromOneIsSolvedOnceOnTheOther) {
  auto cap = mq::parseJSON(get(a_.port(), "/api/captcha").body);
  ASSERT_TRUE(cap);
  const std::string id = cap->get("id").asString(), code = captchaDigits(cap->get("svg").asString());
  auto send = [&](Service& s) {
    Headers h = withToken(s, {{"X-Requested-With", "XMLHttpRequest"}});
    h.emplace_back("Content-Type", "multipart/form-data; boundary=mqBoundary7");
    return fetch(s.port(), {"POST", "/compose", h,
                            multipart({{"content", "两个实例"}, {"captcha_id", id}, {"captcha_code", code}})});
  };
  auto first = send(b_);
  EXPECT_EQ(first.status, 200) << first.body;
  auto replay = send(a_);  // the answer counts once across instances
  EXPECT_EQ(replay.status, 400) << replay.body;
}

TEST_F(TwoInstances, SignInFailuresSpreadOverBothReachTheLimit) {
  const Headers from = {{"X-Forwarded-For", "203.0.113.9"}};
  auto login = [&](Service& s, const char* pass) {
    return post(s, "/admin/login", {{"username", "boss"}, {"password", pass}}, from);
  };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login(i % 2 ? a_ : b_, "wrong-one").status, 200) << i;
  // The sixth attempt is refused on either instance, right password or not.
  EXPECT_EQ(login(a_, "secret1").status, 429);
  EXPECT_EQ(login(b_, "secret1").status, 429);
  // Another address is unaffected.
  EXPECT_EQ(post(b_, "/admin/login", {{"username", "boss"}, {"password", "secret1"}},
                 {{"X-Forwarded-For", "203.0.113.10"}})
                .status,
            303);
}

TEST_F(TwoInstances, SettingWrittenByOneIsLiveOnTheOtherAtItsNextRequest) {
  // B has read (and cached) the name.
  ASSERT_NE(get(b_.port(), "/").body.find("月光表白墙"), std::string::npos);
  // The settings store's own write path, as instance A's back office runs it.
  mq::db::setCurrent(db_);
  ASSERT_TRUE(mq::SetSetting("site_name", "星光表白墙"));
  mq::db::setCurrent(nullptr);
  // No waiting for B's once-a-second poll: the request itself catches up.
  EXPECT_NE(get(b_.port(), "/").body.find("星光表白墙"), std::string::npos) << b_.log();
}

// An app's job runs on one instance; when that instance is killed outright
// (no chance to release anything), the other takes the job over once the
// lease lapses. The period is lowered for the test (apps/coerce.h), which
// makes the lease 2 s + 2 s.
TEST_F(TwoInstances, KilledJobHolderHandsTheJobToTheOther) {
  a_.stop();
  b_.stop();
  for (Service* s : {&a_, &b_}) {
    const fs::path dir = fs::path(s->dataDir()) / "plugins" / "beat";
    fs::create_directories(dir);
    std::ofstream(dir / "plugin.json")
        << R"({"name": "beat", "version": "1.0.0", "kind": "app", "runtime": {"entry": "main.js"}})";
    std::ofstream(dir / "main.js") << "function setup() {\n  nyx.job('beat', '2s', () => 1);\n}\n";
  }
  mq::db::setCurrent(db_);
  ASSERT_TRUE(mq::SetSetting("enabled_plugins", R"(["beat"])"));
  mq::db::setCurrent(nullptr);
  const std::map<std::string, std::string> env = {{"MOONQUILL_TEST_MIN_JOB_PERIOD_MS", "1000"}};
  ASSERT_TRUE(a_.start(env)) << a_.log();
  ASSERT_TRUE(b_.start(env)) << b_.log();

  // Each instance names its lease holder id at start (the log keeps
  // earlier starts' lines: the last one is this start's).
  auto idOf = [](Service& s) {
    const std::string log = s.log(), mark = "实例标识: ";
    const size_t at = log.rfind(mark);
    return at == std::string::npos ? std::string() : log.substr(at + mark.size(), 16);
  };
  const std::string idA = idOf(a_), idB = idOf(b_);
  ASSERT_EQ(idA.size(), 16u) << a_.log();
  ASSERT_EQ(idB.size(), 16u) << b_.log();
  auto holder = [&] {
    auto row = db_->queryRow("SELECT holder, expires FROM leases WHERE name = 'job:beat:beat'");
    if (!row || !*row || (**row).getInt("expires") <= mq::unixNow()) return std::string();
    return (**row).getText("holder");
  };
  auto waitFor = [&](const std::function<bool()>& cond, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  };
  std::string first;
  ASSERT_TRUE(waitFor([&] { return !(first = holder()).empty(); }, std::chrono::seconds(20)))
      << a_.log() << b_.log();
  ASSERT_TRUE(first == idA || first == idB) << first;
  Service& dead = first == idA ? a_ : b_;
  const std::string& heir = first == idA ? idB : idA;

  ::kill(dead.pid(), SIGKILL);
  // Lease (4 s) plus a period, with room for a loaded machine.
  EXPECT_TRUE(waitFor([&] { return holder() == heir; }, std::chrono::seconds(15))) << "holder: " << holder();
  // And the heir runs it.
  auto runs = [&] {
    auto row = db_->queryRow("SELECT COUNT(*) AS n FROM plugin_logs WHERE plugin_slug = 'beat' AND action = 'job:beat'");
    return row && *row ? (**row).getInt("n") : -1;
  };
  const int64_t before = runs();
  EXPECT_TRUE(waitFor([&] { return runs() > before; }, std::chrono::seconds(10)));
}

// An instance already running uninstalled on the shared data folder when
// another one finishes the wizard joins that site without a restart.
TEST_F(TwoInstances, RunningUninstalledInstanceJoinsWhenTheSharedConfigAppears) {
  Service c;
  ASSERT_TRUE(c.start()) << c.log();
  EXPECT_EQ(get(c.port(), "/").status, 302);
  // What the other instance's wizard leaves in the shared folder.
  fs::copy_file(a_.dataDir() + "/config.json", c.dataDir() + "/config.json", fs::copy_options::overwrite_existing);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  HttpResponse home;
  while (std::chrono::steady_clock::now() < deadline) {
    home = get(c.port(), "/");
    if (home.status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(home.status, 200) << c.log();
  EXPECT_NE(home.body.find("月光表白墙"), std::string::npos);
  c.stop();
}

}  // namespace
