#include "web/install.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "core/config.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/password.h"
#include "core/random.h"
#include "db/database.h"
#include "db/schema.h"
#include "db/settings.h"
#include "web/changes.h"
#include "web/flood.h"
#include "web/render.h"

namespace mq::web {
namespace {

// One installation at a time: two browsers racing through the wizard must
// not interleave their schema and seed writes.
std::mutex gInstallMutex;

// Probes still running (each on its own thread); bounded so a flood of
// attempts against a silent host cannot pile up threads.
std::atomic<int> gProbes{0};
constexpr int kMaxProbes = 4;

// Opens (and pings) the database on a thread of its own and waits at most
// kProbeLimit. A probe that overruns keeps its thread until the driver gives
// up; its result is dropped.
Outcome<std::shared_ptr<db::Database>> probe(const std::string& kind, const std::string& target) {
  if (gProbes.fetch_add(1) >= kMaxProbes) {
    gProbes.fetch_sub(1);
    return unavailable("安装向导: 数据库探测过多");
  }
  std::packaged_task<Result<std::shared_ptr<db::Database>>()> task([kind, target] {
    auto r = db::open(kind, target);
    gProbes.fetch_sub(1);
    return r;
  });
  auto result = task.get_future();
  std::thread(std::move(task)).detach();
  if (result.wait_for(kProbeLimit) != std::future_status::ready) {
    logWarn("安装向导: 数据库 {} 在 {} 秒内没有应答", kind, kProbeLimit.count());
    return refuse(400, "MySQL 连接失败，请检查主机、端口、库名与账号密码");
  }
  auto db = result.get();
  if (!db) {
    logWarn("安装向导: 数据库连接失败: {}", db.error().message());
    if (kind == "mysql") return refuse(400, "MySQL 连接失败，请检查主机、端口、库名与账号密码");
    return internal("数据库初始化失败: " + db.error().message(), "数据库初始化失败");
  }
  return *db;
}

const std::pair<const char*, const char*> kSeeds[] = {
    {"theme", "default"},
    {"allow_register", "1"},
    {"require_login_post", "0"},
    {"ai_enabled", "0"},
    {"ai_autopatrol", "0"},
    {"ai_precheck", "0"},
    {"ai_vision", "0"},
    {"ai_precheck_fail", "open"},
    {"ai_auto_delete", "0"},
    {"ai_auto_ban", "0"},
    {"community_rules", "禁止发布违法违规、暴力、色情、辱骂及广告刷屏内容。"},
    {"enabled_plugins", "[]"},
};

// Schema, settings and the first administrator on the new database.
Done prepare(db::Database& db, const std::string& siteName, const std::string& adminUser,
             const std::string& adminPass, const std::string& now) {
  if (auto s = db::Migrate(db); !s) return internal("数据表创建失败: " + s.error().message(), "数据表创建失败");
  const std::string cloud = kDefaultCloud;
  std::vector<std::pair<std::string, std::string>> seeds = {{"site_name", siteName}};
  for (const auto& [k, v] : kSeeds) seeds.emplace_back(k, v);
  seeds.emplace_back("cloud_api", cloud);
  seeds.emplace_back("update_url", cloud + "/update");
  seeds.emplace_back("donate_img", cloud + "/%E6%8D%90%E8%B5%A0.webp");
  for (const auto& [k, v] : seeds) {
    if (auto s = SetSettingIn(db, k, v); !s) return internal("写入设置失败: " + s.error().message(), "数据库初始化失败");
  }
  auto hash = HashPassword(adminPass);
  if (!hash) return internal("管理员密码哈希失败: " + hash.error().message(), "管理员创建失败");
  if (auto ins = db.exec("INSERT INTO admins(username,password,role,perms,created_at) VALUES(?,?,?,?,?)", adminUser,
                         *hash, "super", "[]", now);
      !ins)
    return internal("管理员创建失败: " + ins.error().message(), "管理员创建失败");
  return {};
}

// The end of an installation, here or by another instance: this process
// now serves `next` on `database`.
void publishInstalled(const Services& base, const Config& next, std::shared_ptr<db::Database> database) {
  auto svc = std::make_shared<Services>(base);
  svc->installed = true;
  svc->database = database;
  svc->secret = next.Secret;
  svc->config = next;
  svc->hits = hitStoreFor(database);
  publishServices(std::move(svc));
  setInstalled(true);
  startChangeWatcher();
}

std::atomic<bool> gJoinAllowed{false};

// JoinInstalledSite's memory of config.json: the modification time it last
// read the file at, and when (steady clock) it last read it.
struct JoinCheck {
  std::mutex mu;
  std::optional<std::filesystem::file_time_type> stamp;
  std::chrono::steady_clock::time_point readAt{};
};
JoinCheck& joinCheck() {
  static JoinCheck j;
  return j;
}

}  // namespace

Done InstallPage(Ctx& c) { return Render(c, "layout.html", "pg_install", Map{{"version", Value(kVersion)}}); }

Done InstallSubmit(Ctx& c) {
  if (services()->installed) return redirectTo("/");
  http::Request& req = c.req;
  std::string dbType = req.formValue("db_type");
  std::string siteName(trimSpace(toValidUTF8(req.formValue("site_name"))));
  std::string adminUser(trimSpace(toValidUTF8(req.formValue("admin_user"))));
  std::string adminPass = req.formValue("admin_pass");

  size_t nameLen = runeCount(siteName);
  if (nameLen == 0 || nameLen > 30) return refuse(400, "请填写网站名称（30字以内）");
  if (adminUser.size() < 3 || adminPass.size() < 6) return refuse(400, "管理员用户名至少3位、密码至少6位");
  if (auto ok = ValidatePassword(adminPass); !ok) return refuse(400, ok.error().message());

  Config next = config();
  if (dbType == "mysql") {
    std::string host(trimSpace(req.formValue("mysql_host")));
    std::string port(trimSpace(req.formValue("mysql_port")));
    std::string name(trimSpace(req.formValue("mysql_name")));
    std::string user(trimSpace(req.formValue("mysql_user")));
    std::string pass = req.formValue("mysql_pass");
    if (host.empty() || port.empty() || name.empty() || user.empty())
      return refuse(400, "请完整填写 MySQL 连接信息");
    next.DBType = "mysql";
    next.MySQLDsn = fmt::format("{}:{}@tcp({}:{})/{}?parseTime=false&loc=UTC&charset=utf8mb4&timeout=5s", user,
                                pass, host, port, name);
    next.SQLitePath = next.MySQLDsn;
  } else {
    next.DBType = "sqlite";
    next.SQLitePath = (std::filesystem::path(next.DataDir) / "moonquill.db").string();
    next.MySQLDsn = next.SQLitePath;
  }
  next.Secret = RandomHex(32);
  next.Version = kVersion;
  next.Installed = true;

  std::shared_ptr<db::Database> database;
  if (next.DBType == "mysql") {
    auto d = probe("mysql", next.MySQLDsn);
    if (!d) return std::unexpected(d.error());
    database = std::move(*d);
  } else {
    auto d = db::openConfigured(next);
    if (!d) return internal("数据库初始化失败: " + d.error().message(), "数据库初始化失败");
    database = std::move(*d);
  }

  std::lock_guard lock(gInstallMutex);
  if (services()->installed) return redirectTo("/");
  // Several instances share one MySQL database: the second must join the
  // first with its config.json, never install over it (a new secret and a
  // second first administrator would lock the first instance's users out).
  if (next.DBType == "mysql") {
    auto taken = database->queryRow(
        "SELECT COUNT(*) AS n FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = 'admins'");
    if (!taken) return dbFault(taken.error(), "安装向导检查数据库失败");
    if (*taken && (**taken).getInt("n") > 0) {
      auto admins = database->queryRow("SELECT COUNT(*) AS n FROM admins");
      if (!admins) return dbFault(admins.error(), "安装向导检查数据库失败");
      if (*admins && (**admins).getInt("n") > 0) return refuse(409, std::string(kAlreadyInstalledMsg));
    }
  }
  if (auto ok = prepare(*database, siteName, adminUser, adminPass, c.svc().now()); !ok) return ok;
  // The file first: a site whose configuration could not be written must
  // not run as installed, or it would fall back to the wizard on restart.
  if (auto s = next.Save(); !s) return internal("配置写入失败: " + s.error().message(), "配置写入失败");

  publishInstalled(c.svc(), next, std::move(database));
  logInfo("安装完成，站点: {}，数据库: {}", siteName, next.DBType);
  return okJSON(c.res, Map{{"redirect", Value("/")}});
}

void AllowJoiningInstalledSite() { gJoinAllowed = true; }

bool JoinInstalledSite() {
  if (services()->installed) return true;
  if (!gJoinAllowed) return false;
  Config next = config();
  {
    // A file written since the last read is read at once, so the request
    // right after another instance's wizard finds the site; otherwise (no
    // file, or one naming a database that could not be opened) once a second.
    JoinCheck& j = joinCheck();
    std::error_code ec;
    auto stamp = std::filesystem::last_write_time(next.File(), ec);
    if (ec) return false;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(j.mu);
    if (j.stamp == stamp && now - j.readAt < std::chrono::seconds(1)) return false;
    j.stamp = stamp;
    j.readAt = now;
  }
  next.Load();
  if (!next.Installed) return false;

  std::lock_guard lock(gInstallMutex);
  if (services()->installed) return true;
  auto database = db::openConfigured(next);
  if (!database) {
    logWarn("加入其他实例已安装的站点失败: {}", database.error().message());
    return false;
  }
  if (auto s = db::Migrate(**database); !s) {
    logWarn("加入其他实例已安装的站点失败: {}", s.error().message());
    return false;
  }
  publishInstalled(*services(), next, std::move(*database));
  logInfo("另一个实例已完成安装，本实例已加入站点（数据库: {}）", next.DBType);
  return true;
}

}  // namespace mq::web
