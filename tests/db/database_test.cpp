#include "db/database.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

#include "db/commit_notes.h"
#include "db/db_fixture.h"

namespace mq::db {
namespace {

using mq::testing::DbTest;

class DatabaseTest : public DbTest {
 protected:
  void makeTable() {
    std::string pk = isMysql() ? "BIGINT UNSIGNED PRIMARY KEY AUTO_INCREMENT" : "INTEGER PRIMARY KEY AUTOINCREMENT";
    std::string lt = isMysql() ? "MEDIUMTEXT" : "TEXT";
    std::string blob = isMysql() ? "MEDIUMBLOB" : "BLOB";
    std::string tail = isMysql() ? " DEFAULT CHARSET=utf8mb4" : "";
    auto r = db->exec("CREATE TABLE t (id " + pk + ", n BIGINT, d DOUBLE, s VARCHAR(64), body " + lt + ", b " +
                      blob + ", u VARCHAR(20) UNIQUE)" + tail);
    ASSERT_TRUE(r) << r.error().message();
  }
};

TEST_P(DatabaseTest, ValuesRoundTripWithTypesAndNulls) {
  makeTable();
  const std::string chinese = "表白墙🌙 «quote» ' \" \\ %";
  const std::string longText(200000, 'x');  // beyond any first fetch buffer
  const std::string bytes("\0\x01\xff\xfe" "abc", 7);

  auto first = db->exec("INSERT INTO t(n,d,s,body,b) VALUES(?,?,?,?,?)", INT64_MAX, 2.5, chinese, longText,
                        Blob{bytes});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->rowsAffected, 1);
  EXPECT_EQ(first->lastInsertId, 1);
  auto second = db->exec("INSERT INTO t(n,d,s,body,b) VALUES(?,?,?,?,?)", nullptr, Value(), std::optional<int>(),
                         Value(-7), Value(true));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->lastInsertId, 2);

  // With arguments (prepared) and without (plain query) the same values come back.
  for (bool withArgs : {true, false}) {
    SCOPED_TRACE(withArgs ? "with arguments" : "without arguments");
    auto rows = withArgs ? db->query("SELECT id,n,d,s,body,b FROM t WHERE id>? ORDER BY id", 0)
                         : db->query("SELECT id,n,d,s,body,b FROM t ORDER BY id");
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ(rows->columns(), (std::vector<std::string>{"id", "n", "d", "s", "body", "b"}));
    const Row& a = (*rows)[0];
    EXPECT_EQ(a.getInt("id"), 1);
    EXPECT_EQ(a.getInt(1), INT64_MAX);
    EXPECT_DOUBLE_EQ(a.getDouble("d"), 2.5);
    EXPECT_EQ(a.getText("s"), chinese);
    EXPECT_EQ(a.getText("body").size(), longText.size());
    EXPECT_EQ(a.getText("b"), bytes);
    EXPECT_EQ(a.toValue().get("s"), Value(chinese));
    EXPECT_TRUE(a.toValue().get("n").isInt());

    const Row& b = (*rows)[1];
    EXPECT_TRUE(b.isNull(1));
    EXPECT_EQ(b.getInt("n"), 0);
    EXPECT_EQ(b.getText("d"), "");
    EXPECT_FALSE(b.optInt("n"));
    EXPECT_FALSE(b.optText("s"));
    EXPECT_EQ(b.getInt("body"), -7);  // stored as text "-7", read back as a number
    EXPECT_EQ(b.getInt("b"), 1);
    EXPECT_TRUE(b.toValue().get("s").isNull());
    // Unknown names and positions read as NULL instead of failing.
    EXPECT_EQ(b.getText("nope"), "");
    EXPECT_EQ(b.getInt(99), 0);
  }
}

TEST_P(DatabaseTest, QueryRowAndCountsAffected) {
  makeTable();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db->exec("INSERT INTO t(n) VALUES(?)", i));
  auto upd = db->exec("UPDATE t SET s=? WHERE n>=?", "x", 1);
  ASSERT_TRUE(upd);
  EXPECT_EQ(upd->rowsAffected, 2);

  auto row = db->queryRow("SELECT COUNT(*) FROM t WHERE s=?", "x");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((**row).getInt(0), 2);
  auto none = db->queryRow("SELECT id FROM t WHERE n=?", 42);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_P(DatabaseTest, ErrorsAreValues) {
  makeTable();
  auto bad = db->exec("INSERT INTO nowhere VALUES(?)", 1);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("nowhere"), std::string::npos) << bad.error().message();

  auto count = db->query("SELECT id FROM t WHERE id=? AND n=?", 1);
  ASSERT_FALSE(count);
  EXPECT_NE(count.error().message().find("expected 2 arguments, got 1"), std::string::npos);

  ASSERT_TRUE(db->exec("INSERT INTO t(u) VALUES(?)", "same"));
  auto dup = db->exec("INSERT INTO t(u) VALUES(?)", "same");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(isDuplicateKey(dup.error())) << dup.error().message();
  EXPECT_FALSE(isDuplicateKey(bad.error()));
  // The handle stays usable after errors.
  EXPECT_TRUE(db->query("SELECT 1"));
}

TEST_P(DatabaseTest, TransactionsCommitOrRollBack) {
  makeTable();
  Status ok = db->transaction([](Tx& tx) -> Status {
    if (auto r = tx.exec("INSERT INTO t(n) VALUES(?)", 1); !r) return std::unexpected(r.error());
    auto seen = tx.queryRow("SELECT COUNT(*) FROM t");
    if (!seen || !*seen || (**seen).getInt(0) != 1) return fail("own write not visible");
    return {};
  });
  ASSERT_TRUE(ok) << ok.error().message();

  Status failed = db->transaction([](Tx& tx) -> Status {
    (void)tx.exec("INSERT INTO t(n) VALUES(?)", 2);
    return fail("放弃");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "放弃");

  Status badStatement = db->transaction([](Tx& tx) -> Status {
    (void)tx.exec("INSERT INTO t(n) VALUES(?)", 3);
    auto r = tx.exec("INSERT INTO nowhere VALUES(1)");
    if (!r) return std::unexpected(r.error());
    return {};
  });
  EXPECT_FALSE(badStatement);

  EXPECT_THROW((void)db->transaction([](Tx& tx) -> Status {
    (void)tx.exec("INSERT INTO t(n) VALUES(?)", 4);
    throw std::runtime_error("boom");
  }),
               std::runtime_error);

  auto rows = db->query("SELECT n FROM t ORDER BY n");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].getInt(0), 1);
  // The connection is free again after every outcome.
  EXPECT_TRUE(db->exec("INSERT INTO t(n) VALUES(?)", 5));
}

TEST_P(DatabaseTest, ConcurrentUseFromManyThreads) {
  makeTable();
  constexpr int kThreads = 8, kEach = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (i % 10 == 0) {
          // Read, then write: results never hold the connection.
          Status st = db->transaction([&](Tx& tx) -> Status {
            auto r = tx.query("SELECT COUNT(*) FROM t WHERE n=?", t);
            if (!r) return std::unexpected(r.error());
            auto w = tx.exec("INSERT INTO t(n,s) VALUES(?,?)", t, "事务");
            if (!w) return std::unexpected(w.error());
            return {};
          });
          if (!st) ++failures;
          continue;
        }
        auto rows = db->query("SELECT COUNT(*) FROM t WHERE n=?", t);
        if (!rows) ++failures;
        if (!db->exec("INSERT INTO t(n,s) VALUES(?,?)", t, "并发")) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto row = db->queryRow("SELECT COUNT(*), COUNT(DISTINCT n) FROM t");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((**row).getInt(0), kThreads * kEach);
  EXPECT_EQ((**row).getInt(1), kThreads);
}

TEST_P(DatabaseTest, TransactionsArrivingTogetherEachGetTheirOwnOutcome) {
  makeTable();
  // One transaction holds the writer while the others arrive, so on SQLite
  // they queue and commit together; each must still be answered with its
  // own outcome, only after its rows are committed, and a failing one must
  // not take the others' rows with it.
  ASSERT_TRUE(db->exec("INSERT INTO t(n,u) VALUES(?,?)", 300, "taken"));
  std::promise<void> inside, done;
  std::shared_future<void> release = done.get_future().share();
  std::thread holder([&] {
    (void)db->transaction([&](Tx& tx) -> Status {
      (void)tx.exec("INSERT INTO t(n) VALUES(?)", 100);
      inside.set_value();
      (void)release.wait_for(std::chrono::seconds(10));
      return {};
    });
  });
  inside.get_future().wait();
  constexpr int kCallers = 12;
  std::atomic<int> notesRun{0};
  std::vector<std::string> outcome(kCallers);
  std::vector<int64_t> seenAfter(kCallers, -1);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      Status st = db->transaction([&](Tx& tx) -> Status {
        if (auto r = tx.exec("INSERT INTO t(n,u) VALUES(?,?)", i, "u" + std::to_string(i)); !r)
          return std::unexpected(r.error());
        afterCommit([&] { ++notesRun; });
        if (i % 4 == 1) return fail("放弃 " + std::to_string(i));
        // A statement that fails on the unique column, after a good one.
        if (i % 4 == 3) {
          if (auto r = tx.exec("INSERT INTO t(n,u) VALUES(?,?)", i, "taken"); !r) return std::unexpected(r.error());
        }
        return {};
      });
      outcome[i] = st ? "ok" : st.error().message();
      auto row = db->queryRow("SELECT COUNT(*) FROM t WHERE n=?", i);
      seenAfter[i] = row && *row ? (**row).getInt(0) : -1;
    });
  }
  // A plain statement among them commits on its own.
  std::thread plain([&] { EXPECT_TRUE(db->exec("INSERT INTO t(n) VALUES(?)", 200)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  done.set_value();
  holder.join();
  plain.join();
  for (auto& t : callers) t.join();

  int ok = 0;
  for (int i = 0; i < kCallers; ++i) {
    SCOPED_TRACE(i);
    if (i % 4 == 1) {
      EXPECT_EQ(outcome[i], "放弃 " + std::to_string(i));
    } else if (i % 4 == 3) {
      EXPECT_NE(outcome[i], "ok");
    } else {
      EXPECT_EQ(outcome[i], "ok");
      ++ok;
    }
    // Committed before the caller was answered; nothing of a failed one.
    EXPECT_EQ(seenAfter[i], outcome[i] == "ok" ? 1 : 0);
  }
  EXPECT_EQ(notesRun.load(), ok);
  auto all = db->queryRow("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(all && *all);
  EXPECT_EQ((**all).getInt(0), ok + 3);
}

TEST_P(DatabaseTest, PublishedHandleAndDriver) {
  setCurrent(nullptr);
  EXPECT_EQ(current(), nullptr);
  EXPECT_EQ(driver(), "");
  uint64_t before = published().generation;
  setCurrent(db);
  EXPECT_EQ(current(), db);
  EXPECT_EQ(driver(), GetParam());
  EXPECT_NE(published().generation, before);
}

TEST_P(DatabaseTest, ReadsDoNotWaitForAnOpenWriteTransaction) {
  makeTable();
  ASSERT_TRUE(db->exec("INSERT INTO t(n) VALUES(?)", 1));
  std::promise<void> inside, done;
  std::shared_future<void> release = done.get_future().share();
  int64_t ownView = -1;
  std::thread writer([&] {
    (void)db->transaction([&](Tx& tx) -> Status {
      (void)tx.exec("INSERT INTO t(n) VALUES(?)", 2);
      auto own = db->queryRow("SELECT COUNT(*) FROM t");
      ownView = own && *own ? (**own).getInt(0) : -1;
      inside.set_value();
      // Bounded, so a reader that wrongly waits for this transaction sees
      // it committed instead of hanging the suite.
      (void)release.wait_for(std::chrono::seconds(10));
      return {};
    });
  });
  inside.get_future().wait();
  // Other threads read the committed state while the write is open.
  std::vector<int64_t> seen;
  for (int i = 0; i < 3; ++i) {
    auto r = db->queryRow("SELECT COUNT(*) FROM t WHERE n<=?", 10);
    seen.push_back(r && *r ? (**r).getInt(0) : -1);
  }
  done.set_value();
  writer.join();
  // SQLite: the transaction's thread joins it through the Database. MySQL
  // makes no such promise (another pooled connection sees the last commit).
  EXPECT_EQ(ownView, isMysql() ? 1 : 2);
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 1, 1}));
  EXPECT_EQ((**db->queryRow("SELECT COUNT(*) FROM t")).getInt(0), 2);
}

TEST_P(DatabaseTest, PoolReportsConnectionsInUseAndWaits) {
  // One MySQL connection; SQLite has its one writer either way.
  ::setenv("MOONQUILL_DB_POOL", "1", 1);
  auto d = scratch_->reopen();
  ::unsetenv("MOONQUILL_DB_POOL");
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->exec("CREATE TABLE pw (v INTEGER)"));
  auto idle = d->poolStats();
  EXPECT_EQ(idle.inUse, 0);
  EXPECT_GE(idle.open, 1);
  EXPECT_EQ(idle.max, isMysql() ? 1 : idle.max);
  EXPECT_GE(idle.max, idle.open);

  std::promise<void> inside, done;
  std::shared_future<void> release = done.get_future().share();
  std::thread holder([&] {
    (void)d->transaction([&](Tx& tx) -> Status {
      (void)tx.exec("INSERT INTO pw VALUES (1)");
      inside.set_value();
      (void)release.wait_for(std::chrono::seconds(10));
      return {};
    });
  });
  inside.get_future().wait();
  EXPECT_EQ(d->poolStats().inUse, 1);
  const uint64_t before = d->poolStats().waits;
  std::thread waiter([&] { (void)d->exec("INSERT INTO pw VALUES (2)"); });
  // Released only once the second statement is seen waiting for the pool.
  for (int i = 0; i < 10000 && d->poolStats().waiting == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(d->poolStats().waiting, 1);
  done.set_value();
  holder.join();
  waiter.join();
  auto after = d->poolStats();
  EXPECT_EQ(after.waits, before + 1);
  EXPECT_EQ(after.waiting, 0);
  EXPECT_GT(after.waitSeconds, 0.0);
  EXPECT_EQ(after.inUse, 0);
  EXPECT_EQ((**d->queryRow("SELECT COUNT(*) FROM pw")).getInt(0), 2);
}

TEST_P(DatabaseTest, CachedStatementsFollowSchemaChanges) {
  makeTable();
  ASSERT_TRUE(db->exec("INSERT INTO t(n, s) VALUES(?, ?)", 7, "seven"));
  const char* byN = "SELECT * FROM t WHERE n=?";
  auto before = db->query(byN, 7);
  ASSERT_TRUE(before) << before.error().message();
  ASSERT_EQ(before->columns().size(), 7u);

  ASSERT_TRUE(db->exec("ALTER TABLE t ADD COLUMN extra VARCHAR(10) DEFAULT 'x'"));
  auto widened = db->query(byN, 7);
  ASSERT_TRUE(widened) << widened.error().message();
  ASSERT_EQ(widened->size(), 1u);
  EXPECT_EQ((*widened)[0].getText("extra"), "x");
  EXPECT_EQ((*widened)[0].getText("s"), "seven");

  // The table goes away, then comes back with other columns.
  ASSERT_TRUE(db->exec("DROP TABLE t"));
  EXPECT_FALSE(db->query(byN, 7));
  ASSERT_TRUE(db->exec("CREATE TABLE t (n BIGINT, label VARCHAR(10))"));
  ASSERT_TRUE(db->exec("INSERT INTO t(n, label) VALUES(?, ?)", 7, "again"));
  auto recreated = db->query(byN, 7);
  ASSERT_TRUE(recreated) << recreated.error().message();
  EXPECT_EQ(recreated->columns(), (std::vector<std::string>{"n", "label"}));
  ASSERT_EQ(recreated->size(), 1u);
  EXPECT_EQ((*recreated)[0].getText("label"), "again");
}

MQ_INSTANTIATE_DB_TEST(DatabaseTest);

TEST(MysqlPool, KilledConnectionsAreReplaced) {
  mq::testing::ScratchDb s("mysql");
  if (s.skip) GTEST_SKIP() << "MQ_TEST_MYSQL is not set";
  ASSERT_TRUE(s.error.empty()) << s.error;
  auto killer = s.reopen();
  ASSERT_TRUE(killer);
  auto idOf = [](Executor& e) { return (**e.queryRow("SELECT CONNECTION_ID()")).getInt(0); };

  // An idle pooled connection killed by the server: the next statement
  // (prepared, so cached on that connection) runs on a new one.
  int64_t first = idOf(*s.db);
  ASSERT_TRUE(s.db->query("SELECT ?", 1));
  ASSERT_TRUE(killer->exec("KILL ?", first));
  // KILL returns before the connection is gone: wait until the server no
  // longer lists it.
  auto listed = [&] {
    auto r = killer->queryRow("SELECT COUNT(*) FROM information_schema.processlist WHERE id=?", first);
    return r && *r && (**r).getInt(0) > 0;
  };
  for (int i = 0; i < 10000 && listed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_FALSE(listed());
  auto again = s.db->query("SELECT ?", 2);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_NE(idOf(*s.db), first);

  // Killed inside a transaction: the transaction fails, the pool recovers.
  Status st = s.db->transaction([&](Tx& tx) -> Status {
    (void)killer->exec("KILL ?", idOf(tx));
    auto r = tx.exec("SELECT 1");
    if (!r) return std::unexpected(r.error());
    return {};
  });
  EXPECT_FALSE(st);
  EXPECT_TRUE(s.db->query("SELECT ?", 3));
}

TEST(SqliteDatabase, SecondProcessStyleHandleWaitsForTheLock) {
  mq::testing::ScratchDb s("sqlite");
  ASSERT_TRUE(s.error.empty()) << s.error;
  ASSERT_TRUE(s.db->exec("CREATE TABLE t (n INTEGER)"));
  auto other = s.reopen();  // a separate connection, as another process has
  ASSERT_TRUE(other);
  std::atomic<bool> inside{false};
  std::thread holder([&] {
    (void)s.db->transaction([&](Tx& tx) -> Status {
      (void)tx.exec("INSERT INTO t VALUES(1)");
      inside = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return {};
    });
  });
  while (!inside) std::this_thread::yield();
  auto r = other->exec("INSERT INTO t VALUES(2)");  // waits instead of "database is locked"
  holder.join();
  ASSERT_TRUE(r) << r.error().message();
  auto n = other->queryRow("SELECT COUNT(*) FROM t");
  EXPECT_EQ((**n).getInt(0), 2);
}

// The mode stored in the file's header: "wal" or a rollback mode.
std::string journalMode(const std::string& path) {
  sqlite3* h = nullptr;
  std::string mode;
  if (sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, "PRAGMA journal_mode", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      mode = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close_v2(h);
  return mode;
}

TEST(SqliteDatabase, LegacyFileIsConvertedAndCheckpointLeavesOneCompleteFile) {
  mq::testing::ScratchDb s("sqlite");
  ASSERT_TRUE(s.error.empty()) << s.error;
  s.db.reset();
  std::string legacy = (s.dir() / "legacy.db").string();
  {
    // A file as an older version left it: rollback journal, no pragmas.
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(legacy.c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h, "CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(h);
  }
  ASSERT_EQ(journalMode(legacy), "delete");
  auto opened = open("sqlite", legacy);
  ASSERT_TRUE(opened) << opened.error().message();
  auto db = std::move(*opened);
  EXPECT_EQ(journalMode(legacy), "wal");
  for (int i = 2; i <= 50; ++i) ASSERT_TRUE(db->exec("INSERT INTO t VALUES (?)", i));
  ASSERT_TRUE(db->query("SELECT COUNT(*) FROM t"));  // a read connection is open too
  EXPECT_GT(std::filesystem::file_size(legacy + "-wal"), 0u);

  // After a checkpoint the file alone holds everything: a copy of it
  // without the log opens with every row.
  auto st = db->checkpoint();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(std::filesystem::file_size(legacy + "-wal"), 0u);
  std::string copy = (s.dir() / "copy.db").string();
  std::filesystem::copy_file(legacy, copy);
  auto copied = open("sqlite", copy);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ((**(*copied)->queryRow("SELECT COUNT(*), SUM(n) FROM t")).getInt(1), 50 * 51 / 2);

  // closeCurrent checkpoints the published handle and unpublishes it.
  ASSERT_TRUE(db->exec("INSERT INTO t VALUES (51)"));
  setCurrent(db);
  ASSERT_TRUE(closeCurrent());
  EXPECT_EQ(current(), nullptr);
  EXPECT_EQ(std::filesystem::file_size(legacy + "-wal"), 0u);
  db.reset();
  EXPECT_FALSE(std::filesystem::exists(legacy + "-wal"));  // the last close removes it
}

TEST(OpenDatabase, RejectsUnknownKindAndBadDsn) {
  auto k = open("oracle", "x");
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message(), "不支持的数据库类型: oracle");
  EXPECT_FALSE(open("mysql", "no slash here"));
  // Nothing listens on port 1.
  EXPECT_FALSE(open("mysql", "u:p@tcp(127.0.0.1:1)/db?timeout=2s"));
}

}  // namespace
}  // namespace mq::db
