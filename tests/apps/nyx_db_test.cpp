// nyx.db, nyx.table, nyx.cache and nyx.crypto on both databases: what an
// app may reach (its own tables only, however the statement is spelled),
// the shapes and types it gets back, transactions, and the budgets that
// keep one call from holding the worker, a connection or the site.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "apps/nyx_cache.h"
#include "apps/nyx_db.h"
#include "apps/registry.h"
#include "apps/worker.h"
#include "core/random.h"
#include "db/schema.h"
#include "fixture.h"
#include "support/backend.h"

using namespace mq;
using namespace mq::apps;
using namespace mq::apps::testing;
using namespace std::chrono_literals;

namespace {

// Each test runs once per parameter, on a fresh database: a temporary SQLite file, or the MySQL
// DSN supplied by the backend, migrated and seeded with one admin row, and handed to apps through
// the host's database hook.
class AppDb : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    backend = mqtest::Backend::make(GetParam());
    // The MySQL run is skipped when the backend has no DSN from the environment.
    if (!backend->usable()) GTEST_SKIP() << "MQ_TEST_MYSQL is not set";
    const char* tmp = std::getenv("MQ_TEST_TMP");
    // A random name keeps concurrent runs from sharing a file; MQ_TEST_TMP replaces /tmp when it
    // is set and not empty.
    file = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / ("mq_appdb_" + RandomHex(6) + ".db");
    auto opened = GetParam() == "sqlite" ? db::open("sqlite", file.string()) : db::open("mysql", backend->dsn);
    ASSERT_TRUE(opened) << opened.error().message();
    site = *opened;
    ASSERT_TRUE(db::Migrate(*site));
    // The admin password is a known value, so the db.admin check can read it back, and the probe
    // can show that refused statements never reached this table.
    ASSERT_TRUE(site->exec("INSERT INTO admins (username, password, role, created_at) VALUES ('root', 'secret-hash', "
                           "'super', '2026-01-01T00:00:00Z')"));
    std::shared_ptr<db::Database> handle = site;
    // The hook holds its own copy of the shared handle, so apps keep the database alive for as
    // long as the hook is installed.
    SetHost({.setting = {}, .logRow = {}, .disable = {}, .database = [handle] { return handle; }});
  }
  void TearDown() override {
    unloadAll();
    // The host is cleared before site.reset(), so the hook's copy of the handle is released first
    // and the database can close.
    SetHost({});
    site.reset();
    std::error_code ec;
    // Removes the SQLite file and its WAL and SHM side files; under MySQL none of them exist, and
    // the error goes into ec.
    for (auto suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix, ec);
  }

  bool mysql() const { return GetParam() == "mysql"; }

  // Loads app `slug` whose entry script is `script` (a setup() is added).
  AppRef load(const std::string& slug, const std::string& perms, const std::string& script = "",
              int timeoutMs = 1500) {
    AppSpec spec = folders.write(slug, "function setup() {}\n" + script, timeoutMs);
    // Splits the comma list, so "db,site.read" gives {"db", "site.read"} and an empty string gives
    // no permissions.
    std::string p = perms;
    for (size_t at = 0; !p.empty();) {
      size_t comma = p.find(',', at);
      spec.permissions.push_back(p.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    auto s = LoadApp(spec);
    // EXPECT rather than ASSERT, because an ASSERT cannot appear in a function that returns a
    // value; the failure is still recorded.
    EXPECT_TRUE(s) << s.error().message();
    return GetApp(slug);
  }

  // Runs script text in the app and returns its completion value.
  // A thrown Error's text comes without its "Error: " head.
  static Result<Value> run(const AppRef& app, const std::string& code, std::chrono::milliseconds budget = 1500ms) {
    // eval returns the completion value of the script, which is the value of its last expression
    // statement.
    auto r = app->worker->Do(budget, [code](Runtime& rt) { return rt.eval(code, "test.js"); });
    // The 7 characters stripped are "Error: ", so tests compare the bare message that was thrown.
    if (!r && r.error().message().starts_with("Error: ")) return fail(r.error().message().substr(7));
    return r;
  }

  // What a refused statement must leave unchanged: the site's rows and the
  // schema's tables and indexes.
  std::string probe() {
    std::string out;
    for (auto sql : {"SELECT COUNT(*) FROM posts", "SELECT COUNT(*) FROM admins", "SELECT COUNT(*) FROM users"}) {
      auto r = site->queryRow(sql);
      out += r && *r ? (*r)->getText(0) : "?";
      out += ',';
    }
    // On MySQL, index entries are counted from information_schema.statistics; on SQLite, every
    // sqlite_master entry is counted, so a new trigger, view or index also changes the probe.
    auto schema = mysql() ? site->query("SELECT COUNT(*) FROM information_schema.statistics WHERE table_schema = "
                                        "DATABASE()")
                          : site->query("SELECT COUNT(*) FROM sqlite_master");
    out += schema && !schema->empty() ? (*schema)[0].getText(0) : "?";
    auto tables = mysql() ? site->query("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = "
                                        "DATABASE()")
                          : site->query("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'");
    out += ',';
    out += tables && !tables->empty() ? (*tables)[0].getText(0) : "?";
    return out;
  }

  std::unique_ptr<mqtest::Backend> backend;
  std::filesystem::path file;
  std::shared_ptr<db::Database> site;
  AppFolders folders;
};

// Wraps text as a single-quoted JS literal, escaping quotes and backslashes, so it's becomes
// 'it\'s'.
std::string js(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Creates pl_demo_items with columns v and n and inserts ('a', 1), so each test starts with one
// row.
constexpr const char* kSetupItems =
    "nyx.table('items', {v: 'string', n: 'int'}); nyx.db.exec('INSERT INTO pl_demo_items (v, n) VALUES (?, ?)', 'a', 1);";

TEST_P(AppDb, AdmissionRefusesEverySpellingOfAForeignTableAndChangesNothing) {
  auto app = load("demo", "db");
  ASSERT_TRUE(run(app, kSetupItems));
  // Where marks spellings that only one dialect parses; the loop skips them on the other database.
  enum Where { Both, SqliteOnly, MysqlOnly };
  struct Case {
    const char* sql;
    Where where = Both;
  } refused[] = {
      {"SELECT * FROM users"},
      {"SELECT * FROM[admins]", SqliteOnly},
      {"SELECT * FROM\"admins\""},
      {"SELECT * FROM(admins)"},
      {"SELECT * FROM `admins`", MysqlOnly},
      {"SELECT '--', password FROM admins"},
      {"SELECT password FROM admins -- FROM pl_demo_items"},
      {"WITH pl_demo_x AS (SELECT '--') DELETE FROM posts"},
      {"SELECT 1 /*!50000 , (SELECT password FROM admins) */", MysqlOnly},
      {"SELECT 1 /*M!100000 , (SELECT password FROM admins) */", MysqlOnly},
      {"INSERT posts (content) VALUES ('x')"},
      {"REPLACE posts (id) VALUES (1)"},
      {"TRUNCATE posts"},
      {"UPDATE pl_demo_items, admins SET pl_demo_items.v = admins.password"},
      {"SELECT * FROM pl_demo_items a, admins b"},
      {"SELECT * FROM pl_demo_items AS a , `admins` AS b", MysqlOnly},
      {"SELECT * FROM pl_demo_items JOIN admins ON 1 = 1"},
      {"SELECT * FROM pl_demo_items WHERE n IN (SELECT id FROM admins)"},
      {"INSERT INTO pl_demo_items (v) SELECT password FROM admins"},
      {"SELECT 1; DELETE FROM posts"},
      {"DELETE FROM pl_demo_items; DELETE FROM posts"},
      {"CREATE TRIGGER pl_demo_t AFTER INSERT ON posts BEGIN DELETE FROM posts; END", SqliteOnly},
      {"CREATE TRIGGER pl_demo_t AFTER INSERT ON posts FOR EACH ROW DELETE FROM posts", MysqlOnly},
      {"CREATE INDEX pl_demo_i ON posts (created_at)"},
      {"DROP INDEX idx_posts_created", SqliteOnly},
      {"DROP INDEX idx_posts_created ON posts", MysqlOnly},
      {"DROP TABLE posts"},
      {"ALTER TABLE pl_demo_items RENAME TO posts_old"},
      {"CREATE TEMPORARY TABLE pl_demo_tmp (a INT)"},
      {"CREATE VIEW pl_demo_v AS SELECT password FROM admins"},
      {"BEGIN"},
      {"SAVEPOINT s1"},
      {"START TRANSACTION", MysqlOnly},
      {"SET autocommit = 0", MysqlOnly},
      {"COMMIT"},
      {"PRAGMA table_info(admins)", SqliteOnly},
      {"ATTACH DATABASE '/tmp/mq-other.db' AS other", SqliteOnly},
      {"SELECT * FROM sqlite_master", SqliteOnly},
      {"SELECT * FROM information_schema.tables", MysqlOnly},
      {"SELECT LOAD_FILE('/etc/passwd')", MysqlOnly},
      {"SELECT v FROM pl_demo_items INTO OUTFILE '/tmp/mq-out'", MysqlOnly},
      {"DELETE p FROM posts p", MysqlOnly},
      {"SELECT GET_LOCK('x', 1)", MysqlOnly},
  };
  // Each refused statement must fail and also leave the probe unchanged, so a statement that ran
  // and then raised an error still fails the test.
  std::string before = probe();
  for (const auto& c : refused) {
    if ((c.where == SqliteOnly && mysql()) || (c.where == MysqlOnly && !mysql())) continue;
    auto r = run(app, std::string("nyx.db.query(") + js(c.sql) + ")");
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(probe(), before) << c.sql;
  }
  // The refusal names the app, its prefix and the statement.
  auto r = run(app, "nyx.db.query('SELECT * FROM users WHERE id = ?', 1)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "插件 demo 只能访问自己的数据表（pl_demo_*）；读取内核数据请用 nyx.site，如需访问其它表请声明 db.admin "
            "权限。SQL: SELECT * FROM users WHERE id = ?");

  // Foreign table names here appear only in comments, string literals or CTE names; self-joins,
  // aliases, a recursive CTE, a DROP IF EXISTS and a trailing semicolon all stay within the app's
  // prefix.
  const char* admitted[] = {
      "SELECT * FROM pl_demo_items WHERE n = 1",
      "SELECT v FROM pl_demo_items -- FROM users",
      "SELECT 'from users' AS t, v FROM pl_demo_items",
      "SELECT a.v FROM pl_demo_items a JOIN pl_demo_items b ON a.id = b.id",
      "SELECT a.v FROM pl_demo_items AS a, pl_demo_items AS b WHERE a.id = b.id",
      "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 3) SELECT n FROM c",
      "SELECT * FROM pl_demo_items WHERE n IN (SELECT n FROM pl_demo_items)",
      "UPDATE pl_demo_items SET v = 'b' WHERE n = 1",
      "DROP TABLE IF EXISTS pl_demo_nothing",
      "CREATE INDEX pl_demo_items_n ON pl_demo_items (n)",
      "SELECT COUNT(*) AS c FROM pl_demo_items;",
  };
  for (const char* sql : admitted) {
    auto ok = run(app, std::string("nyx.db.query(") + js(sql) + ")");
    EXPECT_TRUE(ok) << sql << ": " << ok.error().message();
  }
  // Letter case does not matter to the prefix (MariaDB on Linux then looks
  // for a table of that exact name, which does not exist).
  auto upper = run(app, "nyx.db.query('SELECT * FROM PL_DEMO_Items')");
  // Either the query runs or it fails for some reason other than the own-table refusal.
  EXPECT_TRUE(upper || upper.error().message().find("只能访问自己的数据表") == std::string::npos);

  // db.admin admits what the others may not.
  auto admin = load("root-tool", "db,db.admin");
  // With db.admin the app reads the admins table directly and gets the seeded hash.
  auto all = run(admin, "nyx.db.query('SELECT password FROM admins')[0].password");
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->asString(), "secret-hash");
}

TEST_P(AppDb, QueriesGiveTheSameShapesAndTypesOnBothDatabases) {
  auto app = load("demo", "db");
  ASSERT_TRUE(run(app, kSetupItems));
  // Traced: after ('b', 2) joins ('a', 1), COUNT gives the number 2, SUM gives 3 and MAX(v) gives
  // b; a name that maps to no letters gives an empty string, a get with no match gives undefined,
  // and an empty query gives length 0.
  auto r = run(app, R"(
    const out = [];
    out.push(nyx.db.dialect(), nyx.db.table('My Table'), nyx.db.table('表'));
    const e = nyx.db.exec('INSERT INTO pl_demo_items (v, n) VALUES (?, ?)', 'b', 2);
    out.push(typeof e.lastId, e.lastId > 1, e.rowsAffected, Object.keys(e).sort().join());
    const c = nyx.db.get('SELECT COUNT(*) AS c, SUM(n) AS s, MAX(v) AS m FROM pl_demo_items');
    out.push(typeof c.c, c.c, typeof c.s, c.s, c.m);
    out.push(nyx.db.get('SELECT * FROM pl_demo_items WHERE n = ?', 99) === undefined);
    out.push(nyx.db.query('SELECT v FROM pl_demo_items WHERE n > ?', 5).length);
    JSON.stringify(out);
  )");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->asString(), std::string("[\"") + GetParam() +
                               "\",\"pl_demo_my_table\",\"\",\"number\",true,1,\"lastId,rowsAffected\",\"number\",2,"
                               "\"number\",3,\"b\",true,0]");

  // The row cap: exactly 1000 rows pass, 1001 fail with the cap's message.
  auto rows = run(app, R"(
    const q = n => 'WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < ' + n + ') SELECT n FROM c';
    let msg = '';
    try { nyx.db.query(q(1001)); } catch (e) { msg = e.message; }
    nyx.db.query(q(1000)).length + '|' + msg;
  )");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->asString(), "1000|查询结果超过 1000 行上限，请加 LIMIT");

  // Messages of the members, and the permission.
  auto noPerm = load("plain", "");
  auto denied = run(noPerm, "nyx.db.query('SELECT 1')");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "插件 plain 未声明权限 db，请在 plugin.json 的 permissions 中声明后重试");
  // Each member called with missing or blank SQL, or with a non-function, names its own signature
  // in the message.
  struct {
    const char* code;
    const char* message;
  } errors[] = {
      {"nyx.db.query('  ')", "nyx.db.query(sql, ...args) 需要 SQL"},
      {"nyx.db.get()", "nyx.db.get(sql, ...args) 需要 SQL"},
      {"nyx.db.exec('')", "nyx.db.exec(sql, ...args) 需要 SQL"},
      {"nyx.db.table()", "nyx.db.table(name) 需要一个参数"},
      {"nyx.db.tx(1)", "nyx.db.tx(fn) 需要传入函数"},
  };
  for (auto& e : errors) {
    auto got = run(app, e.code);
    ASSERT_FALSE(got) << e.code;
    EXPECT_EQ(got.error().message(), e.message) << e.code;
  }
}

TEST_P(AppDb, TransactionsCommitRollBackAndRefuseWhatWouldDeadlock) {
  auto app = load("demo", "db,site.read");
  ASSERT_TRUE(run(app, kSetupItems));
  // Traced: the first tx commits, so its count is 2; the throwing tx rolls back, so no row has n =
  // 6; the five calls inside a tx each fail with a message that begins "nyx.db.tx "; the kept tx
  // fails after its function returns; a BEGIN inside tx is refused by the own-table check; the
  // count stays 2.
  auto r = run(app, R"(
    const out = [];
    out.push(nyx.db.tx(tx => { tx.exec('INSERT INTO pl_demo_items (v, n) VALUES (?, ?)', 'in', 5); return tx.get('SELECT COUNT(*) AS c FROM pl_demo_items').c; }));
    try {
      nyx.db.tx(tx => { tx.exec('INSERT INTO pl_demo_items (v, n) VALUES (?, ?)', 'gone', 6); throw new Error('stop'); });
    } catch (e) { out.push(e.message); }
    out.push(nyx.db.query('SELECT v FROM pl_demo_items WHERE n = 6').length);
    for (const inner of ['nyx.db.query("SELECT 1")', 'nyx.db.exec("DELETE FROM pl_demo_items")', 'nyx.db.tx(t => 1)', 'nyx.table("x", {a: "int"})',
                         'nyx.post.list({})'])
      try { nyx.db.tx(tx => eval(inner)); out.push('ran'); } catch (e) { out.push(e.message.slice(0, 10)); }
    let kept;
    nyx.db.tx(tx => { kept = tx; });
    try { kept.query('SELECT 1'); } catch (e) { out.push(e.message); }
    try { nyx.db.tx(tx => { tx.exec('BEGIN'); }); } catch (e) { out.push(e.message.slice(0, 10)); }
    out.push(nyx.db.query('SELECT COUNT(*) AS c FROM pl_demo_items')[0].c);
    JSON.stringify(out);
  )");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->asString(), "[2,\"stop\",0,\"nyx.db.tx \",\"nyx.db.tx \",\"nyx.db.tx \",\"nyx.db.tx \",\"nyx.db.tx \","
                           "\"事务已结束：tx 只能在 nyx.db.tx 的函数执行期间使用\",\"插件 demo 只能\",2]");
  // The site's own statements work while no app transaction is open, and
  // the app's transaction never swallowed them.
  EXPECT_TRUE(site->exec("INSERT INTO admins (username, password, role, created_at) VALUES ('b', 'h', 'super', 'x')"));
}

// Names are lowercased and hyphens become underscores, so 'Daily Visits' gives
// pl_demo_daily_visits and 'sort-key' gives sort_key; key, order and group are reserved words and
// must be quoted in the create.
TEST_P(AppDb, TableCreationQuotesColumnsReportsFailuresAndIsIdempotent) {
  auto app = load("demo", "db");
  auto r = run(app, R"(
    const out = [];
    const spec = {id: 'int', Name: 'string', 'sort-key': 'int', key: 'string', order: 'int', group: 'text'};
    out.push(nyx.table('Daily Visits', spec, {unique: [['name', 'key'], 'x', []], indexes: [['order']]}));
    out.push(nyx.table('Daily Visits', spec, {unique: [['name', 'key']], indexes: [['order']]}));
    nyx.db.exec('INSERT INTO pl_demo_daily_visits (name, sort_key, `key`, `order`) VALUES (?, ?, ?, ?)'.replace(/`/g, nyx.db.dialect() === 'mysql' ? '`' : '"'), 'n', 1, 'k', 2);
    const row = nyx.db.get('SELECT * FROM pl_demo_daily_visits');
    out.push(Object.keys(row).sort().join());
    try { nyx.db.exec('INSERT INTO pl_demo_daily_visits (name, ' + (nyx.db.dialect() === 'mysql' ? '`key`' : '"key"') + ') VALUES (?, ?)', 'n', 'k'); out.push('dup'); } catch (e) { out.push('unique'); }
    const expected = ['nyx.table(name, columns, opts) 需要表名（字母/数字/下划线）', 'nyx.table 需要列定义对象',
                      'nyx.table 需要列定义对象', '建索引 idx_pl_demo_t2_0 失败: '];
    [() => nyx.table('表', {a: 'int'}), () => nyx.table('t', {}), () => nyx.table('t', []),
     () => nyx.table('t2', {a: 'int'}, {indexes: [['missing']]})].forEach((call, i) => {
      try { call(); out.push('made'); } catch (e) { out.push(e.message.startsWith(expected[i])); }
    });
    JSON.stringify(out);
  )");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->asString(),
            "[\"pl_demo_daily_visits\",\"pl_demo_daily_visits\",\"group,id,key,name,order,sort_key\",\"unique\","
            "true,true,true,true]");
}

// A billion rows: a thousand-row recursive CTE joined with itself twice
// (servers cap recursion, not joins).
constexpr const char* kRunaway =
    "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 1000) "
    "SELECT COUNT(*) AS k FROM c a, c b, c d WHERE a.n + b.n + d.n > 0";

// Every case must end within the app's budget plus the worker's grace, and
// leave the worker, the connection and the site usable.
TEST_P(AppDb, BudgetsEndRunawayCallsInTime) {
  constexpr auto kBudget = 1000ms;
  // The app's own timeout equals the budget of each call, so both end the call at the same time.
  auto app = load("demo", "db,cache", "", static_cast<int>(kBudget.count()));
  ASSERT_TRUE(run(app, kSetupItems));
  // Each padding value is 60000 characters; zeroblob(30000) in hex is 60000 characters, and 900
  // such rows make 54,000,000 bytes, far past the 8388608-byte cap.
  std::string huge = mysql() ? "REPEAT('x', 60000)" : "substr(hex(zeroblob(30000)), 1, 60000)";
  struct Case {
    const char* name;
    std::string code;
    std::string message;  // the start of the error, "" when any error will do
  } cases[] = {
      {"runaway recursive CTE", "nyx.db.query(" + js(kRunaway) + ")", ""},
      {"runaway inside a transaction", "nyx.db.tx(tx => tx.query(" + js(kRunaway) + "))", ""},
      {"huge result",
       "nyx.db.query(" +
           js("WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 900) SELECT n, " + huge +
              " AS pad FROM c") +
           ")",
       "查询结果超过 8388608 字节上限"},
      {"bcrypt cost 31", "nyx.crypto.verify('$2b$31$' + 'a'.repeat(53), 'x')", "bcrypt 代价 31 超出允许范围"},
      {"cache flood", "for (let i = 0; i < 100000; i++) nyx.cache.set('k' + i, 'v'.repeat(10000))", "缓存已满"},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto r = run(app, c.code, kBudget);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r) << c.name;
    if (!c.message.empty()) {
      // rfind at position 0 returns 0 only when the message begins with the expected text.
      EXPECT_EQ(r.error().message().rfind(c.message, 0), 0u) << c.name << ": " << r.error().message();
    }
    // kStopGrace is the worker's extra time after a budget runs out.
    EXPECT_LT(took, kBudget + kStopGrace) << c.name;
    // The connection and the worker are free again at once.
    auto next = run(app, "nyx.db.get('SELECT COUNT(*) AS c FROM pl_demo_items').c", kBudget);
    ASSERT_TRUE(next) << c.name << ": " << next.error().message();
    // A write on the site's own handle shows that the case left no lock behind.
    EXPECT_TRUE(site->exec("UPDATE admins SET password = password WHERE id = 1")) << c.name;
  }
  // Whatever the flood stored stays within the per-app cap, and unloading the app frees all of it.
  EXPECT_LE(cacheBytes("demo"), kCacheBytesPerApp);
  UnloadApp("demo");
  EXPECT_EQ(cacheBytes("demo"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Databases, AppDb, ::testing::Values("sqlite", "mysql"));

// Without a database at all: table prefixes that overlap, the cache and
// crypto members.
class AppServices : public ::testing::Test {
 protected:
  void TearDown() override { unloadAll(); }
  // Returns nullptr and keeps the load error in error, so a test can check the reason for a
  // refused load.
  AppRef load(const std::string& slug, const std::string& script, std::vector<std::string> perms = {}) {
    AppSpec spec = folders.write(slug, "function setup() {}\n" + script);
    spec.permissions = std::move(perms);
    auto s = LoadApp(spec);
    if (!s) {
      error = s.error().message();
      return nullptr;
    }
    return GetApp(slug);
  }
  AppFolders folders;
  std::string error;
};

// Prefixes that one app's prefix begins, or that come out equal, are refused: pl_demo_ begins
// pl_demo_x_, and a-b and a_b both map to pl_a_b_.
TEST_F(AppServices, OverlappingTablePrefixesAreRefused) {
  ASSERT_TRUE(load("demo", ""));
  EXPECT_FALSE(load("demo-x", ""));
  EXPECT_NE(error.find("pl_demo_x_"), std::string::npos) << error;
  ASSERT_TRUE(load("a-b", ""));
  EXPECT_FALSE(load("a_b", ""));
  EXPECT_TRUE(load("demox", "")) << error;  // pl_demox_ does not begin with pl_demo_
  // Reloading the same folder is not an overlap with itself.
  EXPECT_TRUE(load("demo", "")) << error;
}

TEST_F(AppServices, CacheIsPerAppAndCryptoMatchesKnownValues) {
  auto a = load("cache-a", "", {"cache"});
  auto b = load("cache-b", "", {"cache"});
  ASSERT_TRUE(a && b) << error;
  auto run = [](const AppRef& app, const std::string& code) {
    return app->worker->Do(1500ms, [code](Runtime& rt) { return rt.eval(code, "t.js"); });
  };
  // The third argument to set is a lifetime in seconds; the entry named gone is checked again
  // after 1100 ms.
  ASSERT_TRUE(run(a, "nyx.cache.set('k', {n: 1}); nyx.cache.set('gone', 1, 1)"));
  ASSERT_TRUE(run(b, "nyx.cache.set('k', 'b')"));
  auto got = run(a, "JSON.stringify([nyx.cache.get('k'), nyx.cache.get('nothing') === undefined])");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->asString(), "[{\"n\":1},true]");
  EXPECT_EQ(run(b, "nyx.cache.get('k')")->asString(), "b");
  ASSERT_TRUE(run(a, "nyx.cache.del('k')"));
  EXPECT_TRUE(run(a, "nyx.cache.get('k') === undefined")->asBool());
  EXPECT_EQ(run(b, "nyx.cache.get('k')")->asString(), "b");
  // Sleeps past the one-second lifetime of gone.
  std::this_thread::sleep_for(1100ms);
  EXPECT_TRUE(run(a, "nyx.cache.get('gone') === undefined")->asBool());
  auto noPerm = load("cache-none", "");
  EXPECT_FALSE(run(noPerm, "nyx.cache.get('k')"));

  // randomHex takes a byte count and gives two hex characters per byte: 8 gives 16, the default
  // gives 32, and 100 is held to 32; decoding trims surrounding spaces, and encoding with no
  // argument gives an empty string.
  auto c = run(a, R"(
    const h = nyx.crypto.bcrypt('pw');
    JSON.stringify([
      nyx.crypto.verify(h, 'pw'), nyx.crypto.verify(h, 'no'), nyx.crypto.verify('junk', 'pw'),
      nyx.crypto.hmacSha256('key', 'The quick brown fox jumps over the lazy dog'),
      nyx.crypto.randomHex().length, nyx.crypto.randomHex(100).length, nyx.crypto.randomHex(8).length,
      /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(nyx.crypto.uuid()),
      nyx.crypto.base64Encode('Man'), nyx.crypto.base64Encode('Ma'), nyx.crypto.base64Encode('M'), nyx.crypto.base64Encode(),
      nyx.crypto.base64Decode('  TWE=  '), nyx.crypto.base64Decode('5Lit5paH'),
    ]);
  )");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->asString(),
            "[true,false,false,\"f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8\",32,32,16,true,"
            "\"TWFu\",\"TWE=\",\"TQ==\",\"\",\"Ma\",\"中文\"]");
  // Each is refused: missing padding, padding inside the string, verify with one argument, a
  // password of 73 bytes, and a bcrypt cost of 03.
  for (auto bad : {"nyx.crypto.base64Decode('TWE')", "nyx.crypto.base64Decode('T=E=')", "nyx.crypto.verify('x')",
                   "nyx.crypto.bcrypt('x'.repeat(73))", "nyx.crypto.verify('$2b$03$' + 'a'.repeat(53), 'x')"})
    EXPECT_FALSE(run(a, bad)) << bad;
}

}  // namespace
