#include "db/shared_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "db/db_fixture.h"
#include "db/schema.h"

namespace mq::db {
namespace {

using mq::testing::DbTest;

// Two handles on one database stand for two instances of the program.
class SharedStateTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(Migrate(*db));
    other = scratch_->reopen();
    ASSERT_TRUE(other);
  }
  std::shared_ptr<Database> other;

  bool take(Executor& e, const char* holder, int64_t seconds, int64_t now) {
    auto r = takeLease(e, "job", holder, seconds, now);
    EXPECT_TRUE(r) << r.error().message();
    return r && *r;
  }
};

// A lease is held by one instance at a time, renewed by its holder, and
// taken over only once it has lapsed; release frees it at once.
TEST_P(SharedStateTest, LeaseHasOneHolderAndPassesOnWhenItLapses) {
  EXPECT_TRUE(take(*db, "a", 10, 100));
  EXPECT_FALSE(take(*other, "b", 10, 105));
  EXPECT_TRUE(take(*db, "a", 10, 105));      // renewed: now until 115
  EXPECT_TRUE(take(*db, "a", 10, 105));      // twice in one second too
  EXPECT_FALSE(take(*other, "b", 10, 114));
  EXPECT_EQ(*leaseHolder(*other, "job", 114), "a");
  EXPECT_TRUE(take(*other, "b", 10, 115));   // a died: b takes over when it lapses
  EXPECT_FALSE(take(*db, "a", 10, 116));
  ASSERT_TRUE(releaseLease(*db, "job", "a"));  // not a's to give up
  EXPECT_FALSE(take(*db, "a", 10, 117));
  ASSERT_TRUE(releaseLease(*other, "job", "b"));
  EXPECT_EQ(*leaseHolder(*db, "job", 117), "");
  EXPECT_TRUE(take(*db, "a", 10, 117));
}

// A job ticking on two instances with the same period runs once per period
// in total, and goes on running (on the survivor) when its holder stops.
TEST_P(SharedStateTest, PeriodicJobOnTwoInstancesRunsOncePerPeriod) {
  const int64_t period = 60;
  int runs = 0;
  bool aAlive = true;
  for (int64_t t = 1000; t < 1000 + 10 * period; t += period) {
    // The instances tick at offsets of their own within each period.
    if (aAlive && take(*db, "a", period, t)) ++runs;
    if (take(*other, "b", period, t + 17)) ++runs;
    if (t == 1000 + 4 * period) aAlive = false;
  }
  EXPECT_EQ(runs, 10);
}

// Many instances racing for one free lease: exactly one wins.
TEST_P(SharedStateTest, RacingTakersLeaveOneHolder) {
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      auto h = scratch_->reopen();
      ASSERT_TRUE(h);
      auto r = takeLease(*h, "race", "h" + std::to_string(i), 30, 500);
      ASSERT_TRUE(r) << r.error().message();
      if (*r) ++winners;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
}

// Failures counted through both handles add up; the count lapses after the
// window and starts again at one; long keys are stored hashed but distinct.
TEST_P(SharedStateTest, AttemptsAddUpAcrossInstancesAndLapse) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(attemptFail(*db, "login:1.2.3.4", 600, 100 + i));
    ASSERT_TRUE(attemptFail(*other, "login:1.2.3.4", 600, 100 + i));
  }
  EXPECT_EQ(*attemptCount(*other, "login:1.2.3.4", 102), 6);
  EXPECT_EQ(*attemptCount(*db, "login:1.2.3.4", 702), 6);  // window runs from the last failure
  EXPECT_EQ(*attemptCount(*db, "login:1.2.3.4", 703), 0);
  ASSERT_TRUE(attemptFail(*db, "login:1.2.3.4", 600, 703));
  EXPECT_EQ(*attemptCount(*other, "login:1.2.3.4", 703), 1);
  ASSERT_TRUE(attemptReset(*other, "login:1.2.3.4"));
  EXPECT_EQ(*attemptCount(*db, "login:1.2.3.4", 703), 0);

  const std::string longA(300, 'a'), longB = std::string(299, 'a') + "b";
  ASSERT_TRUE(attemptFail(*db, longA, 600, 100));
  EXPECT_EQ(*attemptCount(*db, longA, 100), 1);
  EXPECT_EQ(*attemptCount(*db, longB, 100), 0);
}

// The sliding window shared by two instances: the limit holds over both,
// a refused attempt records nothing, the wait names when the oldest hit
// leaves, and a hit counts under every key or none.
TEST_P(SharedStateTest, HitsShareOneSlidingWindow) {
  const std::vector<std::string> ip = {"ip:1.2.3.4"}, both = {"ip:1.2.3.4", "fp:abc"}, fp = {"fp:abc"};
  EXPECT_EQ(*takeHits(*db, ip, 3, 60, 100), 0);
  EXPECT_EQ(*takeHits(*other, ip, 3, 60, 110), 0);
  EXPECT_EQ(*takeHits(*db, both, 3, 60, 120), 0);
  EXPECT_EQ(*takeHits(*other, both, 3, 60, 130), 30);  // the hit at 100 leaves at 160
  EXPECT_EQ(*takeHits(*db, fp, 3, 60, 130), 0);         // the refused pair left no hit under fp
  EXPECT_EQ(*takeHits(*db, ip, 3, 60, 160), 0);         // the window slid
  EXPECT_EQ(*takeHits(*db, ip, 3, 60, 161), 9);         // 110, 120, 160 are in it; 110 leaves at 170
}

// Racing attempts on two instances never admit more than the limit.
TEST_P(SharedStateTest, RacingHitsNeverOverrunTheLimit) {
  const std::vector<std::string> key = {"ip:9.9.9.9"};
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      auto h = scratch_->reopen();
      ASSERT_TRUE(h);
      for (int j = 0; j < 5; ++j) {
        auto w = takeHits(*h, key, 7, 60, 100);
        ASSERT_TRUE(w) << w.error().message();
        if (*w == 0) ++admitted;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_LE(admitted.load(), 7);
  EXPECT_GE(admitted.load(), 1);
}

// A token is spent once whichever instance sees it; expired records are
// swept (and the id could then be spent again, but its token has expired
// by then); the sweep also bounds attempts and hits.
TEST_P(SharedStateTest, TokensSpendOnceAndSweepsBoundEveryTable) {
  EXPECT_TRUE(*spendToken(*db, "captcha:n1", 400, 100));
  EXPECT_FALSE(*spendToken(*other, "captcha:n1", 400, 101));
  ASSERT_TRUE(attemptFail(*db, "k", 600, 100));
  const std::vector<std::string> key = {"ip:1"};
  ASSERT_EQ(*takeHits(*db, key, 5, 60, 100), 0);
  sweepSharedState(*db, 100 + 86400 + 1, true);
  for (const char* table : {"spent_tokens", "attempts", "flood_hits"}) {
    auto n = db->queryRow(std::string("SELECT COUNT(*) FROM ") + table);
    ASSERT_TRUE(n && *n);
    EXPECT_EQ((**n).getInt(0), 0) << table;
  }
}

// The shared record: the last write wins, absent reads "".
TEST_P(SharedStateTest, SharedRecordsAreReadByEveryInstance) {
  EXPECT_EQ(*sharedValue(*other, "patrol-progress"), "");
  ASSERT_TRUE(putSharedValue(*db, "patrol-progress", "{\"running\":true}"));
  ASSERT_TRUE(putSharedValue(*db, "patrol-progress", "{\"running\":false}"));
  EXPECT_EQ(*sharedValue(*other, "patrol-progress"), "{\"running\":false}");
}

MQ_INSTANTIATE_DB_TEST(SharedStateTest);

}  // namespace
}  // namespace mq::db
