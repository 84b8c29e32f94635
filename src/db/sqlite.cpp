// SQLite: one connection for the whole process. Every statement, query and
// transaction of every thread is serialised on one (recursive) mutex, so a
// transaction's function may also use the Database directly from its own
// thread. Prepared statements are cached per SQL text.
#include <sqlite3.h>

#include <fmt/format.h>

#include <cctype>
#include <mutex>
#include <unordered_map>

#include "db/drivers.h"

namespace mq::db::detail {
namespace {

constexpr size_t kStmtCacheMax = 256;
constexpr int kBusyTimeoutMs = 5000;

bool onlySpace(const char* p) {
  for (; *p; ++p) {
    if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';') return false;
  }
  return true;
}

class SqliteDb;

class SqliteTx final : public Tx {
 public:
  explicit SqliteTx(SqliteDb& db) : db_(db) {}
  std::string_view kind() const override { return "sqlite"; }
  Result<ExecResult> execParams(std::string_view sql, std::span<const Param> args) override;
  Result<Rows> queryParams(std::string_view sql, std::span<const Param> args) override;

 private:
  SqliteDb& db_;
};

class SqliteDb final : public Database {
 public:
  explicit SqliteDb(sqlite3* h) : h_(h) {}
  ~SqliteDb() override {
    for (auto& [sql, st] : cache_) sqlite3_finalize(st);
    sqlite3_close_v2(h_);
  }
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  std::string_view kind() const override { return "sqlite"; }

  Result<ExecResult> execParams(std::string_view sql, std::span<const Param> args) override {
    std::lock_guard lock(mu_);
    return runLocked(sql, args, nullptr);
  }

  Result<Rows> queryParams(std::string_view sql, std::span<const Param> args) override {
    std::lock_guard lock(mu_);
    Rows rows;
    auto r = runLocked(sql, args, &rows);
    if (!r) return std::unexpected(r.error());
    return rows;
  }

  Status ping() override {
    // Reading the schema version touches the file, so a file that is not a
    // database fails here rather than at the first statement.
    auto r = queryParams("PRAGMA schema_version", {});
    if (!r) return std::unexpected(r.error());
    return {};
  }

  Status transaction(const std::function<Status(Tx&)>& fn) override {
    std::lock_guard lock(mu_);
    // IMMEDIATE takes the write lock up front: a deferred transaction that
    // reads and then writes could otherwise fail at once with "database is
    // locked" when another process writes, instead of waiting.
    if (auto r = runLocked("BEGIN IMMEDIATE", {}, nullptr); !r) return std::unexpected(r.error());
    struct Guard {
      SqliteDb& db;
      bool open = true;
      ~Guard() {
        if (open && !sqlite3_get_autocommit(db.h_)) (void)db.runLocked("ROLLBACK", {}, nullptr);
      }
    } guard{*this};
    SqliteTx tx(*this);
    Status st = fn(tx);
    if (!st) return st;  // the guard rolls back
    if (auto r = runLocked("COMMIT", {}, nullptr); !r) return std::unexpected(r.error());
    guard.open = false;
    return {};
  }

  // Runs every statement of `sql` (normally one), binding the arguments in
  // order across them. Rows of the last statement that returns any columns
  // go to `out`. Caller holds mu_.
  Result<ExecResult> runLocked(std::string_view sql, std::span<const Param> args, Rows* out) {
    ExecResult res;
    size_t argi = 0;
    std::string text(sql);
    const char* cursor = text.c_str();
    bool first = true;
    while (true) {
      sqlite3_stmt* st = nullptr;
      const char* tail = nullptr;
      bool cached = false;
      if (first) {
        auto it = cache_.find(text);
        if (it != cache_.end()) {
          st = it->second;
          cached = true;
          tail = "";
        }
      }
      if (!st) {
        int rc = sqlite3_prepare_v3(h_, cursor, -1, SQLITE_PREPARE_PERSISTENT, &st, &tail);
        if (rc != SQLITE_OK) {
          std::string msg = sqlite3_errmsg(h_);
          sqlite3_finalize(st);
          return fail(msg);
        }
        if (!st) {  // only blanks or comments left
          break;
        }
        // A single statement is kept for reuse; multi-statement texts are not.
        if (first && onlySpace(tail)) {
          if (cache_.size() >= kStmtCacheMax) {
            for (auto& [k, s] : cache_) sqlite3_finalize(s);
            cache_.clear();
          }
          cache_.emplace(text, st);
          cached = true;
        }
      }
      bool last = onlySpace(tail);
      auto r = step(st, args, argi, last, out);
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
      if (!cached) sqlite3_finalize(st);
      if (!r) return std::unexpected(r.error());
      res = *r;
      if (last) break;
      cursor = tail;
      first = false;
    }
    if (argi != args.size()) {
      return fail(fmt::format("sql: expected {} arguments, got {}", argi, args.size()));
    }
    return res;
  }

 private:
  friend class SqliteTx;

  Result<ExecResult> step(sqlite3_stmt* st, std::span<const Param> args, size_t& argi, bool last, Rows* out) {
    int n = sqlite3_bind_parameter_count(st);
    if (last && static_cast<size_t>(n) != args.size() - std::min(argi, args.size())) {
      return fail(fmt::format("sql: expected {} arguments, got {}", argi + n, args.size()));
    }
    for (int i = 1; i <= n; ++i) {
      if (argi >= args.size()) return fail(fmt::format("sql: expected more than {} arguments", args.size()));
      const Param& p = args[argi++];
      int rc = SQLITE_OK;
      switch (p.kind()) {
        case Param::Kind::Null: rc = sqlite3_bind_null(st, i); break;
        case Param::Kind::Int: rc = sqlite3_bind_int64(st, i, p.intValue()); break;
        case Param::Kind::Double: rc = sqlite3_bind_double(st, i, p.doubleValue()); break;
        case Param::Kind::Text:
          rc = sqlite3_bind_text64(st, i, p.textValue().data(), p.textValue().size(), SQLITE_STATIC, SQLITE_UTF8);
          break;
        case Param::Kind::Blob:
          rc = sqlite3_bind_blob64(st, i, p.textValue().data(), p.textValue().size(), SQLITE_STATIC);
          break;
      }
      if (rc != SQLITE_OK) return fail(sqlite3_errmsg(h_));
    }
    int ncol = sqlite3_column_count(st);
    Columns cols;
    std::vector<Row> rows;
    if (out && ncol > 0) {
      auto names = std::make_shared<std::vector<std::string>>();
      names->reserve(ncol);
      for (int c = 0; c < ncol; ++c) {
        const char* nm = sqlite3_column_name(st, c);
        names->emplace_back(nm ? nm : "");
      }
      cols = std::move(names);
    }
    while (true) {
      int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return fail(sqlite3_errmsg(h_));
      if (!out || ncol == 0) continue;
      std::vector<Cell> cells;
      cells.reserve(ncol);
      for (int c = 0; c < ncol; ++c) {
        switch (sqlite3_column_type(st, c)) {
          case SQLITE_INTEGER: cells.push_back(Cell::ofInt(sqlite3_column_int64(st, c))); break;
          case SQLITE_FLOAT: cells.push_back(Cell::ofDouble(sqlite3_column_double(st, c))); break;
          case SQLITE_TEXT: {
            auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
            cells.push_back(Cell::ofText(std::string(p ? p : "", sqlite3_column_bytes(st, c))));
            break;
          }
          case SQLITE_BLOB: {
            auto p = static_cast<const char*>(sqlite3_column_blob(st, c));
            cells.push_back(Cell::ofBlob(std::string(p ? p : "", sqlite3_column_bytes(st, c))));
            break;
          }
          default: cells.push_back(Cell::null()); break;
        }
      }
      rows.emplace_back(cols, std::move(cells));
    }
    if (out && ncol > 0) *out = Rows(cols, std::move(rows));
    return ExecResult{static_cast<int64_t>(sqlite3_changes64(h_)), static_cast<int64_t>(sqlite3_last_insert_rowid(h_))};
  }

  sqlite3* h_;
  std::recursive_mutex mu_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;  // guarded by mu_
};

// The transaction's thread already holds the (recursive) lock; taking it
// again only matters if the Tx is wrongly handed to another thread, which then
// waits instead of racing on the connection.
Result<ExecResult> SqliteTx::execParams(std::string_view sql, std::span<const Param> args) {
  std::lock_guard lock(db_.mu_);
  return db_.runLocked(sql, args, nullptr);
}

Result<Rows> SqliteTx::queryParams(std::string_view sql, std::span<const Param> args) {
  std::lock_guard lock(db_.mu_);
  Rows rows;
  auto r = db_.runLocked(sql, args, &rows);
  if (!r) return std::unexpected(r.error());
  return rows;
}

}  // namespace

Result<std::shared_ptr<Database>> openSqlite(const std::string& path) {
  sqlite3* h = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = h ? sqlite3_errmsg(h) : sqlite3_errstr(rc);
    sqlite3_close_v2(h);
    return fail(msg);
  }
  sqlite3_busy_timeout(h, kBusyTimeoutMs);
  sqlite3_extended_result_codes(h, 0);
  return std::shared_ptr<Database>(std::make_shared<SqliteDb>(h));
}

}  // namespace mq::db::detail
