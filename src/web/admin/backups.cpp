/*
 * Runs the backups page: listing archives, saving the daily schedule and taking a backup on
 * demand, all under the `settings` permission. folderOf derives the archive folder from the
 * services' data directory through ops::backupFolder, so the list, lastBackup and the manual run
 * all use the same folder. The schedule handler validates both fields before writing two settings.
 * The run handler builds a Config from the running services and calls backupAndPrune with the
 * stored keep count.
 */
#include "web/admin/backups.h"

#include <filesystem>

#include <fmt/format.h>

#include "core/config.h"
#include "core/log.h"
#include "core/utf8.h"
#include "ops/schedule.h"
#include "web/admin/common.h"
#include "web/admin/modlog.h"
#include "web/admin_auth.h"

namespace mq::web::admin {
namespace {

constexpr std::string_view kPage = "/admin/backups";

// The archives live beside the site's data; the services say where that is.
std::string folderOf(const Ctx& c) {
  // Only DataDir is filled in; backupFolder gets every other field at its default.
  Config cfg;
  cfg.DataDir = c.svc().dataDir;
  return ops::backupFolder(cfg);
}

Value entryValue(const ops::ArchiveEntry& e) {
  return Value(Map{{"Name", Value(e.name)}, {"Size", Value(humanBytes(e.bytes))}, {"Time", Value(e.time)}});
}

}  // namespace

std::string humanBytes(uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  // Example: 1536 → v = 1.5, u = 0 → "1.5 KB". Any value of 1024 or more divides at least once, so
  // u is never −1 at the format call, and the loop stops at TB, so 2^50 bytes shows "1024.0 TB".
  const char* units[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes);
  int u = -1;
  while (v >= 1024 && u < 3) v /= 1024, ++u;
  return fmt::format("{:.1f} {}", v, units[u]);
}

Value lastBackup(const Ctx& c) {
  auto all = ops::listBackups(folderOf(c));
  // Takes the first entry listBackups returns, relied on as the newest.
  return all.empty() ? Value() : entryValue(all.front());
}

Done AdminBackups(Ctx& c) {
  auto admin = requireAdmin(c, "settings");
  if (!admin) return std::unexpected(admin.error());
  auto time = c.svc().requireSetting("backup_time");
  if (!time) return std::unexpected(time.error());
  auto keep = c.svc().requireSetting("backup_keep");
  if (!keep) return std::unexpected(keep.error());
  List archives;
  for (const auto& e : ops::listBackups(folderOf(c))) archives.push_back(entryValue(e));
  // scheduleFrom parses the stored strings; when it yields no minute of day, the page shows an
  // empty time, meaning scheduled backups are off.
  ops::BackupSchedule s = ops::scheduleFrom(*time, *keep);
  return renderAdmin(c, "pg_admin_backups",
                     Map{{"archives", Value(std::move(archives))},
                         {"backupTime", Value(s.minuteOfDay ? *time : std::string())},
                         {"backupKeep", Value(s.keep)},
                         {"maxKeep", Value(ops::kMaxBackupKeep)}});
}

Done AdminBackupSchedule(Ctx& c) {
  auto admin = requireAdmin(c, "settings");
  if (!admin) return std::unexpected(admin.error());
  const std::string time(trimSpace(c.req.formValue("backup_time")));
  const std::string keep(trimSpace(c.req.formValue("backup_keep")));
  // An empty time is allowed and switches scheduled backups off; any other text must parse as
  // HH:MM.
  if (!time.empty() && !ops::parseBackupTime(time)) return backTo(c, kPage, 1, "err", "备份时间格式应为 HH:MM");
  auto n = parseInt64(keep);
  // Example: "0", "abc" or a value above kMaxBackupKeep sends the administrator back with the
  // range message, and nothing is saved.
  if (!n || *n < 1 || *n > ops::kMaxBackupKeep)
    return backTo(c, kPage, 1, "err", fmt::format("保留份数应为 1 到 {} 之间的整数", ops::kMaxBackupKeep));
  // The two settings are written one after the other; if the second write fails, the time is
  // already stored.
  if (auto s = c.svc().setSetting("backup_time", time); !s) return dbFault(s.error(), "保存备份设置失败");
  if (auto s = c.svc().setSetting("backup_keep", std::to_string(*n)); !s) return dbFault(s.error(), "保存备份设置失败");
  recordAction(c, **admin, "backup_schedule", "backup", time.empty() ? "关闭" : time + " 保留 " + std::to_string(*n));
  return backTo(c, kPage, 1, "msg", time.empty() ? "已关闭定时备份" : "定时备份设置已保存");
}

Done AdminBackupNow(Ctx& c) {
  auto admin = requireAdmin(c, "settings");
  if (!admin) return std::unexpected(admin.error());
  auto keep = c.svc().requireSetting("backup_keep");
  if (!keep) return std::unexpected(keep.error());
  // The site as it runs (after an installation in this process, the
  // database the wizard set up), with the services' folders.
  Config cfg = c.svc().config;
  cfg.DataDir = c.svc().dataDir;
  cfg.UploadDir = c.svc().uploadDir;
  // The keep count is parsed the same way the page reads it; the empty time string only satisfies
  // scheduleFrom's signature here.
  auto info = ops::backupAndPrune(cfg, folderOf(c), ops::scheduleFrom("", *keep).keep, c.svc().unixNow());
  // A backup already running is recognised by its message and shown to the administrator as is,
  // without an error log.
  if (!info && info.error().message() == ops::kBackupBusy) return backTo(c, kPage, 1, "err", ops::kBackupBusy);
  if (!info) {
    logError("管理员 {} 手动备份失败: {}", (*admin)->Username, info.error().message());
    return backTo(c, kPage, 1, "err", "备份失败，详情见服务日志");
  }
  // Only the archive's file name is shown, logged and recorded, not its full path.
  std::string name = std::filesystem::path(info->path).filename().string();
  logInfo("管理员 {} 手动备份完成：{}（{} 字节）", (*admin)->Username, name, info->bytes);
  recordAction(c, **admin, "backup_run", "backup:" + name);
  return backTo(c, kPage, 1, "msg", fmt::format("备份完成：{}（{}）", name, humanBytes(info->bytes)));
}

}  // namespace mq::web::admin
