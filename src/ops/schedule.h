#pragma once
// Backups kept by the site itself: a daily time and how many archives to
// keep (settings `backup_time` "HH:MM" in the server's local time, empty =
// off; `backup_keep`, 1–100, default 7), the folder they live in, and the
// scheduler thread that takes them.
//
// Archives are <data dir>/backups/moonquill-backup-<UTC time>.zip, written
// by CreateBackup (temporary name, then rename, so a listing never shows
// half an archive). Only names of exactly that form are listed and pruned:
// an archive an operator put there under another name is never removed.
//
// One backup at a time per process (scheduled or from the back office);
// every function here may be called from any thread. Several instances on
// one database: a scheduled backup is taken by the instance that takes the
// lease "site-backup" (db/shared_state.h, one hour) first; the others skip it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/error.h"
#include "ops/backup.h"

namespace mq::ops {

inline constexpr int kDefaultBackupKeep = 7;
inline constexpr int kMaxBackupKeep = 100;
inline constexpr std::string_view kBackupBusy = "已有备份正在进行，请稍后再试";

struct BackupSchedule {
  std::optional<int> minuteOfDay;  // local minutes after midnight; none = off
  int keep = kDefaultBackupKeep;
};

// "HH:MM" (two digits each, 00:00–23:59) → minutes after midnight.
std::optional<int> parseBackupTime(std::string_view text);
// The schedule from the two setting values (a bad time is off, a bad count
// the default).
BackupSchedule scheduleFrom(std::string_view time, std::string_view keep);
// The schedule in the settings store; off when it cannot be read.
BackupSchedule storedSchedule();

// <data dir>/backups
std::string backupFolder(const Config& cfg);

struct ArchiveEntry {
  std::string name;
  uint64_t bytes = 0;
  std::string time;  // when it was taken (RFC 3339, UTC)
};
// The site's archives in `folder`, newest first; empty when there is none.
std::vector<ArchiveEntry> listBackups(const std::string& folder);

// Takes a backup of `cfg` into `folder` named after `unixNow`, then removes
// the oldest archives beyond `keep`. Fails with "已有备份正在进行，请稍后再试"
// while another backup runs.
Result<BackupInfo> backupAndPrune(const Config& cfg, const std::string& folder, int keep, int64_t unixNow);

// Starts one thread that wakes every `tick` and runs `run` once each time
// the clock passes the scheduled local time of a day (missed days are not
// caught up: a site that was down at that time waits for the next day).
// Stopping waits for a backup in progress.
class BackupScheduler {
 public:
  struct Options {
    std::function<int64_t()> now;                // Unix seconds
    std::function<BackupSchedule()> schedule;    // read on every tick
    std::function<void(int64_t now, const BackupSchedule&)> run;
    std::chrono::milliseconds tick{std::chrono::seconds(20)};
  };
  explicit BackupScheduler(Options o);
  ~BackupScheduler();
  BackupScheduler(const BackupScheduler&) = delete;
  BackupScheduler& operator=(const BackupScheduler&) = delete;
  void stop();

  // Whether the scheduled instant of some day lies in (after, upTo]; the
  // scheduled instant is the local time `minuteOfDay` of that day.
  static bool crossed(int64_t after, int64_t upTo, int minuteOfDay);

 private:
  void loop();
  Options o_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// The site's scheduler (settings store, real clock); `site` gives the
// configuration of the site as it runs at the moment of each backup (after
// an installation in this process it names the new database). Started once
// the site serves, stopped before the database closes.
void startSiteBackups(std::function<Config()> site);
void stopSiteBackups();

}  // namespace mq::ops
