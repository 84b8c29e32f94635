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

// A reader that sees the number a transaction's change moved the content
// generation to also sees the change: numbers read while the transaction is
// open are all below the number after COMMIT. On MySQL the shared counter
// moves once per transaction, however many writes noted a change, and not
// at all for a transaction rolled back.
TEST_P(GenerationTest, ContentChangesAreAnnouncedWithTheirCommit) {
  auto other = scratch_->reopen();
  ASSERT_TRUE(other);
  auto before = contentGeneration(*db);
  ASSERT_TRUE(before) << before.error().message();
  int64_t seenInside = 0;
  ASSERT_TRUE(db->transaction([&](Tx& tx) -> Status {
    for (int i = 0; i < 3; ++i)
      if (auto st = noteContentChange(tx); !st) return st;
    auto g = contentGeneration(*other);
    if (!g) return std::unexpected(g.error());
    seenInside = *g;
    return {};
  }));
  auto after = contentGeneration(*db);
  ASSERT_TRUE(after);
  EXPECT_GT(*after, seenInside);
  if (isMysql()) {
    EXPECT_EQ(*after, *before + 1);
  }

  EXPECT_FALSE(db->transaction([&](Tx& tx) -> Status {
    if (auto st = noteContentChange(tx); !st) return st;
    return fail("undone");
  }));
  if (isMysql()) {
    EXPECT_EQ(contentGeneration(*db).value_or(-1), *after);
  }
}

MQ_INSTANTIATE_DB_TEST(GenerationTest);

}  // namespace
}  // namespace mq::db
