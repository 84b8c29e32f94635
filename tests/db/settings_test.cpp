#include "db/settings.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "db/db_fixture.h"
#include "db/schema.h"

namespace mq {
namespace {

using mq::testing::DbTest;

class SettingsTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(db::Migrate(*db));
    db::setCurrent(db);
  }
  // Writes behind the cache's back, as raw SQL of a plugin would.
  void rawWrite(const std::string& k, const std::string& v) {
    ASSERT_TRUE(db->exec("DELETE FROM settings WHERE k=?", k));
    ASSERT_TRUE(db->exec("INSERT INTO settings(k,v) VALUES(?,?)", k, v));
  }
};

TEST_P(SettingsTest, AbsentKeysAreRememberedUntilWritten) {
  // A key read once is never read from the table again, present or not:
  // raw writes behind the cache's back stay unseen.
  EXPECT_EQ(GetSetting("site_name"), "");
  rawWrite("site_name", "behind the cache");
  EXPECT_EQ(GetSetting("site_name"), "");

  // A write replaces the remembered absence, for every thread.
  ASSERT_TRUE(SetSetting("site_name", "新名字"));
  std::string seen;
  std::thread([&] { seen = GetSetting("site_name"); }).join();
  EXPECT_EQ(seen, "新名字");
  ASSERT_TRUE(SetSetting("site_name", "新名字 2"));  // the upsert replaces
  EXPECT_EQ(GetSetting("site_name"), "新名字 2");
  auto n = db->queryRow("SELECT COUNT(*), MAX(v) FROM settings WHERE k=?", "site_name");
  EXPECT_EQ((**n).getInt(0), 1);
  EXPECT_EQ((**n).getText(1), "新名字 2");
  rawWrite("site_name", "ignored");
  EXPECT_EQ(GetSetting("site_name"), "新名字 2");

  // A key present before its first read is read once; a NULL value reads
  // as "" and is remembered like an absent key.
  rawWrite("present", "from the table");
  EXPECT_EQ(GetSetting("present"), "from the table");
  ASSERT_TRUE(db->exec("INSERT INTO settings(k,v) VALUES(?,NULL)", "nullable"));
  EXPECT_EQ(GetSetting("nullable"), "");
  ASSERT_TRUE(db->exec("UPDATE settings SET v=? WHERE k=?", "now set", "nullable"));
  EXPECT_EQ(GetSetting("nullable"), "");
  ASSERT_TRUE(SetSetting("nullable", "via the store"));
  EXPECT_EQ(GetSetting("nullable"), "via the store");
}

TEST_P(SettingsTest, FailedReadIsNotRemembered) {
  ASSERT_TRUE(db->exec("ALTER TABLE settings RENAME TO settings_away"));
  EXPECT_EQ(GetSetting("site_name"), "");
  ASSERT_TRUE(db->exec("ALTER TABLE settings_away RENAME TO settings"));
  rawWrite("site_name", "back");
  EXPECT_EQ(GetSetting("site_name"), "back");
}

TEST_P(SettingsTest, FailedWriteLeavesTheCache) {
  ASSERT_TRUE(SetSetting("k", "before"));
  ASSERT_TRUE(db->exec("DROP TABLE settings"));
  EXPECT_FALSE(SetSetting("k", "after"));
  EXPECT_EQ(GetSetting("k"), "before");
}

TEST_P(SettingsTest, NewHandleStartsWithAnEmptyCache) {
  ASSERT_TRUE(SetSetting("k", "old install"));
  mq::testing::ScratchDb fresh(GetParam());
  ASSERT_TRUE(fresh.error.empty()) << fresh.error;
  ASSERT_TRUE(db::Migrate(*fresh.db));
  db::setCurrent(fresh.db);
  EXPECT_EQ(GetSetting("k"), "");
  db::setCurrent(nullptr);
}

TEST_P(SettingsTest, ConcurrentWritersAgreeWithTheTable) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 15; ++i) {
        (void)SetSetting("shared", fmt::format("{}-{}", t, i));
        (void)GetSetting("shared");
        (void)GetSetting(fmt::format("own-{}", t));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto stored = db->queryRow("SELECT v FROM settings WHERE k=?", "shared");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(GetSetting("shared"), (**stored).getText(0));
}

MQ_INSTANTIATE_DB_TEST(SettingsTest);

TEST(SettingsBeforeInstall, EmptyAndWritesDoNothing) {
  db::setCurrent(nullptr);
  EXPECT_EQ(GetSetting("site_name"), "");
  EXPECT_TRUE(SetSetting("site_name", "x"));
  EXPECT_EQ(GetSetting("site_name"), "");
}

}  // namespace
}  // namespace mq
