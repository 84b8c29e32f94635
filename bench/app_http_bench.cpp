// Calls per second of an app route that makes one nyx.http.request to a
// peer on loopback (a fresh connection each call, as every request builds
// its own client), next to the same route without the request: the
// difference is the cost of the outgoing call. Run after a Release build.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "apps/app.h"
#include "apps/dispatch.h"
#include "apps/registry.h"
#include "http/router.h"
#include "http/server.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  mq::http::Router router;
  (void)router.handle("GET /", [](mq::http::Request&, mq::http::Response& res) { res.text(200, "pong"); });
  mq::http::Server peer(router.handler(), nullptr);
  if (!peer.listen("127.0.0.1:0")) return 1;
  peer.start();

  fs::path dir = fs::temp_directory_path() / "mq-app-http-bench";
  fs::create_directories(dir);
  std::ofstream(dir / "main.js") << "function setup() {"
                                    " nyx.route('GET', '/fetch', ctx => ({body: nyx.http.request({url: ctx.req.query.u}).body}));"
                                    " nyx.route('GET', '/plain', ctx => ({body: 'pong'})); }";
  mq::apps::InitEngine();
  mq::apps::AppSpec spec;
  spec.name = spec.slug = spec.folder = "bench";
  spec.dir = dir.string();
  spec.entry = "main.js";
  spec.permissions = {"net", "net.local"};
  if (auto s = mq::apps::LoadApp(spec); !s) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    return 1;
  }
  std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/";
  for (const char* route : {"plain", "fetch"}) {
    auto req = mq::http::Request::make("GET", std::string("/x/bench/") + route + "?u=" + url);
    mq::apps::RequestInfo info;
    info.req = &req;
    int failed = 0;
    auto start = Clock::now();
    for (int i = 0; i < calls; ++i) {
      mq::http::Response res;
      mq::apps::ServeAppRoute(info, std::string("bench/") + route, res);
      if (res.body() != "pong") ++failed;
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%-6s %6d calls  %8.1f calls/s  %7.1f us/call  failed %d\n", route, calls, calls / secs,
                secs * 1e6 / calls, failed);
  }
  mq::apps::UnloadAll();
  peer.stop();
  fs::remove_all(dir);
  return 0;
}
