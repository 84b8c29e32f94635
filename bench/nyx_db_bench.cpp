// Throughput of nyx.db.query for one app: a script loop reading one row by
// its key through the fenced statement path (admission, deadline, caps,
// row objects), on SQLite, and on MariaDB when MQ_BENCH_MYSQL_DSN names a
// database. Prints calls per second; run after a Release build.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "apps/app.h"
#include "apps/registry.h"
#include "core/random.h"
#include "db/database.h"

namespace {

// Substituted for the script's CALLS placeholder in main and compared with the stored value in
// runOn, so the loop count and the check stay in step.
constexpr int kCalls = 20000;

// Setup inserts row 1 only when no such row exists. The job sums the lengths of CALLS one-row
// query results and writes the sum back, so v equals CALLS only when every call returned its row.
const char* kScript = R"(
function setup() {
  nyx.table('t', {v: 'string'});
  if (!nyx.db.get('SELECT id FROM pl_bench_t WHERE id = 1')) nyx.db.exec('INSERT INTO pl_bench_t (v) VALUES (?)', 'x');
  nyx.job('loop', '1h', function () {
    var n = 0;
    for (var i = 0; i < CALLS; i++) n += nyx.db.query('SELECT id, v FROM pl_bench_t WHERE id = ?', 1).length;
    nyx.db.exec('UPDATE pl_bench_t SET v = ? WHERE id = 1', String(n));
  });
}
)";

int runOn(const std::string& label, std::shared_ptr<mq::db::Database> db, const std::filesystem::path& dir) {
  // The engine reaches the database only through this callback, which hands back the same shared
  // handle for every request.
  mq::apps::SetHost({.setting = {}, .logRow = {}, .disable = {}, .database = [db] { return db; }});
  mq::apps::AppSpec spec;
  spec.name = spec.slug = spec.folder = "bench";
  spec.dir = dir.string();
  spec.entry = "main.js";
  spec.timeoutMs = 30000;
  spec.permissions = {"db"};
  if (auto s = mq::apps::LoadApp(spec); !s) {
    std::fprintf(stderr, "%s: load: %s\n", label.c_str(), s.error().message().c_str());
    return 1;
  }
  auto app = mq::apps::GetApp("bench");
  auto t0 = std::chrono::steady_clock::now();
  // Runs the first registered job in this thread. The timing covers only the job, not loading or
  // setup.
  mq::apps::runJob(*app, app->regs.Jobs.at(0));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto row = db->queryRow("SELECT v FROM pl_bench_t WHERE id = 1");
  // A failed query or a missing row leaves got empty, which then fails the comparison below.
  std::string got = row && *row ? (**row).getText(0) : "";
  mq::apps::UnloadApp("bench");
  if (got != std::to_string(kCalls)) {
    std::fprintf(stderr, "%s: the loop did not finish (%s)\n", label.c_str(), got.c_str());
    return 1;
  }
  std::printf("%-8s nyx.db.query (one row by key): %d calls in %.3f s = %.0f calls/s, %.1f us/call\n", label.c_str(),
              kCalls, secs, kCalls / secs, secs * 1e6 / kCalls);
  return 0;
}

}  // namespace

int main() {
  mq::apps::InitEngine();
  auto dir = std::filesystem::temp_directory_path() / ("mq_nyxdb_bench_" + mq::RandomHex(4));
  std::filesystem::create_directories(dir);
  std::string script = kScript;
  // Replaces only the first "CALLS" (5 characters), which is the one occurrence in kScript.
  script.replace(script.find("CALLS"), 5, std::to_string(kCalls));
  std::ofstream(dir / "main.js") << script;
  int rc = 0;
  {
    auto db = mq::db::open("sqlite", (dir / "bench.db").string());
    if (!db) {
      std::fprintf(stderr, "sqlite: %s\n", db.error().message().c_str());
      return 1;
    }
    // Failures are OR-ed into rc, so a failed SQLite run still lets the MySQL run proceed.
    rc |= runOn("sqlite", *db, dir);
  }
  if (const char* dsn = std::getenv("MQ_BENCH_MYSQL_DSN"); dsn && *dsn) {
    auto db = mq::db::open("mysql", dsn);
    if (!db) {
      std::fprintf(stderr, "mysql: %s\n", db.error().message().c_str());
      return 1;
    }
    (void)(*db)->exec("DROP TABLE IF EXISTS pl_bench_t");
    rc |= runOn("mysql", *db, dir);
  }
  mq::apps::UnloadAll();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}
