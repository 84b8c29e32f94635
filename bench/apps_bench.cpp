// Plugin apps on a full wall (SQLite): what three apps that filter every
// card and fill a page slot add to the cost of the feed and the home page,
// and what one app costs to start and to keep.
//
//   datagen_bench sqlite wall.db                (a wall to serve)
//   apps_bench wall.db [--rounds N] [--apps N]  (N: requests per page and
//                                                apps started for the
//                                                start-time measure)
//
// bench/apps runs both (and builds them). Pages go through the whole
// request pipeline (middleware seams included) with the real route table:
// `GET /api/v1/posts?limit=10` and `GET /`. The apps are written to a
// scratch plugins folder beside the database; each registers a
// `filter.card` handler that changes the card, a `filter.post.visible`
// handler and a `footer_html` slot.
//
// Like is compared with like. Without apps the feed answer is kept in the
// content cache, so it is measured twice: served from the cache (as
// visitors get it) and built, with the cache emptied before every request
// (outside the timed part). Apps whose filters are not declared pure make
// every feed request build the page, so their cost is compared with the
// built page; apps whose filters are declared pure (the same handlers with
// {pure: true}) may have their answer kept, so theirs is compared with the
// cached page.
//
// Start time is LoadApp from nothing to a registered app (context, entry
// script, setup); memory is the growth of the process's resident set per
// started app.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "apps/registry.h"
#include "apps/worker.h"
#include "db/database.h"
#include "db/schema.h"
#include "http/router.h"
#include "media/upload.h"
#include "web/app.h"
#include "web/app_plugins.h"
#include "web/content_cache.h"
#include "web/context.h"
#include "web/pipeline.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// `OPTS` becomes the filters' options argument (empty: none).
const char* kFilteringApp = R"(
  function setup() {
    nyx.filter('filter.card', card => { card.bench_seen = (card.bench_seen || 0) + 1; return card; }OPTS);
    nyx.filter('filter.post.visible', (visible, info) => visible && info.post_id > 0OPTS);
    nyx.slot('footer_html', d => '<small data-page="' + d.page + '">bench</small>');
  }
)";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct Timing {
  double p50 = 0, p95 = 0, mean = 0;
};

// Serves `target` rounds times after one warm-up; fails on any answer but 200.
// `before` runs ahead of every request, outside the timed part.
bool measure(const mq::http::Handler& h, const std::string& target, int rounds, Timing& out,
             const std::function<void()>& before = {}) {
  std::vector<double> times;
  double sum = 0;
  for (int i = 0; i <= rounds; ++i) {
    if (before) before();
    auto req = mq::http::Request::make("GET", target);
    mq::http::Response res;
    auto t0 = Clock::now();
    h(req, res);
    double t = ms(Clock::now() - t0);
    if (res.status() != 200) {
      std::fprintf(stderr, "%s: %d\n", target.c_str(), res.status());
      return false;
    }
    if (i == 0) continue;
    times.push_back(t);
    sum += t;
  }
  out = {pct(times, 0.5), pct(times, 0.95), sum / static_cast<double>(times.size())};
  return true;
}

mq::apps::AppSpec writeApp(const fs::path& plugins, const std::string& name, bool pure = false) {
  auto dir = plugins / name;
  fs::create_directories(dir);
  std::string code = kFilteringApp;
  const std::string opts = pure ? ", {pure: true}" : "";
  for (size_t at; (at = code.find("OPTS")) != std::string::npos;) code.replace(at, 4, opts);
  std::ofstream(dir / "main.js") << code;
  mq::apps::AppSpec spec;
  spec.name = spec.slug = spec.folder = name;
  spec.dir = dir.string();
  spec.entry = "main.js";
  return spec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: apps_bench <wall.db> [--rounds N] [--apps N]\n");
    return 2;
  }
  const fs::path file = argv[1];
  int rounds = 200, startApps = 20;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--apps") startApps = std::max(1, std::atoi(argv[i + 1]));
  }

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
  fs::path scratch = file.parent_path() / "apps-bench";
  fs::remove_all(scratch);
  fs::create_directories(scratch / "uploads");
  fs::create_directories(scratch / "plugins");
  mq::media::setUploadDir((scratch / "uploads").string());
  auto svc = std::make_shared<mq::web::Services>(*mq::web::Services::fromProcess());
  svc->installed = true;
  svc->database = db;
  svc->secret = std::string(64, 'a');
  svc->uploadDir = (scratch / "uploads").string();
  svc->dataDir = scratch.string();
  mq::web::publishServices(svc);
  mq::web::startAppPlugins();
  mq::http::Router router = mq::web::buildMux();
  mq::http::Handler pipeline = mq::web::Use(router.handler());

  const std::string feed = "/api/v1/posts?limit=10", home = "/";
  const auto uncached = [] { mq::web::clearContentCache(); };
  Timing feedCached, feedBuilt, homeBare, feedApps, homeApps, feedPure;
  if (!measure(pipeline, feed, rounds, feedCached) || !measure(pipeline, feed, rounds, feedBuilt, uncached) ||
      !measure(pipeline, home, rounds, homeBare))
    return 1;
  auto loadApps = [&](const char* prefix, bool pure) -> bool {
    for (int a = 0; a < 3; ++a)
      if (auto s = mq::apps::LoadApp(writeApp(scratch / "plugins", fmt::format("{}{}", prefix, a), pure)); !s) {
        std::fprintf(stderr, "load: %s\n", s.error().message().c_str());
        return false;
      }
    return true;
  };
  auto unloadApps = [&](const char* prefix) {
    for (int a = 0; a < 3; ++a) mq::apps::UnloadApp(fmt::format("{}{}", prefix, a));
  };
  if (!loadApps("filter", false)) return 1;
  if (!measure(pipeline, feed, rounds, feedApps) || !measure(pipeline, home, rounds, homeApps)) return 1;
  unloadApps("filter");
  // A build whose nyx.filter takes no options refuses these apps.
  const bool pureRan = loadApps("pure", true) && measure(pipeline, feed, rounds, feedPure);
  unloadApps("pure");

  std::printf("# plugin apps on a wall (SQLite), %d requests per page after a warm-up\n\n", rounds);
  std::printf("| page | without apps p50 / p95 / mean ms | three filtering apps p50 / p95 / mean ms | cost ratio (mean) |\n");
  std::printf("|---|---|---|---|\n");
  auto row = [](const std::string& what, const Timing& a, const Timing& b) {
    std::printf("| %s | %.3f / %.3f / %.3f | %.3f / %.3f / %.3f | %.2f× |\n", what.c_str(), a.p50, a.p95, a.mean,
                b.p50, b.p95, b.mean, b.mean / a.mean);
  };
  row("`GET " + feed + "`, built (cache emptied / filters not pure)", feedBuilt, feedApps);
  if (pureRan) row("`GET " + feed + "`, cached (content cache / filters declared pure)", feedCached, feedPure);
  else
    std::printf("| `GET %s`, cached | %.3f / %.3f / %.3f | (pure filters refused) | |\n", feed.c_str(), feedCached.p50,
                feedCached.p95, feedCached.mean);
  row("`GET /` (footer slot)", homeBare, homeApps);

  std::vector<double> starts;
  const size_t rssBefore = mq::apps::residentBytes();
  for (int a = 0; a < startApps; ++a) {
    auto spec = writeApp(scratch / "plugins", fmt::format("start{}", a));
    auto t0 = Clock::now();
    if (auto s = mq::apps::LoadApp(spec); !s) {
      std::fprintf(stderr, "load: %s\n", s.error().message().c_str());
      return 1;
    }
    starts.push_back(ms(Clock::now() - t0));
  }
  const size_t rssAfter = mq::apps::residentBytes();
  std::printf("\n| apps started | start p50 ms | start max ms | resident growth per app |\n|---|---|---|---|\n");
  std::printf("| %d | %.2f | %.2f | %.1f MiB |\n", startApps, pct(starts, 0.5), *std::max_element(starts.begin(), starts.end()),
              (static_cast<double>(rssAfter) - static_cast<double>(rssBefore)) / startApps / (1 << 20));
  mq::web::stopAppPlugins();
  fs::remove_all(scratch);
  return 0;
}
