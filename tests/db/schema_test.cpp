/*
 * Runs Migrate against fresh and older layouts on both database kinds. Through the schema_version
 * table, Migrate records each applied step and skips recorded ones on later starts. Recording
 * wraps a Database and keeps the text of every statement Migrate sends, including those inside
 * transactions. Its upgrades() drops repeatable creations, reads and lease statements, so a test
 * can check which real changes a start made. The remaining tests check how schemaFor expands per
 * dialect, the error text when table creation fails, and how Connect picks the SQLite file,
 * creates directories and keeps the published handle after a failure.
 */
#include "db/schema.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "db/db_fixture.h"

namespace mq::db {
namespace {

using mq::testing::DbTest;

// Forwards to a database and keeps the text of every statement, including
// those made inside transactions.
class Recording final : public Database {
 public:
  // Holds a reference only, so the wrapped Database must outlive this Recording.
  explicit Recording(Database& db) : db_(db) {}
  std::string_view kind() const override { return db_.kind(); }
  // The text is stored before forwarding, so statements that fail are recorded too.
  Result<ExecResult> execParams(std::string_view sql, std::span<const Param> args) override {
    seen.emplace_back(sql);
    return db_.execParams(sql, args);
  }
  Result<Rows> queryParams(std::string_view sql, std::span<const Param> args) override {
    seen.emplace_back(sql);
    return db_.queryParams(sql, args);
  }
  Status ping() override { return db_.ping(); }
  Status transaction(const std::function<Status(Tx&)>& fn) override {
    // The real transaction's Tx is wrapped for the length of fn, so statements sent inside a
    // transaction land in the same seen list, in sending order.
    return db_.transaction([&](Tx& inner) {
      RecordingTx tx(inner, seen);
      return fn(tx);
    });
  }
  // Statements that change the schema or data, or inspect the catalogue.
  std::vector<std::string> upgrades() const {
    std::vector<std::string> out;
    // rfind(prefix, 0) == 0 is a starts-with test. " leases " needs spaces on both sides, so only
    // the table name matches, not a word containing it.
    for (const auto& sql : seen) {
      // Creating tables, and the search index's triggers (made "if not
      // exists", or dropped "if exists" where the index engine is missing),
      // is repeatable, reads change nothing, and the upgrade lease (MySQL)
      // is not the schema: none of them is an upgrade.
      if (sql.rfind("CREATE TABLE IF NOT EXISTS", 0) == 0 || sql.rfind("CREATE TRIGGER IF NOT EXISTS", 0) == 0 ||
          sql.rfind("DROP TRIGGER IF EXISTS", 0) == 0 || sql.rfind("SELECT ", 0) == 0 ||
          sql.find(" leases ") != std::string::npos)
        continue;
      out.push_back(sql);
    }
    return out;
  }
  std::vector<std::string> seen;

 private:
  // Lives on the stack of one transaction callback and refers to the inner Tx and to the owner's
  // list. Neither may be kept past that call.
  class RecordingTx final : public Tx {
   public:
    RecordingTx(Tx& tx, std::vector<std::string>& seen) : tx_(tx), seen_(seen) {}
    std::string_view kind() const override { return tx_.kind(); }
    Result<ExecResult> execParams(std::string_view sql, std::span<const Param> args) override {
      seen_.emplace_back(sql);
      return tx_.execParams(sql, args);
    }
    Result<Rows> queryParams(std::string_view sql, std::span<const Param> args) override {
      seen_.emplace_back(sql);
      return tx_.queryParams(sql, args);
    }

   private:
    Tx& tx_;
    std::vector<std::string>& seen_;
  };
  Database& db_;
};

class SchemaTest : public DbTest {
 protected:
  // name → number of indexed columns, for our idx_* indexes.
  std::map<std::string, int64_t> indexes() {
    auto rows = isMysql() ? db->query(
                                "SELECT index_name, COUNT(*) FROM information_schema.statistics "
                                "WHERE table_schema=DATABASE() AND index_name LIKE 'idx%' GROUP BY index_name")
                          : db->query(
                                "SELECT m.name, COUNT(*) FROM sqlite_master m, pragma_index_info(m.name) "
                                "WHERE m.type='index' AND m.name LIKE 'idx%' GROUP BY m.name");
    std::map<std::string, int64_t> out;
    if (!rows) {
      // The failure is non-fatal and the map comes back empty, so the caller's comparison fails
      // with the real error already reported.
      ADD_FAILURE() << rows.error().message();
      return out;
    }
    for (const auto& r : *rows) out[r.getText(0)] = r.getInt(1);
    return out;
  }
  std::vector<std::string> columnsOf(const std::string& table) {
    // WHERE 1=0 returns no rows but keeps the column names. A missing table yields an empty list.
    auto rows = db->query("SELECT * FROM " + table + " WHERE 1=0");
    return rows ? rows->columns() : std::vector<std::string>{};
  }
  std::set<int64_t> recordedSteps() {
    std::set<int64_t> out;
    // A missing schema_version table reads as no recorded steps.
    auto rows = db->query("SELECT step FROM schema_version");
    if (rows)
      for (const auto& r : *rows) out.insert(r.getInt(0));
    return out;
  }
};

// The exact step numbers a complete Migrate records. A step added or removed must change this set,
// or every test comparing against it fails.
const std::set<int64_t> kAllSteps{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 20};

TEST_P(SchemaTest, MigrateTwiceLeavesOneCopyOfEachIndex) {
  ASSERT_TRUE(Migrate(*db));
  auto second = Migrate(*db);
  ASSERT_TRUE(second) << second.error().message();
  // The second value is each index's column count: idx_likes_uniq covers 2 columns and
  // idx_comments_post_status covers 3.
  std::map<std::string, int64_t> want{{"idx_comments_post", 1}, {"idx_likes_post", 1}, {"idx_likes_uniq", 2},
                                      {"idx_media_post", 1},    {"idx_posts_created", 1}, {"idx_posts_topic", 1},
                                      {"idx_mod_logs_created", 1}, {"idx_comments_post_status", 3},
                                      {"idx_flood_hits_bucket", 2}};
  // SQLite needs its own index for names compared without ASCII case.
  if (!isMysql()) want["idx_users_name_nocase"] = 1;
  EXPECT_EQ(indexes(), want);
  EXPECT_EQ(columnsOf("posts"),
            (std::vector<std::string>{"id", "user_id", "nickname", "content", "topic_id", "ip", "fingerprint", "status",
                                      "like_count", "comment_count", "is_admin", "badges", "ai_reviewed",
                                      "created_at"}));
  // Column defaults apply, including the Chinese one.
  ASSERT_TRUE(db->exec("INSERT INTO posts(content, created_at) VALUES(?, ?)", "你好", "2026-12-14T13:06:57Z"));
  auto row = db->queryRow("SELECT nickname, status, like_count, badges FROM posts");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((**row).getText(0), "匿名");
  EXPECT_EQ((**row).getInt(1), 1);
  EXPECT_EQ((**row).getInt(2), 0);
  EXPECT_EQ((**row).getText(3), "");
}

TEST_P(SchemaTest, MysqlUsesUnsignedBigKeysAndMediumText) {
  if (!isMysql()) GTEST_SKIP() << "MySQL dialect only";
  ASSERT_TRUE(Migrate(*db));
  // ORDER BY column_name returns content, id, status, which is the row order the indexes below
  // rely on.
  auto rows = db->query(
      "SELECT column_name, column_type, extra FROM information_schema.columns "
      "WHERE table_schema=DATABASE() AND table_name='posts' AND column_name IN ('id','content','status')"
      " ORDER BY column_name");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].getText(1), "mediumtext");
  EXPECT_EQ((*rows)[1].getText(1), "bigint(20) unsigned");
  EXPECT_EQ((*rows)[1].getText(2), "auto_increment");
  EXPECT_EQ((*rows)[2].getText(1), "int(11)");
  // Emoji need utf8mb4 in the columns.
  ASSERT_TRUE(db->exec("INSERT INTO posts(content) VALUES(?)", "🌙表白"));
  EXPECT_EQ((**db->queryRow("SELECT content FROM posts")).getText(0), "🌙表白");
}

TEST_P(SchemaTest, LegacyApiKeyColumnIsRenamed) {
  // The older layout names the column key, which needs quoting as a reserved word: backticks for
  // MySQL, double quotes for SQLite.
  ASSERT_TRUE(db->exec(isMysql() ? "CREATE TABLE apikeys (id INT PRIMARY KEY AUTO_INCREMENT, name VARCHAR(64), "
                                   "`key` VARCHAR(64) NOT NULL UNIQUE, status INT DEFAULT 1, last_used VARCHAR(40), "
                                   "created_at VARCHAR(40))"
                                 : "CREATE TABLE apikeys (id INTEGER PRIMARY KEY AUTOINCREMENT, name VARCHAR(64), "
                                   "\"key\" VARCHAR(64) NOT NULL UNIQUE, status INTEGER DEFAULT 1, "
                                   "last_used VARCHAR(40), created_at VARCHAR(40))"));
  ASSERT_TRUE(db->exec(isMysql() ? "INSERT INTO apikeys(name, `key`) VALUES(?, ?)"
                                 : "INSERT INTO apikeys(name, \"key\") VALUES(?, ?)",
                       "旧", "k123"));
  // Migrate must rename the column to api_key and keep the row that was stored under the old name.
  ASSERT_TRUE(Migrate(*db));
  auto cols = columnsOf("apikeys");
  EXPECT_NE(std::find(cols.begin(), cols.end(), "api_key"), cols.end());
  EXPECT_EQ(std::find(cols.begin(), cols.end(), "key"), cols.end());
  auto row = db->queryRow("SELECT name FROM apikeys WHERE api_key=?", "k123");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((**row).getText(0), "旧");
}

TEST_P(SchemaTest, DuplicateLikesCollapseToTheOldest) {
  // An older database: likes without the unique index, holding duplicates.
  ASSERT_TRUE(db->exec(isMysql() ? "CREATE TABLE likes (id BIGINT UNSIGNED PRIMARY KEY AUTO_INCREMENT, post_id INT "
                                   "DEFAULT 0, user_id INT DEFAULT 0, fingerprint VARCHAR(128) DEFAULT '', "
                                   "created_at VARCHAR(40))"
                                 : "CREATE TABLE likes (id INTEGER PRIMARY KEY AUTOINCREMENT, post_id INTEGER DEFAULT "
                                   "0, user_id INTEGER DEFAULT 0, fingerprint VARCHAR(128) DEFAULT '', "
                                   "created_at VARCHAR(40))"));
  struct Like { int post; const char* fp; const char* at; };
  // Ids 1 to 5 are given in order. Post 1 with fpA appears three times (ids 1, 2 and 5), so only
  // ids 1, 3 and 4 should remain, and id 1 keeps "first".
  for (Like l : {Like{1, "fpA", "first"}, Like{1, "fpA", "second"}, Like{1, "fpB", "other"}, Like{2, "fpA", "p2"},
                 Like{1, "fpA", "third"}}) {
    ASSERT_TRUE(db->exec("INSERT INTO likes(post_id, fingerprint, created_at) VALUES(?,?,?)", l.post, l.fp, l.at));
  }
  ASSERT_TRUE(Migrate(*db));
  auto rows = db->query("SELECT id, created_at FROM likes ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].getInt(0), 1);
  EXPECT_EQ((*rows)[0].getText(1), "first");
  EXPECT_EQ((*rows)[1].getText(1), "other");
  EXPECT_EQ((*rows)[2].getText(1), "p2");
  // With the unique index in place, a fourth (post 1, fpA) like is refused as a duplicate key, not
  // silently stored.
  auto again = db->exec("INSERT INTO likes(post_id, fingerprint) VALUES(?,?)", 1, "fpA");
  ASSERT_FALSE(again);
  EXPECT_TRUE(isDuplicateKey(again.error())) << again.error().message();
  EXPECT_EQ(recordedSteps(), kAllSteps);
}

TEST_P(SchemaTest, RecordedStepsAreNotRunAgain) {
  Recording first(*db);
  ASSERT_TRUE(Migrate(first));
  EXPECT_EQ(recordedSteps(), kAllSteps);
  // A fresh database has every column already: only the indexes are made.
  for (const auto& sql : first.seen) EXPECT_EQ(sql.find("ALTER TABLE"), std::string::npos) << sql;

  Recording again(*db);
  ASSERT_TRUE(Migrate(again));
  EXPECT_EQ(again.upgrades(), std::vector<std::string>{});

  // A database made before steps were recorded is inspected and adopted
  // without any change, then starts like an up-to-date one.
  ASSERT_TRUE(db->exec("DROP TABLE schema_version"));
  Recording adopt(*db);
  ASSERT_TRUE(Migrate(adopt));
  EXPECT_EQ(recordedSteps(), kAllSteps);
  for (const auto& sql : adopt.upgrades()) {
    for (const char* change : {"ALTER", "CREATE INDEX", "CREATE UNIQUE", "DELETE", "DROP"})
      EXPECT_EQ(sql.find(change), std::string::npos) << sql;
  }
  Recording later(*db);
  ASSERT_TRUE(Migrate(later));
  EXPECT_EQ(later.upgrades(), std::vector<std::string>{});
}

TEST_P(SchemaTest, FailedStepIsRetriedAtTheNextStart) {
  // A step that fails (its table lacks the column) stays unrecorded, does
  // not fail the start, and is made at the next start.
  ASSERT_TRUE(Migrate(*db));
  ASSERT_TRUE(db->exec("DELETE FROM schema_version WHERE step=?", 9));
  ASSERT_TRUE(db->exec("DROP INDEX idx_posts_topic" + std::string(isMysql() ? " ON posts" : "")));
  ASSERT_TRUE(db->exec("ALTER TABLE posts RENAME TO posts_away"));
  ASSERT_TRUE(db->exec("CREATE TABLE posts (x INTEGER)"));  // no topic_id: the step fails
  // The start succeeds even though step 9 failed. The step stays unrecorded, so the next Migrate,
  // run after the real posts table is back, creates the index.
  ASSERT_TRUE(Migrate(*db));
  EXPECT_FALSE(recordedSteps().contains(9));
  ASSERT_TRUE(db->exec("DROP TABLE posts"));
  ASSERT_TRUE(db->exec("ALTER TABLE posts_away RENAME TO posts"));
  ASSERT_TRUE(Migrate(*db));
  EXPECT_EQ(recordedSteps(), kAllSteps);
  EXPECT_EQ(indexes().count("idx_posts_topic"), 1u);
}

TEST_P(SchemaTest, SimultaneousStartsUpgradeOnce) {
  if (!isMysql()) GTEST_SKIP() << "an SQLite file serves one process";
  // Two instances starting at once on a fresh database: both start, and
  // every schema change is made by one of them, once.
  auto other = scratch_->reopen();
  ASSERT_TRUE(other);
  // Each thread migrates through its own connection and its own Recording, so each instance's
  // statements are kept apart.
  Recording a(*db), b(*other);
  Status ra, rb;
  std::thread ta([&] { ra = Migrate(a); }), tb([&] { rb = Migrate(b); });
  ta.join();
  tb.join();
  ASSERT_TRUE(ra) << ra.error().message();
  ASSERT_TRUE(rb) << rb.error().message();
  EXPECT_EQ(recordedSteps(), kAllSteps);
  auto rows = db->queryRow("SELECT COUNT(*) FROM schema_version");
  ASSERT_TRUE(rows && *rows);
  // Exactly one schema_version row per step, so neither instance recorded a step twice.
  EXPECT_EQ((**rows).getInt(0), static_cast<int64_t>(kAllSteps.size()));
  std::map<std::string, int> made;
  // Statements are counted by their text across both recordings. Any change made by both instances
  // reaches 2 and fails below. made must not be empty, which shows that changes were actually
  // seen.
  for (const Recording* r : {&a, &b}) {
    for (const auto& sql : r->upgrades()) {
      // The search index's progress record is kept at every start.
      if (sql.find("search_index_state") != std::string::npos) continue;
      for (const char* change : {"ALTER", "CREATE INDEX", "CREATE UNIQUE", "DELETE", "DROP"})
        if (sql.find(change) != std::string::npos) ++made[sql];
    }
  }
  EXPECT_FALSE(made.empty());
  for (const auto& [sql, n] : made) EXPECT_EQ(n, 1) << sql;
  EXPECT_EQ(indexes().count("idx_likes_uniq"), 1u);
}

MQ_INSTANTIATE_DB_TEST(SchemaTest);

TEST(Schema, PlaceholdersExpandPerDialect) {
  std::string s = schemaFor("sqlite"), m = schemaFor("mysql");
  // No '{' may remain, which shows every placeholder was expanded for both dialects.
  for (const auto& t : {s, m}) EXPECT_EQ(t.find('{'), std::string::npos);
  EXPECT_NE(s.find("id INTEGER PRIMARY KEY AUTOINCREMENT"), std::string::npos);
  EXPECT_NE(m.find("id BIGINT UNSIGNED PRIMARY KEY AUTO_INCREMENT"), std::string::npos);
  EXPECT_NE(m.find("content MEDIUMTEXT"), std::string::npos);
  EXPECT_EQ(s.find("MEDIUMTEXT"), std::string::npos);
  // The first "settings (" must begin the k VARCHAR(64) PRIMARY KEY line, so the settings table
  // starts with that column in SQLite.
  EXPECT_EQ(s.find("settings (\n  k VARCHAR(64) PRIMARY KEY"), s.find("settings ("));
}

TEST(Schema, FailingTableCreationNamesTheStatement) {
  mq::testing::ScratchDb s("sqlite");
  ASSERT_TRUE(s.error.empty());
  // An index named like a table makes that table's creation fail.
  ASSERT_TRUE(s.db->exec("CREATE TABLE other (x INTEGER)"));
  // SQLite keeps tables and indexes in one namespace, so an index named comments makes CREATE
  // TABLE comments fail.
  ASSERT_TRUE(s.db->exec("CREATE INDEX comments ON other (x)"));
  auto r = Migrate(*s.db);
  ASSERT_FALSE(r);
  // The error starts with the migration-failed prefix and quotes the failing statement after "
  // SQL: ".
  EXPECT_EQ(r.error().message().rfind("迁移失败: ", 0), 0u) << r.error().message();
  EXPECT_NE(r.error().message().find(" SQL: CREATE TABLE IF NOT EXISTS comments ("), std::string::npos);
  // Tables created before it remain.
  EXPECT_TRUE(s.db->query("SELECT id FROM medias"));
}

// Each test gets a random root under tempRoot. TearDown clears the published handle and removes
// the root.
class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override { root = mq::testing::tempRoot() / ("mq-connect-" + RandomHex(6)); }
  void TearDown() override {
    setCurrent(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::filesystem::path root;
};

TEST_F(ConnectTest, SqliteFileRuleAndDirectoryCreation) {
  // Both an empty SQLitePath and "data/moonquill.db" resolve to moonquill.db inside DataDir.
  // Connect must create the nested directories that lead there.
  for (const char* sqlitePath : {"", "data/moonquill.db"}) {
    SCOPED_TRACE(sqlitePath);
    Config c;
    c.DataDir = (root / sqlitePath / "nested" / "data").string();
    c.SQLitePath = sqlitePath;
    EXPECT_EQ(sqliteFile(c), c.DataDir + "/moonquill.db");
    ASSERT_TRUE(Connect(c));
    EXPECT_EQ(driver(), "sqlite");
    ASSERT_TRUE(Migrate());
    EXPECT_TRUE(std::filesystem::exists(c.DataDir + "/moonquill.db"));
    struct stat st {};
    ASSERT_EQ(::stat(c.DataDir.c_str(), &st), 0);
    // Group and other write bits are masked off, so the check passes for 0755 and also for 0775 or
    // 0777 from a looser umask.
    EXPECT_EQ(st.st_mode & 0777 & ~0022, 0755u & ~0022u);
  }
  Config own;
  // Any other path is used as given, and its missing parent directories are created too.
  own.SQLitePath = (root / "elsewhere" / "my.db").string();
  EXPECT_EQ(sqliteFile(own), own.SQLitePath);
  ASSERT_TRUE(Connect(own));
  EXPECT_TRUE(std::filesystem::exists(own.SQLitePath));
}

// The handle from the first Connect must stay current() after three failures: an unsupported type,
// a data directory blocked by a regular file (which must carry a cause), and an unreachable MySQL
// port with a 2-second timeout.
TEST_F(ConnectTest, FailuresKeepThePublishedHandle) {
  Config good;
  good.DataDir = root.string();
  ASSERT_TRUE(Connect(good));
  auto before = current();

  Config other;
  other.DBType = "oracle";
  auto r = Connect(other);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "不支持的数据库类型: oracle");

  std::filesystem::create_directories(root);
  std::ofstream(root / "afile") << "x";
  Config blocked;
  blocked.DataDir = (root / "afile" / "sub").string();
  r = Connect(blocked);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("创建数据库目录失败: ", 0), 0u) << r.error().message();
  ASSERT_NE(r.error().cause(), nullptr);

  Config badMysql;
  badMysql.DBType = "mysql";
  badMysql.MySQLDsn = "u:p@tcp(127.0.0.1:1)/d?timeout=2s";
  EXPECT_FALSE(Connect(badMysql));
  EXPECT_EQ(current(), before);
}

TEST_F(ConnectTest, MysqlFromConfiguration) {
  mq::testing::ScratchDb s("mysql");
  if (s.skip) GTEST_SKIP() << "MQ_TEST_MYSQL is not set";
  ASSERT_TRUE(s.error.empty()) << s.error;
  Config c;
  c.DBType = "mysql";
  // The scratch DSN gets the usual parameters appended, and Connect publishes the handle that the
  // argument-less Migrate() uses.
  c.MySQLDsn = s.dsn() + "?parseTime=false&loc=UTC&charset=utf8mb4";
  auto r = Connect(c);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(driver(), "mysql");
  EXPECT_TRUE(Migrate());
  // Clears the published handle while s is still alive, before ScratchDb's destructor drops the
  // database, rather than leaving it to TearDown.
  setCurrent(nullptr);
}

}  // namespace
}  // namespace mq::db
