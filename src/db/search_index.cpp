#include "db/search_index.h"

#include <fmt/format.h>

#include <array>
#include <set>
#include <vector>

#include "core/log.h"
#include "core/utf8.h"

namespace mq::db {
namespace {

// FTS5 tables that store no text of their own (posts_fts reads it from
// posts, comments_fts keeps only the index) and no per-row sizes (they
// only serve ranking, which a wall read by time does not use).
constexpr std::array kSqliteTables = {
    "CREATE VIRTUAL TABLE IF NOT EXISTS posts_fts USING fts5(content, content='posts', content_rowid='id', "
    "tokenize='trigram', detail=none, columnsize=0)",
    // Contentless, keyed by kCommentKey: its rowids run in post order, so
    // the newest posts with a matching comment come first without sorting.
    "CREATE VIRTUAL TABLE IF NOT EXISTS comments_fts USING fts5(content, content='', tokenize='trigram', "
    "detail=none, columnsize=0)",
    // A drain commits one segment for many publications; merging eight at
    // a time instead of four halves the merge work.
    "INSERT INTO posts_fts(posts_fts, rank) VALUES ('automerge', 8)",
    "INSERT INTO comments_fts(comments_fts, rank) VALUES ('automerge', 8)",
    "INSERT INTO posts_fts(posts_fts) VALUES ('rebuild')",
    "INSERT INTO comments_fts(rowid, content) SELECT (post_id << 32) | id, content FROM comments",
};

// The queue and the triggers that feed it. A row is always either in its
// index with its current text or queued (kind 0: post, 1: comment), never
// both: a new row is queued; an edit of an indexed row takes the old text
// out of the index (the 'delete' command must repeat the indexed text,
// which only the trigger still has) and queues the row; an edit of a
// queued row changes nothing; a deletion takes the row out of whichever
// holds it. The drain indexes queued rows with their text at that moment.
constexpr std::array kSqliteQueue = {
    "CREATE TABLE IF NOT EXISTS search_queue (kind INTEGER NOT NULL, row_id INTEGER NOT NULL, "
    "PRIMARY KEY (kind, row_id)) WITHOUT ROWID",
    "CREATE TRIGGER IF NOT EXISTS posts_fts_ai AFTER INSERT ON posts BEGIN "
    "INSERT OR IGNORE INTO search_queue(kind, row_id) VALUES (0, new.id); END",
    "CREATE TRIGGER IF NOT EXISTS posts_fts_ad AFTER DELETE ON posts BEGIN "
    "INSERT INTO posts_fts(posts_fts, rowid, content) SELECT 'delete', old.id, old.content "
    "WHERE NOT EXISTS (SELECT 1 FROM search_queue WHERE kind=0 AND row_id=old.id); "
    "DELETE FROM search_queue WHERE kind=0 AND row_id=old.id; END",
    "CREATE TRIGGER IF NOT EXISTS posts_fts_au AFTER UPDATE OF content ON posts BEGIN "
    "INSERT INTO posts_fts(posts_fts, rowid, content) SELECT 'delete', old.id, old.content "
    "WHERE NOT EXISTS (SELECT 1 FROM search_queue WHERE kind=0 AND row_id=old.id); "
    "INSERT OR IGNORE INTO search_queue(kind, row_id) VALUES (0, new.id); END",
    "CREATE TRIGGER IF NOT EXISTS comments_fts_ai AFTER INSERT ON comments BEGIN "
    "INSERT OR IGNORE INTO search_queue(kind, row_id) VALUES (1, new.id); END",
    "CREATE TRIGGER IF NOT EXISTS comments_fts_ad AFTER DELETE ON comments BEGIN "
    "INSERT INTO comments_fts(comments_fts, rowid, content) SELECT 'delete', (old.post_id << 32) | old.id, "
    "old.content WHERE NOT EXISTS (SELECT 1 FROM search_queue WHERE kind=1 AND row_id=old.id); "
    "DELETE FROM search_queue WHERE kind=1 AND row_id=old.id; END",
    "CREATE TRIGGER IF NOT EXISTS comments_fts_au AFTER UPDATE OF content, post_id ON comments BEGIN "
    "INSERT INTO comments_fts(comments_fts, rowid, content) SELECT 'delete', (old.post_id << 32) | old.id, "
    "old.content WHERE NOT EXISTS (SELECT 1 FROM search_queue WHERE kind=1 AND row_id=old.id); "
    "INSERT OR IGNORE INTO search_queue(kind, row_id) VALUES (1, new.id); END",
};
constexpr std::array kSqliteTriggers = {"posts_fts_ai",    "posts_fts_ad",    "posts_fts_au",
                                        "comments_fts_ai", "comments_fts_ad", "comments_fts_au"};

// The two tables the Mroonga path reads and the triggers that feed them.
constexpr std::array<std::string_view, 2> kMroongaTables = {"posts", "comments"};
constexpr std::array<std::string_view, 3> kTriggerOps = {"ai", "au", "ad"};
// One row per indexed table once its index holds every row: written after
// a complete fill while the triggers were in place, so a start finding the
// row, the table and its triggers knows the index is whole without
// counting anything.
constexpr std::string_view kStateTable = "search_index_state";

std::vector<std::string> mroongaTriggers(std::string_view t) {
  // A like or a counter change rewrites the posts row; only a change of the
  // text reaches the index.
  return {
      fmt::format("CREATE TRIGGER IF NOT EXISTS search_{0}_ai AFTER INSERT ON {0} FOR EACH ROW "
                  "REPLACE INTO search_{0} (id, content) VALUES (NEW.id, NEW.content)",
                  t),
      fmt::format("CREATE TRIGGER IF NOT EXISTS search_{0}_au AFTER UPDATE ON {0} FOR EACH ROW "
                  "REPLACE INTO search_{0} (id, content) SELECT NEW.id, NEW.content FROM DUAL "
                  "WHERE NOT (NEW.content <=> OLD.content)",
                  t),
      fmt::format("CREATE TRIGGER IF NOT EXISTS search_{0}_ad AFTER DELETE ON {0} FOR EACH ROW "
                  "DELETE FROM search_{0} WHERE id=OLD.id",
                  t),
  };
}

int64_t countOf(Executor& db, std::string_view sql) {
  auto r = db.queryRow(sql);
  return r && *r ? (**r).getInt(0) : -1;
}

void ensureSqlite(Database& db) {
  const int64_t have = countOf(db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                                   "('posts_fts','comments_fts','search_queue')");
  if (have == 3) return;
  // One transaction: the tables, their triggers and the fill from the
  // existing rows appear together or not at all. An index from before the
  // queue (triggers indexing inside the publishing transaction) is whole:
  // only its triggers are replaced.
  Status st = db.transaction([have](Tx& tx) -> Status {
    if (have == 2) {
      for (const char* t : kSqliteTriggers)
        if (auto r = tx.exec(fmt::format("DROP TRIGGER IF EXISTS {}", t)); !r) return std::unexpected(r.error());
    } else {
      for (const char* sql : kSqliteTables)
        if (auto r = tx.exec(sql); !r) return std::unexpected(r.error());
    }
    for (const char* sql : kSqliteQueue)
      if (auto r = tx.exec(sql); !r) return std::unexpected(r.error());
    return {};
  });
  if (!st) logWarn("搜索索引未建立，搜索将只查找最新的帖子: {}", st.error().message());
}

void dropMroongaTriggers(Database& db) {
  for (auto t : kMroongaTables)
    for (auto op : kTriggerOps) (void)db.exec(fmt::format("DROP TRIGGER IF EXISTS search_{}_{}", t, op));
}

// The first column of every row `sql` returns, as a set (empty when the
// query fails: the caller then fills again, which is slow but never wrong).
std::set<std::string> namesOf(Executor& db, std::string_view sql) {
  std::set<std::string> out;
  if (auto rows = db.query(sql))
    for (const auto& r : *rows) out.insert(r.getText(0));
  return out;
}

// Whether the index of `t` is known to hold every row: its table and its
// three triggers were there before this start, and a complete fill was
// recorded. Anything else (a first start, a fill cut short, triggers
// dropped while the engine was away, a restored database) fills again.
bool knownWhole(std::string_view t, const std::set<std::string>& tables, const std::set<std::string>& triggers,
                const std::set<std::string>& filled) {
  if (!tables.contains(fmt::format("search_{}", t)) || !filled.contains(std::string(t))) return false;
  for (auto op : kTriggerOps)
    if (!triggers.contains(fmt::format("search_{}_{}", t, op))) return false;
  return true;
}

// Copies every row of `t` into its index (REPLACE: texts changed while no
// trigger ran are corrected too), drops index rows whose source is gone,
// then records the fill. Linear in the table; run only when needed.
void fillMroonga(Database& db, std::string_view t) {
  if (auto r = db.exec(fmt::format("DELETE FROM {} WHERE name=?", kStateTable), std::string(t)); !r) {
    logWarn("搜索索引状态写入失败: {}", r.error().message());
    return;
  }
  for (const auto& sql :
       {fmt::format("REPLACE INTO search_{0} (id, content) SELECT id, content FROM {0}", t),
        fmt::format("DELETE s FROM search_{0} s LEFT JOIN {0} x ON x.id=s.id WHERE x.id IS NULL", t)}) {
    if (auto r = db.exec(sql); !r) {
      logWarn("搜索索引补全失败: {}", r.error().message());
      return;
    }
  }
  if (auto r = db.exec(fmt::format("INSERT INTO {} (name) VALUES (?)", kStateTable), std::string(t)); !r)
    logWarn("搜索索引状态写入失败: {}", r.error().message());
}

void ensureMroonga(Database& db) {
  if (countOf(db, "SELECT COUNT(*) FROM information_schema.ENGINES WHERE ENGINE='Mroonga' "
                  "AND SUPPORT IN ('YES','DEFAULT')") != 1) {
    // Triggers left from a time the engine was there would make every new
    // post fail once its tables cannot open.
    dropMroongaTriggers(db);
    logInfo("数据库未提供 Mroonga 引擎，搜索将只查找最新的帖子");
    return;
  }
  // Three catalogue reads and one small table instead of counting the
  // posts and comments at every start.
  const auto tables = namesOf(db, "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA=DATABASE() "
                                  "AND TABLE_NAME IN ('search_posts','search_comments') AND ENGINE='Mroonga'");
  const auto triggers = namesOf(db, "SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE "
                                    "TRIGGER_SCHEMA=DATABASE() AND TRIGGER_NAME LIKE 'search!_%' ESCAPE '!'");
  if (auto r = db.exec(fmt::format("CREATE TABLE IF NOT EXISTS {} (name VARCHAR(32) NOT NULL PRIMARY KEY) "
                                   "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",
                                   kStateTable));
      !r) {
    logWarn("搜索索引状态表未建立: {}", r.error().message());
    return;
  }
  const auto filled = namesOf(db, fmt::format("SELECT name FROM {}", kStateTable));
  for (auto t : kMroongaTables) {
    if (knownWhole(t, tables, triggers, filled)) continue;
    // Bigrams over every character (Latin, digits and symbols included), so
    // any substring of two or more characters is found.
    std::vector<std::string> sql = {fmt::format(
        "CREATE TABLE IF NOT EXISTS search_{0} (id BIGINT UNSIGNED NOT NULL PRIMARY KEY, content MEDIUMTEXT, "
        "FULLTEXT INDEX ft_search_{0} (content) COMMENT 'tokenizer \"TokenBigramSplitSymbolAlphaDigit\"') "
        "ENGINE=Mroonga DEFAULT CHARSET=utf8mb4",
        t)};
    for (auto& s : mroongaTriggers(t)) sql.push_back(std::move(s));
    for (const auto& s : sql) {
      if (auto r = db.exec(s); !r) {
        // Without its triggers the table would go stale: take it away, so
        // searches scan instead of answering from an old index.
        logWarn("搜索索引未建立，搜索将只查找最新的帖子: {}", r.error().message());
        dropMroongaTriggers(db);
        for (auto u : kMroongaTables) (void)db.exec(fmt::format("DROP TABLE IF EXISTS search_{}", u));
        return;
      }
    }
    // With the triggers in place, the fill misses nothing written meanwhile.
    fillMroonga(db, t);
  }
}

std::vector<std::string_view> runes(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    decodeRune(s, i);
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

Result<int64_t> drainSearchQueue(Database& db) {
  if (db.kind() == "mysql") return 0;
  auto waiting = db.queryRow("SELECT COUNT(*) FROM search_queue");
  if (!waiting) return std::unexpected(waiting.error());
  const int64_t n = *waiting ? (**waiting).getInt(0) : 0;
  if (n == 0) return 0;
  Status st = db.transaction([](Tx& tx) -> Status {
    for (const char* sql :
         {"INSERT INTO posts_fts(rowid, content) SELECT p.id, p.content FROM search_queue q "
          "JOIN posts p ON p.id=q.row_id WHERE q.kind=0",
          "INSERT INTO comments_fts(rowid, content) SELECT (c.post_id << 32) | c.id, c.content FROM search_queue q "
          "JOIN comments c ON c.id=q.row_id WHERE q.kind=1",
          "DELETE FROM search_queue"})
      if (auto r = tx.exec(sql); !r) return std::unexpected(r.error());
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return n;
}

Result<bool> searchQueueEmpty(Executor& db) {
  if (db.kind() == "mysql") return true;
  auto r = db.queryRow("SELECT COUNT(*) FROM (SELECT 1 FROM search_queue LIMIT 1) q");
  if (!r) return std::unexpected(r.error());
  return !*r || (**r).getInt(0) == 0;
}

SearchIndexer::SearchIndexer(std::function<std::shared_ptr<Database>()> database,
                             std::chrono::milliseconds every)
    : database_(std::move(database)), every_(every), thread_([this] { run(); }) {}

SearchIndexer::~SearchIndexer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SearchIndexer::run() {
  std::unique_lock lock(mu_);
  while (!wake_.wait_for(lock, every_, [this] { return stopping_; })) {
    lock.unlock();
    if (auto db = database_(); db && db->kind() != "mysql") {
      // A failure (the database busy or away) is tried again next time;
      // searches drain for themselves meanwhile.
      if (auto n = drainSearchQueue(*db); !n) logWarn("搜索索引更新失败，稍后重试: {}", n.error().message());
    }
    lock.lock();
  }
}

namespace {
std::mutex processIndexerMu;
std::unique_ptr<SearchIndexer> processIndexer;
}  // namespace

void startSearchIndexer() {
  std::lock_guard lock(processIndexerMu);
  if (!processIndexer) processIndexer = std::make_unique<SearchIndexer>([] { return current(); });
}

void stopSearchIndexer() {
  std::unique_ptr<SearchIndexer> stopping;
  {
    std::lock_guard lock(processIndexerMu);
    stopping = std::move(processIndexer);
  }
}

bool isSearchIndexTable(std::string_view table) {
  if (table == kStateTable) return true;
  for (auto t : kMroongaTables)
    if (table == "search_" + std::string(t)) return true;
  return false;
}

void ensureSearchIndex(Database& db) {
  if (db.kind() == "mysql") ensureMroonga(db);
  else ensureSqlite(db);
}

Result<SearchIndex> searchIndexOf(Executor& db) {
  const bool mysql = db.kind() == "mysql";
  auto r = db.queryRow(mysql ? "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA=DATABASE() "
                               "AND TABLE_NAME IN ('search_posts','search_comments') AND ENGINE='Mroonga'"
                             : "SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                               "('posts_fts','comments_fts','search_queue')");
  if (!r) return std::unexpected(r.error());
  if (!*r || (**r).getInt(0) != (mysql ? 2 : 3)) return SearchIndex::None;
  return mysql ? SearchIndex::Mroonga : SearchIndex::Fts5Trigram;
}

std::string fts5MatchQuery(std::string_view query) {
  auto rs = runes(query);
  // Trigrams at 0, 3, 6, … and the last one cover every character; the LIKE
  // confirmation afterwards checks their order and adjacency.
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= rs.size(); i += 3) starts.push_back(i);
  if (rs.size() >= 3 && rs.size() % 3 != 0) starts.push_back(rs.size() - 3);
  std::string out;
  for (size_t s : starts) {
    if (!out.empty()) out += " AND ";
    out += '"';
    for (size_t k = s; k < s + 3; ++k) {
      for (char ch : rs[k]) {
        if (ch == '"') out += '"';
        out += ch;
      }
    }
    out += '"';
  }
  return out;
}

std::string mroongaMatchQuery(std::string_view query) {
  std::string out = "\"";
  for (char ch : query) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

std::string likeContains(std::string_view query) {
  std::string out = "%";
  for (char ch : query) {
    if (ch == '!' || ch == '%' || ch == '_') out += '!';
    out += ch;
  }
  out += '%';
  return out;
}

}  // namespace mq::db
