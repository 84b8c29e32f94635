// Legacy import of a generated MySQL dump:
//
//   legacy_import_bench <scratch directory> [--mib N (200)] [--dry]
//
// Writes a dump of about N MiB (extended INSERTs of posts with quotes,
// escapes and multi-byte text, plus comments), then times, into a fresh
// SQLite database in the scratch directory:
//   scan    OpenSource: the one streaming pass over the file;
//   import  Run: every row read again and written (or only counted, --dry).
// Prints rows per second and the peak resident set size, which must stay
// far below the file size. The scratch files are removed at the end.
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/random.h"
#include "db/database.h"
#include "db/schema.h"
#include "migrate/importer.h"
#include "migrate/source.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

long peakRssMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

// Returns the number of rows written.
int64_t writeDump(const fs::path& file, int64_t bytes) {
  FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) die("cannot write " + file.string());
  std::fputs("/*!40101 SET NAMES utf8mb4 */;\n"
             "CREATE TABLE `posts` (\n  `id` int NOT NULL,\n  `nickname` varchar(64),\n  `content` text,\n"
             "  `topic` varchar(64),\n  `media` text,\n  `likes` int,\n  `ip` varchar(64),\n  `fingerprint` varchar(128),\n"
             "  `status` int,\n  `is_admin` int,\n  `created_at` varchar(40),\n  PRIMARY KEY (`id`)\n) ENGINE=InnoDB;\n"
             "CREATE TABLE `comments` (`id` int, `post_id` int, `nickname` varchar(64), `content` text, `ip` varchar(64),"
             " `fingerprint` varchar(128), `created_at` varchar(40));\n",
             f);
  int64_t written = 0, rows = 0, id = 0;
  while (written < bytes) {
    std::string posts = "INSERT INTO `posts` VALUES ";
    std::string comments = "INSERT INTO `comments` VALUES ";
    for (int i = 0; i < 400; ++i) {
      ++id;
      posts += fmt::format(
          "{}({},'同学{}','今天在图书馆遇见你了，It\\'s a sunny day; 你好 (第 {} 条) -- ''再见''\\n明天见','话题{}',"
          "'[]',0,'10.0.{}.{}','fp{}',{},0,'2024-01-02 03:04:05')",
          i ? "," : "", id, id % 1000, id, id % 50, id % 256, id % 200, id, id % 7 == 0 ? 1 : 0);
      comments += fmt::format("{}({},{},'路人','同感！\\\\ 加油','10.1.0.1','cfp','2024-01-03 00:00:00')",
                              i ? "," : "", id, id);
      rows += 2;
    }
    posts += ";\n";
    comments += ";\n";
    std::fwrite(posts.data(), 1, posts.size(), f);
    std::fwrite(comments.data(), 1, comments.size(), f);
    written += static_cast<int64_t>(posts.size() + comments.size());
  }
  std::fclose(f);
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: legacy_import_bench <scratch directory> [--mib N] [--dry]");
  fs::path root = fs::path(argv[1]) / ("legacy-bench-" + mq::RandomHex(4));
  int64_t mib = 200;
  bool dry = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--mib" && i + 1 < argc) mib = std::atoll(argv[++i]);
    else if (a == "--dry") dry = true;
  }
  fs::create_directories(root / "data");
  fs::path dump = root / "legacy.sql";
  int64_t rows = writeDump(dump, mib << 20);
  long rssAfterGen = peakRssMiB();
  std::printf("dump: %.1f MiB, %lld rows; peak RSS after writing it: %ld MiB\n",
              static_cast<double>(fs::file_size(dump)) / (1 << 20), static_cast<long long>(rows), rssAfterGen);

  auto db = mq::db::open("sqlite", (root / "data" / "site.db").string());
  if (!db) die(db.error().message());
  if (auto s = mq::db::Migrate(**db); !s) die(s.error().message());

  auto t0 = Clock::now();
  auto src = mq::migrate::OpenSource(dump.string());
  if (!src) die(src.error().message());
  double scan = seconds(t0);
  std::printf("scan:   %.2f s (%.0f MiB/s)\n", scan, static_cast<double>(mib) / scan);

  mq::migrate::Target target{*db, (root / "uploads").string(), (root / "data").string()};
  t0 = Clock::now();
  auto out = mq::migrate::RunSource(**src, "", dry, target);
  double import = seconds(t0);
  if (!out.status) die(out.status.error().message());
  int64_t done = out.stats.Posts + out.stats.Comments;
  std::printf("import%s: %.2f s, %lld rows, %.0f rows/s\n", dry ? " (dry)" : "", import,
              static_cast<long long>(done), static_cast<double>(done) / import);
  std::printf("peak RSS: %ld MiB\n", peakRssMiB());

  src->reset();
  db->reset();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
