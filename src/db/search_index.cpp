#include "db/search_index.h"

#include <fmt/format.h>

#include <array>
#include <set>
#include <vector>

#include "core/log.h"
#include "core/utf8.h"

namespace mq::db {
namespace {

// The text a post is indexed under on SQLite: its own and every comment's
// (whatever their status: the LIKE confirmation decides), in comment id
// order, one per line. `{0}` is the post id. The same expression serves the
// drain and the triggers, so the text a trigger saves for the index's
// 'delete' is exactly the text the drain indexed.
constexpr std::string_view kDocOf =
    "(SELECT IFNULL(d.content,'') || IFNULL((SELECT char(10) || group_concat(x.content, char(10)) FROM "
    "(SELECT content FROM comments WHERE post_id=d.id ORDER BY id) x), '') FROM posts d WHERE d.id={0})";

// One contentless FTS5 table, one row per post (rowid = post id): posts and
// their comments share their trigram postings, and the rowids are small and
// dense, so each posting costs a byte or two. No positions (detail=none)
// and no per-row sizes (they only serve ranking, which a wall read by time
// does not use). A drain commits one segment for many posts; merging eight
// at a time instead of four halves the merge work.
constexpr std::array kSqliteTables = {
    "CREATE VIRTUAL TABLE search_fts USING fts5(content, content='', tokenize='trigram', detail=none, "
    "columnsize=0)",
    "INSERT INTO search_fts(search_fts, rank) VALUES ('automerge', 8)",
    "CREATE TABLE search_queue (post_id INTEGER PRIMARY KEY, old TEXT)",
};

// The queue and the triggers that feed it. A post is always either in the
// index with its current text or queued, never both. A post's first change
// since the last drain queues it with the text it is indexed under (`old`,
// NULL for a new post), taken before the change (BEFORE triggers), since
// only then can it still be computed; further changes find it queued and
// cost nothing. The drain takes `old` out of the index and indexes what the
// post says at that moment. Nothing touches the FTS table while publishing.
std::vector<std::string> sqliteTriggers() {
  auto queue = [](std::string_view id) {
    return fmt::format("INSERT INTO search_queue(post_id, old) SELECT {0}, {1} WHERE NOT EXISTS "
                       "(SELECT 1 FROM search_queue WHERE post_id={0});",
                       id, fmt::format(fmt::runtime(kDocOf), id));
  };
  return {
      "CREATE TRIGGER search_posts_ai AFTER INSERT ON posts BEGIN "
      "INSERT OR IGNORE INTO search_queue(post_id, old) VALUES (new.id, NULL); END",
      fmt::format("CREATE TRIGGER search_posts_bu BEFORE UPDATE OF content ON posts BEGIN {} END", queue("old.id")),
      fmt::format("CREATE TRIGGER search_posts_bd BEFORE DELETE ON posts BEGIN {} END", queue("old.id")),
      fmt::format("CREATE TRIGGER search_comments_bi BEFORE INSERT ON comments BEGIN {} END", queue("new.post_id")),
      fmt::format("CREATE TRIGGER search_comments_bu BEFORE UPDATE OF content, post_id ON comments BEGIN {} {} END",
                  queue("old.post_id"), queue("new.post_id")),
      fmt::format("CREATE TRIGGER search_comments_bd BEFORE DELETE ON comments BEGIN {} END", queue("old.post_id")),
  };
}
constexpr std::array kSqliteTriggers = {"search_posts_ai",    "search_posts_bu",    "search_posts_bd",
                                        "search_comments_bi", "search_comments_bu", "search_comments_bd"};
// What earlier layouts left (two FTS tables, a queue of rows); replaced.
constexpr std::array kSqliteFormer = {"posts_fts_ai", "posts_fts_ad", "posts_fts_au",
                                      "comments_fts_ai", "comments_fts_ad", "comments_fts_au"};

// The two tables the Mroonga path reads, the queue and the triggers that
// feed it (kind: the table's position in kMroongaTables).
constexpr std::array<std::string_view, 2> kMroongaTables = {"posts", "comments"};
constexpr std::array<std::string_view, 3> kTriggerOps = {"ai", "au", "ad"};
constexpr std::string_view kMysqlQueue =
    "CREATE TABLE IF NOT EXISTS search_queue (kind TINYINT NOT NULL, row_id BIGINT UNSIGNED NOT NULL, "
    "PRIMARY KEY (kind, row_id)) ENGINE=InnoDB";
// One row per indexed table once every row of it is indexed or queued:
// written after a complete fill while the triggers were in place, so a
// start finding the row, the table and its triggers knows the index is
// whole without counting anything.
constexpr std::string_view kStateTable = "search_index_state";

std::string mroongaTrigger(std::string_view t, std::string_view op) { return fmt::format("search_{}_queue_{}", t, op); }

std::vector<std::string> mroongaTriggers(std::string_view t, int kind) {
  // Publishing only queues the row; the drain copies its text into the
  // index afterwards. A like or a counter change rewrites the posts row;
  // only a change of the text is queued.
  return {
      fmt::format("CREATE TRIGGER IF NOT EXISTS {0} AFTER INSERT ON {1} FOR EACH ROW "
                  "INSERT IGNORE INTO search_queue (kind, row_id) VALUES ({2}, NEW.id)",
                  mroongaTrigger(t, "ai"), t, kind),
      fmt::format("CREATE TRIGGER IF NOT EXISTS {0} AFTER UPDATE ON {1} FOR EACH ROW "
                  "INSERT IGNORE INTO search_queue (kind, row_id) SELECT {2}, NEW.id FROM DUAL "
                  "WHERE NOT (NEW.content <=> OLD.content)",
                  mroongaTrigger(t, "au"), t, kind),
      fmt::format("CREATE TRIGGER IF NOT EXISTS {0} AFTER DELETE ON {1} FOR EACH ROW "
                  "INSERT IGNORE INTO search_queue (kind, row_id) VALUES ({2}, OLD.id)",
                  mroongaTrigger(t, "ad"), t, kind),
  };
}

int64_t countOf(Executor& db, std::string_view sql) {
  auto r = db.queryRow(sql);
  return r && *r ? (**r).getInt(0) : -1;
}

std::string sqliteCatalogue() {
  std::string names = "'search_fts','search_queue'";
  for (const char* t : kSqliteTriggers) names += fmt::format(",'{}'", t);
  return "SELECT COUNT(*) FROM sqlite_master WHERE name IN (" + names + ")";
}

void ensureSqlite(Database& db) {
  static const std::string catalogue = sqliteCatalogue();
  if (countOf(db, catalogue) == 2 + static_cast<int64_t>(kSqliteTriggers.size())) return;
  // One transaction: whatever index there was (an earlier layout, a part
  // left behind) goes, and the table, the queue, the triggers and every
  // post queued appear together. The indexer fills the index from the
  // queue in short transactions afterwards.
  Status st = db.transaction([](Tx& tx) -> Status {
    std::vector<std::string> sql;
    for (const char* t : kSqliteFormer) sql.push_back(fmt::format("DROP TRIGGER IF EXISTS {}", t));
    for (const char* t : kSqliteTriggers) sql.push_back(fmt::format("DROP TRIGGER IF EXISTS {}", t));
    for (const char* t : {"posts_fts", "comments_fts", "search_fts", "search_queue"})
      sql.push_back(fmt::format("DROP TABLE IF EXISTS {}", t));
    for (const char* t : kSqliteTables) sql.emplace_back(t);
    for (auto& t : sqliteTriggers()) sql.push_back(std::move(t));
    sql.emplace_back("INSERT INTO search_queue(post_id, old) SELECT id, NULL FROM posts");
    for (const auto& s : sql)
      if (auto r = tx.exec(s); !r) return std::unexpected(r.error());
    return {};
  });
  if (!st) logWarn("搜索索引未建立，搜索将只查找最新的帖子: {}", st.error().message());
}

void dropMroongaTriggers(Database& db) {
  for (auto t : kMroongaTables)
    for (auto op : kTriggerOps) (void)db.exec(fmt::format("DROP TRIGGER IF EXISTS {}", mroongaTrigger(t, op)));
}

// The first column of every row `sql` returns, as a set (empty when the
// query fails: the caller then fills again, which is slow but never wrong).
std::set<std::string> namesOf(Executor& db, std::string_view sql) {
  std::set<std::string> out;
  if (auto rows = db.query(sql))
    for (const auto& r : *rows) out.insert(r.getText(0));
  return out;
}

// Whether the index of `t` is known to hold or have queued every row: its
// table and its three triggers were there before this start, and a
// complete fill was recorded. Anything else (a first start, a fill cut
// short, triggers dropped while the engine was away, a restored database)
// fills again.
bool knownWhole(std::string_view t, const std::set<std::string>& tables, const std::set<std::string>& triggers,
                const std::set<std::string>& filled) {
  if (!tables.contains(fmt::format("search_{}", t)) || !filled.contains(std::string(t))) return false;
  for (auto op : kTriggerOps)
    if (!triggers.contains(mroongaTrigger(t, op))) return false;
  return true;
}

// Queues every row of `t` and every index row whose source is gone (the
// drain copies texts changed while no trigger ran and drops the others),
// then records the fill. Linear in the table; run only when needed.
void fillMroonga(Database& db, std::string_view t, int kind) {
  if (auto r = db.exec(fmt::format("DELETE FROM {} WHERE name=?", kStateTable), std::string(t)); !r) {
    logWarn("搜索索引状态写入失败: {}", r.error().message());
    return;
  }
  for (const auto& sql :
       {fmt::format("INSERT IGNORE INTO search_queue (kind, row_id) SELECT {1}, id FROM {0}", t, kind),
        fmt::format("INSERT IGNORE INTO search_queue (kind, row_id) SELECT {1}, s.id FROM search_{0} s "
                    "LEFT JOIN {0} x ON x.id=s.id WHERE x.id IS NULL",
                    t, kind)}) {
    if (auto r = db.exec(sql); !r) {
      logWarn("搜索索引补全失败: {}", r.error().message());
      return;
    }
  }
  if (auto r = db.exec(fmt::format("INSERT INTO {} (name) VALUES (?)", kStateTable), std::string(t)); !r)
    logWarn("搜索索引状态写入失败: {}", r.error().message());
}

void ensureMroonga(Database& db) {
  // The queue exists whatever the engine offers, so draining never fails
  // for want of it.
  if (auto r = db.exec(kMysqlQueue); !r) logWarn("搜索索引队列表未建立: {}", r.error().message());
  if (countOf(db, "SELECT COUNT(*) FROM information_schema.ENGINES WHERE ENGINE='Mroonga' "
                  "AND SUPPORT IN ('YES','DEFAULT')") != 1) {
    // Triggers left from a time the engine was there would fill the queue
    // for nothing.
    dropMroongaTriggers(db);
    // Rows queued while it was there have no table to go to.
    if (auto empty = searchQueueEmpty(db); empty && !*empty) (void)db.exec("DELETE FROM search_queue");
    logInfo("数据库未提供 Mroonga 引擎，搜索将只查找最新的帖子");
    return;
  }
  // Three catalogue reads and one small table instead of counting the
  // posts and comments at every start.
  const auto tables = namesOf(db, "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA=DATABASE() "
                                  "AND TABLE_NAME IN ('search_posts','search_comments') AND ENGINE='Mroonga'");
  const auto triggers = namesOf(db, "SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE "
                                    "TRIGGER_SCHEMA=DATABASE() AND TRIGGER_NAME LIKE 'search!_%' ESCAPE '!'");
  // Triggers of the layout before the queue wrote the index inside the
  // publishing transaction.
  for (auto t : kMroongaTables)
    for (auto op : kTriggerOps)
      if (auto former = fmt::format("search_{}_{}", t, op); triggers.contains(former))
        (void)db.exec(fmt::format("DROP TRIGGER IF EXISTS {}", former));
  if (auto r = db.exec(fmt::format("CREATE TABLE IF NOT EXISTS {} (name VARCHAR(32) NOT NULL PRIMARY KEY) "
                                   "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",
                                   kStateTable));
      !r) {
    logWarn("搜索索引状态表未建立: {}", r.error().message());
    return;
  }
  const auto filled = namesOf(db, fmt::format("SELECT name FROM {}", kStateTable));
  for (int kind = 0; kind < static_cast<int>(kMroongaTables.size()); ++kind) {
    const auto t = kMroongaTables[kind];
    if (knownWhole(t, tables, triggers, filled)) continue;
    // Bigrams over every character (Latin, digits and symbols included), so
    // any substring of two or more characters is found.
    std::vector<std::string> sql = {fmt::format(
        "CREATE TABLE IF NOT EXISTS search_{0} (id BIGINT UNSIGNED NOT NULL PRIMARY KEY, content MEDIUMTEXT, "
        "FULLTEXT INDEX ft_search_{0} (content) COMMENT 'tokenizer \"TokenBigramSplitSymbolAlphaDigit\"') "
        "ENGINE=Mroonga DEFAULT CHARSET=utf8mb4",
        t)};
    for (auto& s : mroongaTriggers(t, kind)) sql.push_back(std::move(s));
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
    fillMroonga(db, t, kind);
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

namespace {

// SQLite: the lowest `batch` queued posts, in one transaction (BEGIN
// IMMEDIATE: no other writer between reading the queue and emptying it).
Result<int64_t> drainSqliteBatch(Database& db, int64_t batch) {
  static const std::string index =
      "INSERT INTO search_fts(rowid, content) SELECT q.post_id, " + fmt::format(fmt::runtime(kDocOf), "q.post_id") +
      " FROM search_queue q JOIN posts p ON p.id=q.post_id WHERE q.post_id <= ?";
  int64_t drained = 0;
  Status st = db.transaction([&](Tx& tx) -> Status {
    auto last = tx.queryRow("SELECT MAX(post_id) FROM (SELECT post_id FROM search_queue ORDER BY post_id LIMIT ?)",
                            batch);
    if (!last) return std::unexpected(last.error());
    if (!*last || (**last).isNull(0)) return {};
    const int64_t upTo = (**last).getInt(0);
    if (auto r = tx.exec("INSERT INTO search_fts(search_fts, rowid, content) SELECT 'delete', post_id, old "
                         "FROM search_queue WHERE post_id <= ? AND old IS NOT NULL",
                         upTo);
        !r)
      return std::unexpected(r.error());
    if (auto r = tx.exec(index, upTo); !r) return std::unexpected(r.error());
    auto done = tx.exec("DELETE FROM search_queue WHERE post_id <= ?", upTo);
    if (!done) return std::unexpected(done.error());
    drained = done->rowsAffected;
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return drained;
}

// "?,?,…" for n parameters.
std::string buildPlaceholders(size_t n) {
  std::string in;
  for (size_t i = 0; i < n; ++i) in += i ? ",?" : "?";
  return in;
}

// MariaDB: the first `batch` queued rows, locked (a trigger queuing one of
// them again waits until this batch is done, so no change is lost), copied
// into the Mroonga tables or taken out of them, then unqueued. The texts
// are read without locks (a consistent read taken after the queue rows
// are held, so it sees every write that queued them): copying with
// INSERT … SELECT would take shared locks on posts and comments, and a
// comment being written (it holds its post's row and waits to queue
// itself) then deadlocks with the batch.
Result<int64_t> drainMysqlBatch(Database& db, int64_t batch) {
  constexpr size_t kRowsPerReplace = 200;
  int64_t drained = 0;
  Status st = db.transaction([&](Tx& tx) -> Status {
    auto rows = tx.query("SELECT kind, row_id FROM search_queue ORDER BY kind, row_id LIMIT ? FOR UPDATE", batch);
    if (!rows) return std::unexpected(rows.error());
    std::vector<std::vector<Param>> ids(kMroongaTables.size());
    for (const auto& r : *rows)
      if (auto kind = r.getInt(0); kind >= 0 && kind < static_cast<int64_t>(ids.size())) ids[kind].emplace_back(r.getInt(1));
    auto run = [&](const std::string& sql, std::span<const Param> args) -> Status {
      if (auto r = tx.execParams(sql, args); !r) return std::unexpected(r.error());
      return {};
    };
    for (size_t kind = 0; kind < ids.size(); ++kind) {
      if (ids[kind].empty()) continue;
      const auto t = kMroongaTables[kind];
      const std::string in = buildPlaceholders(ids[kind].size());
      auto texts = tx.queryParams(fmt::format("SELECT id, IFNULL(content,'') FROM {} WHERE id IN ({})", t, in), ids[kind]);
      if (!texts) return std::unexpected(texts.error());
      std::set<int64_t> present;
      std::vector<Param> values;
      auto flush = [&]() -> Status {
        if (values.empty()) return {};
        std::string tuples;
        for (size_t i = 0; i < values.size() / 2; ++i) tuples += i ? ",(?,?)" : "(?,?)";
        Status done = run(fmt::format("REPLACE INTO search_{} (id, content) VALUES {}", t, tuples), values);
        values.clear();
        return done;
      };
      for (const auto& r : *texts) {
        present.insert(r.getInt(0));
        values.emplace_back(r.getInt(0));
        values.emplace_back(r.getText(1));
        if (values.size() / 2 >= kRowsPerReplace)
          if (auto ok = flush(); !ok) return ok;
      }
      if (auto ok = flush(); !ok) return ok;
      std::vector<Param> gone;
      for (const auto& id : ids[kind])
        if (!present.contains(id.intValue())) gone.push_back(id);
      if (!gone.empty())
        if (auto ok = run(fmt::format("DELETE FROM search_{} WHERE id IN ({})", t, buildPlaceholders(gone.size())), gone);
            !ok)
          return ok;
      if (auto ok = run(fmt::format("DELETE FROM search_queue WHERE kind={} AND row_id IN ({})", kind, in), ids[kind]);
          !ok)
        return ok;
    }
    drained = static_cast<int64_t>(rows->size());
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return drained;
}

}  // namespace

Result<int64_t> drainSearchBatch(Database& db, int64_t batch) {
  batch = std::max<int64_t>(1, batch);
  return db.kind() == "mysql" ? drainMysqlBatch(db, batch) : drainSqliteBatch(db, batch);
}

Result<int64_t> drainSearchQueue(Database& db, int64_t batch) {
  int64_t total = 0;
  for (;;) {
    auto n = drainSearchBatch(db, batch);
    if (!n) return std::unexpected(n.error());
    total += *n;
    if (*n < std::max<int64_t>(1, batch)) return total;
  }
}

Result<bool> searchQueueEmpty(Executor& db) {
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
    if (auto db = database_()) {
      // A failure (the database busy or away) is tried again next time;
      // searches drain for themselves meanwhile. An empty queue costs one
      // read, no transaction.
      auto empty = searchQueueEmpty(*db);
      if (!empty || !*empty)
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
  if (table == kStateTable || table == "search_queue") return true;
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
                             : "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('search_fts','search_queue')");
  if (!r) return std::unexpected(r.error());
  if (!*r || (**r).getInt(0) != 2) return SearchIndex::None;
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
