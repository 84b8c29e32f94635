// The back office driven in process through the route table, on SQLite and
// MariaDB: the permission of every route, sign-in and its attempt limit on
// an injected clock, what administrators may grant and delete, bad input,
// the dashboard's day boundary, paging, post deletion and bans, users and
// API keys.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <condition_variable>
#include <fstream>
#include <future>
#include <regex>

#include "ai/patrol.h"
#include "ai/stub_peer.h"
#include "core/clock.h"
#include "core/identity.h"
#include "core/password.h"
#include "core/random.h"
#include "db/database.h"
#include "db/schema.h"
#include "http/router.h"
#include "media/upload.h"
#include "migrate/job.h"
#include "support/backend.h"
#include "support/forms.h"
#include "tmpl/site.h"
#include "web/admin/admins.h"
#include "web/admin/apikeys.h"
#include "web/admin/auth.h"
#include "web/admin/common.h"
#include "web/admin/dashboard.h"
#include "web/admin/migrate.h"
#include "web/admin/reports.h"
#include "web/app.h"
#include "web/back_office.h"
#include "web/context.h"

using namespace mqtest;
using namespace mq;
using namespace mq::web;
namespace fs = std::filesystem;

namespace {

// Runs the scope with the process's local time zone set to `tz`.
class LocalZone {
 public:
  // Saves whether TZ was set, and its value, before overwriting it, so the destructor can put back
  // exactly what was there. The call to tzset makes the C library's local-time conversions read
  // the new zone at once. TZ belongs to the whole process, so the zone applies to every thread
  // until the object is destroyed.
  explicit LocalZone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (old) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Restores the earlier value, or removes TZ if there was none, then calls tzset again so later
  // conversions in the process use the restored zone and not the test's.
  ~LocalZone() {
    if (had_) setenv("TZ", saved_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  // Tells a TZ that was absent apart from one that was set, because the two are restored
  // differently.
  bool had_ = false;
  std::string saved_;
};

// One route of the back office: the method and path that are sent, the permission it needs, and
// the form body sent with it (empty for every GET in the table).
struct RouteCase {
  const char* method;
  const char* path;
  const char* perm;  // "" = any administrator
  // For POSTs these fields point at a missing row or carry a value the handler refuses, so a
  // request that passes the permission check still leaves the database unchanged.
  Fields fields;
};

// Every back-office route with the permission it needs. The POST forms
// name a row that does not exist or carry a bad value, so an allowed
// request changes nothing.
const std::vector<RouteCase>& routeTable() {
  // A function-local static, built on the first call and returned by reference, so both loops in
  // the permission test walk the same list. Some bad values: the 31-character key name is one over
  // the 30-character limit checked in the bad-input test, "25:00" is not a valid time, and "none"
  // is not a port.
  static const std::vector<RouteCase> t = {
      {"GET", "/admin", "", {}},
      {"GET", "/admin/about", "", {}},
      {"GET", "/admin/posts", "posts", {}},
      {"POST", "/admin/posts/delete", "posts", {{"id", "999999"}}},
      {"POST", "/admin/posts/ban", "posts", {{"id", "999999"}, {"btype", "ip"}}},
      {"GET", "/admin/users", "users", {}},
      {"POST", "/admin/users/status", "users", {{"id", "999999"}, {"status", "0"}}},
      {"POST", "/admin/users/delete", "users", {{"id", "999999"}}},
      {"GET", "/admin/admins", "admins", {}},
      {"POST", "/admin/admins/create", "admins", {{"username", "x"}, {"password", "y"}}},
      {"POST", "/admin/admins/delete", "admins", {{"id", "999999"}}},
      {"GET", "/admin/apikeys", "api", {}},
      {"POST", "/admin/apikeys/create", "api", {{"name", std::string(31, 'k')}}},
      {"POST", "/admin/apikeys/delete", "api", {{"id", "999999"}}},
      {"GET", "/admin/settings", "settings", {}},
      {"POST", "/admin/settings", "settings", {{"smtp_port", "none"}}},
      {"POST", "/admin/theme/upload", "settings", {}},
      {"POST", "/admin/theme/switch", "settings", {{"name", "missing"}}},
      {"POST", "/admin/theme/delete", "settings", {{"name", "missing"}}},
      {"GET", "/admin/notices", "notices", {}},
      {"POST", "/admin/notices", "notices", {{"op", "notice_delete"}, {"id", "999999"}}},
      {"GET", "/admin/reports", "reports", {}},
      {"POST", "/admin/reports/handle", "reports", {{"id", "999999"}, {"action", "keep"}}},
      {"POST", "/admin/reports/patrol", "reports", {}},  // no AI configured: back with ?err=noai
      {"GET", "/admin/reports/patrol/status", "reports", {}},
      {"GET", "/admin/migrate", "settings", {}},
      {"GET", "/admin/backups", "settings", {}},
      {"POST", "/admin/backups/schedule", "settings", {{"backup_time", "25:00"}, {"backup_keep", "3"}}},
      {"GET", "/admin/review", "posts", {}},
      {"POST", "/admin/review", "posts", {{"action", "approve"}, {"item", "post:999999"}}},
      {"POST", "/admin/clean", "posts", {{"post", "999999"}, {"btype", "ip"}, {"mode", "hide"}}},
      {"GET", "/admin/modlog", "admins", {}},
      {"GET", "/admin/plugins", "plugins", {}},
      {"POST", "/admin/plugins/upload", "plugins", {}},
      {"POST", "/admin/plugins/config", "plugins", {{"plugin", "missing"}}},
      {"POST", "/admin/plugins/toggle", "plugins", {{"name", "missing"}, {"on", "1"}}},
      {"POST", "/admin/plugins/reload", "plugins", {{"name", "missing"}}},
      {"POST", "/admin/plugins/delete", "plugins", {{"name", "missing"}}},
      {"GET", "/admin/plugin-logs", "plugins", {}},
      {"POST", "/admin/plugin-logs/clear", "plugins", {}},
  };
  return t;
}

}  // namespace

// For each of the eight permissions, an administrator holding only that one sends every route. A
// route needing a different permission must give 403 with the fixed refusal text. An allowed GET
// must give 200. An allowed POST must reach its handler, which refuses with a redirect, 400 or 404
// because its form names nothing real.
TEST_P(BackOffice, EveryRouteAnswersByPermission) {
  const char* perms[] = {"posts", "reports", "users", "settings", "notices", "plugins", "api", "admins"};
  for (const char* held : perms) {
    // The third argument is the permissions as a JSON array, e.g. held "posts" gives ["posts"].
    // The username carries the permission, so each of the eight accounts gets its own row.
    int64_t id = makeAdmin(std::string("only_") + held, "custom", std::string("[\"") + held + "\"]");
    const std::string cookie = cookieFor(id);
    for (const auto& rc : routeTable()) {
      auto r = send(rc.method, rc.path, cookie, rc.fields);
      // An empty permission lets any signed-in administrator through. Otherwise the single
      // permission held must match it exactly.
      const bool allowed = std::string_view(rc.perm).empty() || std::string_view(rc.perm) == held;
      // Placed inside the loop so each failure reports which permission, method and path produced
      // it.
      SCOPED_TRACE(std::string(held) + " " + rc.method + " " + rc.path);
      if (!allowed) {
        EXPECT_EQ(r.status(), 403);
        EXPECT_EQ(r.body(), "没有操作权限\n");
      } else if (std::string_view(rc.method) == "GET") {
        EXPECT_EQ(r.status(), 200) << r.body();
      } else {
        // Allowed: the handler ran and refused the empty or missing row.
        EXPECT_TRUE(r.status() == 303 || r.status() == 400 || r.status() == 404) << r.status() << r.body();
      }
    }
  }
  // Without an administrator every route leads to the sign-in page, also
  // with a front-site user's token placed in nyx_admin.
  int64_t uid = addUser("visitor");
  // Three cookies: none, a correctly signed front-site user session stored under the administrator
  // cookie name, and garbage. All must redirect to sign-in. The second case shows a valid
  // signature alone is not enough: the token must be an administrator's.
  for (const std::string& cookie :
       {std::string(), "nyx_admin=" + signSession(*svc_, kUserCookie, uid, 3600), std::string("nyx_admin=junk")}) {
    for (const auto& rc : routeTable()) {
      auto r = send(rc.method, rc.path, cookie, rc.fields);
      EXPECT_EQ(r.status(), 302) << rc.path;
      EXPECT_EQ(r.headers().get("Location"), "/admin/login") << rc.path;
    }
  }
  // A role "Super" in another case is a custom role without permissions.
  auto r = send("GET", "/admin/posts", cookieFor(makeAdmin("almost", "Super", "[]")));
  EXPECT_EQ(r.status(), 403);
}

// A posts-only administrator sees only the dashboard, posts and about links, with exactly one link
// marked active. A super administrator sees every section.
TEST_P(BackOffice, SidebarShowsWhatThePermissionsAllowAndMarksOnePageActive) {
  auto page = send("GET", "/admin", cookieFor(makeAdmin("poster", "custom", "[\"posts\"]"))).body();
  for (const char* shown : {"href=\"/admin\"", "href=\"/admin/posts\"", "href=\"/admin/about\""})
    EXPECT_NE(page.find(shown), std::string::npos) << shown;
  for (const char* hidden : {"/admin/settings\"", "/admin/users\"", "/admin/admins\"", "/admin/apikeys\"",
                             "/admin/plugins\"", "/admin/update\"", "/admin/migrate\"", "/admin/backups\""})
    EXPECT_EQ(page.find(hidden), std::string::npos) << hidden;
  // The loop visits every match by restarting the search at the end of the previous match, so a
  // second active link would be counted and not missed.
  std::smatch m;
  std::string::const_iterator from = page.cbegin();
  int active = 0;
  // The raw string needs the custom delimiter "re" because the pattern itself contains `)"`, which
  // would end a plain R"( … )" literal.
  std::regex activeLink(R"re(side-link active" href="([^"]*)")re");
  while (std::regex_search(from, page.cend(), m, activeLink)) {
    EXPECT_EQ(m[1], "/admin");
    ++active;
    from = m.suffix().first;
  }
  EXPECT_EQ(active, 1);
  auto superPage = send("GET", "/admin/about", cookieFor(superId_)).body();
  for (const char* shown : {"/admin/settings\"", "/admin/users\"", "/admin/admins\"", "/admin/apikeys\"",
                            "/admin/plugin-logs\"", "/admin/update\"", "/admin/migrate\"", "/admin/backups\""})
    EXPECT_NE(superPage.find(shown), std::string::npos) << shown;
  // The about page also names the product.
  EXPECT_NE(superPage.find("MoonQuill 表白墙"), std::string::npos);
}

// Calls the sign-in handler directly with its own AttemptTable and explicit times, so the
// ten-minute window is tested without waiting and without touching the site's table.
TEST_P(BackOffice, SignInLimitsFailuresPerAddressOnTheInjectedClock) {
  AttemptTable tries;
  // A fixed point on the table's own clock. All later times are offsets from it, so the results do
  // not depend on when the test runs.
  auto t0 = AttemptTable::Clock::time_point{} + std::chrono::hours(1000);
  // Builds a form POST from "ip:port". The counter key checked below is "login:" plus the address
  // only, so the port is not part of the limit. The username is padded with spaces, yet a right
  // password still returns the super administrator, which shows the name is trimmed.
  auto attempt = [&](const std::string& pass, AttemptTable::Clock::time_point at, const char* peer = "10.1.1.1:5") {
    auto req = http::Request::make("POST", "/admin/login",
                                   [] {
                                     http::Headers h;
                                     h.add("Content-Type", "application/x-www-form-urlencoded");
                                     return h;
                                   }(),
                                   form({{"username", " boss "}, {"password", pass}}), peer);
    http::Response res;
    // The context wraps this request and response with the shared services, the same way the
    // router would.
    Ctx c(req, res, svc_);
    auto r = admin::adminSignIn(c, tries, at);
    EXPECT_TRUE(r);
    // A failed call has already been reported by EXPECT_TRUE. A default result then makes the
    // caller's comparison fail instead of dereferencing an empty result.
    return r ? *r : admin::SignInResult{};
  };
  // Five wrong passwords one minute apart, at t0 through t0+4 minutes.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(attempt("wrong", t0 + std::chrono::minutes(i)).err, admin::kBadCredentials);
  const auto fifth = t0 + std::chrono::minutes(4);
  // Refused although right, and the refusal neither counts nor moves the window.
  EXPECT_EQ(attempt("secret1", fifth + std::chrono::minutes(9)).err, admin::kTooManyTries);
  EXPECT_EQ(tries.count("login:10.1.1.1", fifth + std::chrono::minutes(9)), 5);
  // Another address is not affected.
  EXPECT_EQ(attempt("secret1", fifth, "10.1.1.2:5").adminId, superId_);
  // Ten minutes after the fifth failure the address may try again; success clears it.
  EXPECT_EQ(attempt("secret1", fifth + std::chrono::minutes(10) + std::chrono::seconds(1)).adminId, superId_);
  EXPECT_EQ(tries.count("login:10.1.1.1", fifth + std::chrono::minutes(11)), 0);
}

TEST_P(BackOffice, SignInPagesAndCookie) {
  // The process's attempt table outlives one backend's run.
  const std::string net = GetParam() == "sqlite" ? "10.2." : "10.3.";
  auto login = [&](const std::string& pass, const std::string& peer) {
    http::Headers h;
    h.add("Content-Type", "application/x-www-form-urlencoded");
    // Goes through the whole site with no cookie, the way a browser would.
    return site_->serve(http::Request::make("POST", "/admin/login", std::move(h),
                                            form({{"username", "boss"}, {"password", pass}}), peer));
  };
  auto ok = login("secret1", net + "0.1:1");
  EXPECT_EQ(ok.status(), 303);
  EXPECT_EQ(ok.headers().get("Location"), "/admin");
  std::string setCookie(ok.headers().get("Set-Cookie"));
  EXPECT_NE(setCookie.find("nyx_admin="), std::string::npos);
  // 43200 seconds is a twelve-hour session.
  EXPECT_NE(setCookie.find("Max-Age=43200"), std::string::npos);
  EXPECT_NE(setCookie.find("HttpOnly"), std::string::npos);

  // Each failure re-renders the sign-in page with an error (200) rather than redirecting. The five
  // passwords differ, so the count does not depend on repeated input.
  for (int i = 0; i < 5; ++i) {
    auto bad = login("nope" + std::to_string(i), net + "0.9:1");
    EXPECT_EQ(bad.status(), 200);
    EXPECT_NE(bad.body().find("用户名或密码错误"), std::string::npos);
  }
  // A different port on the same address still counts against the address. The sixth attempt is
  // refused with 429 even though the password is right, and no session cookie is issued.
  auto blocked = login("secret1", net + "0.9:2");
  EXPECT_EQ(blocked.status(), 429);
  EXPECT_NE(blocked.body().find("失败次数过多，请 10 分钟后再试"), std::string::npos);
  EXPECT_EQ(blocked.headers().get("Set-Cookie").find("nyx_admin="), std::string::npos);

  // Signed in, the sign-in page leads to the dashboard; sign-out clears the cookie.
  auto again = send("GET", "/admin/login", cookieFor(superId_));
  EXPECT_EQ(again.status(), 302);
  EXPECT_EQ(again.headers().get("Location"), "/admin");
  auto page = send("GET", "/admin/login", "");
  EXPECT_EQ(page.status(), 200);
  EXPECT_NE(page.body().find("管理员登录"), std::string::npos);
  // The sign-in page uses a layout without the sidebar but still includes the donate modal.
  EXPECT_EQ(page.body().find("class=\"sidebar\""), std::string::npos);
  EXPECT_NE(page.body().find("id=\"donate-modal\""), std::string::npos);
  auto out = send("GET", "/admin/logout", cookieFor(superId_));
  EXPECT_EQ(out.status(), 303);
  EXPECT_EQ(out.headers().get("Location"), "/admin/login");
  // Sign-out sends the cookie with an empty value, which replaces the session.
  EXPECT_NE(out.headers().get("Set-Cookie").find("nyx_admin=;"), std::string::npos);
}

// An administrator holding the admins permission may create other administrators only with
// permissions it holds itself. It can never create a super administrator, grant admins, or delete
// a super administrator. The super administrator can do all of these except delete its own
// account.
TEST_P(BackOffice, OnlySuperAdministratorsGrantSuperOrAdminsAndNobodyRemovesThemselves) {
  const std::string holder = cookieFor(makeAdmin("keeper", "custom", "[\"admins\",\"posts\"]"));
  struct Case {
    Fields form;
    int status;
    std::string body;
  };
  // The first two cases hit the super-only rule, the third the rule that only held permissions may
  // be granted. Each is checked for both status and exact message.
  std::vector<Case> refused = {
      {{{"username", "sneaky"}, {"password", "secret1"}, {"role", "super"}}, 403,
       "只有超级管理员可以创建超级管理员或授予管理员管理权限\n"},
      {{{"username", "sneaky"}, {"password", "secret1"}, {"perm_admins", "1"}}, 403,
       "只有超级管理员可以创建超级管理员或授予管理员管理权限\n"},
      {{{"username", "sneaky"}, {"password", "secret1"}, {"perm_settings", "1"}}, 403, "只能授予您自己拥有的权限\n"},
  };
  for (const auto& c : refused) {
    auto r = send("POST", "/admin/admins/create", holder, c.form);
    EXPECT_EQ(r.status(), c.status);
    EXPECT_EQ(r.body(), c.body);
  }
  // No row exists, so every refusal happens before anything is inserted.
  EXPECT_EQ(count("SELECT COUNT(1) FROM admins WHERE username='sneaky'"), 0);
  // What the holder has, it may pass on (the role field "Super" is custom).
  auto made = send("POST", "/admin/admins/create", holder,
                   {{"username", "helper"}, {"password", "secret1"}, {"role", "Super"}, {"perm_posts", "1"}});
  EXPECT_EQ(made.status(), 303);
  auto row = db_->queryRow("SELECT role, perms FROM admins WHERE username='helper'");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((**row).getText(0), "custom");
  EXPECT_EQ((**row).getText(1), "[\"posts\"]");
  // A holder of admins cannot delete a super administrator.
  auto del = send("POST", "/admin/admins/delete", holder, {{"id", std::to_string(superId_)}});
  EXPECT_EQ(del.status(), 403);
  // The super administrator creates another super (stored with "[]") and
  // custom ones with every box; nobody deletes their own account.
  const std::string boss = cookieFor(superId_);
  // For a super administrator the permission boxes are ignored and "[]" is stored.
  EXPECT_EQ(send("POST", "/admin/admins/create", boss,
                 {{"username", "second"}, {"password", "secret1"}, {"role", "super"}, {"perm_posts", "1"}})
                .status(),
            303);
  EXPECT_EQ(count("SELECT COUNT(1) FROM admins WHERE username='second' AND role='super' AND perms='[]'"), 1);
  EXPECT_EQ(send("POST", "/admin/admins/create", boss,
                 {{"username", "everything"}, {"password", "secret1"}, {"perm_api", "1"}, {"perm_posts", "1"},
                  {"perm_admins", "1"}})
                .status(),
            303);
  // The form sends api, posts, admins, yet the stored order is posts, api, admins. The list is
  // written in the handler's own order, not the order the form gave.
  EXPECT_EQ(count("SELECT COUNT(1) FROM admins WHERE username='everything' AND perms='[\"posts\",\"api\",\"admins\"]'"),
            1);
  // Deleting oneself is not a permission refusal. It redirects back with an error in the query,
  // and the row stays.
  auto self = send("POST", "/admin/admins/delete", boss, {{"id", std::to_string(superId_)}});
  EXPECT_EQ(self.status(), 303);
  EXPECT_NE(self.headers().get("Location").find("err="), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(1) FROM admins WHERE username='boss'"), 1);
  // One super deletes the other; the list no longer shows it.
  auto second = db_->queryRow("SELECT id FROM admins WHERE username='second'");
  ASSERT_TRUE(second && *second);
  // The id is passed as the text read from the row, the same way a form would send it.
  EXPECT_EQ(send("POST", "/admin/admins/delete", boss, {{"id", (**second).getText(0)}}).status(), 303);
  EXPECT_EQ(count("SELECT COUNT(1) FROM admins WHERE role='super'"), 1);
  auto list = send("GET", "/admin/admins", boss).body();
  EXPECT_EQ(list.find(">second<"), std::string::npos);
  EXPECT_NE(list.find("当前账号"), std::string::npos);
}

// Each malformed or unknown value gets a 4xx with a specific plain-text message: non-numeric,
// missing, negative and out-of-range ids, unknown rows, a bad ban type, a duplicate username,
// usernames and passwords outside the accepted lengths or characters, and a key name over 30
// characters.
TEST_P(BackOffice, BadInputIsRefusedWithAMessageNeverA500) {
  const std::string boss = cookieFor(superId_);
  struct Case {
    const char* path;
    Fields form;
    int status;
    std::string body;
  };
  // "99999999999999999999" does not fit in a 64-bit integer, so overflow must be handled as bad
  // input and not wrap to some other id.
  std::vector<Case> cases = {
      {"/admin/posts/delete", {{"id", "abc"}}, 400, "参数无效\n"},
      {"/admin/posts/delete", {}, 400, "参数无效\n"},
      {"/admin/posts/delete", {{"id", "-3"}}, 400, "参数无效\n"},
      {"/admin/posts/delete", {{"id", "99999999999999999999"}}, 400, "参数无效\n"},
      {"/admin/posts/delete", {{"id", "424242"}}, 404, "帖子不存在\n"},
      {"/admin/posts/ban", {{"id", "424242"}, {"btype", "ip"}}, 404, "帖子不存在\n"},
      {"/admin/posts/ban", {{"id", "1"}, {"btype", "everything"}}, 400, "封禁方式无效\n"},
      {"/admin/users/status", {{"id", "x1"}, {"status", "0"}}, 400, "参数无效\n"},
      {"/admin/users/delete", {{"id", "424242"}}, 404, "用户不存在\n"},
      {"/admin/admins/delete", {{"id", "424242"}}, 404, "管理员不存在\n"},
      {"/admin/admins/delete", {{"id", "1.5"}}, 400, "参数无效\n"},
      {"/admin/admins/create", {{"username", "boss"}, {"password", "secret1"}}, 400, "创建失败（用户名可能重复）\n"},
      {"/admin/admins/create", {{"username", std::string(21, 'a')}, {"password", "secret1"}}, 400,
       "用户名或密码不符合要求\n"},
      {"/admin/admins/create", {{"username", "ab"}, {"password", "secret1"}}, 400, "用户名或密码不符合要求\n"},
      {"/admin/admins/create", {{"username", "bad name"}, {"password", "secret1"}}, 400, "用户名或密码不符合要求\n"},
      {"/admin/admins/create", {{"username", "shortpw"}, {"password", "12345"}}, 400, "用户名或密码不符合要求\n"},
      {"/admin/admins/create", {{"username", "longpw"}, {"password", std::string(73, 'p')}}, 400,
       "用户名或密码不符合要求\n"},
      {"/admin/apikeys/create", {{"name", std::string(31, 'n')}}, 400, "备注最多 30 个字符\n"},
      {"/admin/apikeys/delete", {{"id", "424242"}}, 404, "密钥不存在\n"},
  };
  for (const auto& c : cases) {
    auto r = send("POST", c.path, boss, c.form);
    // Renders the encoded form in the failure message, so a failing case shows exactly what was
    // sent.
    EXPECT_EQ(r.status(), c.status) << c.path << " " << form(c.form) << " " << r.body();
    EXPECT_EQ(r.body(), c.body) << c.path;
  }
  // The page script gets the same refusals as JSON.
  auto xhr = send("POST", "/admin/posts/delete", boss, {{"id", "424242"}}, {{"X-Requested-With", "XMLHttpRequest"}});
  EXPECT_EQ(xhr.status(), 404);
  EXPECT_EQ(xhr.body(), "{\"msg\":\"帖子不存在\",\"ok\":false}\n");
  // Odd page numbers show page 1.
  for (const char* p : {"0", "-4", "abc", ""}) {
    auto r = send("GET", std::string("/admin/posts?page=") + p, boss);
    EXPECT_EQ(r.status(), 200) << p;
    EXPECT_NE(r.body().find("共 0 条"), std::string::npos);
  }
  // Only the original super administrator remains, so none of the refused creations inserted a
  // row.
  EXPECT_EQ(count("SELECT COUNT(1) FROM admins"), 1);
}

// Not parameterized: these are pure time calculations that need no database.
TEST(BackOfficeDay, TodayStartsAtTheUTCInstantOfLocalMidnight) {
  {
    LocalZone zone("CST-8");  // China Standard Time, no daylight saving
    // 02:00 on 16 December in China is 18:00 on the 15th in UTC.
    EXPECT_EQ(admin::localMidnightUTC(at("2026-12-15T18:00:00Z")), "2026-12-15T16:00:00Z");
    // One second before 16:00 UTC is 23:59:59 local time, still the earlier local day, so its
    // midnight lies 24 hours before the previous case's.
    EXPECT_EQ(admin::localMidnightUTC(at("2026-12-15T15:59:59Z")), "2026-12-14T16:00:00Z");
    // Seven days ago is measured from the instant itself, not from midnight, so the 18:00 time of
    // day is kept.
    EXPECT_EQ(admin::daysAgoUTC(at("2026-12-15T18:00:00Z"), 7), "2026-12-08T18:00:00Z");
  }
  // With a zero offset, local midnight and UTC midnight coincide, even one second before the next
  // day.
  LocalZone zone("UTC0");
  EXPECT_EQ(admin::localMidnightUTC(at("2026-12-16T23:59:59Z")), "2026-12-16T00:00:00Z");
}

// Twenty rows per page, rounded up, with at least one page: 21 gives 2 and 41 gives 3, while 0 and
// negative totals give 1.
TEST(BackOfficePaging, PageCountsRoundUp) {
  struct {
    int64_t total, pages;
  } cases[] = {{0, 1}, {1, 1}, {19, 1}, {20, 1}, {21, 2}, {40, 2}, {41, 3}, {-5, 1}};
  for (auto c : cases) EXPECT_EQ(admin::pageCount(c.total), c.pages) << c.total;
}

// With the clock at 02:00 local time (UTC+8), "today" starts at 16:00 UTC the day before. The post
// one second earlier is yesterday, so two posts are new today.
TEST_P(BackOffice, DashboardCountsTodayAndActivePairs) {
  LocalZone zone("CST-8");
  now_ = at("2026-12-15T18:00:00Z");  // 02:00 on the 16th in China
  addPost("1.1.1.1", "", 0, "2026-12-15T15:59:59Z");  // the 15th, local
  addPost("1.1.1.1", "", 0, "2026-12-15T16:00:00Z");  // local midnight
  addPost("2.2.2.2", "", 0, "2026-12-15T16:30:00Z");
  // Two weeks before the clock, so it counts in the total but not among active pairs.
  addPost("3.3.3.3", "", 0, "2026-12-01T00:00:00Z");  // outside the week
  // Both comments are inside the week. The first repeats a pair already seen in a post and adds
  // nothing. The second, from user 7 at the same address, is a new pair.
  ASSERT_TRUE(db_->exec("INSERT INTO comments(post_id,user_id,content,ip,created_at) VALUES(1,0,'c','2.2.2.2',?)",
                        "2026-12-14T00:00:00Z"));
  ASSERT_TRUE(db_->exec("INSERT INTO comments(post_id,user_id,content,ip,created_at) VALUES(1,7,'c','2.2.2.2',?)",
                        "2026-12-14T00:00:00Z"));
  // A pending report (status 0). Its date does not matter to the pending count.
  ASSERT_TRUE(db_->exec("INSERT INTO reports(post_id,reason,status,created_at) VALUES(1,'r',0,'x')"));
  auto page = send("GET", "/admin", cookieFor(superId_));
  ASSERT_EQ(page.status(), 200);
  // Reads the number that follows a tile's label, or -1 if the tile is missing, so an absent tile
  // fails with a distinct value.
  auto tile = [&](const std::string& label) {
    std::smatch m;
    std::regex re(label + R"(</p><p class="stat-value">(\d+)<)");
    return std::regex_search(page.body(), m, re) ? std::stoll(m[1]) : -1;
  };
  EXPECT_EQ(tile("帖子总数"), 4);
  EXPECT_EQ(tile("今日新增帖子"), 2);
  EXPECT_EQ(tile("近7天活跃用户"), 3);  // (0,1.1.1.1), (0,2.2.2.2), (7,2.2.2.2)
  EXPECT_EQ(tile("评论总数"), 2);
  EXPECT_EQ(tile("待处理举报"), 1);
  // With a report pending, the tile carries the warning class.
  EXPECT_NE(page.body().find("stat-tile stat-warn"), std::string::npos);
}

// Covers the post list's paging, bans that skip values already banned or missing, and file removal
// that waits for the last post using the file.
TEST_P(BackOffice, PostListPagesDeletesAndBans) {
  const std::string boss = cookieFor(superId_);
  // The twentieth post has no fingerprint and so gets id 20, which the ban test below relies on.
  for (int i = 0; i < 20; ++i) addPost("9.9.9." + std::to_string(i), i == 19 ? "" : "fp" + std::to_string(i));
  auto first = send("GET", "/admin/posts", boss).body();
  EXPECT_NE(first.find("共 20 条"), std::string::npos);
  // Exactly twenty posts fill one page, so there is no next link.
  EXPECT_EQ(first.find("下一页"), std::string::npos);  // 20 posts fit on one page
  addPost("9.9.9.99", "fpx");
  auto p1 = send("GET", "/admin/posts", boss).body();
  EXPECT_NE(p1.find("第 1 / 2 页"), std::string::npos);
  auto p2 = send("GET", "/admin/posts?page=2", boss).body();
  // Post 1, the oldest, is on page 2, so the list is newest first.
  EXPECT_NE(p2.find("id=\"admin-post-1\""), std::string::npos);
  EXPECT_NE(p2.find("上一页"), std::string::npos);

  // "both" on a post without fingerprint bans only the address; twice adds nothing.
  for (int i = 0; i < 2; ++i) {
    auto r = send("POST", "/admin/posts/ban", boss, {{"id", "20"}, {"btype", "both"}, {"page", "2"}});
    EXPECT_EQ(r.status(), 303);
    // The redirect keeps the page number sent in the form and adds a message. rfind with position
    // 0 is a starts-with check.
    EXPECT_EQ(r.headers().get("Location").rfind("/admin/posts?page=2&msg=", 0), 0u);
  }
  EXPECT_EQ(count("SELECT COUNT(1) FROM bans"), 1);
  EXPECT_EQ(count("SELECT COUNT(1) FROM bans WHERE btype='ip' AND bvalue='9.9.9.19'"), 1);
  // A fingerprint ban on post 1 stores that post's fingerprint value. The post itself is not
  // deleted, as the next check shows.
  auto xhr = send("POST", "/admin/posts/ban", boss, {{"id", "1"}, {"btype", "fingerprint"}},
                  {{"X-Requested-With", "XMLHttpRequest"}});
  EXPECT_EQ(xhr.status(), 200);
  EXPECT_EQ(xhr.body(), "{\"ok\":true}\n");
  EXPECT_EQ(count("SELECT COUNT(1) FROM bans WHERE btype='fingerprint' AND bvalue='fp0'"), 1);
  EXPECT_EQ(count("SELECT COUNT(1) FROM posts WHERE id=1"), 1);

  // A file two posts reference stays until the last of them goes.
  fs::create_directories(site_->root / "uploads" / "20261216");
  std::ofstream(site_->root / "uploads" / "20261216" / "00112233aabbccdd.webp") << "img";
  for (int post : {2, 3})
    ASSERT_TRUE(db_->exec("INSERT INTO medias(post_id,type,path,created_at) VALUES(?,'image',?,'x')", post,
                          "/uploads/20261216/00112233aabbccdd.webp"));
  ASSERT_TRUE(db_->exec("INSERT INTO comments(post_id,content,created_at) VALUES(2,'c','x')"));
  auto del = send("POST", "/admin/posts/delete", boss, {{"id", "2"}}, {{"X-Requested-With", "XMLHttpRequest"}});
  EXPECT_EQ(del.body(), "{\"ok\":true}\n");
  EXPECT_EQ(count("SELECT COUNT(1) FROM posts WHERE id=2"), 0);
  EXPECT_EQ(count("SELECT COUNT(1) FROM comments WHERE post_id=2"), 0);
  EXPECT_TRUE(fs::exists(site_->root / "uploads" / "20261216" / "00112233aabbccdd.webp"));
  auto del3 = send("POST", "/admin/posts/delete", boss, {{"id", "3"}});
  EXPECT_EQ(del3.status(), 303);
  EXPECT_EQ(del3.headers().get("Location").rfind("/admin/posts?msg=", 0), 0u);
  EXPECT_FALSE(fs::exists(site_->root / "uploads" / "20261216" / "00112233aabbccdd.webp"));
}

// Twenty-one users make two pages. The newest twenty fill page 1, so the oldest is alone on page
// 2. The angle brackets keep ">user1<" from matching user10 through user19.
TEST_P(BackOffice, UsersArePagedDisabledAndDeletedWithTheirPostsOnly) {
  const std::string boss = cookieFor(superId_);
  std::vector<int64_t> ids;
  for (int i = 0; i < 21; ++i) ids.push_back(addUser("user" + std::to_string(i)));
  auto p2 = send("GET", "/admin/users?page=2", boss).body();
  EXPECT_NE(p2.find(">user0<"), std::string::npos);  // the oldest, alone on page 2
  EXPECT_EQ(p2.find(">user1<"), std::string::npos);
  EXPECT_NE(p2.find("第 2 / 2 页"), std::string::npos);

  const std::string id = std::to_string(ids[3]);
  EXPECT_EQ(send("POST", "/admin/users/status", boss, {{"id", id}, {"status", "0"}}).status(), 303);
  // count() returns the first column of the first row, so here it reads the status itself.
  EXPECT_EQ(count("SELECT status FROM users WHERE id=" + id), 0);
  // A submitted "2" is stored as 1, so the value is not copied as given.
  EXPECT_EQ(send("POST", "/admin/users/status", boss, {{"id", id}, {"status", "2"}}).status(), 303);
  EXPECT_EQ(count("SELECT status FROM users WHERE id=" + id), 1);

  // The user's own post goes with the account. The comment and like the user left on someone
  // else's post stay.
  int64_t own = addPost("5.5.5.5", "f", ids[3]);
  int64_t other = addPost("6.6.6.6", "g", ids[4]);
  ASSERT_TRUE(db_->exec("INSERT INTO comments(post_id,user_id,content,created_at) VALUES(?,?,'c','x')", other, ids[3]));
  ASSERT_TRUE(db_->exec("INSERT INTO likes(post_id,user_id,fingerprint,created_at) VALUES(?,?,'u','x')", other, ids[3]));
  EXPECT_EQ(send("POST", "/admin/users/delete", boss, {{"id", id}}).status(), 303);
  EXPECT_EQ(count("SELECT COUNT(1) FROM users WHERE id=" + id), 0);
  EXPECT_EQ(count("SELECT COUNT(1) FROM posts WHERE id=" + std::to_string(own)), 0);
  EXPECT_EQ(count("SELECT COUNT(1) FROM comments WHERE user_id=" + id), 1);
  EXPECT_EQ(count("SELECT COUNT(1) FROM likes WHERE user_id=" + id), 1);
}

// Creating a key answers 200 with a page that shows the full key once. The list afterwards shows
// only the masked form. The name is trimmed and its tags removed, so " <b>iOS</b> 客户端 " is stored
// as "iOS 客户端".
TEST_P(BackOffice, ApiKeysAreShownInFullOnlyOnce) {
  const std::string boss = cookieFor(superId_);
  auto created = send("POST", "/admin/apikeys/create", boss, {{"name", " <b>iOS</b> 客户端 "}});
  ASSERT_EQ(created.status(), 200);
  auto row = db_->queryRow("SELECT name, api_key, status FROM apikeys");
  ASSERT_TRUE(row && *row);
  const std::string key = (**row).getText(1);
  // Forty-eight lowercase hex characters.
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{48}")));
  EXPECT_EQ((**row).getText(0), "iOS 客户端");
  EXPECT_EQ((**row).getInt(2), 1);
  EXPECT_NE(created.body().find("value=\"" + key + "\""), std::string::npos);
  auto list = send("GET", "/admin/apikeys", boss).body();
  EXPECT_EQ(list.find(key), std::string::npos);
  EXPECT_NE(list.find(admin::maskKey(key)), std::string::npos);
  EXPECT_NE(list.find("从未"), std::string::npos);
  // The mask keeps the first six and the last four of the 48 characters, joined by an ellipsis.
  EXPECT_EQ(admin::maskKey(key), key.substr(0, 6) + "…" + key.substr(44));

  // A name that is nothing but tags is empty after stripping and gets the default name instead.
  EXPECT_EQ(send("POST", "/admin/apikeys/create", boss, {{"name", "<i></i>"}}).status(), 200);
  EXPECT_EQ(count("SELECT COUNT(1) FROM apikeys WHERE name='未命名'"), 1);
  auto id = db_->queryRow("SELECT id FROM apikeys WHERE api_key=?", key);
  ASSERT_TRUE(id && *id);
  EXPECT_EQ(send("POST", "/admin/apikeys/delete", boss, {{"id", (**id).getText(0)}}).status(), 303);
  EXPECT_EQ(count("SELECT COUNT(1) FROM apikeys"), 1);
}

// Handling by hand: keep closes the report, and delete removes the post. Then the patrol: only one
// run at a time, with its progress shown through the status route.
TEST_P(BackOffice, ReportsAreHandledByHandAndThePatrolRunsOneAtATime) {
  const std::string boss = cookieFor(superId_);
  int64_t kept = addPost("9.9.9.1", "fpa"), gone = addPost("9.9.9.2", "fpb");
  auto report = [&](int64_t post) {
    auto r = db_->exec("INSERT INTO reports(post_id,reason,status,created_at) VALUES(?,'广告',0,?)", post,
                       formatRFC3339(now_));
    return r ? r->lastInsertId : 0;
  };
  // Two reports on the same post: handling one does not close the other.
  int64_t r1 = report(kept), r2 = report(gone), r3 = report(gone);
  for (auto [id, action] : {std::pair{r1, "keep"}, std::pair{r2, "delete"}}) {
    auto res = send("POST", "/admin/reports/handle", boss, {{"id", std::to_string(id)}, {"action", action}});
    EXPECT_EQ(res.status(), 303);
    EXPECT_EQ(res.headers().get("Location"), "/admin/reports");
  }
  EXPECT_EQ(count("SELECT status FROM posts WHERE id=" + std::to_string(kept)), 1);
  EXPECT_EQ(count("SELECT COUNT(1) FROM posts WHERE id=" + std::to_string(gone)), 0);
  // A kept report is closed (status 1), and its ai_result records the manual action.
  EXPECT_EQ(count("SELECT COUNT(1) FROM reports WHERE status=1 AND ai_result='人工处理: keep'"), 1);
  EXPECT_EQ(count("SELECT COUNT(1) FROM reports WHERE status=0"), 1);  // the other report on the deleted post
  // Both manual actions are written to the AI log with the same reason.
  EXPECT_EQ(count("SELECT COUNT(1) FROM ai_logs WHERE reason='管理员人工处理' AND target='post'"), 2);
  EXPECT_EQ(send("POST", "/admin/reports/handle", boss, {{"id", "999999"}, {"action", "keep"}}).body(), "举报不存在\n");
  // "ban" is not a valid action for a report and gives 400.
  EXPECT_EQ(send("POST", "/admin/reports/handle", boss, {{"id", std::to_string(r3)}, {"action", "ban"}}).status(), 400);
  auto page = send("GET", "/admin/reports", boss).body();
  EXPECT_NE(page.find("已删除"), std::string::npos);
  EXPECT_NE(page.find("<td>保留</td>"), std::string::npos);  // the log names the manual keep
  EXPECT_NE(page.find("人工处理: keep"), std::string::npos);

  const std::pair<std::string, std::string> xhr{"X-Requested-With", "XMLHttpRequest"};
  // With no AI configured, an XHR start gives 400. A form post instead redirects with err=noai
  // (see the route table), and the page then shows where to configure it.
  auto noai = send("POST", "/admin/reports/patrol", boss, {}, {xhr});
  EXPECT_EQ(noai.status(), 400);
  EXPECT_NE(noai.body().find("尚未接入 AI 模型"), std::string::npos);
  EXPECT_NE(send("GET", "/admin/reports?err=noai", boss).body().find("请先在「网站设置 → AI 模型接入」中完成配置"),
            std::string::npos);

  // A run whose only request waits until the test lets it go.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false, asked = false;
  // The stub's only request first signals that it was asked, then blocks until the test sets open.
  // This keeps the patrol run in progress for as long as the test needs.
  ai::testing::StubPeer peer([&](const ai::testing::StubRequest&) {
    std::unique_lock lock(mu);
    asked = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    return ai::testing::StubReply{200, ai::testing::completion(R"({"action":"keep","reason":"正常"})")};
  });
  // AI must be enabled and have a key, a model and a base address before a patrol can start.
  for (auto [k, v] : {std::pair{"ai_enabled", "1"}, std::pair{"ai_key", "k"}, std::pair{"ai_model", "m"}})
    ASSERT_TRUE(svc_->setSetting(k, v));
  ASSERT_TRUE(svc_->setSetting("ai_base", peer.base()));
  auto started = send("POST", "/admin/reports/patrol", boss, {}, {xhr});
  EXPECT_EQ(started.body(), "{\"ok\":true}\n");
  {
    // Waits until the run has actually reached the stub, so the next start is sure to find a run
    // in progress.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return asked; });
  }
  auto again = send("POST", "/admin/reports/patrol", boss, {}, {xhr});
  EXPECT_EQ(again.status(), 409);
  EXPECT_NE(again.body().find("已有一轮巡查正在进行中，请稍候"), std::string::npos);
  // Without the XHR header, the same refusal is a redirect carrying err=running.
  EXPECT_EQ(send("POST", "/admin/reports/patrol", boss).headers().get("Location"), "/admin/reports?err=running");
  auto status = send("GET", "/admin/reports/patrol/status", boss).body();
  EXPECT_NE(status.find("\"percent\":0"), std::string::npos) << status;
  EXPECT_NE(status.find("\"running\":true"), std::string::npos) << status;
  EXPECT_NE(send("GET", "/admin/reports", boss).body().find("data-running=\"1\""), std::string::npos);
  {
    // Sets open under the lock before notifying, so the waiting stub cannot miss the change.
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  // Blocks until the patrol has finished, so the status read next is final.
  ai::processPatrol().waitIdle();
  status = send("GET", "/admin/reports/patrol/status", boss).body();
  EXPECT_NE(status.find("\"percent\":100"), std::string::npos) << status;
  // One report was checked and kept, so the summary shows 1 kept, 0 hidden and 0 deleted.
  EXPECT_NE(status.find("\"message\":\"共检查 1 条：保留 1 · 隐藏 0 · 删除 0\""), std::string::npos) << status;

  ai::Progress p;
  p.running = true;
  p.total = 7;
  p.done = 3;
  // 3 of 7 is about 42.9 percent and yields 42, so the fraction is truncated, not rounded.
  EXPECT_EQ(admin::patrolPercent(p), 42);
  p.total = 0;
  // A running patrol with no items gives 0 rather than dividing by zero.
  EXPECT_EQ(admin::patrolPercent(p), 0);
  p.running = false;
  // A patrol that is not running reads 100 whatever its counts.
  EXPECT_EQ(admin::patrolPercent(p), 100);
}

// An administrator's edit clears ai_reviewed so the patrol checks the post again. With the
// pre-check on, a rejected edit gives 422 with the reason and leaves the stored content unchanged.
TEST_P(BackOffice, AnEditSendsThePostBackToThePatrol) {
  const std::string boss = cookieFor(superId_);
  int64_t id = addPost("9.9.9.1", "fpa");
  ASSERT_TRUE(db_->exec("UPDATE posts SET ai_reviewed=1"));
  auto r = send("POST", "/post/" + std::to_string(id) + "/edit", boss, {{"content", "改过的内容"}});
  EXPECT_EQ(r.status(), 303) << r.body();
  EXPECT_EQ(count("SELECT ai_reviewed FROM posts"), 0);

  // With the pre-check on, new text is checked like a new post.
  ai::testing::StubPeer peer([](const ai::testing::StubRequest&) {
    return ai::testing::StubReply{200, ai::testing::completion(R"({"violation":true,"reason":"广告"})")};
  });
  for (auto [k, v] : {std::pair{"ai_enabled", "1"}, std::pair{"ai_key", "k"}, std::pair{"ai_model", "m"},
                      std::pair{"ai_precheck", "1"}})
    ASSERT_TRUE(svc_->setSetting(k, v));
  ASSERT_TRUE(svc_->setSetting("ai_base", peer.base()));
  r = send("POST", "/post/" + std::to_string(id) + "/edit", boss, {{"content", "加我微信"}});
  EXPECT_EQ(r.status(), 422);
  EXPECT_EQ(r.body(), "内容未通过自动审核：广告，请修改后重新发布\n");
  auto row = db_->queryRow("SELECT content FROM posts");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((**row).getText(0), "改过的内容");
}

TEST_P(BackOffice, MigrationUploadRunsOneJobAndReportsItsStatus) {
  // A minimal dump with one table and one row, id 41, which the real run below must import.
  const std::string dump =
      "CREATE TABLE `posts` (`id` int, `nickname` text, `content` text, `created_at` text);\n"
      "INSERT INTO `posts` VALUES (41,'旧友','旧帖内容','2024-01-02 03:04:05');\n";
  // Sends the multipart form the migration page sends, with the XHR header, so refusals come back
  // as JSON. Empty content means the default dump.
  auto start = [&](const std::string& cookie, const std::string& filename, const std::string& dry,
                   const std::string& content = "") {
    http::Headers h;
    h.add("Cookie", cookie);
    h.add("Content-Type", std::string("multipart/form-data; boundary=") + kBoundary);
    h.add("X-Requested-With", "XMLHttpRequest");
    auto req = http::Request::make(
        "POST", "/admin/migrate/start", std::move(h),
        multipart({Part("dry", dry), Part("uploads_dir", ""), Part("file", content.empty() ? dump : content, filename, "application/sql")}));
    return site_->serve(std::move(req));
  };
  // Parsing with exceptions off yields a discarded value on a body that is not JSON, and the
  // comparisons then fail instead of throwing.
  auto json = [](const http::Response& r) { return nlohmann::json::parse(r.body(), nullptr, false); };
  const std::string settings = cookieFor(makeAdmin("mover", "custom", "[\"settings\"]"));
  // Waits for any job already running, so the checks below start from an idle state.
  migrate::waitForJob();

  // Another permission is refused as JSON; a missing file is the visitor's mistake.
  auto denied = start(cookieFor(makeAdmin("poster2", "custom", "[\"posts\"]")), "a.sql", "1");
  EXPECT_EQ(denied.status(), 403);
  EXPECT_EQ(json(denied)["msg"], "没有操作权限");
  // A plain form without a file part is refused with the missing-file message.
  auto noFile = send("POST", "/admin/migrate/start", settings, {{"dry", "1"}});
  EXPECT_EQ(noFile.status(), 400);
  EXPECT_EQ(json(noFile)["msg"], "请选择旧版数据库文件");

  // While a job runs, a start is refused and the upload is not kept.
  std::promise<void> release;
  auto gate = release.get_future().share();
  // Starts a job that blocks on a shared future, which the lambda can copy. The comma expression
  // waits, then returns an empty outcome.
  ASSERT_TRUE(migrate::startJob([gate] { return gate.wait(), migrate::Outcome{}; }, true, ""));
  auto busy = start(settings, "a.sql", "1");
  EXPECT_EQ(busy.status(), 409);
  EXPECT_EQ(json(busy)["msg"], "已有迁移任务正在执行，请等待完成");
  // The refused upload left nothing behind in the temporary directory.
  EXPECT_TRUE(filesUnder(root_ / "tmp").empty());
  EXPECT_EQ(json(send("GET", "/admin/migrate/status", settings))["running"], true);
  release.set_value();
  migrate::waitForJob();

  // A real run: the job imports into the services' database and removes its copy.
  auto ok = start(settings, "backup.SQL", "0");
  ASSERT_EQ(ok.status(), 200) << ok.body();
  EXPECT_EQ(json(ok), (nlohmann::json{{"ok", true}, {"msg", "迁移任务已启动"}}));
  migrate::waitForJob();
  auto st = json(send("GET", "/admin/migrate/status", settings));
  EXPECT_EQ(st["ok"], true);
  EXPECT_EQ(st["done"], true);
  EXPECT_EQ(st["err"], "");
  EXPECT_EQ(st["dry_run"], false);
  EXPECT_EQ(st["stats"]["source"], "mysqldump");
  EXPECT_EQ(st["stats"]["posts"], 1);
  EXPECT_EQ(count("SELECT COUNT(1) FROM posts WHERE id=41 AND nickname='旧友'"), 1);
  // The job deleted its temporary copy of the upload when it finished.
  EXPECT_TRUE(filesUnder(root_ / "tmp").empty());
  auto page = send("GET", "/admin/migrate", settings);
  EXPECT_EQ(page.status(), 200);
  EXPECT_NE(page.body().find("文件大小不超过 200MB"), std::string::npos);
  EXPECT_NE(page.body().find("data-state=\"done\""), std::string::npos);

  // A file that is not legacy data ends the job with its error, shown by the status.
  ASSERT_EQ(start(settings, "x.db", "0", "just some text;").status(), 200);
  migrate::waitForJob();
  st = json(send("GET", "/admin/migrate/status", settings));
  EXPECT_NE(st["err"].get<std::string>().find("未能从文件中解析出任何数据表"), std::string::npos) << st.dump();
  EXPECT_FALSE(st.contains("stats"));

  // Known extensions are matched without regard to case and returned in lowercase, and ".db3"
  // becomes ".db". A name with no extension, or with an unknown final one such as ".gz", gets
  // ".db".
  for (auto [name, ext] : std::vector<std::pair<const char*, const char*>>{
           {"backup.SQL", ".sql"}, {"data.db3", ".db"}, {"old.Sqlite3", ".sqlite3"}, {"x.sqlite", ".sqlite"},
           {"noext", ".db"}, {"a.sql.gz", ".db"}})
    EXPECT_EQ(admin::migrateExtension(name), ext) << name;
}

// Every schedule post redirects with 303: err when the time or retention is invalid, msg when it
// is saved. Afterwards the dashboard and the backups page list only files with the site's archive
// name, newest first.
TEST_P(BackOffice, BackupScheduleIsValidatedAndTheDashboardShowsTheLastArchive) {
  const std::string boss = cookieFor(superId_);
  struct Case {
    Fields form;
    std::string location;
  };
  // "3:00" lacks the two-digit hour, and 0 and 101 fall outside the retention range. The accepted
  // time is stored without its surrounding spaces.
  const std::vector<Case> cases = {
      {{{"backup_time", "3:00"}, {"backup_keep", "7"}}, "/admin/backups?err="},
      {{{"backup_time", "03:00"}, {"backup_keep", "0"}}, "/admin/backups?err="},
      {{{"backup_time", "03:00"}, {"backup_keep", "101"}}, "/admin/backups?err="},
      {{{"backup_time", " 03:30 "}, {"backup_keep", "5"}}, "/admin/backups?msg="},
  };
  for (const auto& c : cases) {
    auto r = send("POST", "/admin/backups/schedule", boss, c.form);
    EXPECT_EQ(r.status(), 303);
    EXPECT_TRUE(std::string(r.headers().get("Location")).starts_with(c.location)) << r.headers().get("Location");
  }
  EXPECT_EQ(count("SELECT COUNT(1) FROM settings WHERE k='backup_time' AND v='03:30'"), 1);
  EXPECT_EQ(count("SELECT COUNT(1) FROM settings WHERE k='backup_keep' AND v='5'"), 1);
  auto page = send("GET", "/admin/backups", boss).body();
  EXPECT_NE(page.find("value=\"03:30\""), std::string::npos);
  EXPECT_NE(page.find("暂无备份"), std::string::npos);

  EXPECT_NE(send("GET", "/admin", boss).body().find("最近备份</p><p class=\"stat-value stat-small\">暂无"),
            std::string::npos);
  fs::create_directories(root_ / "backups");
  // 1536 bytes is 1536/1024 = 1.5 KB, the size the dashboard shows for the newest archive.
  std::ofstream(root_ / "backups" / "moonquill-backup-2026-12-15T030000Z.zip") << std::string(1536, 'z');
  std::ofstream(root_ / "backups" / "moonquill-backup-2026-12-14T030000Z.zip") << "older";
  // A zip that lacks the archive name pattern must not be listed.
  std::ofstream(root_ / "backups" / "notes.zip") << "not an archive of the site";
  auto dash = send("GET", "/admin", boss).body();
  EXPECT_NE(dash.find("1.5 KB"), std::string::npos);
  auto list = send("GET", "/admin/backups", boss).body();
  EXPECT_LT(list.find("2026-12-15T030000Z"), list.find("2026-12-14T030000Z"));
  EXPECT_EQ(list.find("notes.zip"), std::string::npos);
  // The page shows file names only, never the server directory.
  EXPECT_EQ(list.find(root_.string()), std::string::npos) << "no server path";
}

// Runs every BackOffice test once per backend. The parameter becomes the test-name suffix.
INSTANTIATE_TEST_SUITE_P(Backends, BackOffice, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });
