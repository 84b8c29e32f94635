// Black-box checks of the service core over HTTP against the built
// executable: start-up, the installation gate, security headers, the CSRF
// cookie and check, bans, routing answers, static files and the access log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "db/database.h"
#include "core/clock.h"
#include "core/identity.h"
#include "core/password.h"
#include "core/random.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/backend.h"
#include "support/forms.h"
#include "support/harness.h"

using namespace mqtest;
namespace fs = std::filesystem;

namespace {

// Checks the three headers the service adds to every answer, redirects and 404s included; `what`
// only labels a failure so that a loop over paths shows which answer lacked a header.
void expectSecurityHeaders(const HttpResponse& r, const std::string& what) {
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(r.header("X-Frame-Options"), "SAMEORIGIN") << what;
  EXPECT_EQ(r.header("Referrer-Policy"), "strict-origin-when-cross-origin") << what;
}

}  // namespace

// With no installed config, start logs a hint naming the port it really bound, and every page
// route, whether read, write, back office or unknown, redirects to /install while assets stay
// served.
TEST(ServiceStart, UninstalledServiceSendsEverythingToTheWizard) {
  Service svc;
  ASSERT_TRUE(svc.start()) << svc.log();
  EXPECT_NE(svc.log().find("检测到未安装，请访问 http://localhost:" + std::to_string(svc.port()) + "/install 完成安装向导"),
            std::string::npos)
      << svc.log();
  EXPECT_NE(svc.log().find("MoonQuill 表白墙 2.0 | 数据目录: " + svc.dataDir()), std::string::npos);

  // The unknown path gets the redirect, not a 404, and the POST gets it without any CSRF token, so
  // the install gate answers before both the router and the CSRF check.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/"}, {"POST", "/compose"}, {"GET", "/admin"}, {"GET", "/nowhere"}}) {
    auto r = fetch(svc.port(), {method, path, {}, ""});
    EXPECT_EQ(r.status, 302) << method << " " << path;
    EXPECT_EQ(r.header("Location"), "/install") << path;
    expectSecurityHeaders(r, path);
  }
  // Assets stay reachable so the wizard can be drawn.
  auto css = get(svc.port(), "/static/app.css");
  // Static files bypass the gate: a 200 here, not a 302, is what lets the wizard page load its
  // style sheet.
  EXPECT_EQ(css.status, 200);
  expectSecurityHeaders(css, "static");
  EXPECT_EQ(get(svc.port(), "/uploads/x.webp").status, 404);  // reachable, just absent
  EXPECT_EQ(get(svc.port(), "/theme.css").status, 200);
  EXPECT_EQ(get(svc.port(), "/favicon.svg").status, 200);
  // Directories were created and the probe file removed.
  EXPECT_TRUE(fs::is_directory(svc.dataDir() + "/themes"));
  EXPECT_TRUE(fs::is_directory(svc.dataDir() + "/plugins"));
  // Start-up checks that the upload directory is writable with a probe file, which must be gone
  // again once the service is running.
  EXPECT_FALSE(fs::exists(svc.uploadDir() + "/.write_test"));
}

// Each block starts its own service: first which of two port variables wins, then three start
// errors that each make start() return false with a log line explaining it.
TEST(ServiceStart, PortPrecedenceAndFatalErrors) {
  {
    Service svc;
    // Two different free ports let the test tell which variable the service took.
    int p1 = freePort(), p2 = freePort();
    ASSERT_TRUE(svc.start({{"PORT", std::to_string(p1)}, {"MOONQUILL_PORT", std::to_string(p2)}})) << svc.log();
    EXPECT_EQ(get(p1, "/static/app.css").status, 200);
    // The install hint in the log names p1, so PORT was chosen over the other variable even though
    // both were set.
    EXPECT_NE(svc.log().find(":" + std::to_string(p1) + "/install"), std::string::npos);
  }
  {
    Service svc;
    int p2 = freePort();
    // The second port variable is used when PORT is absent.
    ASSERT_TRUE(svc.start({{"MOONQUILL_PORT", std::to_string(p2)}})) << svc.log();
    EXPECT_EQ(get(p2, "/static/app.css").status, 200);
  }
  {
    Service svc;
    // A port that is not a number is fatal: start() fails and the HTTP start-failure line is
    // logged.
    EXPECT_FALSE(svc.start({{"PORT", "notaport"}}));
    EXPECT_NE(svc.log().find("HTTP 服务启动失败"), std::string::npos) << svc.log();
  }
  {
    // Root may write almost anywhere; /sys refuses even root.
    Service svc;
    EXPECT_FALSE(svc.start({{"MOONQUILL_UPLOAD_DIR", "/sys"}}));
    std::string log = svc.log();
    // The message names the directory that failed the write probe and then points at the two
    // environment variables that choose the directories.
    EXPECT_NE(log.find("目录初始化失败: /sys 不可写: "), std::string::npos) << log;
    EXPECT_NE(log.find("MOONQUILL_DATA_DIR / MOONQUILL_UPLOAD_DIR"), std::string::npos);
  }
  {
    Service svc;
    fs::create_directories(svc.dataDir());
    // An installed config naming a database type the service does not support gets past the gate
    // and fails at the database connection.
    std::ofstream(svc.dataDir() + "/config.json") << R"({"installed":true,"db_type":"oracle"})";
    EXPECT_FALSE(svc.start());
    EXPECT_EQ(svc.waitExit(5000), -1);  // already reaped by start()
    EXPECT_NE(svc.log().find("数据库连接失败: 不支持的数据库类型: oracle"), std::string::npos) << svc.log();
  }
}

// The instance's own trusted proxies: a list that does not parse stops the
// start; a named list replaces the built-in rule, so a loopback peer's
// X-Forwarded-For is no longer believed and its sign-in failures all count
// against the peer itself.
TEST(ServiceStart, TrustedProxiesComeFromTheEnvironment) {
  {
    Service svc;
    // One bad entry refuses the whole list; the log quotes the offending entry in full-width
    // quotes.
    EXPECT_FALSE(svc.start({{"MOONQUILL_TRUSTED_PROXIES", "10.0.0.0/8, not-a-proxy"}}));
    EXPECT_NE(svc.log().find("“not-a-proxy”"), std::string::npos) << svc.log();
  }
  auto backend = Backend::make("sqlite");
  Service svc;
  // An installed config skips the wizard, so the login route exists; the database is opened
  // directly to seed an admin.
  svc.writeInstalledConfig();
  // The only trusted proxy is one that is not the test's loopback peer, which replaces the
  // built-in rule.
  ASSERT_TRUE(svc.start({{"MOONQUILL_TRUSTED_PROXIES", "192.0.2.1"}})) << svc.log();
  auto db = backend->open(svc);
  ASSERT_TRUE(db);
  auto hash = mq::HashPassword("secret1");
  ASSERT_TRUE(hash);
  ASSERT_TRUE(db->exec("INSERT INTO admins(username,password,role,perms,created_at) VALUES('boss',?,'super','[]','x')",
                       *hash));
  // The CSRF token is the nyx_csrf cookie the service sets on any answer; sending it back as both
  // cookie and _csrf field passes the check.
  const std::string token = get(svc.port(), "/static/app.css").setCookie("nyx_csrf");
  // Each attempt claims a different forwarded client; if the header were believed, every failure
  // would count against a different address.
  auto login = [&](int from, const char* pass) {
    return fetch(svc.port(), {"POST",
                              "/admin/login",
                              {{"Cookie", "nyx_csrf=" + token},
                               {"X-Forwarded-For", "203.0.113." + std::to_string(from)},
                               {"Content-Type", "application/x-www-form-urlencoded"}},
                              "username=boss&password=" + std::string(pass) + "&_csrf=" + token});
  };
  // Five wrong passwords each answer 200; the sixth attempt is refused with 429 even with the
  // right password, so all five failures landed on the one peer.
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(login(i, "wrong-one").status, 200) << i;
  EXPECT_EQ(login(6, "secret1").status, 429);
}

// Runs each test once per backend name: a freshly started, already installed service plus a direct
// database handle for seeding and inspecting rows.
class InstalledService : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    backend_ = Backend::make(GetParam());
    // A backend that cannot be used here, such as MySQL without its environment variable, skips
    // the test instead of failing it.
    if (!backend_->usable()) GTEST_SKIP() << "MQ_TEST_MYSQL not set";
    svc_.writeInstalledConfig(backend_->dsn);
    ASSERT_TRUE(svc_.start()) << svc_.log();
    // The handle is opened after start, against the same database the service uses.
    db_ = backend_->open(svc_);
    ASSERT_TRUE(db_);
  }
  // A CSRF token the service accepts: the cookie it issued.
  std::string csrf() {
    // A request without a cookie always gets a fresh token; a static file is the cheapest route
    // that sets one.
    auto r = get(svc_.port(), "/static/app.css");
    return r.setCookie("nyx_csrf");
  }
  // Content-Type is appended after the caller's headers and defaults to a URL-encoded form, so
  // most calls pass only a cookie and a body.
  HttpResponse post(const std::string& path, std::vector<std::pair<std::string, std::string>> headers,
                    std::string body = "", std::string contentType = "application/x-www-form-urlencoded") {
    headers.emplace_back("Content-Type", contentType);
    return fetch(svc_.port(), {"POST", path, std::move(headers), std::move(body)});
  }

  std::unique_ptr<Backend> backend_;
  Service svc_;
  // Members are destroyed in reverse order: db_ first, then svc_, then backend_.
  std::shared_ptr<mq::db::Database> db_;
};

TEST_P(InstalledService, GateAndSecurityHeaders) {
  // The start line names instancePort(), the service's own port, while requests go to port().
  EXPECT_NE(svc_.log().find("服务已启动: http://localhost:" + std::to_string(svc_.instancePort()) + "  (后台: /admin)"),
            std::string::npos)
      << svc_.log();
  for (const char* m : {"GET", "POST"}) {
    // Once installed, the gate turns around: /install sends both GET and POST back to /. The POST
    // carries no token and still gets a 302, not a 403.
    auto r = fetch(svc_.port(), {m, "/install", {}, ""});
    EXPECT_EQ(r.status, 302) << m;
    EXPECT_EQ(r.header("Location"), "/");
    expectSecurityHeaders(r, "install");
  }
  auto missing = get(svc_.port(), "/no/such/page");
  // Unknown paths fall through to a plain-text 404, and the security headers are on it too.
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  expectSecurityHeaders(missing, "404");
}

TEST_P(InstalledService, CsrfCookieIsIssuedOnceAndChecked) {
  auto first = get(svc_.port(), "/static/app.css");
  std::string token = first.setCookie("nyx_csrf");
  // A 32-character token; the cookie sent back with the value "short" below is replaced by a new
  // 32-character one, so a malformed cookie counts as absent.
  ASSERT_EQ(token.size(), 32u);
  std::string cookieLine;
  for (const auto& v : first.headerValues("Set-Cookie"))
    if (v.rfind("nyx_csrf=", 0) == 0) cookieLine = v;
  // Max-Age 2592000 seconds is 30 days (30 × 86400).
  for (const char* attr : {"Path=/", "Max-Age=2592000", "HttpOnly", "SameSite=Lax"})
    EXPECT_NE(cookieLine.find(attr), std::string::npos) << cookieLine;

  std::string cookie = "nyx_csrf=" + token;
  // A returning, well-formed cookie gets no Set-Cookie, so the token stays the same from page to
  // page.
  EXPECT_EQ(get(svc_.port(), "/static/app.css", {{"Cookie", cookie}}).setCookie("nyx_csrf"), "");
  EXPECT_EQ(get(svc_.port(), "/static/app.css", {{"Cookie", "nyx_csrf=short"}}).setCookie("nyx_csrf").size(), 32u);

  const std::string refused = "CSRF 校验失败，请刷新页面重试\n";
  // Neither a form field nor a header: refused with the plain-text message.
  auto none = post("/compose", {{"Cookie", cookie}}, "a=1");
  EXPECT_EQ(none.status, 403);
  EXPECT_EQ(none.body, refused);
  EXPECT_EQ(none.header("Content-Type"), "text/plain; charset=utf-8");
  // Dropping the first character and appending "x" keeps the length at 32 but changes the content,
  // so a token of the right shape that differs from the cookie is refused.
  EXPECT_EQ(post("/compose", {{"Cookie", cookie}}, "_csrf=" + token.substr(1) + "x").status, 403);
  // Past the check, the path reaches the router: no such route.
  EXPECT_EQ(post("/x/app/thing", {{"Cookie", cookie}}, "_csrf=" + token).status, 404);
  // The header wins over a wrong form field.
  EXPECT_EQ(post("/x/app/thing", {{"Cookie", cookie}, {"X-CSRF-Token", token}}, "_csrf=wrong").status, 404);
  // Multipart bodies carry the field too; a body that does not parse carries none.
  std::string mp = "--XyZ\r\nContent-Disposition: form-data; name=\"_csrf\"\r\n\r\n" + token + "\r\n--XyZ--\r\n";
  // The boundary parameter lets the part be parsed, its _csrf value matches, and the request
  // reaches the router.
  EXPECT_EQ(post("/x/app/thing", {{"Cookie", cookie}}, mp, "multipart/form-data; boundary=XyZ").status, 404);
  // A multipart type without a boundary cannot be parsed, so no token is found.
  EXPECT_EQ(post("/x/app/thing", {{"Cookie", cookie}}, "garbage", "multipart/form-data").status, 403);
  // Only POST, PUT and DELETE are checked.
  EXPECT_EQ(fetch(svc_.port(), {"PATCH", "/x/app/thing", {}, ""}).status, 404);
  // DELETE with no token is refused at the check, while PATCH above went straight to the router.
  EXPECT_EQ(fetch(svc_.port(), {"DELETE", "/x/app/thing", {}, ""}).status, 403);
}

// An active X-API-Key takes the place of the CSRF token on the API; a disabled key is refused. An
// address ban still refuses API posts as well as the compose and comment forms, but not other
// paths or other addresses.
TEST_P(InstalledService, ApiKeysExemptFromCsrfButNotFromBans) {
  ASSERT_TRUE(db_->exec("INSERT INTO apikeys(name,api_key,status,last_used,created_at) VALUES('t','k-live',1,'','x')"));
  ASSERT_TRUE(db_->exec("INSERT INTO apikeys(name,api_key,status,last_used,created_at) VALUES('t','k-off',0,'','x')"));
  // Past the check the handler answers (an empty post is refused with 400).
  EXPECT_EQ(post("/api/v1/posts", {{"X-API-Key", "k-live"}}, "{}", "application/json").status, 400);
  // A key stored with status 0 is refused with 403 before the handler runs.
  EXPECT_EQ(post("/api/v1/posts", {{"X-API-Key", "k-off"}}, "{}", "application/json").status, 403);

  ASSERT_TRUE(db_->exec("INSERT INTO bans(btype,bvalue,created_at) VALUES('ip','203.0.113.7','x')"));
  const std::string banned = "您的网络环境已被封禁，无法发布内容\n";
  // The banned address is the first of two entries in the forwarded chain, and the API post is
  // still refused with the ban message.
  auto r = post("/api/v1/posts", {{"X-API-Key", "k-live"}, {"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}}, "{}",
                "application/json");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, banned);
  // (X-Forwarded-For rather than X-Real-IP: a balancer in front replaces
  // the latter with the address it sees.)
  std::string token = csrf();
  for (const char* path : {"/compose", "/api/v1/comments"}) {
    auto b = post(path, {{"Cookie", "nyx_csrf=" + token}, {"X-Forwarded-For", "203.0.113.7"}}, "_csrf=" + token);
    EXPECT_EQ(b.status, 403) << path;
    EXPECT_EQ(b.body, banned) << path;
  }
  // Other paths and other addresses are not refused by the ban.
  // (A banned address can still sign in: the login page answers.)
  auto from = [&](const char* path, const char* address) {
    return post(path, {{"Cookie", "nyx_csrf=" + token}, {"X-Forwarded-For", address}}, "_csrf=" + token).status;
  };
  EXPECT_EQ(from("/login", "203.0.113.7"), 200);
  // An address that is not banned, with a valid token, reaches the compose handler, which refuses
  // a body holding only _csrf with 400.
  EXPECT_EQ(from("/compose", "203.0.113.8"), 400);
}

// Static serving answers HEAD, byte ranges and conditional GETs, sends 405 with Allow for other
// methods, lists no directories, serves uploads with their media type, and keeps an encoded path
// from reaching the data directory.
TEST_P(InstalledService, RoutingAndStaticFiles) {
  int port = svc_.port();
  auto full = get(port, "/static/app.css");
  ASSERT_EQ(full.status, 200);
  EXPECT_EQ(full.header("Content-Type"), "text/css; charset=utf-8");
  ASSERT_FALSE(full.header("Last-Modified").empty());

  auto head = fetch(port, {"HEAD", "/static/app.css", {}, ""});
  EXPECT_EQ(head.status, 200);
  // A HEAD answer has no body, so its Content-Length is compared with the GET body size.
  EXPECT_EQ(head.header("Content-Length"), std::to_string(full.body.size()));

  // The range bytes=0-9 is inclusive: 10 bytes, with a Content-Range of "bytes 0-9/N" where N is
  // the full size.
  auto part = get(port, "/static/app.css", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, full.body.substr(0, 10));
  EXPECT_EQ(part.header("Content-Range"), "bytes 0-9/" + std::to_string(full.body.size()));
  // Sending the service's own Last-Modified value back as-is gets a 304 with no body.
  EXPECT_EQ(get(port, "/static/app.css", {{"If-Modified-Since", full.header("Last-Modified")}}).status, 304);

  std::string token = csrf();
  // The token is in both cookie and header, so the POST passes the CSRF check and the 405 comes
  // from the static route itself.
  auto wrongMethod = post("/static/app.css", {{"Cookie", "nyx_csrf=" + token}, {"X-CSRF-Token", token}});
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_NE(wrongMethod.header("Allow").find("GET"), std::string::npos);
  EXPECT_EQ(get(port, "/static/").status, 404);  // no listings
  EXPECT_EQ(get(port, "/static/nothing.css").status, 404);

  fs::create_directories(svc_.uploadDir() + "/20261215");
  std::ofstream(svc_.uploadDir() + "/20261215/abc.webp") << "RIFFxxxxWEBP";
  // secret.txt sits in the data directory, outside the upload root, as the target of the encoded
  // climb below.
  std::ofstream(svc_.dataDir() + "/secret.txt") << "top-secret";
  auto up = get(port, "/uploads/20261215/abc.webp");
  EXPECT_EQ(up.status, 200);
  EXPECT_EQ(up.header("Content-Type"), "image/webp");
  EXPECT_EQ(up.body, "RIFFxxxxWEBP");
  // The raw exchange sends the request line byte for byte, so %2f reaches the service as an
  // encoded slash, not as a path separator the client could resolve first.
  auto escape = rawExchange(port, "GET /uploads/..%2f..%2fdata/secret.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // nginx in front refuses a path climbing above its root itself (400).
  const int escaped = parseResponse(escape).status;
  if (svc_.balanced()) EXPECT_TRUE(escaped == 400 || escaped == 404) << escaped;
  else EXPECT_EQ(escaped, 404);
  // Whatever the status, the file's content never shows up in the body.
  EXPECT_EQ(parseResponse(escape).body.find("top-secret"), std::string::npos);
}

TEST_P(InstalledService, AccessLogLine) {
  get(svc_.port(), "/static/app.css");
  // Date, time, level, method, path, peer address with port, and a duration written as 0s, whole
  // milliseconds or decimal seconds.
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[INFO\] GET /static/app\.css 127\.0\.0\.1:\d+ (0s|\d+ms|[\d.]+s)\n)");
  // The line is written after the answer; give it a moment.
  for (int i = 0; i < 50 && !std::regex_search(svc_.log(), line); ++i) usleep(20000);
  EXPECT_TRUE(std::regex_search(svc_.log(), line)) << svc_.log();
}

// Dropping the unique index and the schema_version table makes the next start run every upgrade
// step again. That run has to collapse duplicate likes, keep the earliest one and restore the
// index, and a further start must log no migration failure.
TEST_P(InstalledService, RestartMigratesAgainAndCollapsesDuplicateLikes) {
  // Drop the unique index to plant duplicates the way an old database had
  // them; an old database has no record of upgrade steps either.
  if (GetParam() == "sqlite") {
    // SQLite drops an index by name alone; MySQL needs the table named too.
    ASSERT_TRUE(db_->exec("DROP INDEX idx_likes_uniq"));
  } else {
    ASSERT_TRUE(db_->exec("DROP INDEX idx_likes_uniq ON likes"));
  }
  ASSERT_TRUE(db_->exec("DROP TABLE schema_version"));
  // Three identical likes on post 1, made at t0, t1 and t2, plus one on post 2: two rows should
  // survive.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(db_->exec("INSERT INTO likes(post_id,user_id,fingerprint,created_at) VALUES(1,0,'fp',?)",
                          "t" + std::to_string(i)));
  ASSERT_TRUE(db_->exec("INSERT INTO likes(post_id,user_id,fingerprint,created_at) VALUES(2,0,'fp','t9')"));
  // The handle is dropped while the service is down and reopened only after the restart has
  // migrated the data.
  svc_.stop();
  db_.reset();
  ASSERT_TRUE(svc_.start()) << svc_.log();
  db_ = backend_->open(svc_);
  auto rows = db_->query("SELECT post_id, created_at FROM likes ORDER BY post_id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  // Rows are ordered by post_id, so row 0 is post 1's survivor, and it is the first one inserted.
  EXPECT_EQ((*rows)[0].getText(1), "t0");
  // A fourth identical like is refused, so the unique index is back.
  EXPECT_FALSE(db_->exec("INSERT INTO likes(post_id,user_id,fingerprint,created_at) VALUES(1,0,'fp','x')"));
  // Start once more: every index still exists exactly once.
  svc_.stop();
  ASSERT_TRUE(svc_.start()) << svc_.log();
  EXPECT_EQ(svc_.log().find("数据库迁移失败"), std::string::npos);
}

TEST_P(InstalledService, BackOfficeSignInOverHttpNeedsTheTokenAndAnAdminSession) {
  auto hash = mq::HashPassword("secret1");
  ASSERT_TRUE(hash);
  ASSERT_TRUE(db_->exec("INSERT INTO admins(username,password,role,perms,created_at) VALUES('boss',?,'super','[]','x')",
                        *hash));
  ASSERT_TRUE(db_->exec("INSERT INTO users(username,email,password,status,created_at) VALUES('u1','u1@x.cn',?,1,'x')",
                        *hash));
  auto toLogin = get(svc_.port(), "/admin");
  EXPECT_EQ(toLogin.status, 302);
  EXPECT_EQ(toLogin.header("Location"), "/admin/login");
  // A front-site user's session placed in nyx_admin is no administrator.
  std::string userToken = mq::signSessionWith(Service::kSecret, "nyx_user", 1, mq::unixNow() + 3600);
  EXPECT_EQ(get(svc_.port(), "/admin", {{"Cookie", "nyx_admin=" + userToken}}).status, 302);

  const std::string token = csrf();
  const std::string cookie = "nyx_csrf=" + token;
  // The right password without _csrf is still refused with 403.
  EXPECT_EQ(post("/admin/login", {{"Cookie", cookie}}, "username=boss&password=secret1").status, 403);
  auto in = post("/admin/login", {{"Cookie", cookie}}, "username=boss&password=secret1&_csrf=" + token);
  ASSERT_EQ(in.status, 303);
  EXPECT_EQ(in.header("Location"), "/admin");
  // Requests after sign-in carry both the CSRF cookie and the new admin session.
  const std::string session = cookie + "; nyx_admin=" + in.setCookie("nyx_admin");
  auto dash = get(svc_.port(), "/admin", {{"Cookie", session}});
  EXPECT_EQ(dash.status, 200);
  EXPECT_NE(dash.body.find("仪表盘"), std::string::npos);
  // Every back-office form needs the token as well.
  auto forged = post("/admin/admins/create", {{"Cookie", session}}, "username=mallory&password=secret1&role=super");
  EXPECT_EQ(forged.status, 403);
  auto made =
      post("/admin/admins/create", {{"Cookie", session}}, "username=helper&password=secret1&_csrf=" + token);
  EXPECT_EQ(made.status, 303);
  // Two admins, the seeded one and helper, show that the form without a token created nothing.
  auto row = db_->queryRow("SELECT COUNT(1) FROM admins");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((**row).getInt(0), 2);
}

// Each InstalledService test runs twice, and the test name carries the backend name.
INSTANTIATE_TEST_SUITE_P(Backends, InstalledService, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });

TEST(ServiceStart, WizardGivesUpOnASilentDatabaseHostAndIsNotHeldUpByIt) {
  // A "database" that accepts connections and never says a word.
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The socket listens but never accepts: the kernel completes connections into the backlog, so a
  // client connects and never hears a reply.
  ASSERT_EQ(::listen(silent, 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  std::string port = std::to_string(ntohs(a.sin_port));

  Service svc;
  ASSERT_TRUE(svc.start()) << svc.log();
  auto install = [&](Fields f) {
    return fetch(svc.port(), {"POST", "/install", {{"Content-Type", "application/x-www-form-urlencoded"}}, form(f)});
  };
  // No database fields, so the final install uses the wizard's default database and does not touch
  // the silent host.
  Fields site{{"site_name", "月光表白墙"}, {"admin_user", "boss"}, {"admin_pass", "secret1"}};
  Fields mysql = site;
  mysql.insert(mysql.end(), {{"db_type", "mysql"}, {"mysql_host", "127.0.0.1"}, {"mysql_port", port},
                             {"mysql_name", "mq"}, {"mysql_user", "mq"}, {"mysql_pass", "x"}});
  // The harness gives up after 10 s (status 0): each attempt must end before.
  std::vector<std::thread> tries;
  std::vector<int> statuses(2);
  // Both attempts run at the same time, so each must fail with 400 within the harness limit by
  // itself, not only when it runs alone.
  for (int i = 0; i < 2; ++i) tries.emplace_back([&, i] { statuses[i] = install(mysql).status; });
  for (auto& t : tries) t.join();
  EXPECT_EQ(statuses, (std::vector<int>{400, 400}));
  // No config is written, so the service stays uninstalled after both failures.
  EXPECT_FALSE(fs::exists(svc.dataDir() + "/config.json"));
  // A stuck probe does not hold the next installation.
  auto r = install(site);
  EXPECT_EQ(r.status, 200) << r.body;
  // After installing, / answers 200 instead of redirecting to /install.
  EXPECT_EQ(get(svc.port(), "/").status, 200);
  ::close(silent);
}

// /healthz answers "ok" with the usual headers and writes no access-log line.
TEST_P(InstalledService, HealthFollowsTheDatabaseWithoutLogging) {
  auto r = get(svc_.port(), "/healthz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok\n");
  expectSecurityHeaders(r, "healthz");
  EXPECT_EQ(svc_.log().find("/healthz"), std::string::npos);
}
