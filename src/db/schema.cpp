#include "db/schema.h"

#include "core/ascii.h"
#include "core/utf8.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <set>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "core/clock.h"
#include "core/random.h"
#include "db/search_index.h"
#include "db/shared_state.h"

namespace mq::db {
namespace {

// {PK}, {I} and {LT} are expanded per dialect. Time columns are text
// (RFC 3339 UTC); there are no foreign keys, the program keeps relations.
constexpr std::string_view kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS users (
  id {PK},
  username VARCHAR(64) NOT NULL UNIQUE,
  email VARCHAR(128) NOT NULL UNIQUE,
  password VARCHAR(128) NOT NULL,
  avatar VARCHAR(255) DEFAULT '',
  status {I} DEFAULT 1,
  created_at VARCHAR(40)
){TAIL};
CREATE TABLE IF NOT EXISTS posts (
  id {PK},
  user_id {I} DEFAULT 0,
  nickname VARCHAR(64) DEFAULT '匿名',
  content {LT},
  topic_id {I} DEFAULT 0,
  ip VARCHAR(64) DEFAULT '',
  fingerprint VARCHAR(128) DEFAULT '',
  status {I} DEFAULT 1,
  like_count {I} DEFAULT 0,
  comment_count {I} DEFAULT 0,
  is_admin {I} DEFAULT 0,
  badges VARCHAR(255) DEFAULT '',
  ai_reviewed {I} DEFAULT 0,
  created_at VARCHAR(40)
){TAIL};
CREATE TABLE IF NOT EXISTS medias (
  id {PK},
  post_id {I} DEFAULT 0,
  type VARCHAR(10) DEFAULT 'image',
  path VARCHAR(255) DEFAULT '',
  created_at VARCHAR(40)
){TAIL};
CREATE TABLE IF NOT EXISTS comments (
  id {PK},
  post_id {I} DEFAULT 0,
  user_id {I} DEFAULT 0,
  nickname VARCHAR(64) DEFAULT '匿名',
  content {LT},
  ip VARCHAR(64) DEFAULT '',
  fingerprint VARCHAR(128) DEFAULT '',
  status {I} DEFAULT 1,
  ai_reviewed {I} DEFAULT 0,
  created_at VARCHAR(40)
){TAIL};
CREATE TABLE IF NOT EXISTS likes (
  id {PK},
  post_id {I} DEFAULT 0,
  user_id {I} DEFAULT 0,
  fingerprint VARCHAR(128) DEFAULT '',
  created_at VARCHAR(40)
){TAIL};
CREATE TABLE IF NOT EXISTS topics (
  id {PK},
  name VARCHAR(64) NOT NULL UNIQUE,
  created_at VARCHAR(40)
){TAIL};
CREATE TABLE IF NOT EXISTS reports (
  id {PK},
  post_id {I} DEFAULT 0,
  reason {LT},
  reporter_ip VARCHAR(64) DEFAULT '',
  status {I} DEFAULT 0,
  ai_result {LT},
  created_at VARCHAR(40)
){TAIL};
CREATE TABLE IF NOT EXISTS admins (
  id {PK},
  username VARCHAR(64) NOT NULL UNIQUE,
  password VARCHAR(128) NOT NULL,
  role VARCHAR(20) DEFAULT 'custom',
  perms {LT},
  created_at VARCHAR(40)
){TAIL};
CREATE TABLE IF NOT EXISTS settings (
  k VARCHAR(64) PRIMARY KEY,
  v {LT}
){TAIL};
CREATE TABLE IF NOT EXISTS notices (
  id {PK},
  title VARCHAR(128) DEFAULT '',
  content {LT},
  created_at VARCHAR(40)
){TAIL};
CREATE TABLE IF NOT EXISTS apikeys (
  id {PK},
  name VARCHAR(64) DEFAULT '',
  api_key VARCHAR(64) NOT NULL UNIQUE,
  status {I} DEFAULT 1,
  last_used VARCHAR(40) DEFAULT '',
  created_at VARCHAR(40)
){TAIL};
CREATE TABLE IF NOT EXISTS ai_logs (
  id {PK},
  post_id {I} DEFAULT 0,
  action VARCHAR(16) DEFAULT '',
  reason {LT},
  target VARCHAR(10) DEFAULT 'post',
  created_at VARCHAR(40)
){TAIL};
CREATE TABLE IF NOT EXISTS bans (
  id {PK},
  btype VARCHAR(16) DEFAULT '',
  bvalue VARCHAR(128) DEFAULT '',
  created_at VARCHAR(40)
){TAIL};
CREATE TABLE IF NOT EXISTS verifications (
  id {PK},
  email VARCHAR(128) NOT NULL,
  code VARCHAR(10) NOT NULL,
  expires VARCHAR(40)
){TAIL};
CREATE TABLE IF NOT EXISTS plugin_logs (
  id {PK},
  plugin_slug VARCHAR(64) DEFAULT '',
  action VARCHAR(48) DEFAULT '',
  detail {LT},
  duration_ms {I} DEFAULT 0,
  created_at VARCHAR(40)
){TAIL};
CREATE TABLE IF NOT EXISTS mod_logs (
  id {PK},
  admin_id {I} DEFAULT 0,
  admin_name VARCHAR(64) DEFAULT '',
  action VARCHAR(32) DEFAULT '',
  target VARCHAR(128) DEFAULT '',
  detail {LT},
  ip VARCHAR(64) DEFAULT '',
  created_at VARCHAR(40)
){TAIL};
CREATE TABLE IF NOT EXISTS schema_version (
  step {I} PRIMARY KEY,
  applied_at VARCHAR(40)
){TAIL};
CREATE TABLE IF NOT EXISTS generations (
  name VARCHAR(32) PRIMARY KEY,
  value BIGINT NOT NULL DEFAULT 0
){TAIL};
CREATE TABLE IF NOT EXISTS leases (
  name VARCHAR(64) PRIMARY KEY,
  holder VARCHAR(64) NOT NULL DEFAULT '',
  expires BIGINT NOT NULL DEFAULT 0
){TAIL};
CREATE TABLE IF NOT EXISTS attempts (
  k VARCHAR(200) PRIMARY KEY,
  n {I} NOT NULL DEFAULT 0,
  lapses BIGINT NOT NULL DEFAULT 0
){TAIL};
CREATE TABLE IF NOT EXISTS flood_hits (
  id {PK},
  bucket VARCHAR(200) NOT NULL,
  at BIGINT NOT NULL,
  keep_until BIGINT NOT NULL DEFAULT 0
){TAIL};
CREATE TABLE IF NOT EXISTS shared_values (
  name VARCHAR(64) PRIMARY KEY,
  value {LT}
){TAIL};
CREATE TABLE IF NOT EXISTS spent_tokens (
  id VARCHAR(200) PRIMARY KEY,
  expires BIGINT NOT NULL
){TAIL};
)SQL";

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// One in-place upgrade of an older database. `id` is recorded in
// schema_version once the step is known to be in effect and is never reused.
// `done` tells from the database itself whether the step is already in
// effect, so a database made before steps were recorded is only inspected,
// never altered again.
struct Step {
  int id;
  std::function<bool(Executor&)> done;
  std::vector<std::string> sql;
};

// Whether a one-value count query answers more than zero; a failing query
// counts as "no", so the step is attempted and checked again afterwards.
bool anyRow(Executor& db, std::string_view sql, std::string_view a, std::string_view b) {
  auto r = b.empty() ? db.queryRow(sql, a) : db.queryRow(sql, a, b);
  return r && *r && (**r).getInt(0) > 0;
}

std::function<bool(Executor&)> hasColumn(bool mysql, std::string table, std::string column) {
  return [=](Executor& db) {
    return anyRow(db,
                  mysql ? "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema=DATABASE() "
                          "AND table_name=? AND column_name=?"
                        : "SELECT COUNT(*) FROM pragma_table_info(?) WHERE name=?",
                  table, column);
  };
}

std::function<bool(Executor&)> hasIndex(bool mysql, std::string name) {
  return [=](Executor& db) {
    return anyRow(db,
                  mysql ? "SELECT COUNT(*) FROM information_schema.statistics WHERE table_schema=DATABASE() "
                          "AND index_name=?"
                        : "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name=?",
                  name, "");
  };
}

std::vector<Step> upgradeSteps(bool mysql) {
  const char* intType = mysql ? "INT" : "INTEGER";
  auto addColumn = [&](int id, const char* table, const char* column, std::string type) {
    return Step{id, hasColumn(mysql, table, column),
                {fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, type)}};
  };
  auto index = [&](int id, const char* name, const char* on, bool unique = false) {
    return Step{id, hasIndex(mysql, name), {fmt::format("CREATE {}INDEX {} ON {}", unique ? "UNIQUE " : "", name, on)}};
  };
  auto noKeyColumn = hasColumn(mysql, "apikeys", "key");
  // Duplicate likes must go before the unique index can exist: keep the
  // oldest row of each (post, fingerprint). The rows to keep are collected
  // once into a keyed temporary table and the rest deleted by key lookups,
  // so the cost stays linear in the table on both engines (a NOT IN over a
  // derived table is re-evaluated per row by MySQL).
  std::vector<std::string> dedupe = {
      mysql ? "DROP TEMPORARY TABLE IF EXISTS likes_keep" : "DROP TABLE IF EXISTS temp.likes_keep",
      mysql ? "CREATE TEMPORARY TABLE likes_keep (id BIGINT UNSIGNED PRIMARY KEY)"
            : "CREATE TEMP TABLE likes_keep (id INTEGER PRIMARY KEY)",
      "INSERT INTO likes_keep (id) SELECT MIN(id) FROM likes GROUP BY post_id, fingerprint",
      mysql ? "DELETE l FROM likes l LEFT JOIN likes_keep k ON k.id = l.id WHERE k.id IS NULL"
            : "DELETE FROM likes WHERE id NOT IN (SELECT id FROM temp.likes_keep)",
      mysql ? "DROP TEMPORARY TABLE likes_keep" : "DROP TABLE temp.likes_keep",
      "CREATE UNIQUE INDEX idx_likes_uniq ON likes (post_id, fingerprint)",
  };
  return {
      addColumn(1, "posts", "is_admin", fmt::format("{} DEFAULT 0", intType)),
      addColumn(2, "posts", "badges", "VARCHAR(255) DEFAULT ''"),
      Step{3, [noKeyColumn](Executor& db) { return !noKeyColumn(db); },
           {mysql ? "ALTER TABLE apikeys RENAME COLUMN `key` TO `api_key`"
                  : "ALTER TABLE apikeys RENAME COLUMN \"key\" TO \"api_key\""}},
      addColumn(4, "comments", "status", fmt::format("{} DEFAULT 1", intType)),
      addColumn(5, "comments", "ai_reviewed", fmt::format("{} DEFAULT 0", intType)),
      addColumn(6, "posts", "ai_reviewed", fmt::format("{} DEFAULT 0", intType)),
      addColumn(7, "ai_logs", "target", "VARCHAR(10) DEFAULT 'post'"),
      index(8, "idx_posts_created", "posts (created_at)"),
      index(9, "idx_posts_topic", "posts (topic_id)"),
      index(10, "idx_media_post", "medias (post_id)"),
      index(11, "idx_comments_post", "comments (post_id)"),
      index(12, "idx_likes_post", "likes (post_id)"),
      Step{13, hasIndex(mysql, "idx_likes_uniq"), std::move(dedupe)},
      // Names are looked up without regard to ASCII letter case; MariaDB's
      // collation already indexes them so, SQLite needs an index of its own.
      mysql ? Step{14, [](Executor&) { return true; }, {}}
            : index(14, "idx_users_name_nocase", "users (username COLLATE NOCASE)"),
      index(15, "idx_mod_logs_created", "mod_logs (created_at)"),
      // The feed numbers each post's visible comments newest first inside
      // this index, reading no comment row but the four it shows.
      index(16, "idx_comments_post_status", "comments (post_id, status, id DESC)"),
      // Flood limits count hits per bucket within a window.
      index(20, "idx_flood_hits_bucket", "flood_hits (bucket, at)"),
  };
}

// Applies the steps not yet recorded. Steps already in effect (a database
// made before steps were recorded) are recorded together in one
// transaction. The others run one by one: on SQLite a step and its record
// commit together; MySQL commits DDL on its own, so there the record follows
// the step, and a crash in between only makes the next start inspect the
// step again. A step that fails is logged and left unrecorded, to be tried
// again at the next start; it never fails the start itself.
void upgrade(Database& db, const std::function<void()>& afterStep) {
  std::set<int64_t> applied;
  if (auto rows = db.query("SELECT step FROM schema_version"); rows) {
    for (const auto& r : *rows) applied.insert(r.getInt(0));
  }
  auto record = [](Executor& e, int id) -> Status {
    if (auto r = e.exec("INSERT INTO schema_version (step, applied_at) VALUES (?, ?)", id, Now()); !r) {
      return std::unexpected(r.error());
    }
    return {};
  };
  std::vector<Step> pending;
  std::vector<int> inEffect;
  for (Step& step : upgradeSteps(db.kind() == "mysql")) {
    if (applied.contains(step.id)) continue;
    if (step.done(db)) {
      inEffect.push_back(step.id);
    } else {
      pending.push_back(std::move(step));
    }
  }
  if (!inEffect.empty()) {
    Status st = db.transaction([&](Tx& tx) -> Status {
      for (int id : inEffect) {
        if (auto s = record(tx, id); !s) return s;
      }
      return {};
    });
    if (!st) logWarn("数据库升级记录未写入: {}", st.error().message());
  }
  for (const Step& step : pending) {
    Status st = db.transaction([&](Tx& tx) -> Status {
      for (const auto& sql : step.sql) {
        if (auto r = tx.exec(sql); !r) return std::unexpected(r.error());
      }
      if (!step.done(tx)) return fail("the step left no trace");
      return record(tx, step.id);
    });
    if (!st) logWarn("数据库升级步骤 {} 未完成: {}", step.id, st.error().message());
    afterStep();
  }
}

constexpr std::string_view kUpgradeLease = "schema-upgrade";
constexpr int64_t kUpgradeLeaseSeconds = 300;

// Waits until `holder` holds the upgrade lease (another instance upgrading
// finishes, or its lease lapses). Fails only when the lease cannot be read.
Status awaitUpgradeLease(Database& db, const std::string& holder) {
  bool told = false;
  for (;;) {
    auto got = takeLease(db, kUpgradeLease, holder, kUpgradeLeaseSeconds, unixNow());
    if (!got) return fail(fmt::format("迁移失败: 读取升级租约失败: {}", got.error().message()), got.error());
    if (*got) return {};
    if (!told) logInfo("另一个实例正在升级数据库，等待其完成");
    told = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// Creates dir and its missing parents with mode 0755 (less the umask).
std::error_code mkdirAll(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto e = mkdirAll(dir.parent_path()); e) return e;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return std::error_code(errno, std::generic_category());
  if (!std::filesystem::is_directory(dir, ec)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

}  // namespace

std::string sqliteFile(const Config& c) {
  if (c.SQLitePath.empty() || c.SQLitePath == "data/moonquill.db") {
    std::filesystem::path dir = c.DataDir.empty() ? std::string("data") : c.DataDir;
    return (dir / "moonquill.db").string();
  }
  return c.SQLitePath;
}

Result<std::shared_ptr<Database>> openConfigured(const Config& c) {
  if (c.DBType == "mysql") return open("mysql", c.MySQLDsn);
  if (!c.DBType.empty() && c.DBType != "sqlite") return fail(fmt::format("不支持的数据库类型: {}", c.DBType));
  std::string file = sqliteFile(c);
  std::filesystem::path dir = std::filesystem::path(file).parent_path();
  if (!dir.empty() && dir != ".") {
    if (std::error_code ec = mkdirAll(dir); ec) {
      Error cause(ec.message());
      return fail(fmt::format("创建数据库目录失败: {}", cause.message()), cause);
    }
  }
  return open("sqlite", file);
}

Status Connect(const Config& c) {
  auto db = openConfigured(c);
  if (!db) return std::unexpected(db.error());
  setCurrent(std::move(*db));
  return {};
}

Status Connect() { return Connect(config()); }

std::string schemaFor(std::string_view kind) {
  bool mysql = kind == "mysql";
  std::string s(kSchema);
  replaceAll(s, "{PK}", mysql ? "BIGINT UNSIGNED PRIMARY KEY AUTO_INCREMENT" : "INTEGER PRIMARY KEY AUTOINCREMENT");
  replaceAll(s, "{I}", mysql ? "INT" : "INTEGER");
  replaceAll(s, "{LT}", mysql ? "MEDIUMTEXT" : "TEXT");
  // Chinese text and emoji need utf8mb4 whatever the server's default is.
  replaceAll(s, "{TAIL}", mysql ? " DEFAULT CHARSET=utf8mb4" : "");
  return s;
}

Status Migrate(Database& db) {
  std::string schema = schemaFor(db.kind());
  std::string_view rest = schema;
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    std::string stmt(trimASCIISpace(rest.substr(0, semi)));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    if (stmt.empty()) continue;
    if (auto r = db.exec(stmt); !r) {
      if (upper(stmt).find("CREATE INDEX") != std::string::npos) continue;
      return fail(fmt::format("迁移失败: {} SQL: {}", r.error().message(), firstRunes(stmt, 120)), r.error());
    }
  }
  // One holder per call, so two callers in one process exclude each other too.
  const bool shared = db.kind() == "mysql";
  const std::string holder = instanceId() + "/" + RandomHex(4);
  if (shared) {
    if (auto st = awaitUpgradeLease(db, holder); !st) return st;
  }
  upgrade(db, [&] {
    if (shared) (void)takeLease(db, kUpgradeLease, holder, kUpgradeLeaseSeconds, unixNow());
  });
  ensureSearchIndex(db);
  if (shared) {
    if (auto st = releaseLease(db, kUpgradeLease, holder); !st)
      logWarn("升级租约未释放（{} 秒后失效）: {}", kUpgradeLeaseSeconds, st.error().message());
  }
  logInfo("数据库迁移完成（驱动: {}）", db.kind());
  return {};
}

Status Migrate() {
  auto db = current();
  if (!db) return fail("数据库未连接");
  return Migrate(*db);
}

}  // namespace mq::db
