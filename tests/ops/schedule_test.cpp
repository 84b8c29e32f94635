// The daily backup: the schedule's parsing, the instant it fires across
// days, and a scheduler on an injected clock that takes an archive and
// removes the oldest beyond the kept number.
#include "ops/schedule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/random.h"

namespace mq::ops {
namespace {
namespace fs = std::filesystem;

// A local wall-clock time as Unix seconds.
int64_t local(int year, int mon, int day, int h, int m, int s = 0) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = day;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  t.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&t));
}

TEST(BackupSchedule, TimesAndCountsAreReadStrictly) {
  struct Case {
    const char* text;
    std::optional<int> minutes;
  };
  for (const auto& c : std::vector<Case>{{"03:00", 180}, {"00:00", 0}, {"23:59", 1439}, {"", {}}, {"24:00", {}},
                                         {"3:00", {}}, {"03:60", {}}, {"03:00:00", {}}, {"ab:cd", {}}, {" 03:00", {}}})
    EXPECT_EQ(parseBackupTime(c.text), c.minutes) << c.text;
  EXPECT_EQ(scheduleFrom("", "").keep, kDefaultBackupKeep);
  EXPECT_EQ(scheduleFrom("01:30", "3").keep, 3);
  for (const char* bad : {"0", "101", "-1", "x", "1e2", "9999999999"})
    EXPECT_EQ(scheduleFrom("01:30", bad).keep, kDefaultBackupKeep) << bad;
}

TEST(BackupSchedule, FiresOnceWhenTheClockPassesTheDailyTime) {
  const int at = 3 * 60;
  EXPECT_TRUE(BackupScheduler::crossed(local(2026, 12, 16, 2, 59, 59), local(2026, 12, 16, 3, 0, 0), at));
  EXPECT_FALSE(BackupScheduler::crossed(local(2026, 12, 16, 3, 0, 0), local(2026, 12, 16, 3, 0, 20), at));
  EXPECT_FALSE(BackupScheduler::crossed(local(2026, 12, 16, 3, 1), local(2026, 12, 17, 2, 59), at));
  // Across midnight and into the next day.
  EXPECT_TRUE(BackupScheduler::crossed(local(2026, 12, 16, 23, 59), local(2026, 12, 17, 3, 0, 5), at));
  EXPECT_TRUE(BackupScheduler::crossed(local(2026, 12, 31, 23, 59, 50), local(2027, 1, 1, 0, 0, 10), 0));
  EXPECT_FALSE(BackupScheduler::crossed(local(2026, 12, 16, 5, 0), local(2026, 12, 16, 4, 0), at)) << "clock set back";
}

TEST(BackupSchedule, SchedulerTakesAnArchiveAndKeepsTheNewest) {
  const char* t = std::getenv("MQ_TEST_TMP");
  fs::path root = fs::path(t && *t ? t : "/tmp") / ("mq-sched-" + RandomHex(6));
  Config cfg;
  cfg.DataDir = (root / "data").string();
  cfg.UploadDir = (root / "uploads").string();
  fs::create_directories(root / "uploads");
  std::ofstream(root / "uploads" / "a.webp") << "picture";
  const std::string folder = backupFolder(cfg);
  fs::create_directories(folder);
  // Two older archives, and files that are not the site's archives.
  for (const char* name : {"moonquill-backup-2026-12-14T030000Z.zip", "moonquill-backup-2026-12-15T030000Z.zip",
                           "moonquill-backup-2020-01-01T000000Z.zip.bak", "mine.zip"})
    std::ofstream(fs::path(folder) / name) << "old";

  std::atomic<int64_t> now = local(2026, 12, 16, 2, 59, 50);
  std::atomic<int> runs = 0;
  BackupScheduler::Options o;
  o.now = [&] { return now.load(); };
  std::atomic<int> ticks = 0;  // the schedule is read once per tick
  o.schedule = [&] {
    ++ticks;
    return scheduleFrom("03:00", "2");
  };
  // Two more ticks than now: at least one whole tick ran after this call.
  auto awaitTicks = [&] {
    const int until = ticks + 2;
    for (int i = 0; i < 10000 && ticks < until; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(ticks, until);
  };
  o.run = [&](int64_t at, const BackupSchedule& s) {
    EXPECT_TRUE(backupAndPrune(cfg, folder, s.keep, at));
    ++runs;
  };
  o.tick = std::chrono::milliseconds(5);
  {
    BackupScheduler sched(o);
    awaitTicks();
    EXPECT_EQ(runs, 0) << "before the time";
    now = local(2026, 12, 16, 3, 0, 5);
    for (int i = 0; i < 2000 && runs == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    now = local(2026, 12, 16, 3, 0, 30);
    awaitTicks();
  }
  EXPECT_EQ(runs, 1) << "once per day";

  auto list = listBackups(folder);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].name, "moonquill-backup-2026-12-15T030000Z.zip");
  EXPECT_GT(list[0].bytes, 0u);
  EXPECT_TRUE(fs::exists(fs::path(folder) / "mine.zip"));
  EXPECT_TRUE(fs::exists(fs::path(folder) / "moonquill-backup-2020-01-01T000000Z.zip.bak"));
  EXPECT_FALSE(fs::exists(fs::path(folder) / "moonquill-backup-2026-12-14T030000Z.zip"));
  // The new archive restores (its checksums hold).
  EXPECT_TRUE(RestoreBackup(fs::path(folder) / list[0].name, (root / "r").string(), (root / "ru").string()));
  EXPECT_TRUE(fs::exists(root / "ru" / "a.webp"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace mq::ops
