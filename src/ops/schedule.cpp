/*
 * Keeps the site's own backups: turns the two settings into a BackupSchedule, lists and prunes
 * archives in the backups folder, and runs a BackupScheduler thread that on every tick reads the
 * clock and the schedule and calls its run callback when the scheduled local time fell between two
 * ticks. backupAndPrune takes a process-wide mutex with try_lock, so a second backup fails at once
 * instead of waiting. startSiteBackups wires one scheduler to the settings store, the real clock
 * and a database lease; stopSiteBackups takes it out under its mutex and stops it.
 */
#include "ops/schedule.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <memory>
#include <regex>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/log.h"
#include "db/database.h"
#include "db/settings.h"
#include "db/shared_state.h"

namespace mq::ops {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "moonquill-backup-";

// moonquill-backup-2026-12-16T030000Z.zip
bool archiveName(const std::string& name) {
  // Built once, on first use; only names of the form nameFor makes are listed and pruned.
  static const std::regex re(R"(moonquill-backup-\d{4}-\d{2}-\d{2}T\d{6}Z\.zip)");
  return std::regex_match(name, re);
}

std::string nameFor(int64_t unixSeconds) {
  std::string t = formatRFC3339(unixSeconds);
  // Colons are removed so the name holds none; archiveName expects six digits between "T" and "Z".
  std::erase(t, ':');
  return fmt::format("{}{}.zip", kPrefix, t);
}

std::mutex& backupLock() {
  static std::mutex m;
  return m;
}


}  // namespace

std::optional<int> parseBackupTime(std::string_view t) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (t.size() != 5 || t[2] != ':' || !digit(t[0]) || !digit(t[1]) || !digit(t[3]) || !digit(t[4]))
    return std::nullopt;
  // "07:30" gives 7 * 60 + 30 = 450; "24:00" and "7:30" are refused.
  int h = (t[0] - '0') * 10 + (t[1] - '0'), m = (t[3] - '0') * 10 + (t[4] - '0');
  if (h > 23 || m > 59) return std::nullopt;
  return h * 60 + m;
}

BackupSchedule scheduleFrom(std::string_view time, std::string_view keep) {
  BackupSchedule s;
  s.minuteOfDay = parseBackupTime(time);
  int k = 0;
  // At most three digits, so stoi can neither throw nor overflow; "0", "101" or "abc" leave the
  // default 7.
  bool ok = !keep.empty() && keep.size() <= 3 && std::all_of(keep.begin(), keep.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  if (ok) k = std::stoi(std::string(keep));
  if (ok && k >= 1 && k <= kMaxBackupKeep) s.keep = k;
  return s;
}

BackupSchedule storedSchedule() {
  auto time = ReadSetting("backup_time");
  auto keep = ReadSetting("backup_keep");
  // A failed read of either setting gives a default schedule, whose empty minuteOfDay means off; a
  // missing value reads as "" and is off too.
  if (!time || !keep) return {};
  return scheduleFrom(time->value_or(""), keep->value_or(""));
}

std::string backupFolder(const Config& cfg) { return (fs::path(cfg.DataDir) / "backups").string(); }

std::vector<ArchiveEntry> listBackups(const std::string& folder) {
  std::vector<ArchiveEntry> out;
  std::error_code ec;
  // Any iteration error ends the listing quietly; a missing folder gives an empty list.
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    struct stat st {};
    // lstat, so a link carrying an archive's name is skipped, not followed.
    if (!archiveName(name) || ::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back(ArchiveEntry{name, static_cast<uint64_t>(st.st_size), formatRFC3339(st.st_mtime)});
  }
  // The name holds the UTC time it was taken: newest first.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name > b.name; });
  return out;
}

Result<BackupInfo> backupAndPrune(const Config& cfg, const std::string& folder, int keep, int64_t unixNow) {
  std::unique_lock lock(backupLock(), std::try_to_lock);
  if (!lock) return fail(std::string(kBackupBusy));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(fmt::format("创建备份目录 {} 失败: {}", folder, ec.message()));
  // CreateBackup refuses an existing `out`, so a second backup with the same unixNow second fails.
  auto info = CreateBackup(cfg, (fs::path(folder) / nameFor(unixNow)).string());
  if (!info) return info;
  // Listed after writing, so the new archive is normally index 0; keep is raised to at least 1 so
  // it is never pruned. With keep 3 and five archives, indexes 3 and 4 go.
  auto all = listBackups(folder);
  for (size_t i = static_cast<size_t>(std::max(keep, 1)); i < all.size(); ++i) {
    if (!fs::remove(fs::path(folder) / all[i].name, ec))
      logWarn("删除旧备份 {} 失败: {}", all[i].name, ec ? ec.message() : "不存在");
  }
  return info;
}

bool BackupScheduler::crossed(int64_t after, int64_t upTo, int minuteOfDay) {
  if (upTo <= after) return false;
  // Days from the one before `after` (its time may still lie ahead) to the
  // day of `upTo`; a long gap checks only the last few days.
  int64_t day = localTimeOfDay(std::max(after, upTo - 3 * 86400), -1, 0);
  for (int i = 0; i < 6 && day <= upTo; ++i, day = localTimeOfDay(day, 1, 0)) {
    int64_t at = localTimeOfDay(day, 0, minuteOfDay);
    if (at > after && at <= upTo) return true;
  }
  return false;
}

BackupScheduler::BackupScheduler(Options o) : o_(std::move(o)) {
  // thread_ is the last member, so o_, mu_ and stopping_ are ready before loop runs.
  thread_ = std::thread([this] { loop(); });
}

BackupScheduler::~BackupScheduler() { stop(); }

void BackupScheduler::stop() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so loop's wait predicate cannot miss it; join then waits for a run in
    // progress, and a second stop finds the thread no longer joinable.
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void BackupScheduler::loop() {
  // Starting from now means a time already passed before the scheduler began is not run.
  int64_t last = o_.now();
  std::unique_lock lock(mu_);
  while (!wake_.wait_for(lock, o_.tick, [this] { return stopping_; })) {
    // Unlocked while running so stop can set the flag; it then waits in join.
    lock.unlock();
    int64_t now = o_.now();
    BackupSchedule s = o_.schedule();
    if (s.minuteOfDay && crossed(last, now, *s.minuteOfDay)) o_.run(now, s);
    // A clock set back does not move `last` back, so an instant already handled is not crossed
    // again.
    last = std::max(last, now);
    lock.lock();
  }
}

namespace {

std::mutex siteMu;
std::unique_ptr<BackupScheduler> siteScheduler;

}  // namespace

void startSiteBackups(std::function<Config()> site) {
  std::lock_guard lock(siteMu);
  // Only the first call starts a scheduler; later ones do nothing until stopSiteBackups.
  if (siteScheduler) return;
  BackupScheduler::Options o;
  o.now = [] { return static_cast<int64_t>(std::time(nullptr)); };
  o.schedule = storedSchedule;
  o.run = [site = std::move(site)](int64_t now, const BackupSchedule& s) {
    // Every instance on one database crosses the same minute: the first to
    // take the hour-long lease backs up for all of them.
    if (auto db = db::current()) {
      auto mine = db::takeLease(*db, "site-backup", db::instanceId(), 3600, now);
      // An error or a lease held by another instance skips this run; with no current database the
      // backup runs without a lease.
      if (!mine || !*mine) return;
    }
    // Read at run time so a backup follows the configuration the site has then.
    const Config cfg = site();
    auto info = backupAndPrune(cfg, backupFolder(cfg), s.keep, now);
    if (info) logInfo("定时备份完成：{}（{} 字节）", fs::path(info->path).filename().string(), info->bytes);
    else logError("定时备份失败: {}", info.error().message());
  };
  siteScheduler = std::make_unique<BackupScheduler>(std::move(o));
}

void stopSiteBackups() {
  std::unique_ptr<BackupScheduler> s;
  {
    std::lock_guard lock(siteMu);
    // Moved out under the mutex but stopped outside it, so waiting for a running backup does not
    // block startSiteBackups.
    s = std::move(siteScheduler);
  }
  if (s) s->stop();
}

}  // namespace mq::ops
