/*
 * Serves the version-check page and the one-click apply. The check asks the service at the
 * update_url setting for its latest version, waiting at most kCheckTimeout, and fills one result
 * map that the page shows either as an error or as version, notes, download address and checksum.
 * The apply runs only for the super role and only while no other apply holds updateLock. It hands
 * the program work to ops::applyUpdate, then logs and records the action, requests a restart and
 * answers with JSON.
 */
#include "web/admin/update.h"

#include <chrono>
#include <mutex>

#include "core/config.h"
#include "core/log.h"
#include "core/utf8.h"
#include "ops/update.h"
#include "web/admin/common.h"
#include "web/admin/modlog.h"
#include "web/admin_auth.h"
#include "web/render.h"

namespace mq::web::admin {
namespace {

// Held for the whole of one apply; it is taken with try_to_lock, so a second apply is turned away
// with 429 instead of waiting.
std::mutex updateLock;

// Upper bound on the fetch for the check page, so a slow service cannot hold the page open.
constexpr std::chrono::seconds kCheckTimeout{10};

}  // namespace

Done AdminUpdate(Ctx& c) {
  auto admin = requireAdmin(c, "settings");
  if (!admin) return std::unexpected(admin.error());
  auto url = c.svc().requireSetting("update_url");
  if (!url) return std::unexpected(url.error());
  Map result{{"current", Value(kVersion)}, {"url", Value(*url)}};
  // A blank or whitespace-only address is shown as an error on the page and is never fetched.
  if (trimSpace(*url).empty()) {
    result["error"] = Value("未配置更新接口地址");
  } else if (auto info = ops::fetchUpdateInfo(*url, kCheckTimeout); !info) {
    result["error"] = Value(info.error().message());
  } else if (!info->version.empty() && !ops::validVersion(info->version)) {
    result["error"] = Value("更新接口返回的版本号无效");
  } else {
    result["latest"] = Value(info->version);
    result["notes"] = Value(info->notes);
    // When the service names a package, that package's address and checksum are used; otherwise
    // the top-level download and sha256 fields are used.
    auto [download, sha] = info->package ? *info->package : std::pair{info->download, info->sha256};
    result["download"] = Value(download);
    result["sha256"] = Value(sha);
    // compareVersions at or below zero means the offer is not newer than kVersion; for example,
    // offering the running version itself gives upToDate true.
    result["upToDate"] = Value(info->version.empty() || ops::compareVersions(info->version, kVersion) <= 0);
  }
  return renderAdmin(c, "pg_admin_update",
                     Map{{"result", Value(std::move(result))},
                         {"platform", Value("linux/amd64")},
                         {"canSelfUpdate", Value(true)},
                         {"canApply", Value((*admin)->Role == "super")}});
}

Done AdminUpdateApply(Ctx& c) {
  auto admin = requireAdmin(c, "settings");
  if (!admin) return std::unexpected(admin.error());
  if ((*admin)->Role != "super") return refuse(403, "仅超级管理员可以执行一键更新");
  std::unique_lock lock(updateLock, std::try_to_lock);
  if (!lock.owns_lock()) return refuse(429, "已有一次更新正在进行，请稍后再试");
  auto url = c.svc().requireSetting("update_url");
  if (!url) return std::unexpected(url.error());
  auto exe = ops::executablePath();
  if (!exe) return internal("定位当前程序失败: " + exe.error().message(), "无法定位当前程序");
  ops::ApplyResult r = ops::applyUpdate(*url, kVersion, *exe);
  // Any status other than 200 is a failure. A 5xx becomes an internal fault whose detail carries
  // the full text; a lower status reaches the admin as a visitor fault with the message only.
  if (r.status != 200) {
    const std::string why = "一键更新失败：" + r.message + (r.detail.empty() ? "" : "（" + r.detail + "）");
    // Refusals of what the service offered are logged too: they may be an attack.
    if (r.status < 500) logWarn("{}", why);
    Fault f;
    f.kind = r.status >= 500 ? FaultKind::Internal : FaultKind::Visitor;
    f.status = r.status;
    f.message = r.message;
    if (r.status >= 500) f.detail = why;
    return std::unexpected(std::move(f));
  }
  logInfo("管理员 {}（#{}）执行一键更新：{} -> {}", (*admin)->Username, (*admin)->ID, kVersion, r.version);
  // The action is logged and recorded before the restart is requested, while this process is still
  // running.
  recordAction(c, **admin, "self_update", "program", std::string(kVersion) + " -> " + r.version);
  // The restart waits for the server to drain, so this answer goes out first.
  ops::requestRestart(*exe);
  return okJSON(c.res, Map{{"msg", Value("更新完成（" + std::string(kVersion) + " → " + r.version +
                                         "），程序正在重启，页面稍后自动刷新")},
                           {"version", Value(r.version)}});
}

}  // namespace mq::web::admin
