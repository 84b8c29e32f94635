#include "db/schema.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "core/log.h"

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
)SQL";

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// At most n code points of s, never cutting a UTF-8 sequence.
std::string prefixRunes(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(s.substr(0, i));
}

std::vector<std::string> upgradeSteps(bool mysql) {
  const char* intType = mysql ? "INT" : "INTEGER";
  return {
      fmt::format("ALTER TABLE posts ADD COLUMN is_admin {} DEFAULT 0", intType),
      "ALTER TABLE posts ADD COLUMN badges VARCHAR(255) DEFAULT ''",
      mysql ? "ALTER TABLE apikeys RENAME COLUMN `key` TO `api_key`"
            : "ALTER TABLE apikeys RENAME COLUMN \"key\" TO \"api_key\"",
      fmt::format("ALTER TABLE comments ADD COLUMN status {} DEFAULT 1", intType),
      fmt::format("ALTER TABLE comments ADD COLUMN ai_reviewed {} DEFAULT 0", intType),
      fmt::format("ALTER TABLE posts ADD COLUMN ai_reviewed {} DEFAULT 0", intType),
      "ALTER TABLE ai_logs ADD COLUMN target VARCHAR(10) DEFAULT 'post'",
      // Keep the oldest like of each (post, fingerprint); the derived table
      // lets MySQL select from the table it deletes from.
      "DELETE FROM likes WHERE id NOT IN (SELECT id FROM (SELECT MIN(id) AS id FROM likes "
      "GROUP BY post_id, fingerprint) AS keep_ids)",
      "CREATE INDEX idx_posts_created ON posts (created_at)",
      "CREATE INDEX idx_posts_topic ON posts (topic_id)",
      "CREATE INDEX idx_media_post ON medias (post_id)",
      "CREATE INDEX idx_comments_post ON comments (post_id)",
      "CREATE INDEX idx_likes_post ON likes (post_id)",
      "CREATE UNIQUE INDEX idx_likes_uniq ON likes (post_id, fingerprint)",
  };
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
    std::string stmt = trim(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    if (stmt.empty()) continue;
    if (auto r = db.exec(stmt); !r) {
      if (upper(stmt).find("CREATE INDEX") != std::string::npos) continue;
      return fail(fmt::format("迁移失败: {} SQL: {}", r.error().message(), prefixRunes(stmt, 120)), r.error());
    }
  }
  // Each step fails harmlessly on an up-to-date database (column or index
  // already there, old column already renamed).
  for (const auto& step : upgradeSteps(db.kind() == "mysql")) (void)db.exec(step);
  logInfo("数据库迁移完成（驱动: {}）", db.kind());
  return {};
}

Status Migrate() {
  auto db = current();
  if (!db) return fail("数据库未连接");
  return Migrate(*db);
}

}  // namespace mq::db
