/*
 * Runs the legacy import against the database backends that DbTest is instantiated for, using a
 * fixture SQLite file in the older schema and its uploads folder. migrate::Run takes the legacy
 * data file, an optional legacy uploads folder, a dry-run flag and the target from LegacyDirs. It
 * returns a status plus per-table statistics, which are compared as JSON with the fixture's
 * expected first-run and repeat-run figures. The tests cover a full import and its repeat, dry
 * runs, refused folders and files, mariadb-dump output, and how copied media behave when a file is
 * a hard link or a batch is rolled back.
 */
#include "migrate/importer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "db/dsn.h"
#include "db/schema.h"
#include "migrate/legacy_fixture.h"

namespace mq::migrate {
namespace {

namespace fs = std::filesystem;
using ::mq::testing::DbTest;
using ::mq::testing::LegacyDirs;

class ImportTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // DbTest::SetUp may skip an unavailable backend or fail; returning here avoids migrating a
    // database that is not there.
    if (IsSkipped() || HasFatalFailure()) return;
    // The current schema must exist before importing.
    ASSERT_TRUE(db::Migrate(*db));
    legacyFile = dirs.root / "old" / "data.db";
    ASSERT_EQ(::mq::testing::makeLegacySqlite(legacyFile), "");
  }
  int64_t count(const std::string& sql) {
    auto r = db->queryRow(sql);
    // -1 marks a failed query or a missing row, which no COUNT result can equal.
    return r && *r ? (*r)->getInt(0) : -1;
  }
  // The first row's columns joined by "|".
  std::string text(const std::string& sql) {
    auto r = db->queryRow(sql);
    if (!r || !*r) return "<none>";
    std::string out;
    for (size_t i = 0; i < (*r)->size(); ++i) out += (i ? "|" : "") + (*r)->getText(i);
    return out;
  }

  LegacyDirs dirs;
  fs::path legacyFile;
};

TEST_P(ImportTest, ImportsEveryTableAndARepeatWritesNothing) {
  // No legacy uploads folder is given, and this is not a dry run.
  Outcome out = migrate::Run(legacyFile.string(), "", false, dirs.target(db));
  ASSERT_TRUE(out.status) << out.status.error().message();
  EXPECT_EQ(out.stats.toJSON(), ::mq::testing::firstRunStats("sqlite"));

  // Quotes, semicolons, commas, parentheses and -- inside content survive, and the legacy time
  // comes back in UTC ISO form.
  EXPECT_EQ(text("SELECT status,like_count,nickname,content,ip,created_at,"
                 "comment_count FROM posts WHERE id=1"),
            "0|3|小明|It's; a test, (really) -- ok|1.1.1.1|2024-01-02T03:04:05Z|1");
  EXPECT_EQ(text("SELECT t.name FROM posts p JOIN topics t ON t.id=p.topic_id WHERE p.id=1"), "闲聊");
  EXPECT_EQ(text("SELECT status,nickname,is_admin,created_at FROM posts WHERE id=2"),
            "1|匿名|1|2024-01-02T20:05:06Z");
  // The post that had no id must get one above the two legacy ids.
  EXPECT_GT(count("SELECT id FROM posts WHERE content='没有编号'"), 2) << "an id-less post gets a new id";
  // A post with like_count 3 gets three likes, fingerprinted legacy-<post>-0 to legacy-<post>-2.
  EXPECT_EQ(count("SELECT COUNT(*) FROM likes WHERE post_id=1 AND fingerprint IN "
                  "('legacy-1-0','legacy-1-1','legacy-1-2')"),
            3);

  // Media: copied under unique names; the link and the non-media name are not.
  auto rows = db->query("SELECT type, path FROM medias ORDER BY id");
  ASSERT_TRUE(rows);
  std::set<std::string> paths;
  std::vector<std::string> types;
  for (const auto& r : *rows) {
    paths.insert(r.getText(1));
    types.push_back(r.getText(0));
    std::string name = r.getText(1).substr(std::string("/uploads/legacy/").size());
    EXPECT_TRUE(fs::is_regular_file(dirs.uploads / "legacy" / name)) << name;
  }
  // Four distinct paths, each an existing file under uploads/legacy; a.jpg keeps its name.
  EXPECT_EQ(paths.size(), 4u);
  EXPECT_TRUE(paths.count("/uploads/legacy/a.jpg"));
  EXPECT_EQ(types, (std::vector<std::string>{"image", "video", "image", "image"}));
  // evil.jpg must not have been copied into the folder.
  for (const auto& e : fs::directory_iterator(dirs.uploads / "legacy"))
    EXPECT_NE(e.path().filename().string(), "evil.jpg");

  EXPECT_EQ(count("SELECT COUNT(*) FROM comments WHERE id=10 AND ip='2.2.2.2' AND content='评论一'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM comments WHERE content='无号评论' AND id>0 AND post_id=2"), 1);
  EXPECT_EQ(text("SELECT title,content FROM notices"),
            "欢迎来到新版表白墙这是一条很长很长的公告|欢迎来到新版表白墙这是一条很长很长的公告内容");
  EXPECT_EQ(text("SELECT email,password,status FROM users WHERE username='bob'"),
            "legacy_2@legacy.invalid|$2a$10$def|1");
  // carol must not be imported as a user.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE username='carol'"), 0);
  EXPECT_EQ(text("SELECT role,perms FROM admins WHERE username='ed'"), "custom|[]");
  EXPECT_EQ(text("SELECT reason,status,reporter_ip FROM reports WHERE id=5"), "spam：ads|0|3.3.3.3");

  // The same import again must report the repeat figures and leave posts at 3 and media at 4.
  Outcome again = migrate::Run(legacyFile.string(), "", false, dirs.target(db));
  ASSERT_TRUE(again.status) << again.status.error().message();
  EXPECT_EQ(again.stats.toJSON(), ::mq::testing::repeatRunStats("sqlite"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM posts"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM medias"), 4);
}

TEST_P(ImportTest, DryRunCountsWithoutWriting) {
  // A dry run with the uploads folder reports the first-run figures, but writes no row in any of
  // the ten tables and creates no media folder.
  Outcome out = migrate::Run(legacyFile.string(), dirs.legacy.string(), true, dirs.target(db));
  ASSERT_TRUE(out.status) << out.status.error().message();
  EXPECT_EQ(out.stats.toJSON(), ::mq::testing::firstRunStats("sqlite"));
  for (const char* t : {"posts", "topics", "likes", "medias", "comments", "notices", "users", "admins", "bans", "reports"})
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + t), 0) << t;
  EXPECT_FALSE(fs::exists(dirs.uploads / "legacy"));
}

TEST_P(ImportTest, RefusesAnUploadsFolderOverlappingTheSiteFolders) {
  // The data folder, a folder inside the upload folder and the test root must each be refused with
  // the same message.
  for (const auto& folder : {dirs.data, dirs.uploads / "legacy", dirs.root}) {
    fs::create_directories(folder);
    Outcome out = migrate::Run(legacyFile.string(), folder.string(), false, dirs.target(db));
    ASSERT_FALSE(out.status) << folder;
    EXPECT_EQ(out.status.error().message(), "旧版 uploads 目录不能是本站的数据目录或上传目录，也不能包含它们或位于其中");
  }
  // No refused run writes a post.
  EXPECT_EQ(count("SELECT COUNT(*) FROM posts"), 0);
}

TEST_P(ImportTest, RefusesFilesItCannotUse) {
  // Each unusable source fails with its own message: a missing file, an empty file, text with no
  // table, and a dump whose only table is not posts.
  EXPECT_EQ(migrate::Run((dirs.root / "none.db").string(), "", false, dirs.target(db)).status.error().message(),
            "找不到旧版数据文件: " + (dirs.root / "none.db").string());
  ::mq::testing::writeFile(dirs.root / "empty.sql", "");
  EXPECT_EQ(migrate::Run((dirs.root / "empty.sql").string(), "", false, dirs.target(db)).status.error().message(),
            "无法识别旧版数据文件: 文件内容为空");
  ::mq::testing::writeFile(dirs.root / "notes.sql", "hello, world");
  EXPECT_EQ(migrate::Run((dirs.root / "notes.sql").string(), "", false, dirs.target(db)).status.error().message(),
            "无法识别旧版数据文件: 未能从文件中解析出任何数据表，请确认这是 MySQL 导出的 .sql 文件");
  ::mq::testing::writeFile(dirs.root / "other.sql", "CREATE TABLE `things` (`id` int);");
  EXPECT_EQ(migrate::Run((dirs.root / "other.sql").string(), "", false, dirs.target(db)).status.error().message(),
            "数据源中找不到 posts 表，请确认这是旧版 MoonQuill 的数据库（data.db 或导出的 .sql）");
}

// The same data set kept in MariaDB and dumped by mariadb-dump in its usual
// variants; each dump imports like the SQLite file.
TEST_P(ImportTest, ImportsMariadbDumps) {
  ::mq::testing::ScratchDb legacy("mysql");
  if (legacy.skip) GTEST_SKIP() << "MQ_TEST_MYSQL is not set";
  ASSERT_TRUE(legacy.error.empty()) << legacy.error;
  // Fills the legacy database with the fixture's statements, using BLOB for binary columns.
  for (const auto& sql : ::mq::testing::legacyStatements("BLOB")) ASSERT_TRUE(legacy.db->exec(sql)) << sql;
  auto dsn = db::parseDsn(legacy.dsn());
  ASSERT_TRUE(dsn) << dsn.error().message();
  // The password goes through the environment, not the command line.
  ::setenv("MYSQL_PWD", dsn->password.c_str(), 1);

  // Each variant changes how rows are written: one INSERT per row, INSERT IGNORE, hex literals for
  // binary data, or column lists.
  for (const char* variant : {"--extended-insert", "--skip-extended-insert", "--insert-ignore", "--hex-blob",
                              "--skip-extended-insert --complete-insert --hex-blob"}) {
    SCOPED_TRACE(variant);
    fs::path dump = dirs.root / "old" / "dump.sql";
    std::string cmd = fmt::format("mariadb-dump -h{} -P{} -u{} --skip-ssl {} {} > '{}' 2>/dev/null", dsn->host,
                                  dsn->port, dsn->user, variant, dsn->dbname, dump.string());
    // stderr is discarded, so only the exit code reports a dump failure.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

    ::mq::testing::ScratchDb target(GetParam());
    ASSERT_TRUE(target.error.empty()) << target.error;
    ASSERT_TRUE(db::Migrate(*target.db));
    LegacyDirs fresh;
    // copy_symlinks copies links as links rather than their targets.
    fs::copy(dirs.legacy, fresh.legacy, fs::copy_options::overwrite_existing | fs::copy_options::copy_symlinks);
    Outcome out = migrate::Run(dump.string(), fresh.legacy.string(), false, fresh.target(target.db));
    ASSERT_TRUE(out.status) << out.status.error().message();
    EXPECT_EQ(out.stats.toJSON(), ::mq::testing::firstRunStats("mysqldump"));
    auto content = target.db->queryRow("SELECT content FROM posts WHERE id=1");
    ASSERT_TRUE(content && *content);
    EXPECT_EQ((*content)->getText(0), "It's; a test, (really) -- ok");
    Outcome again = migrate::Run(dump.string(), fresh.legacy.string(), false, fresh.target(target.db));
    // Only the repeat's statistics are checked, not its status.
    EXPECT_EQ(again.stats.toJSON(), ::mq::testing::repeatRunStats("mysqldump"));
  }
}

TEST_P(ImportTest, NeverPublishesHardLinksAndRemovesCopiesOfARolledBackBatch) {
  // A second name of the site's config.json inside the legacy folder.
  fs::create_hard_link(dirs.data / "config.json", dirs.legacy / "h.jpg");
  const auto dump = dirs.root / "old" / "dump.sql";
  ::mq::testing::writeFile(dump,
                           "INSERT INTO `posts` (`id`,`content`,`media`) VALUES "
                           "(1,'a','[{\"file\":\"a.jpg\"},{\"file\":\"h.jpg\"}]'),(2,'b','[{\"file\":\"v.mp4\"}]');");
  Outcome out = migrate::Run(dump.string(), dirs.legacy.string(), false, dirs.target(db));
  ASSERT_TRUE(out.status) << out.status.error().message();
  // a.jpg and v.mp4 are copied; h.jpg, a second name of the config file, is counted as missing
  // instead.
  EXPECT_EQ(out.stats.Media, 2);
  EXPECT_EQ(out.stats.Missing, 1);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dirs.uploads / "legacy")) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"a.jpg", "v.mp4"}));

  // A write failing in the middle of a batch: its posts are rolled back and
  // so are the files it copied; files of earlier runs stay.
  if (isMysql()) return;  // the failure is arranged with an SQLite trigger
  // The trigger aborts only the insert of post 5; posts 3 and 4 arrive in the same statement.
  ASSERT_TRUE(db->exec("CREATE TRIGGER refuse_post BEFORE INSERT ON posts WHEN NEW.id = 5 "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  ::mq::testing::writeFile(dump,
                           "INSERT INTO `posts` (`id`,`content`,`media`) VALUES "
                           "(3,'c','[{\"file\":\"a.jpg\"}]'),(4,'d','[{\"file\":\"b.webp\"}]'),(5,'e','');");
  Outcome failed = migrate::Run(dump.string(), dirs.legacy.string(), false, dirs.target(db));
  ASSERT_FALSE(failed.status);
  // The error names the post whose write failed.
  EXPECT_NE(failed.status.error().message().find("写入帖子 #5 失败"), std::string::npos);
  // Posts 3 and 4 are rolled back together with 5.
  EXPECT_EQ(count("SELECT COUNT(*) FROM posts WHERE id IN (3,4,5)"), 0);
  names.clear();
  for (const auto& e : fs::directory_iterator(dirs.uploads / "legacy")) names.insert(e.path().filename().string());
  // The folder holds exactly the first run's two files, so nothing copied for posts 3 to 5
  // remains.
  EXPECT_EQ(names, (std::set<std::string>{"a.jpg", "v.mp4"}));
}

MQ_INSTANTIATE_DB_TEST(ImportTest);

TEST(LegacyTime, FormsBecomeUtc) {
  // Surrounding spaces are trimmed, and an offset is subtracted to reach UTC: +08:00 moves the
  // clock back eight hours, here into the previous day. A missing zone is taken as UTC, fractional
  // seconds are dropped, and a bare date gets midnight.
  EXPECT_EQ(parseLegacyTime(" 2024-02-29 23:59:58 "), "2024-02-29T23:59:58Z");
  EXPECT_EQ(parseLegacyTime("2024-01-02T03:04:05+08:00"), "2024-01-01T19:04:05Z");
  EXPECT_EQ(parseLegacyTime("2024-01-02T03:04:05"), "2024-01-02T03:04:05Z");
  EXPECT_EQ(parseLegacyTime("2024-01-02 03:04:05.250"), "2024-01-02T03:04:05Z");
  EXPECT_EQ(parseLegacyTime("2024-01-02"), "2024-01-02T00:00:00Z");
  // Unparseable input, including a leap day in a non-leap year and month 13, falls back to the
  // current time: a 20-character UTC stamp that is not the bad date.
  for (const char* bad : {"", "2023-02-29", "yesterday", "2024-13-01 00:00:00"}) {
    std::string t = parseLegacyTime(bad);
    EXPECT_EQ(t.size(), 20u) << bad;  // the current time
    EXPECT_NE(t.substr(0, 10), "2023-02-29");
  }
}

}  // namespace
}  // namespace mq::migrate
