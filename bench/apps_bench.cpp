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
// handler and a `footer_html` slot. Start time is LoadApp from nothing to a
// registered app (context, entry script, setup); memory is the growth of
// the process's resident set per started app.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
#include "web/context.h"
#include "web/pipeline.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const char* kFilteringApp = R"(
  function setup() {
    nyx.filter('filter.card', card => { card.bench_seen = (card.bench_seen || 0) + 1; return card; });
    nyx.filter('filter.post.visible', (visible, info) => visible && info.post_id > 0);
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
bool measure(const mq::http::Handler& h, const std::string& target, int rounds, Timing& out) {
  std::vector<double> times;
  double sum = 0;
  for (int i = 0; i <= rounds; ++i) {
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

mq::apps::AppSpec writeApp(const fs::path& plugins, const std::string& name) {
  auto dir = plugins / name;
  fs::create_directories(dir);
  std::ofstream(dir / "main.js") << kFilteringApp;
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

  const char* pages[] = {"/api/v1/posts?limit=10", "/"};
  Timing without[2], with[2];
  for (int k = 0; k < 2; ++k)
    if (!measure(pipeline, pages[k], rounds, without[k])) return 1;
  for (int a = 0; a < 3; ++a)
    if (auto s = mq::apps::LoadApp(writeApp(scratch / "plugins", fmt::format("filter{}", a))); !s) {
      std::fprintf(stderr, "load: %s\n", s.error().message().c_str());
      return 1;
    }
  for (int k = 0; k < 2; ++k)
    if (!measure(pipeline, pages[k], rounds, with[k])) return 1;

  std::printf("# plugin apps on a wall (SQLite), %d requests per page after a warm-up\n\n", rounds);
  std::printf("| page | no apps p50 / p95 / mean ms | three filtering apps p50 / p95 / mean ms | cost ratio (mean) |\n");
  std::printf("|---|---|---|---|\n");
  for (int k = 0; k < 2; ++k)
    std::printf("| `GET %s` | %.3f / %.3f / %.3f | %.3f / %.3f / %.3f | %.2f× |\n", pages[k], without[k].p50,
                without[k].p95, without[k].mean, with[k].p50, with[k].p95, with[k].mean, with[k].mean / without[k].mean);
  for (int a = 0; a < 3; ++a) mq::apps::UnloadApp(fmt::format("filter{}", a));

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
