// Cold start (Connect + Migrate) on a database holding many likes:
//
//   migrate_bench sqlite <scratch directory>
//   migrate_bench mysql  '<user:pass@tcp(host:port)/>'   (an account that may
//                                                         create databases)
//
// Options: --likes N (1000000), --rounds N (3).
//
// The database is built as an older version left it: every table, but no
// schema_version table and no unique (post_id, fingerprint) index on likes,
// which holds N likes plus 1 % duplicates of them. Then, each timed from
// nothing open to Migrate returning:
//   upgrade  the first start: inspects every step, removes the duplicates
//            and creates the indexes;
//   current  later starts on the up-to-date database (median of --rounds);
//   adopt    a database made by the current code before steps were
//            recorded (schema_version dropped): inspects, changes nothing.
// The scratch file or database is removed at the end.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/random.h"
#include "db/database.h"
#include "db/schema.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDuplicates =
    "SELECT COUNT(*) - (SELECT COUNT(*) FROM (SELECT 1 FROM likes GROUP BY post_id, fingerprint) AS g) FROM likes";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

void must(mq::db::Database& db, const std::string& sql) {
  if (auto r = db.exec(sql); !r) die(fmt::format("{}: {}", sql, r.error().message()));
}

int64_t one(mq::db::Database& db, const std::string& sql) {
  auto r = db.queryRow(sql);
  if (!r || !*r) die(fmt::format("{}: {}", sql, r ? "no row" : r.error().message()));
  return (**r).getInt(0);
}

// Connect + Migrate on the configuration, in milliseconds; the handle is
// closed afterwards (checkpointed) so the next round starts cold.
double coldStart(const mq::Config& c) {
  auto t0 = Clock::now();
  if (auto s = mq::db::Connect(c); !s) die("connect: " + s.error().message());
  if (auto s = mq::db::Migrate(); !s) die("migrate: " + s.error().message());
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (auto s = mq::db::closeCurrent(); !s) die("close: " + s.error().message());
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: migrate_bench sqlite <dir> | mysql <account dsn>  [--likes N] [--rounds N]\n");
    return 2;
  }
  std::string kind = argv[1], target = argv[2];
  int64_t likes = 1000000;
  int rounds = 3;
  for (int i = 3; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--likes") likes = std::strtoll(argv[i + 1], nullptr, 10);
    else if (k == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    else die("unknown option " + k);
  }
  bool mysql = kind == "mysql";
  if (!mysql && kind != "sqlite") die("kind must be sqlite or mysql");

  mq::Config cfg;
  std::shared_ptr<mq::db::Database> admin;
  std::string dbName, file;
  if (mysql) {
    auto a = mq::db::open("mysql", target);
    if (!a) die("open: " + a.error().message());
    admin = *a;
    dbName = "mqbench_" + mq::RandomHex(6);
    must(*admin, "CREATE DATABASE " + dbName + " CHARACTER SET utf8mb4");
    size_t slash = target.rfind('/');
    cfg.DBType = "mysql";
    cfg.MySQLDsn = target.substr(0, slash + 1) + dbName;
  } else {
    file = (std::filesystem::path(target) / ("mqbench-" + mq::RandomHex(6) + ".db")).string();
    cfg.SQLitePath = file;
  }

  {
    // The older database.
    auto opened = mq::db::openConfigured(cfg);
    if (!opened) die("open: " + opened.error().message());
    mq::db::Database& db = **opened;
    if (auto s = mq::db::Migrate(db); !s) die(s.error().message());
    must(db, "DROP TABLE schema_version");
    must(db, mysql ? "DROP INDEX idx_likes_uniq ON likes" : "DROP INDEX idx_likes_uniq");
    must(db, mysql ? "DROP INDEX idx_likes_post ON likes" : "DROP INDEX idx_likes_post");
    must(db, "CREATE TABLE bench_digits (d INT)");
    must(db, "INSERT INTO bench_digits VALUES (0),(1),(2),(3),(4),(5),(6),(7),(8),(9)");
    auto t0 = Clock::now();
    std::string n = "(a.d + 10*b.d + 100*c.d + 1000*e.d + 10000*f.d + 100000*g.d + 1000000*h.d)";
    std::string fp = mysql ? "CONCAT('fp', " + n + ")" : "'fp' || " + n;
    // Inside one transaction: SQLite would otherwise sync per statement.
    auto st = db.transaction([&](mq::db::Tx& tx) -> mq::Status {
      auto r = tx.exec(fmt::format(
          "INSERT INTO likes (post_id, user_id, fingerprint, created_at) "
          "SELECT {0} % 100000 + 1, 0, {1}, '2026-12-15T00:00:00Z' "
          "FROM bench_digits a, bench_digits b, bench_digits c, bench_digits e, bench_digits f, bench_digits g, "
          "bench_digits h WHERE {0} < {2}",
          n, fp, likes));
      if (!r) return std::unexpected(r.error());
      r = tx.exec(
          "INSERT INTO likes (post_id, user_id, fingerprint, created_at) "
          "SELECT post_id, user_id, fingerprint, 'later' FROM likes WHERE id % 100 = 0");
      if (!r) return std::unexpected(r.error());
      return {};
    });
    if (!st) die("fill: " + st.error().message());
    must(db, "DROP TABLE bench_digits");
    std::printf("%s: filled %lld likes (%lld duplicates) in %.1f s\n", kind.c_str(),
                static_cast<long long>(one(db, "SELECT COUNT(*) FROM likes")),
                static_cast<long long>(one(db, kDuplicates)),
                std::chrono::duration<double>(Clock::now() - t0).count());
    (void)db.checkpoint();
  }

  double upgrade = coldStart(cfg);
  std::vector<double> current;
  for (int i = 0; i < rounds; ++i) current.push_back(coldStart(cfg));
  {
    auto opened = mq::db::openConfigured(cfg);
    if (!opened) die("open: " + opened.error().message());
    mq::db::Database& db = **opened;
    int64_t rows = one(db, "SELECT COUNT(*) FROM likes");
    int64_t dups = one(db, kDuplicates);
    int64_t later = one(db, "SELECT COUNT(*) FROM likes WHERE created_at = 'later'");
    std::printf("after the upgrade: %lld likes, %lld duplicates, %lld newer copies left\n",
                static_cast<long long>(rows), static_cast<long long>(dups), static_cast<long long>(later));
    if (rows != likes || dups != 0 || later != 0) die("de-duplication went wrong");
    must(db, "DROP TABLE schema_version");
  }
  double adopt = coldStart(cfg);

  std::sort(current.begin(), current.end());
  std::printf("%s cold start (Connect + Migrate), %lld likes: upgrade %.1f ms, current %.1f ms (median of %d, "
              "min %.1f, max %.1f), adopt %.1f ms\n",
              kind.c_str(), static_cast<long long>(likes), upgrade, current[current.size() / 2], rounds,
              current.front(), current.back(), adopt);

  if (admin) must(*admin, "DROP DATABASE " + dbName);
  if (!file.empty()) {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file + suffix, ec);
  }
  return 0;
}
