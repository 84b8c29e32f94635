// Search on a full wall (SQLite): latency of the search API answer, the
// size the index adds to the database, and what the index adds to the cost
// of publishing.
//
//   datagen_bench sqlite wall.db              (100 000 posts, 300 000 comments)
//   search_bench wall.db [--rounds N]          (N: 30 runs of each query)
//
// bench/search runs both (and builds them). The database is only read
// (after the index has taken in what the generator queued); the size and
// publishing measurements work on copies beside it.
//
// Latency: each query of the mix below is asked through the real route
// table (GET /api/v1/search?q=…&limit=10, the page the search page loads
// first, cards included), after one warm-up; p50 and p95 per query and over
// the whole mix. Size: VACUUM INTO a copy with the index and a copy without
// (index tables, queue and triggers dropped first). Publishing: a post and
// a comment through the open API's handlers (each its own transaction, as
// on the site), on the two copies alternately in batches of 25; on the copy
// with the index, the drain that indexes each batch afterwards (what the
// indexer thread does) is timed apart from what the client waits for.
// Flood limits are lifted (a store that never refuses; each post's text is
// its own), or the mix and the batches would be refused as a flood.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/clock.h"
#include "db/database.h"
#include "db/schema.h"
#include "db/search_index.h"
#include "http/forms.h"
#include "http/router.h"
#include "media/upload.h"
#include "web/app.h"
#include "core/value.h"
#include "web/context.h"
#include "web/flood.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The query mix: what people type into a wall's search, against the
// datagen vocabulary (see datagen_bench.cpp).
struct Q {
  const char* text;
  const char* kind;
};
constexpr Q kMix[] = {
    {"图书馆", "frequent word (3)"},
    {"樱花树下", "common phrase (4)"},
    {"穿着白衬衫", "common phrase (5)"},
    {"图书馆遇见", "two words joined (5)"},
    {"可以加个微信吗", "long phrase (7)"},
    {"张小明", "name, no match (3)"},
    {"宿舍楼下看到", "rare combination (6)"},
    {"abc", "Latin, no match (3)"},
    {"食堂", "two characters: bounded scan"},
    {"雨", "one character: bounded scan"},
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

int64_t one(mq::db::Executor& db, const std::string& sql) {
  auto r = db.queryRow(sql);
  return r && *r ? (**r).getInt(0) : -1;
}

class NoLimits final : public mq::web::HitStore {
 public:
  int64_t take(std::span<const std::string>, int64_t, int64_t, int64_t) override { return 0; }
};

bool run(mq::db::Executor& db, const std::string& sql) {
  auto r = db.exec(sql);
  if (!r) std::fprintf(stderr, "%s: %s\n", sql.c_str(), r.error().message().c_str());
  return static_cast<bool>(r);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: search_bench <wall.db> [--rounds N]\n");
    return 2;
  }
  const fs::path file = argv[1];
  int rounds = 30;
  for (int i = 2; i + 1 < argc; i += 2)
    if (std::string_view(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));

  auto opened = mq::db::open("sqlite", file.string());
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return 1;
  }
  auto db = *opened;
  if (auto s = mq::db::Migrate(*db); !s) {
    std::fprintf(stderr, "migrate: %s\n", s.error().message().c_str());
    return 1;
  }
  // The first start queued every post; drained as the indexer does, in
  // batches, each its own transaction (the longest is what a writer may
  // wait for).
  const auto drainStart = Clock::now();
  int64_t drained = 0, batches = 0;
  double longestBatch = 0;
  for (;;) {
    const auto b0 = Clock::now();
    auto n = mq::db::drainSearchBatch(*db, mq::db::kDrainBatch);
    if (!n) {
      std::fprintf(stderr, "drain: %s\n", n.error().message().c_str());
      return 1;
    }
    longestBatch = std::max(longestBatch, ms(Clock::now() - b0));
    drained += *n;
    ++batches;
    if (*n < mq::db::kDrainBatch) break;
  }
  const double drainMs = ms(Clock::now() - drainStart);
  const int64_t posts = one(*db, "SELECT COUNT(*) FROM posts"), comments = one(*db, "SELECT COUNT(*) FROM comments");
  std::printf("# search on %lld posts, %lld comments (SQLite, one FTS5 trigram row per post, detail=none)\n\n",
              static_cast<long long>(posts), static_cast<long long>(comments));
  std::printf("Indexing the %lld posts queued at the first start: %.0f ms in %lld transactions of at most %lld "
              "posts, the longest %.0f ms.\n\n",
              static_cast<long long>(drained), drainMs, static_cast<long long>(batches),
              static_cast<long long>(mq::db::kDrainBatch), longestBatch);

  // --- latency through the route table ---------------------------------
  fs::path scratch = file.parent_path() / "search-bench";
  fs::create_directories(scratch / "uploads");
  mq::media::setUploadDir((scratch / "uploads").string());
  auto svc = std::make_shared<mq::web::Services>(*mq::web::Services::fromProcess());
  svc->installed = true;
  svc->database = db;
  svc->secret = std::string(64, 'a');
  svc->uploadDir = (scratch / "uploads").string();
  svc->dataDir = scratch.string();
  svc->hits = std::make_shared<NoLimits>();
  mq::web::publishServices(svc);
  mq::http::Router router = mq::web::buildMux();

  std::printf("| query | kind | texts on page 1 (cards + their comments) | p50 ms | p95 ms |\n|---|---|---|---|---|\n");
  std::vector<double> all;
  for (const Q& q : kMix) {
    const std::string target = "/api/v1/search?limit=10&q=" + mq::http::queryEscape(q.text);
    std::vector<double> times;
    size_t hits = 0;
    for (int i = 0; i <= rounds; ++i) {
      auto req = mq::http::Request::make("GET", target);
      mq::http::Response res;
      auto t0 = Clock::now();
      router.serve(req, res);
      double t = ms(Clock::now() - t0);
      if (res.status() != 200) {
        std::fprintf(stderr, "%s: %d %s\n", q.text, res.status(), res.body().c_str());
        return 1;
      }
      if (i == 0) {  // warm-up; count the cards once
        for (size_t at = 0; (at = res.body().find("\"content_html\":", at)) != std::string::npos; ++at) ++hits;
        continue;
      }
      times.push_back(t);
      all.push_back(t);
    }
    std::printf("| %s | %s | %zu | %.2f | %.2f |\n", q.text, q.kind, hits, pct(times, 0.5), pct(times, 0.95));
  }
  std::printf("| whole mix | | | %.2f | %.2f |\n\n", pct(all, 0.5), pct(all, 0.95));

  // --- size ---------------------------------------------------------------
  const fs::path with = scratch / "with.db", without = scratch / "without.db";
  fs::remove(with);
  fs::remove(without);
  if (!run(*db, "VACUUM INTO '" + with.string() + "'")) return 1;
  fs::copy_file(with, without);
  auto plain = mq::db::open("sqlite", without.string());
  if (!plain) return 1;
  for (const char* t : {"search_posts_ai", "search_posts_bu", "search_posts_bd", "search_comments_bi",
                        "search_comments_bu", "search_comments_bd"})
    if (!run(**plain, fmt::format("DROP TRIGGER {}", t))) return 1;
  const fs::path compact = scratch / "without-compact.db";
  if (!run(**plain, "DROP TABLE search_fts") || !run(**plain, "DROP TABLE search_queue") ||
      !run(**plain, "VACUUM INTO '" + compact.string() + "'"))
    return 1;
  const auto sizeWith = fs::file_size(with), sizeWithout = fs::file_size(compact);
  std::printf("| database | bytes |\n|---|---|\n| without index | %ju |\n| with index | %ju |\n| index adds | %.1f %% |\n\n",
              static_cast<uintmax_t>(sizeWithout), static_cast<uintmax_t>(sizeWith),
              100.0 * (static_cast<double>(sizeWith) - static_cast<double>(sizeWithout)) /
                  static_cast<double>(sizeWithout));

  // --- publishing ----------------------------------------------------------
  // Through the route table as a client publishes: POST /api/v1/posts (API
  // key) and POST /api/v1/comments on the new post, on the copy without the
  // index and on the copy with it, alternately.
  auto indexed = mq::db::open("sqlite", with.string());
  if (!indexed) return 1;
  std::shared_ptr<mq::db::Database> dbs[2] = {*plain, *indexed};
  double total[2] = {0, 0}, indexing = 0;
  int count[2] = {0, 0};
  int serial = 0;
  const std::string key = "search-bench-key-0123456789";
  for (auto& d : dbs)
    if (!d->exec("INSERT INTO apikeys(name,api_key,status,last_used,created_at) VALUES('bench',?,1,'','x')", key))
      return 1;
  const std::string post =
      R"({"content":"今天在图书馆门口遇见了穿着白衬衫的你，借了一支笔，说了声谢谢，希望你能看到。第 )";
  const std::string postEnd = R"( 次","nickname":"匿名"})";
  mq::http::Headers jsonHeaders;
  jsonHeaders.add("Content-Type", "application/json");
  jsonHeaders.add("X-API-Key", key);
  mq::http::Headers formHeaders;
  formHeaders.add("Content-Type", "application/x-www-form-urlencoded");
  formHeaders.add("X-Fingerprint", "bench-fp");
  for (int batch = 0; batch < 20; ++batch) {
    for (int k = 0; k < 2; ++k) {
      auto s = std::make_shared<mq::web::Services>(*svc);
      s->database = dbs[k];
      mq::web::publishServices(s);
      auto t0 = Clock::now();
      for (int i = 0; i < 25; ++i) {
        mq::http::Response res;
        auto req = mq::http::Request::make("POST", "/api/v1/posts", jsonHeaders, post + std::to_string(++serial) + postEnd);
        router.serve(req, res);
        auto id = mq::parseJSON(res.body());
        if (res.status() != 200 || !id) {
          std::fprintf(stderr, "publish: %d %s\n", res.status(), res.body().c_str());
          return 1;
        }
        mq::http::Response cres;
        auto creq = mq::http::Request::make(
            "POST", "/api/v1/comments", formHeaders,
            "post_id=" + std::to_string(id->get("id").asInt()) + "&nickname=" + mq::http::queryEscape("路人") +
                "&content=" + mq::http::queryEscape("我也看到了，就在图书馆门口"));
        router.serve(creq, cres);
        if (cres.status() != 200) {
          std::fprintf(stderr, "comment: %d %s\n", cres.status(), cres.body().c_str());
          return 1;
        }
      }
      total[k] += ms(Clock::now() - t0);
      count[k] += 25;
      if (k == 1) {
        const auto d0 = Clock::now();
        // 25 posts, each with a comment: one queued post each.
        if (auto n = mq::db::drainSearchQueue(*dbs[1]); !n || *n != 25) {
          std::fprintf(stderr, "drain after a batch: %s\n", n ? "not 25 posts" : n.error().message().c_str());
          return 1;
        }
        indexing += ms(Clock::now() - d0);
      }
    }
  }
  mq::web::publishServices(mq::web::Services::fromProcess());
  const double plainEach = total[0] / count[0], indexedEach = total[1] / count[1],
               drainEach = indexing / count[1];
  std::printf("| publishing (API post + API comment) | ms each |\n|---|---|\n| without index | %.3f |\n"
              "| with index: what the client waits for | %.3f |\n| index adds to publishing | %.1f %% |\n"
              "| indexing afterwards (drain of 25, per publication) | %.3f |\n"
              "| publishing + indexing, against without index | %.1f %% |\n",
              plainEach, indexedEach, 100.0 * (indexedEach - plainEach) / plainEach, drainEach,
              100.0 * (indexedEach + drainEach - plainEach) / plainEach);
  fs::remove_all(scratch);
  return 0;
}
