// Black-box checks of running the service for real: the command line,
// graceful stop, the metrics endpoint, and backup → restore.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "core/clock.h"
#include "core/identity.h"
#include "core/random.h"
#include "core/value.h"
#include "db/database.h"
#include "support/backend.h"
#include "support/harness.h"

using namespace mqtest;
namespace fs = std::filesystem;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
// Inserted as an active API key at install and sent as X-API-Key by every Site::post.
constexpr const char* kKey = "opskey0123456789";

// Uses MQ_TEST_MYSQL's sibling variable MQ_TEST_TMP when it is set and non-empty, otherwise /tmp.
// A random suffix gives every call its own new folder.
std::string tempRoot() {
  const char* t = std::getenv("MQ_TEST_TMP");
  fs::path p = fs::path(t && *t ? t : "/tmp") / ("mq-ops-" + mq::RandomHex(6));
  fs::create_directories(p);
  return p.string();
}

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// status stays −1 until the run has ended.
struct Ran {
  int status = -1;
  std::string out, err;
};

// Runs the executable to its end with the given arguments and environment
// additions (the variables the service reads are cleared first).
Ran runBin(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
  // Each run gets its own temporary folder, used as the child's working directory and for its
  // captured output, and removed afterwards.
  std::string dir = tempRoot();
  std::string outPath = dir + "/out", errPath = dir + "/err";
  pid_t pid = ::fork();
  if (pid == 0) {
    // stdout and stderr go to files, not pipes, so waitpid can be called before reading without
    // the child blocking on a full pipe.
    int o = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::chdir(dir.c_str());
    // These variables are cleared so the test runner's own environment cannot redirect the child's
    // port or folders. Only the given map is then added.
    for (const char* v : {"PORT", "MOONQUILL_PORT", "MOONQUILL_DATA_DIR", "MOONQUILL_UPLOAD_DIR"}) ::unsetenv(v);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    // MQ_BIN names the executable and is also passed as argv[0]. The args are copied because execv
    // needs writable char pointers.
    const char* bin = std::getenv("MQ_BIN");
    std::vector<char*> argv{const_cast<char*>(bin)};
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(bin, argv.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  // Mirrors shell convention: the exit code on a normal exit, otherwise 128 plus the signal.
  // SIGKILL (9), for example, gives 137.
  Ran r{WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), slurp(outPath), slurp(errPath)};
  fs::remove_all(dir);
  return r;
}

// A service installed through the wizard (on SQLite unless another
// backend is set first), with an API key for posting.
struct Site {
  Service svc;
  // SQLite by default. A test replaces backend before install() to run on MariaDB.
  std::unique_ptr<Backend> backend = Backend::make("sqlite");
  std::shared_ptr<mq::db::Database> db;

  // Starts the service, completes the wizard (which must answer 200), opens the site's database
  // and adds the active kKey row. Returns false at the first step that fails.
  bool install(std::map<std::string, std::string> env = {}, std::vector<std::string> args = {}) {
    if (!svc.start(std::move(env), std::move(args))) return false;
    auto r = fetch(svc.port(), {"POST", "/install",
                                {{"Content-Type", "application/x-www-form-urlencoded"},
                                 {"X-Requested-With", "XMLHttpRequest"}},
                                form(backend->installFields())});
    if (r.status != 200) return false;
    db = backend->open(svc);
    if (!db) return false;
    return bool(db->exec("INSERT INTO apikeys(name,api_key,status,last_used,created_at) VALUES('t',?,1,'','x')",
                         kKey));
  }
  // The id of the new post, 0 when it was not acknowledged.
  int64_t post(const std::string& content) {
    // The JSON is built by concatenation, so content must not contain quotes or backslashes. Every
    // caller passes plain text.
    auto r = fetch(svc.port(), {"POST", "/api/v1/posts",
                                {{"Content-Type", "application/json"}, {"X-API-Key", kKey}},
                                "{\"content\":\"" + content + "\"}"});
    if (r.status != 200) return 0;
    auto v = mq::parseJSON(r.body);
    return v ? v->get("id").asInt() : 0;
  }
};

// One sample value from the text format, -1 when absent.
double sample(const std::string& text, const std::string& series) {
  // The space after the series name keeps a name from matching a longer series that starts with
  // it. Only the first number after it is parsed.
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  return -1;
}

}  // namespace

// ---- command line ----

TEST(CommandLine, HelpVersionAndUsageErrors) {
  // The help must mention both subcommands and all three folder and address flags. The version
  // line must match exactly, with a hex commit or "unknown".
  auto help = runBin({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* w : {"backup", "restore", "--listen", "--data", "--uploads"})
    EXPECT_NE(help.out.find(w), std::string::npos) << w;

  auto version = runBin({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(std::regex_search(version.out, std::regex(R"(^moonquill 2\.1\.3 \(commit ([0-9a-f]{7,}|unknown)\)\n$)")))
      << version.out;

  // Each usage error exits 2, prints the 用法 text on stderr and prints nothing on stdout. The last
  // case gives restore an archive and nothing else.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--bogus"}, {"frobnicate"}, {"--listen", "nowhere"}, {"restore", "x.zip"}}) {
    auto r = runBin(bad);
    EXPECT_EQ(r.status, 2) << bad[0];
    EXPECT_NE(r.err.find("用法"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
}

// The harness waits for PORT to answer, so the start succeeding shows that the flag's port won
// over MOONQUILL_PORT.
TEST(CommandLine, ListenFlagBindsOnlyThatAddressAndWinsOverEnvironment) {
  Service svc;
  int port = freePort();
  int envPort = freePort();
  // The harness waits on PORT; the flag must beat MOONQUILL_PORT.
  ASSERT_TRUE(svc.start({{"PORT", std::to_string(port)}, {"MOONQUILL_PORT", std::to_string(envPort)}},
                        {"serve", "--listen", "127.0.0.1:" + std::to_string(port)}))
      << svc.log();
  // Nothing on another loopback address (a wildcard bind would answer there).
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(0x7f000002);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  // The line comes right after the bind the harness waits for.
  for (int i = 0; i < 100 && svc.log().find("正在监听") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Both lines are polled for up to 100 × 20 ms = 2 s. Being fresh, the service advertises its
  // install URL on the bound address.
  EXPECT_NE(svc.log().find("http://127.0.0.1:" + std::to_string(port) + "/install"), std::string::npos) << svc.log();
  EXPECT_NE(svc.log().find("正在监听 127.0.0.1:" + std::to_string(port)), std::string::npos) << svc.log();
}

// ---- graceful stop ----

TEST(GracefulStop, SigtermDuringPostsLosesNoAcknowledgedPostAndExitsZero) {
  // Six writers send up to 400 posts each. SIGTERM is sent once 60 have gone out. After that, a
  // writer stops at its first post that is not acknowledged.
  Site site;
  ASSERT_TRUE(site.install()) << site.svc.log();
  std::mutex mu;
  std::vector<int64_t> acked;
  std::atomic<int> sent{0};
  std::atomic<bool> refused{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 6; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 400 && !refused; ++i) {
        ++sent;
        int64_t id = site.post("w" + std::to_string(w) + "-" + std::to_string(i));
        if (id > 0) {
          std::lock_guard lock(mu);
          acked.push_back(id);
        } else if (sent > 60) {
          refused = true;
        }
      }
    });
  while (sent < 60) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  site.svc.sendSignal(SIGTERM);
  for (auto& t : writers) t.join();
  // A graceful stop must exit 0 within the wait and log its stopped line.
  EXPECT_EQ(site.svc.waitExit(15000), 0) << site.svc.log();
  EXPECT_NE(site.svc.log().find("服务已停止"), std::string::npos) << site.svc.log();

  // The harness's handle is dropped, and the file is opened anew, so the check reads what the
  // stopped service left on disk.
  site.db.reset();
  auto d = mq::db::open("sqlite", site.svc.dataDir() + "/moonquill.db");
  ASSERT_TRUE(d);
  ASSERT_GT(acked.size(), 0u);
  std::set<int64_t> stored;
  auto rows = (*d)->query("SELECT id FROM posts");
  ASSERT_TRUE(rows) << rows.error().message();
  for (const auto& r : *rows) stored.insert(r.getInt(0));
  ASSERT_GE(stored.size(), acked.size()) << site.svc.log();
  // Every acknowledged id must be stored. Unacknowledged posts may or may not be, which is why
  // only ≥ is required for the totals.
  for (int64_t id : acked) EXPECT_TRUE(stored.contains(id)) << "acknowledged post " << id << " lost";
  // No write-ahead log left behind: the file alone is the database.
  EXPECT_FALSE(fs::exists(site.svc.dataDir() + "/moonquill.db-wal") &&
               fs::file_size(site.svc.dataDir() + "/moonquill.db-wal") > 0);
}

// ---- metrics ----

TEST(Metrics, PrometheusTextMovesWithRequestsAndIsRefusedOffLoopback) {
  Site site;
  ASSERT_TRUE(site.install()) << site.svc.log();
  // The token goes straight into the settings table, bypassing the service, which is then
  // restarted so it runs with the token present.
  ASSERT_TRUE(site.db->exec("INSERT INTO settings(k,v) VALUES('metrics_token','s3cret-token')"));
  site.svc.stop();
  ASSERT_TRUE(site.svc.start()) << site.svc.log();
  int port = site.svc.port();

  auto scrape = [&](Headers h = {}) { return get(port, "/metrics", std::move(h)); };
  auto before = scrape();
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_TRUE(before.header("Content-Type").starts_with("text/plain; version=0.0.4"));
  const std::string series = R"(moonquill_http_requests_total{route="GET /api/v1/posts",status="200"})";
  // An absent series reads as −1 and is treated as 0. Only the three GETs may move it; the
  // /metrics scrapes are counted under their own route.
  double n0 = std::max(0.0, sample(before.body, series));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(get(port, "/api/v1/posts").status, 200);
  ASSERT_GT(site.post("counted"), 0);
  auto after = scrape();
  EXPECT_EQ(sample(after.body, series), n0 + 3) << after.body;
  // The SQLite pool: one writer and the read connections.
  EXPECT_GE(sample(after.body, "moonquill_db_pool_connections_max"), 2);
  EXPECT_GE(sample(after.body, "moonquill_db_pool_connections_open"), 1);
  EXPECT_GE(sample(after.body, "moonquill_db_pool_waits_total"), 0);
  EXPECT_NE(after.body.find("# TYPE moonquill_db_pool_wait_seconds_total counter"), std::string::npos);
  EXPECT_GE(sample(after.body, R"(moonquill_http_request_duration_seconds_count{route="GET /api/v1/posts"})"), 3);
  EXPECT_EQ(sample(after.body, R"(moonquill_http_requests_total{route="POST /api/v1/posts",status="200"})"), 1);
  EXPECT_GT(sample(after.body, "process_resident_memory_bytes"), 0);
  EXPECT_GT(sample(after.body, "process_open_fds"), 0);
  EXPECT_GE(sample(after.body, "moonquill_handler_queue_length"), 0);
  // No loopback address appears anywhere, so client addresses are never used as label values.
  EXPECT_EQ(after.body.find("127.0.0.1"), std::string::npos);  // no visitor data

  // The official parser reads it whole.
  std::string dir = tempRoot();
  std::ofstream(dir + "/m.txt") << after.body;
  // Writes the scrape to a file and has the prometheus_client parser read it. Exit status 0 and
  // more than 5 families are required.
  std::string cmd = "/usr/bin/python3 -c \"import sys; from prometheus_client.parser import text_string_to_metric_families as p; "
                    "fams = list(p(open(sys.argv[1]).read())); print(len(fams))\" " + dir + "/m.txt > " + dir +
                    "/out 2>&1";
  int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << slurp(dir + "/out");
  EXPECT_GT(std::atoi(slurp(dir + "/out").c_str()), 5) << slurp(dir + "/out");
  fs::remove_all(dir);

  // A visitor reaching it through a trusted proxy is refused unless the
  // token is sent.
  Headers proxied{{"X-Forwarded-For", "203.0.113.9"}};
  EXPECT_EQ(scrape(proxied).status, 403);
  auto wrong = proxied;
  wrong.emplace_back("Authorization", "Bearer s3cret-tokeN");
  EXPECT_EQ(scrape(wrong).status, 403);
  auto right = proxied;
  right.emplace_back("Authorization", "Bearer s3cret-token");
  EXPECT_EQ(scrape(right).status, 200);
}

// ---- backup and restore ----

TEST(Backup, RoundTripWhilePostsAreWrittenAndCorruptionRefused) {
  Site site;
  ASSERT_TRUE(site.install()) << site.svc.log();
  // The picture ends in random hex, so its bytes are unique and can be found again inside the
  // archive.
  for (int i = 0; i < 20; ++i) ASSERT_GT(site.post("before-" + std::to_string(i)), 0);
  // A picture, a theme and a plugin file as the site keeps them.
  std::string picture = "RIFF....WEBPVP8 " + mq::RandomHex(64);
  fs::create_directories(site.svc.uploadDir() + "/20260101");
  std::ofstream(site.svc.uploadDir() + "/20260101/00112233aabbccdd.webp", std::ios::binary) << picture;
  fs::create_directories(site.svc.dataDir() + "/themes/moon");
  std::ofstream(site.svc.dataDir() + "/themes/moon/theme.css") << "body{color:#123}";
  fs::create_directories(site.svc.dataDir() + "/plugins/hello");
  std::ofstream(site.svc.dataDir() + "/plugins/hello/plugin.json") << "{\"name\":\"hello\"}";

  // Posts keep arriving throughout the backup, so the archive must capture one consistent moment.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) site.post("during-" + std::to_string(i));
  });
  std::string root = tempRoot();
  std::string archive = root + "/site.zip";
  std::map<std::string, std::string> env{{"MOONQUILL_DATA_DIR", site.svc.dataDir()},
                                         {"MOONQUILL_UPLOAD_DIR", site.svc.uploadDir()}};
  auto b = runBin({"backup", "--out", archive}, env);
  stop = true;
  writer.join();
  ASSERT_EQ(b.status, 0) << b.err;
  // A second backup to the same path fails with 1 rather than replacing the archive.
  EXPECT_EQ(runBin({"backup", "--out", archive}, env).status, 1);  // never overwrites

  // Refusals: a non-empty target, a corrupted archive.
  fs::create_directories(root + "/busy");
  std::ofstream(root + "/busy/keep") << "x";
  // Restoring into a folder that already holds a file fails with 1 and leaves the file alone.
  auto busy = runBin({"restore", archive, "--data", root + "/busy"});
  EXPECT_EQ(busy.status, 1);
  EXPECT_TRUE(fs::exists(root + "/busy/keep"));

  std::string bytes = slurp(archive);
  size_t at = bytes.find(picture);  // uploads are stored uncompressed
  ASSERT_NE(at, std::string::npos);
  // The prefix "RIFF....WEBPVP8 " is 16 bytes long, so offset 20 is the fifth hex character.
  // Flipping its low bit keeps the length but breaks the content. Restore must report 损坏 and
  // create no target folder.
  bytes[at + 20] ^= 1;
  std::ofstream(root + "/bad.zip", std::ios::binary) << bytes;
  auto bad = runBin({"restore", root + "/bad.zip", "--data", root + "/bad"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("损坏"), std::string::npos) << bad.err;
  EXPECT_FALSE(fs::exists(root + "/bad"));

  auto r = runBin({"restore", archive, "--data", root + "/site", "--uploads", root + "/up"});
  ASSERT_EQ(r.status, 0) << r.err;

  // The restored site serves what the archive holds.
  auto original = site.db->query("SELECT id, content FROM posts ORDER BY id");
  ASSERT_TRUE(original);
  Service restored;
  int port = freePort();
  ASSERT_TRUE(restored.start({{"PORT", std::to_string(port)}},
                             {"--data", root + "/site", "--uploads", root + "/up"}))
      << restored.log();
  auto copy = mq::db::open("sqlite", root + "/site/moonquill.db");
  ASSERT_TRUE(copy);
  auto rows = (*copy)->query("SELECT id, content FROM posts ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_GE(rows->size(), 20u);
  // A prefix of the original: a consistent moment, nothing half-written.
  for (size_t i = 0; i < rows->size(); ++i) {
    ASSERT_LT(i, original->size());
    EXPECT_EQ((*rows)[i].getText(1), (*original)[i].getText(1));
  }
  int64_t last = (*rows)[rows->size() - 1].getInt(0);
  // The restored service serves the newest restored post and the byte-identical picture. The theme
  // and plugin files are back under the data folder.
  auto one = get(port, "/api/v1/posts/" + std::to_string(last));
  EXPECT_EQ(one.status, 200);
  EXPECT_NE(one.body.find((*rows)[rows->size() - 1].getText(1)), std::string::npos) << one.body;
  EXPECT_EQ(get(port, "/uploads/20260101/00112233aabbccdd.webp").body, picture);
  EXPECT_EQ(slurp(root + "/site/themes/moon/theme.css"), "body{color:#123}");
  EXPECT_TRUE(fs::exists(root + "/site/plugins/hello/plugin.json"));
  restored.stop();
  fs::remove_all(root);
}

TEST(Backup, MariadbRoundTripRestoresALostDatabase) {
  Site site;
  site.backend = Backend::make("mysql");
  // Runs only when MQ_TEST_MYSQL names a reachable server.
  if (!site.backend->usable()) GTEST_SKIP() << "MQ_TEST_MYSQL not set";
  ASSERT_TRUE(site.install()) << site.svc.log();
  for (int i = 0; i < 10; ++i) ASSERT_GT(site.post("before-" + std::to_string(i)), 0);
  std::string picture = "RIFF....WEBPVP8 " + mq::RandomHex(64);
  fs::create_directories(site.svc.uploadDir() + "/20260101");
  std::ofstream(site.svc.uploadDir() + "/20260101/00112233aabbccdd.webp", std::ios::binary) << picture;

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) site.post("during-" + std::to_string(i));
  });
  std::string root = tempRoot();
  std::string archive = root + "/site.zip";
  auto b = runBin({"backup", "--out", archive},
                  {{"MOONQUILL_DATA_DIR", site.svc.dataDir()}, {"MOONQUILL_UPLOAD_DIR", site.svc.uploadDir()}});
  stop = true;
  writer.join();
  ASSERT_EQ(b.status, 0) << b.err;
  auto original = site.db->query("SELECT id, content FROM posts ORDER BY id");
  ASSERT_TRUE(original);
  // The service is stopped before the database is dropped under it.
  site.svc.stop();

  // Into a database that still holds the site, restore is refused.
  EXPECT_EQ(runBin({"restore", archive, "--data", root + "/refused"}).status, 1);
  // The database is lost: dropped and created again, empty.
  auto admin = mq::db::open("mysql", std::getenv("MQ_TEST_MYSQL"));
  ASSERT_TRUE(admin);
  ASSERT_TRUE((*admin)->exec("DROP DATABASE " + site.backend->dbName));
  ASSERT_TRUE((*admin)->exec("CREATE DATABASE " + site.backend->dbName + " CHARACTER SET utf8mb4"));
  auto r = runBin({"restore", archive, "--data", root + "/site", "--uploads", root + "/up"});
  ASSERT_EQ(r.status, 0) << r.err;

  // The existing handle now reads the restored rows, which must again be a gapless prefix of what
  // was written.
  auto rows = site.db->query("SELECT id, content FROM posts ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_GE(rows->size(), 10u);
  // A prefix of what was written: one consistent moment.
  for (size_t i = 0; i < rows->size(); ++i) {
    ASSERT_LT(i, original->size());
    EXPECT_EQ((*rows)[i].getText(1), (*original)[i].getText(1));
  }
  Service restored;
  ASSERT_TRUE(restored.start({}, {"--data", root + "/site", "--uploads", root + "/up"})) << restored.log();
  const auto& last = (*rows)[rows->size() - 1];
  auto one = get(restored.port(), "/api/v1/posts/" + last.getText(0));
  EXPECT_EQ(one.status, 200);
  EXPECT_NE(one.body.find(last.getText(1)), std::string::npos) << one.body;
  // The site name coming back shows that settings rows were restored along with posts.
  EXPECT_NE(get(restored.port(), "/").body.find("月光表白墙"), std::string::npos) << "settings came back";
  EXPECT_EQ(get(restored.port(), "/uploads/20260101/00112233aabbccdd.webp").body, picture);
  restored.stop();
  fs::remove_all(root);
}

// The wizard switches the running process to a new database without a
// restart; a backup started from the back office afterwards must save that
// database, not the one the process started with (none).
TEST(Backup, BackupNowAfterAnInstallInTheRunningProcessSavesTheNewDatabase) {
  Site site;
  site.backend = Backend::make("mysql");
  if (!site.backend->usable()) GTEST_SKIP() << "MQ_TEST_MYSQL not set";
  ASSERT_TRUE(site.install()) << site.svc.log();
  ASSERT_GT(site.post("备份之前"), 0);

  // The session secret comes from config.json, so the test can sign an administrator cookie that
  // expires an hour from now.
  std::ifstream in(site.svc.dataDir() + "/config.json");
  auto cfg = mq::parseJSON(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(cfg);
  int64_t adminId = (**site.db->queryRow("SELECT id FROM admins WHERE username='boss'")).getInt(0);
  std::string admin = "nyx_admin=" + mq::signSessionWith(cfg->get("secret").asString(), mq::kAdminCookie, adminId,
                                                         mq::unixNow() + 3600);
  // The CSRF value from the favicon's nyx_csrf cookie is echoed both as a cookie and in
  // X-CSRF-Token.
  std::string token = get(site.svc.port(), "/favicon.svg").setCookie("nyx_csrf");
  auto r = fetch(site.svc.port(), {"POST", "/admin/backups/run",
                                   {{"Cookie", admin + "; nyx_csrf=" + token},
                                    {"X-CSRF-Token", token},
                                    {"Content-Type", "application/x-www-form-urlencoded"}},
                                   ""});
  ASSERT_EQ(r.status, 303) << r.body << site.svc.log();
  EXPECT_NE(r.header("Location").find("msg="), std::string::npos) << r.header("Location") << site.svc.log();

  // Exactly one archive must be in the backups folder after the single run.
  std::vector<fs::path> archives;
  for (const auto& e : fs::directory_iterator(site.svc.dataDir() + "/backups"))
    if (e.path().extension() == ".zip") archives.push_back(e.path());
  ASSERT_EQ(archives.size(), 1u);
  int err = 0;
  // A MariaDB site's archive holds a JSON dump and no SQLite file. zip_discard closes the archive
  // without writing to it.
  zip_t* z = zip_open(archives[0].c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(z, nullptr);
  EXPECT_GE(zip_name_locate(z, "database/dump.json", 0), 0) << "the MariaDB site's rows";
  EXPECT_LT(zip_name_locate(z, "database/moonquill.db", 0), 0);
  zip_discard(z);
}

TEST(Backup, RestoreRefusesEntryNamesThatLeaveTheFolder) {
  std::string root = tempRoot();
  // Each entry name reaches outside the restore folder in its own way: a parent step, an absolute
  // path, a nested parent step, and a backslash.
  for (const char* name : {"../evil.txt", "/etc/evil", "uploads/../../evil", "uploads/a\\b"}) {
    std::string archive = root + "/evil.zip";
    // ZIP_CREATE opens an archive that already exists instead of starting a new one, so the
    // previous round's file is removed first.
    fs::remove(archive);
    int err = 0;
    zip_t* z = zip_open(archive.c_str(), ZIP_CREATE, &err);
    ASSERT_TRUE(z);
    std::string manifest = std::string(R"({"format":1,"files":[{"name":")") + (name[0] == '/' ? "" : "") +
                           R"(x","size":1,"sha256":"00"}]})";
    static const char one[] = "x";
    // With freep 0 the buffers are not owned by libzip and must stay alive until zip_close.
    // manifest and `one` both do.
    zip_file_add(z, "manifest.json", zip_source_buffer(z, manifest.data(), manifest.size(), 0), 0);
    zip_file_add(z, name, zip_source_buffer(z, one, 1, 0), 0);
    ASSERT_EQ(zip_close(z), 0);
    // Restore must fail with 1, create no target folder and write nothing outside it.
    auto r = runBin({"restore", archive, "--data", root + "/t"});
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_FALSE(fs::exists(root + "/t")) << name;
    EXPECT_FALSE(fs::exists(root + "/evil.txt")) << name;
  }
  fs::remove_all(root);
}
