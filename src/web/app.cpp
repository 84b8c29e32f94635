#include "web/app.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "ai/patrol.h"
#include "core/config.h"
#include "core/identity.h"
#include "core/log.h"
#include "db/schema.h"
#include "db/search_index.h"
#include "db/shared_state.h"
#include "http/server.h"
#include "http/static_files.h"
#include "ops/schedule.h"
#include "ops/update.h"
#include "tmpl/site.h"
#include "web/accounts.h"
#include "web/admin/admins.h"
#include "web/admin/apikeys.h"
#include "web/admin/backups.h"
#include "web/admin/bans.h"
#include "web/admin/auth.h"
#include "web/admin/common.h"
#include "web/admin/dashboard.h"
#include "web/admin/notices.h"
#include "web/admin/plugins.h"
#include "web/admin/migrate.h"
#include "web/admin/modlog.h"
#include "web/admin/posts.h"
#include "web/admin/reports.h"
#include "web/admin/review.h"
#include "web/admin/settings.h"
#include "web/admin/store.h"
#include "web/admin/themes.h"
#include "web/admin/update.h"
#include "web/admin/users.h"
#include "web/api.h"
#include "web/atom.h"
#include "web/compose.h"
#include "web/feed.h"
#include "web/install.h"
#include "web/interact.h"
#include "web/pipeline.h"
#include "web/app_plugins.h"
#include "web/plugin_seams.h"
#include "web/render.h"
#include "web/search.h"
#include "web/service.h"
#include "web/theme.h"
#include "web/changes.h"

namespace mq::web {
namespace fs = std::filesystem;

namespace {

Status probeDir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("mkdir {}: {}", dir.string(), ec.message()));
  fs::path probe = dir / ".write_test";
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = fd >= 0;
  int err = errno;
  if (ok) {
    ok = ::write(fd, "ok", 2) == 2;
    err = errno;
    if (::close(fd) != 0 && ok) {
      ok = false;
      err = errno;
    }
  }
  if (!ok) {
    std::string cause = fmt::format("open {}: {}", probe.string(), std::strerror(err));
    return fail(fmt::format("{} 不可写: {}", dir.string(), cause), Error(cause));
  }
  ::unlink(probe.c_str());
  return {};
}

// Limits of a route whose handler waits on an outside service.
constexpr http::RouteOptions outside(http::RouteOptions o = {}) {
  o.callsOutside = true;
  return o;
}

// After a self-update: the new program in place of this process. When it
// cannot be executed the previous program (kept as ".bak") goes back to
// the path and is executed instead, so the site comes back either way.
int restartInPlace(const std::string& exe) {
  logPlain("正在以新版本程序重启");
  auto s = ops::restartSelf(exe);
  logError("自动重启失败，正在恢复旧版本: {}", s.error().message());
  if (::rename((exe + ".bak").c_str(), exe.c_str()) != 0) {
    logError("恢复旧版本失败，请手动恢复 .bak 文件后重启服务: {}", std::strerror(errno));
    return 1;
  }
  s = ops::restartSelf(exe);
  logError("以旧版本重启失败，请手动重启服务: {}", s.error().message());
  return 1;
}

}  // namespace

Status ensureDirs() {
  const Config& c = config();
  for (const fs::path& d : {fs::path(c.DataDir), fs::path(c.UploadDir), fs::path(c.DataDir) / "themes",
                            fs::path(c.DataDir) / "plugins"}) {
    if (auto s = probeDir(d); !s) return s;
  }
  return {};
}

std::string browseAddress(const std::string& listen) {
  return listen.starts_with(":") ? "localhost" + listen : listen;
}

std::string listenAddress() {
  const char* port = std::getenv("PORT");
  if (port && *port) return std::string(":") + port;
  const char* mq = std::getenv("MOONQUILL_PORT");
  if (mq && *mq) return std::string(":") + mq;
  return ":16868";
}

http::Router buildMux() {
  http::Router r;
  auto must = [](Status s) {
    if (!s) fatal("路由注册失败: {}", s.error().message());
  };
  constexpr Answer Json = Answer::Json, Text = Answer::Text, Page = Answer::Page;
  // Embedded files come from memory and skip plugin middleware: they are
  // answered on the I/O thread.
  must(r.handle("GET /static/", http::fileServer(http::StaticSource::embedded("static/"), "/static/"),
                http::RouteOptions{.nonBlocking = true}));
  must(r.handle("GET /favicon.svg", route(Favicon, Text)));
  must(r.handle("GET /theme.css", route(ThemeCSS, Text)));
  must(r.handle("GET /uploads/", route(
                                     [](Ctx& c) -> Done {
                                       static constexpr std::string_view prefix = "/uploads/";
                                       http::serveStatic(c.req, c.res, http::StaticSource::directory(c.svc().uploadDir),
                                                         std::string_view(c.req.path()).substr(prefix.size()));
                                       return {};
                                     },
                                     Text)));
  must(r.handle("GET /install", route(InstallPage, Page)));
  must(r.handle("POST /install", route(InstallSubmit, Json), outside()));
  must(r.handle("GET /{$}", route(Index, Page)));
  must(r.handle("GET /post/{id}", route(PostDetail, Page)));
  must(r.handle("GET /post/{id}/edit", route(PostEdit, Page)));
  must(r.handle("POST /post/{id}/edit", route(PostEditSave, Page), outside()));
  must(r.handle("POST /post/{id}/delete", route(PostDelete, Page)));
  must(r.handle("GET /compose", route(ComposePage, Page)));
  must(r.handle("POST /compose", route(ComposeSubmit, Json), outside(kComposeLimits)));
  must(r.handle("GET /u/{id}", route(Profile, Page)));
  must(r.handle("GET /login", route(LoginPage, Page)));
  must(r.handle("POST /login", route(LoginSubmit, Page)));
  must(r.handle("GET /logout", route(Logout, Text)));
  must(r.handle("GET /register", route(RegisterPage, Page)));
  must(r.handle("POST /register", route(RegisterSubmit, Page)));
  must(r.handle("POST /api/register-code", route(RegisterCode, Json), outside()));
  must(r.handle("GET /api/captcha", route(CaptchaJSON, Json)));
  must(r.handle("GET /api/v1/posts", route(APIListPosts, Json)));
  must(r.handle("GET /api/v1/posts/{id}", route(APIGetPost, Json)));
  must(r.handle("POST /api/v1/posts", route(APICreatePost, Json), outside()));
  must(r.handle("POST /api/v1/upload", route(APIUpload, Json), kUploadLimits));
  must(r.handle("POST /api/v1/posts/{id}/like", route(APILike, Json)));
  must(r.handle("POST /api/v1/comments", route(APIComment, Json), outside()));
  must(r.handle("GET /api/v1/topics", route(APITopics, Json)));
  must(r.handle("POST /api/v1/reports", route(APIReport, Json)));
  // Finding things: search (the page's cards come from the API) and feeds.
  must(r.handle("GET /search", route(SearchPage, Page)));
  must(r.handle("GET /api/v1/search", route(APISearch, Json)));
  must(r.handle("GET /feed.atom", route(AtomFeed, Text)));
  must(r.handle("GET /topic/{name}/feed.atom", route(TopicAtomFeed, Text)));
  // The back office: every handler checks the administrator and its
  // permission first.
  must(r.handle("GET /admin/login", route(admin::AdminLoginPage, Page)));
  must(r.handle("POST /admin/login", route(admin::AdminLoginSubmit, Page)));
  must(r.handle("GET /admin/logout", route(admin::AdminLogout, Text)));
  must(r.handle("GET /admin", route(admin::AdminDashboard, Page)));
  must(r.handle("GET /admin/about", route(admin::AdminAbout, Page)));
  must(r.handle("GET /admin/posts", route(admin::AdminPosts, Page)));
  must(r.handle("POST /admin/posts/delete", route(admin::jsonForScript(admin::AdminPostDelete), Page)));
  must(r.handle("POST /admin/posts/ban", route(admin::jsonForScript(admin::AdminPostBan), Page)));
  must(r.handle("GET /admin/users", route(admin::AdminUsers, Page)));
  must(r.handle("POST /admin/users/status", route(admin::AdminUserStatus, Page)));
  must(r.handle("POST /admin/users/delete", route(admin::AdminUserDelete, Page)));
  must(r.handle("GET /admin/admins", route(admin::AdminAdmins, Page)));
  must(r.handle("POST /admin/admins/create", route(admin::AdminCreate, Page)));
  must(r.handle("POST /admin/admins/delete", route(admin::AdminDelete, Page)));
  must(r.handle("GET /admin/apikeys", route(admin::AdminAPIKeys, Page)));
  must(r.handle("POST /admin/apikeys/create", route(admin::AdminAPIKeyCreate, Page)));
  must(r.handle("POST /admin/apikeys/delete", route(admin::AdminAPIKeyDelete, Page)));
  // Site settings, themes, notices, topics and community rules.
  must(r.handle("GET /admin/settings", route(admin::AdminSettings, Page)));
  must(r.handle("POST /admin/settings", route(admin::jsonForScript(admin::AdminSettingsSave), Page)));
  must(r.handle("POST /admin/theme/upload", route(admin::AdminThemeUpload, Page), admin::kThemeUploadLimits));
  must(r.handle("POST /admin/theme/switch", route(admin::AdminThemeSwitch, Page)));
  must(r.handle("POST /admin/theme/delete", route(admin::AdminThemeDelete, Page)));
  must(r.handle("GET /admin/notices", route(admin::AdminNotices, Page)));
  must(r.handle("POST /admin/notices", route(admin::AdminNoticesSave, Page)));
  // Reports and the AI patrol (the run itself is in the background).
  must(r.handle("GET /admin/reports", route(admin::AdminReports, Page)));
  must(r.handle("POST /admin/reports/handle", route(admin::AdminReportHandle, Page)));
  must(r.handle("POST /admin/reports/patrol", route(admin::jsonForScript(admin::AdminPatrolStart), Page)));
  must(r.handle("GET /admin/reports/patrol/status", route(admin::AdminPatrolStatus, Text)));
  // Legacy import: the page, the upload that starts the job, its status.
  must(r.handle("GET /admin/migrate", route(admin::AdminMigrate, Page)));
  must(r.handle("POST /admin/migrate/start", route(admin::AdminMigrateStart, Json), admin::kMigrateLimits));
  must(r.handle("GET /admin/migrate/status", route(admin::AdminMigrateStatus, Json)));
  // Backups: the archives, the daily schedule, a backup now.
  must(r.handle("GET /admin/backups", route(admin::AdminBackups, Page)));
  must(r.handle("POST /admin/backups/schedule", route(admin::AdminBackupSchedule, Page)));
  must(r.handle("POST /admin/backups/run", route(admin::AdminBackupNow, Page), outside()));
  // Moderation: the review queue, ban-and-clean, the moderation log.
  must(r.handle("GET /admin/review", route(admin::AdminReview, Page)));
  must(r.handle("POST /admin/review", route(admin::AdminReviewAct, Page)));
  must(r.handle("GET /admin/clean", route(admin::AdminClean, Page)));
  must(r.handle("POST /admin/clean", route(admin::AdminCleanRun, Page)));
  must(r.handle("GET /admin/modlog", route(admin::AdminModLog, Page)));
  must(r.handle("GET /admin/bans", route(admin::AdminBans, Page)));
  must(r.handle("POST /admin/bans/lift", route(admin::AdminBanLift, Page)));
  // Plugins: packages, configuration, the enabled set, the plugin log.
  must(r.handle("GET /admin/plugins", route(admin::AdminPlugins, Page)));
  must(r.handle("POST /admin/plugins/upload", route(admin::AdminPluginUpload, Page), admin::kPluginUploadLimits));
  must(r.handle("POST /admin/plugins/config", route(admin::AdminPluginConfig, Page), admin::kPluginConfigLimits));
  must(r.handle("POST /admin/plugins/toggle", route(admin::AdminPluginToggle, Page)));
  must(r.handle("POST /admin/plugins/reload", route(admin::AdminPluginReload, Page)));
  must(r.handle("POST /admin/plugins/delete", route(admin::AdminPluginDelete, Page)));
  must(r.handle("GET /admin/plugin-logs", route(admin::AdminPluginLogs, Page)));
  must(r.handle("POST /admin/plugin-logs/clear", route(admin::AdminPluginLogsClear, Page)));
  // Self-update and the plugin store: both wait on the cloud.
  must(r.handle("GET /admin/update", route(admin::AdminUpdate, Page), outside()));
  must(r.handle("POST /admin/update/apply", route(admin::AdminUpdateApply, Json), outside()));
  must(r.handle("GET /admin/store", route(admin::AdminStore, Page), outside()));
  must(r.handle("POST /admin/store/install", route(admin::AdminStoreInstall, Page), outside()));

  // App plugins: their routes and back-office pages, for every method; they
  // wait on the app's worker.
  must(r.handle("/x/", route(AppRoute, Text), outside()));
  must(r.handle("/admin/plugins/", route(AdminAppPage, Text), outside()));
  return r;
}

namespace {

// MOONQUILL_BALANCERS: load balancer addresses, separated by commas or
// spaces.
std::vector<std::string> balancerAddresses() {
  std::vector<std::string> out;
  const char* env = std::getenv("MOONQUILL_BALANCERS");
  std::string_view rest = env ? env : "";
  while (!rest.empty()) {
    size_t end = rest.find_first_of(", ");
    if (end != 0) out.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return out;
}

}  // namespace

int runService(const std::string& addr, const TrustedProxies& trusted) {
  Config& cfg = config();
  cfg.Load();

  if (auto s = ensureDirs(); !s) {
    fatal("目录初始化失败: {}\n提示：可通过环境变量 MOONQUILL_DATA_DIR / MOONQUILL_UPLOAD_DIR 指定可写目录",
          s.error().message());
  }
  // Downloads and backups a crash left behind in the program's folder.
  if (auto exe = ops::executablePath()) ops::removeStaleFiles(*exe, std::chrono::minutes(15));
  if (isInstalled()) {
    if (auto s = db::Connect(); !s) fatal("数据库连接失败: {}", s.error().message());
    if (auto s = db::Migrate(); !s) fatal("数据库迁移失败: {}", s.error().message());
  }
  {
    auto svc = std::make_shared<Services>(*Services::fromProcess());
    svc->trustedProxies = trusted;
    publishServices(std::move(svc));
  }
  AllowJoiningInstalledSite();

  tmpl::SetTemplateDirsProvider([] { return plugin::EnabledTemplateDirs(); });
  tmpl::SetupTemplates();
  // Plugin apps start here; their template folders apply on rebuild.
  startAppPlugins();
  tmpl::RebuildTemplates();
  ai::StartPatrol();
  db::startSearchIndexer();
  // Other instances on the same MySQL database announce their changes.
  startChangeWatcher();

  logPlain("MoonQuill 表白墙 2.0 | 数据目录: {} | 上传目录: {}", cfg.DataDir, cfg.UploadDir);
  // The name this process holds leases under (the table leases), so an
  // operator can tell which instance runs a job.
  logInfo("实例标识: {}", db::instanceId());

  ops::startSiteBackups([] { return services()->config; });
  auto router = std::make_shared<http::Router>(buildMux());
  http::Handler pipeline = instrument(Use(router->handler()));
  http::ServerOptions serverOptions;
  // Per instance: the addresses of the load balancers in front of it.
  serverOptions.balancerAddresses = balancerAddresses();
  http::Server server(
      [router, pipeline](http::Request& req, http::Response& res) { pipeline(req, res); },
      [router](std::string_view m, std::string_view p) { return router->options(m, p); }, std::move(serverOptions));
  // Announced once bound, so the address shown is the one that answers
  // (port 0 asks the system for a free port).
  auto announce = [&addr](int port) {
    const std::string bound = browseAddress(addr.substr(0, addr.rfind(':') + 1) + std::to_string(port));
    if (isInstalled()) {
      logPlain("服务已启动: http://{}  (后台: /admin)", bound);
    } else {
      logPlain("检测到未安装，请访问 http://{}/install 完成安装向导", bound);
    }
  };
  if (auto s = serveUntilStopped(server, addr, announce); !s) fatal("HTTP 服务启动失败: {}", s.error().message());
  stopAppPlugins();
  if (auto exe = ops::pendingRestart()) return restartInPlace(*exe);
  return 0;
}

}  // namespace mq::web
