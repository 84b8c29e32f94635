/*
 * Runs the program: it parses the command line, handles help, version, migrate, backup and restore
 * directly, and otherwise starts the service and serves until a stop signal. Shutdown then follows
 * a fixed order. Every request first passes instrument, which answers /metrics itself and times
 * everything else for the metrics registry. /metrics is open to loopback clients or to a matching
 * bearer token. The stop signals are blocked in runMain before the service starts, so
 * serveUntilStopped can collect them with sigwait.
 */
#include "web/service.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ai/patrol.h"
#include "core/cli.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/metrics.h"
#include "db/database.h"
#include "db/search_index.h"
#include "migrate/command.h"
#include "ops/backup.h"
#include "ops/schedule.h"
#include "ops/update.h"
#include "web/app.h"
#include "web/pipeline.h"
#include "web/changes.h"

namespace mq::web {

namespace {

bool isLoopback(const std::string& host) {
  unsigned char b[16];
  // An IPv4 address is loopback when its first byte is 127, e.g. 127.8.0.1. An IPv6 address is
  // loopback only when it equals the fixed 16-byte value, or when its first 12 bytes equal the
  // fixed prefix and the 13th byte is 127. A host that parses as neither, such as a name, is not
  // loopback.
  if (::inet_pton(AF_INET, host.c_str(), b) == 1) return b[0] == 127;
  if (::inet_pton(AF_INET6, host.c_str(), b) != 1) return false;
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, one, 16) == 0) return true;
  return std::memcmp(b, mapped, 12) == 0 && b[12] == 127;
}

// Equal texts, in time that depends on neither (both are hashed first).
bool sameSecret(std::string_view a, std::string_view b) {
  unsigned char ha[SHA256_DIGEST_LENGTH], hb[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), ha);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), hb);
  // Both digests have a fixed length and are compared with CRYPTO_memcmp. So neither a length
  // difference nor the position of the first differing byte shortens the comparison.
  return CRYPTO_memcmp(ha, hb, sizeof ha) == 0;
}

void metricsEndpoint(http::Request& req, http::Response& res) {
  if (req.method() != "GET" && req.method() != "HEAD") {
    res.headers().set("Allow", "GET, HEAD");
    res.text(405, "Method Not Allowed\n");
    return;
  }
  auto allowed = metricsAllowed(req, *services());
  // A failure to read the token setting is answered as a plain-text fault, not as a refusal.
  if (!allowed) return answer(res, allowed.error(), Answer::Text);
  if (!*allowed) {
    res.text(403, "禁止访问\n");
    return;
  }
  res.setStatus(200);
  res.headers().set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  res.headers().set("Cache-Control", "no-store");
  res.setBody(metrics::render());
}

// The published database's pool, read at scrape time (the wizard may
// publish a database later; before that every value is 0).
void registerPoolGauges() {
  // stat turns a field picker into a callback, so all six gauges share the same null-database
  // check.
  auto stat = [](double (*pick)(const db::PoolStats&)) {
    return [pick] {
      auto d = db::current();
      return d ? pick(d->poolStats()) : 0.0;
    };
  };
  metrics::setGauge("moonquill_db_pool_connections_open", "Database connections open.",
                    stat([](const db::PoolStats& s) { return double(s.open); }));
  metrics::setGauge("moonquill_db_pool_connections_in_use", "Database connections in use by a statement or transaction.",
                    stat([](const db::PoolStats& s) { return double(s.inUse); }));
  metrics::setGauge("moonquill_db_pool_connections_max", "Database connections that may be open at most.",
                    stat([](const db::PoolStats& s) { return double(s.max); }));
  metrics::setGauge("moonquill_db_pool_waiting", "Statements waiting for a free database connection now.",
                    stat([](const db::PoolStats& s) { return double(s.waiting); }));
  metrics::setGauge("moonquill_db_pool_waits_total", "Times a statement waited for a free database connection.",
                    stat([](const db::PoolStats& s) { return double(s.waits); }));
  metrics::setGauge("moonquill_db_pool_wait_seconds_total", "Time spent waiting for a free database connection.",
                    stat([](const db::PoolStats& s) { return s.waitSeconds; }));
}

// Exit status 2 marks a command-line error, against 1 for a failed backup or restore.
int usageError(const std::string& why) {
  std::fprintf(stderr, "moonquill: %s\n\n%s", why.c_str(), cli::usage().c_str());
  return 2;
}

int runBackup(const cli::Options& o) {
  Config& cfg = config();
  cfg.Load();
  auto info = ops::CreateBackup(cfg, o.out);
  if (!info) {
    std::fprintf(stderr, "备份失败: %s\n", info.error().message().c_str());
    return 1;
  }
  std::printf("备份完成: %s（%llu 字节，%lld 篇帖子，%zu 个文件）\n", info->path.c_str(),
              static_cast<unsigned long long>(info->bytes), static_cast<long long>(info->posts), info->files);
  return 0;
}

int runRestore(const cli::Options& o) {
  // Without an upload directory option, the uploads go under the data directory, e.g. /srv/mq
  // becomes /srv/mq/uploads.
  std::string uploads = o.uploadDir.value_or(*o.dataDir + "/uploads");
  if (auto s = ops::RestoreBackup(o.archive, *o.dataDir, uploads); !s) {
    std::fprintf(stderr, "恢复失败: %s\n", s.error().message().c_str());
    return 1;
  }
  std::printf("恢复完成: 数据目录 %s，上传目录 %s\n", o.dataDir->c_str(), uploads.c_str());
  return 0;
}

}  // namespace

Outcome<bool> metricsAllowed(const http::Request& req, const Services& svc) {
  // Both the socket peer and the client address worked out through the trusted proxies must be
  // loopback. So a local proxy forwarding a remote client's request does not pass this way.
  if (isLoopback(peerHost(req.remoteAddr())) &&
      isLoopback(clientIPFrom(req.remoteAddr(), req.header("X-Forwarded-For"), req.header("X-Real-IP"),
                              svc.trustedProxies)))
    return true;
  std::string_view auth = req.header("Authorization");
  constexpr std::string_view bearer = "Bearer ";
  if (!auth.starts_with(bearer)) return false;
  auto token = svc.requireSetting("metrics_token");
  if (!token) return std::unexpected(token.error());
  // An empty metrics_token turns the bearer path off, leaving only loopback clients.
  if (token->empty()) return false;
  return sameSecret(auth.substr(bearer.size()), *token);
}

http::Handler instrument(http::Handler pipeline) {
  return [pipeline = std::move(pipeline)](http::Request& req, http::Response& res) {
    // /metrics is answered before the counters start, so scrapes are neither counted nor timed.
    if (req.path() == "/metrics") {
      metricsEndpoint(req, res);
      return;
    }
    metrics::requestStarted();
    auto t0 = std::chrono::steady_clock::now();
    // The destructor records the route, status and duration. So the request is counted when the
    // pipeline returns, and also when an exception leaving it is caught further up.
    struct Done {
      http::Request& req;
      http::Response& res;
      std::chrono::steady_clock::time_point t0;
      ~Done() {
        std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
        metrics::recordRequest(req.routeStats(), res.status(), d.count());
        metrics::requestFinished();
      }
    } done{req, res, t0};
    pipeline(req, res);
  };
}

void blockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  // Blocked on the calling thread before the server's threads exist. Threads created later inherit
  // this mask, so these signals stay pending for sigwait in serveUntilStopped instead of ending
  // the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Status serveUntilStopped(http::Server& server, const std::string& listen,
                         const std::function<void(int port)>& listening) {
  if (auto s = server.listen(listen); !s) return s;
  if (listening) listening(server.port());
  server.start();
  // These gauges capture `server` by reference; they are cleared again before serveUntilStopped
  // returns.
  metrics::setGauge("moonquill_handler_queue_length", "Requests waiting for a handler thread.",
                    [&server] { return static_cast<double>(server.load().queued); });
  metrics::setGauge("moonquill_handler_threads_busy", "Handler threads running a request.",
                    [&server] { return static_cast<double>(server.load().running); });
  metrics::setGauge("moonquill_http_connections_open", "Open HTTP connections.",
                    [&server] { return static_cast<double>(server.openConnections()); });
  registerPoolGauges();
  // The host is what precedes the last colon. An empty host, as in ":8080", is logged as "*".
  std::string host = listen.substr(0, listen.rfind(':'));
  logPlain("正在监听 {}:{}", host.empty() ? "*" : host, server.port());

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  ops::armRestart();
  // The loop keeps waiting when sigwait fails, or when SIGUSR1 arrives without a pending restart.
  // So only SIGTERM, SIGINT or a requested restart ends it.
  int sig = 0;
  // SIGUSR1 counts only when this process asked for a restart itself.
  while (sigwait(&set, &sig) != 0 || (sig == SIGUSR1 && !ops::pendingRestart())) {
  }
  if (sig == SIGUSR1)
    logPlain("新版本已就位，停止接受新连接，等待进行中的请求（最多 {} 秒）后重启", kStopDeadline.count());
  else
    logPlain("收到 {}，停止接受新连接，等待进行中的请求（最多 {} 秒）", sig == SIGTERM ? "SIGTERM" : "SIGINT",
             kStopDeadline.count());
  // drain waits at most kStopDeadline for requests in flight. False means some were cut off; that
  // is logged below, once the background workers are stopped.
  bool clean = server.drain(kStopDeadline);
  // The patrol writes to the database: it ends before the database closes.
  stopChangeWatcher();
  ai::StopPatrol();
  db::stopSearchIndexer();
  // The gauges read the server; it is stopped but still alive here.
  metrics::setGauge("moonquill_handler_queue_length", "Requests waiting for a handler thread.", nullptr);
  metrics::setGauge("moonquill_handler_threads_busy", "Handler threads running a request.", nullptr);
  metrics::setGauge("moonquill_http_connections_open", "Open HTTP connections.", nullptr);
  if (!clean) logPlain("部分请求未能在 {} 秒内完成，已中断", kStopDeadline.count());
  // A scheduled backup in progress is finished before the database closes.
  ops::stopSiteBackups();
  // This is the last step: everything above that may still use the database has already been
  // stopped.
  closeDatabase();
  logPlain("服务已停止");
  return {};
}

void closeDatabase() {
  // Folds SQLite's write-ahead log back into the file, so the database file
  // alone is complete after a clean stop.
  if (auto s = db::closeCurrent(); !s) logWarn("数据库关闭失败: {}", s.error().message());
}

int runMain(int argc, char** argv) {
  ops::setProgramArgs(argc, argv);
  // argv[0], the program path, is left out; with argc 0 the list is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto opts = cli::parse(args);
  if (!opts) return usageError(opts.error().message());
  switch (opts->command) {
    case cli::Command::Help:
      std::fputs(cli::usage().c_str(), stdout);
      return 0;
    case cli::Command::Version:
      std::printf("%s\n", cli::versionText().c_str());
      return 0;
    case cli::Command::Migrate:
      // The importer reads its own arguments (argv[1] is "migrate").
      return migrate::runCommand(argc, argv, ensureDirs);
    default:
      break;
  }
  // Flags win over the environment, which wins over config.json: handing
  // the flags on as the environment gives exactly that order.
  if (opts->dataDir) ::setenv("MOONQUILL_DATA_DIR", opts->dataDir->c_str(), 1);
  // Restore is given its upload directory directly in runRestore, so it is not exported.
  if (opts->uploadDir && opts->command != cli::Command::Restore)
    ::setenv("MOONQUILL_UPLOAD_DIR", opts->uploadDir->c_str(), 1);
  switch (opts->command) {
    case cli::Command::Backup: return runBackup(*opts);
    // Backup and restore return here without blocking signals or starting the service.
    case cli::Command::Restore: return runRestore(*opts);
    default: break;
  }
  blockStopSignals();
  // Checked by the parser already; the empty list is the built-in rule.
  auto trusted = TrustedProxies::parse(opts->trustedProxies.value_or(""));
  // A bad trusted-proxy list ends with the usage text and status 2, as a parse error does.
  if (!trusted) return usageError(trusted.error().message());
  return runService(opts->listen, *trusted);
}

}  // namespace mq::web
