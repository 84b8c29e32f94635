#include "web/install.h"

#include <filesystem>
#include <mutex>

#include "core/clock.h"
#include "core/config.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/password.h"
#include "core/random.h"
#include "db/database.h"
#include "db/schema.h"
#include "db/settings.h"
#include "web/render.h"

namespace mq::web {
namespace {

// One installation at a time: two browsers racing through the wizard must
// not interleave their connects and writes.
std::mutex gInstallMutex;

}  // namespace

void InstallPage(http::Request& req, http::Response& res) {
  Render(res, req, "layout.html", "pg_install", Map{{"version", Value(kVersion)}});
}

void InstallSubmit(http::Request& req, http::Response& res) {
  std::lock_guard lock(gInstallMutex);
  if (isInstalled()) return res.redirect(302, "/");

  std::string dbType = req.formValue("db_type");
  std::string siteName(trimSpace(req.formValue("site_name")));
  std::string adminUser(trimSpace(req.formValue("admin_user")));
  std::string adminPass = req.formValue("admin_pass");

  size_t nameLen = runeCount(siteName);
  if (nameLen == 0 || nameLen > 30) return failJSON(res, 400, "请填写网站名称（30字以内）");
  if (adminUser.size() < 3 || adminPass.size() < 6) return failJSON(res, 400, "管理员用户名至少3位、密码至少6位");
  if (auto ok = ValidatePassword(adminPass); !ok) return failJSON(res, 400, ok.error().message());

  std::string kind = "sqlite";
  std::string target;
  if (dbType == "mysql") {
    kind = "mysql";
    std::string host(trimSpace(req.formValue("mysql_host")));
    std::string port(trimSpace(req.formValue("mysql_port")));
    std::string name(trimSpace(req.formValue("mysql_name")));
    std::string user(trimSpace(req.formValue("mysql_user")));
    std::string pass = req.formValue("mysql_pass");
    if (host.empty() || port.empty() || name.empty() || user.empty())
      return failJSON(res, 400, "请完整填写 MySQL 连接信息");
    target = fmt::format("{}:{}@tcp({}:{})/{}?parseTime=false&loc=UTC&charset=utf8mb4", user, pass, host, port, name);
    auto probe = db::open("mysql", target);
    if (!probe) return failJSON(res, 400, "MySQL 连接失败，请检查主机、端口、库名与账号密码");
  } else {
    target = (std::filesystem::path(config().DataDir) / "moonquill.db").string();
  }

  Config& cfg = config();
  cfg.DBType = kind;
  cfg.SQLitePath = target;
  cfg.MySQLDsn = target;
  cfg.Secret = RandomHex(32);
  cfg.Version = kVersion;

  if (auto s = db::Connect(); !s) return failJSON(res, 500, "数据库初始化失败: " + s.error().message());
  if (auto s = db::Migrate(); !s) return failJSON(res, 500, "数据表创建失败: " + s.error().message());

  const std::string cloud = kDefaultCloud;
  const std::pair<const char*, std::string> seeds[] = {
      {"site_name", siteName},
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
      {"cloud_api", cloud},
      {"update_url", cloud + "/update"},
      {"donate_img", cloud + "/%E6%8D%90%E8%B5%A0.webp"},
  };
  for (const auto& [k, v] : seeds) (void)SetSetting(k, v);

  auto hash = HashPassword(adminPass);
  if (!hash) return failJSON(res, 500, "管理员创建失败: " + hash.error().message());
  auto db = db::current();
  auto ins = db->exec("INSERT INTO admins(username,password,role,perms,created_at) VALUES(?,?,?,?,?)", adminUser,
                      *hash, "super", "[]", Now());
  if (!ins) return failJSON(res, 500, "管理员创建失败: " + ins.error().message());

  setInstalled(true);
  if (auto s = cfg.Save(); !s) return failJSON(res, 500, "配置写入失败: " + s.error().message());
  logInfo("安装完成，站点: {}，数据库: {}", siteName, kind);
  okJSON(res, Map{{"redirect", Value("/")}});
}

}  // namespace mq::web
