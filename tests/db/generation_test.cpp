#include "db/generation.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "db/db_fixture.h"
#include "db/schema.h"

namespace mq::db {
namespace {

using mq::testing::DbTest;

class GenerationTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(Migrate(*db));
  }
};

// Bumps from several handles at once (as several instances would) are all
// counted, a name never bumped reads 0, and readGenerations sees the same.
TEST_P(GenerationTest, ConcurrentBumpsFromSeveralHandlesAllCount) {
  auto unseen = readGeneration(*db, "content");
  ASSERT_TRUE(unseen) << unseen.error().message();
  EXPECT_EQ(*unseen, 0);

  constexpr int kThreads = 4, kBumps = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      auto other = scratch_->reopen();
      ASSERT_TRUE(other);
      for (int i = 0; i < kBumps; ++i) ASSERT_TRUE(bumpGeneration(*other, "content"));
    });
  for (auto& th : threads) th.join();
  ASSERT_TRUE(bumpGeneration(*db, "settings"));

  auto content = readGeneration(*db, "content");
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, kThreads * kBumps);
  auto all = readGenerations(*db);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::map<std::string, int64_t>{{"content", kThreads * kBumps}, {"settings", 1}}));
}

MQ_INSTANTIATE_DB_TEST(GenerationTest);

}  // namespace
}  // namespace mq::db
