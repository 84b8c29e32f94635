/*
 * Checks the process-wide migration job record: the idle snapshot, a second start being refused
 * while one runs, and what the snapshot holds while running, after success and after failure. A
 * shared future holds the first job's work function, so the test can look at the running state
 * before releasing it. Then waitForJob joins the job before each finished snapshot is read.
 */
#include "migrate/job.h"

#include <gtest/gtest.h>

#include <future>

namespace mq::migrate {
namespace {

// One test: the job record is process-wide.
TEST(MigrateJob, OneAtATimeWithItsStatus) {
  auto idle = jobSnapshot();
  EXPECT_EQ(idle, (nlohmann::json{{"running", false}, {"done", false}, {"err", ""}, {"dry_run", false}}));

  std::promise<void> release;
  auto gate = release.get_future().share();
  ASSERT_TRUE(startJob(
      [gate] {
        gate.wait();
        Stats s;
        s.Source = "sqlite";
        s.Posts = 7;
        return Outcome{s, {}};
      },
      true, ""));
  EXPECT_TRUE(jobRunning());
  EXPECT_FALSE(startJob([] { return Outcome{}; }, false, "")) << "a second start while one runs";
  auto running = jobSnapshot();
  EXPECT_EQ(running["running"], true);
  EXPECT_TRUE(running.contains("seconds"));
  EXPECT_FALSE(running.contains("stats"));
  release.set_value();
  waitForJob();
  auto done = jobSnapshot();
  EXPECT_EQ(done["done"], true);
  EXPECT_EQ(done["dry_run"], true);
  EXPECT_EQ(done["stats"]["posts"], 7);

  ASSERT_TRUE(startJob([] { return Outcome{Stats{}, fail("旧版数据迁移失败")}; }, false, ""));
  waitForJob();
  auto failed = jobSnapshot();
  EXPECT_EQ(failed["err"], "旧版数据迁移失败");
  EXPECT_FALSE(failed.contains("stats")) << "partial statistics are dropped";
  EXPECT_EQ(failed["running"], false);
}

}  // namespace
}  // namespace mq::migrate
