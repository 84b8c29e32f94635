// SQLite: one writer connection and a small pool of read connections on the
// same file, in WAL mode, so readers work on the last committed state while a
// write is in progress instead of waiting for it.
//
// - Every statement of execParams, every transaction, and every statement a
//   thread makes through the Database while it runs a transaction goes to the
//   writer, serialised on one recursive mutex (a transaction's function may
//   use the Database directly from its own thread and joins the
//   transaction).
// - Group commit: transactions that queue for the writer while another runs
//   share its BEGIN … COMMIT. Each runs its function on its own thread inside
//   a savepoint of the shared transaction (a failure rolls back to it and is
//   answered at once, the others' work stays); the last one in commits for
//   all, and each caller returns only once that COMMIT has succeeded (or
//   with its error). Committing costs a WAL append of every changed page, so
//   a burst of small writes on the same rows (likes of one post) costs one
//   append for many. Any other use of the writer commits the open group
//   first, so a plain statement never lands in someone else's transaction.
// - queryParams sends one read-only SELECT (or WITH/VALUES) statement to a
//   read connection; anything else, or a text a read connection cannot
//   prepare (a temporary table lives on the writer only), goes to the writer.
// - When WAL cannot be enabled (an in-memory database, a read-only file or a
//   file system without shared memory) the writer is the only connection.
// Prepared statements are cached per connection and per SQL text.
#include <sqlite3.h>

#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "db/commit_notes.h"
#include "db/drivers.h"
#include "db/fence.h"

namespace mq::db::detail {
namespace {

constexpr size_t kStmtCacheMax = 256;
constexpr int kBusyTimeoutMs = 5000;
// Read connections opened on demand. Each has its own page cache, so a few
// cover the two-core machines this runs on without much memory.
constexpr int kMaxReaders = 4;

bool onlySpace(const char* p) {
  for (; *p; ++p) {
    if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';') return false;
  }
  return true;
}

// Whether a statement may run on a read connection: a query by its first
// word (PRAGMA, BEGIN or ATTACH can be "read-only" for SQLite and still
// change the connection they run on) that SQLite also reports as read-only.
bool readable(std::string_view sql, sqlite3_stmt* st) {
  size_t i = 0;
  while (i < sql.size() && (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '(')) ++i;
  std::string word;
  for (; i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])) && word.size() < 8; ++i) {
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i])));
  }
  if (word != "SELECT" && word != "WITH" && word != "VALUES") return false;
  return sqlite3_stmt_readonly(st) != 0;
}

// One connection with its statement cache. Not thread-safe: its owner
// serialises the calls.
class Conn {
 public:
  explicit Conn(sqlite3* h) : h_(h) {}
  ~Conn() {
    for (auto& [sql, st] : cache_) sqlite3_finalize(st);
    sqlite3_close_v2(h_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  sqlite3* handle() const { return h_; }

  // Runs every statement of `sql` (normally one), binding the arguments in
  // order across them. Rows of the last statement that returns any columns
  // go to `out`. With `readOnly`, only a single statement that readable()
  // accepts is run; otherwise *refused is set and nothing happens.
  Result<ExecResult> run(std::string_view sql, std::span<const Param> args, Rows* out, bool readOnly = false,
                         bool* refused = nullptr) {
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
          if (readOnly) {
            *refused = true;
            return res;
          }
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
      if (readOnly && !(first && last && readable(text, st))) {
        if (!cached) sqlite3_finalize(st);
        *refused = true;
        return res;
      }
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

 public:
  // One statement under a fence: never from the statement cache (the
  // authorizer speaks when a statement is compiled, and a cached one was
  // compiled for someone else), with the authorizer and the progress handler
  // set for its whole run. With `readOnly`, a statement that may not run on
  // a read connection sets *refused and does nothing.
  Result<ExecResult> fenced(std::string_view sql, std::span<const Param> args, Rows* out, const Fence& f,
                            bool readOnly = false, bool* refused = nullptr) {
    if (f.expired()) return fail(f.timeMessage);
    AuthState auth{&f};
    if (f.confined) sqlite3_set_authorizer(h_, &authorize, &auth);
    sqlite3_progress_handler(h_, kProgressSteps, &progress, const_cast<Fence*>(&f));
    struct Reset {
      sqlite3* h;
      ~Reset() {
        sqlite3_set_authorizer(h, nullptr, nullptr);
        sqlite3_progress_handler(h, 0, nullptr, nullptr);
      }
    } reset{h_};
    std::string text(sql);
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(h_, text.c_str(), static_cast<int>(text.size()), 0, &raw, &tail);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> st(raw, &sqlite3_finalize);
    if (rc != SQLITE_OK) {
      if (auth.refused) return fail(f.refusedMessage);
      if (rc == SQLITE_INTERRUPT) return fail(f.timeMessage);
      return fail(sqlite3_errmsg(h_));
    }
    if (!st) return ExecResult{};  // only blanks or comments
    if (!onlyTrailer(tail)) return fail(f.confined ? f.refusedMessage : "one statement per call");
    if (f.confined && auth.altered) {
      std::string to = sqliteRenameTarget(text);
      if (!to.empty() && !f.owns(to)) return fail(f.refusedMessage);
    }
    if (readOnly && !readable(text, st.get())) {
      *refused = true;
      return ExecResult{};
    }
    size_t argi = 0;
    auto r = step(st.get(), args, argi, true, out, &f);
    if (!r) return r;
    if (argi != args.size()) return fail(fmt::format("sql: expected {} arguments, got {}", argi, args.size()));
    return r;
  }

 private:
  static constexpr int kProgressSteps = 1000;

  struct AuthState {
    const Fence* fence;
    bool ddl = false;      // the statement creates or drops one of the app's objects
    bool altered = false;  // ALTER TABLE (its new name is checked from the text)
    bool refused = false;
  };

  static bool schemaTable(const char* t) {
    if (!t) return false;
    std::string_view n(t);
    return n == "sqlite_master" || n == "sqlite_schema" || n == "sqlite_temp_master" || n == "sqlite_temp_schema";
  }

  // The confinement of fence.h: statement kinds by the actions SQLite asks
  // about while compiling, and every table, index, trigger and view they
  // name against the app's prefix. The bookkeeping SQLite does for the
  // app's own DDL (rows of sqlite_master, sqlite_sequence) passes only
  // inside such a statement; SQLite itself refuses direct writes to the
  // schema table.
  static int authorize(void* p, int action, const char* a, const char* b, const char* dbName, const char*) {
    auto& s = *static_cast<AuthState*>(p);
    const Fence& f = *s.fence;
    auto own = [&](const char* n) { return n && f.owns(n); };
    bool ok = false;
    if (dbName && std::string_view(dbName) != "main") {
      ok = false;  // temp or attached databases
    } else {
      switch (action) {
        case SQLITE_SELECT:
        case SQLITE_RECURSIVE:
          ok = true;
          break;
        case SQLITE_FUNCTION:
          ok = b && std::string_view(b) != "load_extension" && std::string_view(b) != "fts3_tokenizer";
          break;
        case SQLITE_READ:
          ok = own(a) || (s.ddl && (schemaTable(a) || (a && std::string_view(a) == "sqlite_sequence")));
          break;
        case SQLITE_INSERT:
        case SQLITE_UPDATE:
        case SQLITE_DELETE:
          ok = own(a) || schemaTable(a) || (s.ddl && a && std::string_view(a) == "sqlite_sequence");
          break;
        case SQLITE_CREATE_TABLE:
        case SQLITE_DROP_TABLE:
          ok = own(a) || (s.ddl && a && std::string_view(a) == "sqlite_sequence");
          if (own(a)) s.ddl = true;
          break;
        case SQLITE_CREATE_INDEX:
        case SQLITE_DROP_INDEX:
          // UNIQUE constraints of the app's new table make automatic indexes.
          ok = a && own(b) && (f.ownsIndex(a) || (s.ddl && std::string_view(a).starts_with("sqlite_autoindex_")));
          if (ok) s.ddl = true;
          break;
        case SQLITE_REINDEX:  // a new index is filled
          ok = a && f.ownsIndex(a);
          break;
        case SQLITE_CREATE_TRIGGER:
        case SQLITE_DROP_TRIGGER:
          ok = own(a) && own(b);
          if (ok) s.ddl = true;
          break;
        case SQLITE_ALTER_TABLE:
          ok = own(b);
          if (ok) s.ddl = s.altered = true;
          break;
        default:
          ok = false;  // transactions, savepoints, PRAGMA, ATTACH, temporary and virtual tables, …
      }
    }
    if (!ok) s.refused = true;
    return ok ? SQLITE_OK : SQLITE_DENY;
  }

  static int progress(void* p) { return static_cast<Fence*>(p)->expired() ? 1 : 0; }

  Result<ExecResult> step(sqlite3_stmt* st, std::span<const Param> args, size_t& argi, bool last, Rows* out,
                          const Fence* fence = nullptr) {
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
    // The columns are read after the first step: a statement prepared
    // against an older schema (another connection altered the table) is
    // prepared again inside sqlite3_step, and may then have other columns.
    int ncol = 0;
    size_t bytes = 0;
    Columns cols;
    std::vector<Row> rows;
    for (bool first = true;; first = false) {
      int rc = sqlite3_step(st);
      if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
        if (fence && rc == SQLITE_INTERRUPT) return fail(fence->timeMessage);
        return fail(sqlite3_errmsg(h_));
      }
      if (first) {
        ncol = sqlite3_column_count(st);
        if (out && ncol > 0) {
          auto names = std::make_shared<std::vector<std::string>>();
          names->reserve(ncol);
          for (int c = 0; c < ncol; ++c) {
            const char* nm = sqlite3_column_name(st, c);
            names->emplace_back(nm ? nm : "");
          }
          cols = std::move(names);
        }
      }
      if (rc == SQLITE_DONE) break;
      if (!out || ncol == 0) continue;
      if (fence && fence->maxRows && rows.size() >= fence->maxRows) return fail(fence->rowsMessage);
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
        if (fence && fence->maxBytes) {
          bytes += 8 + static_cast<size_t>(sqlite3_column_bytes(st, c));
          if (bytes > fence->maxBytes) return fail(fence->bytesMessage);
        }
      }
      rows.emplace_back(cols, std::move(cells));
    }
    if (out && ncol > 0) *out = Rows(cols, std::move(rows));
    return ExecResult{static_cast<int64_t>(sqlite3_changes64(h_)), static_cast<int64_t>(sqlite3_last_insert_rowid(h_))};
  }

  sqlite3* h_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

Result<std::unique_ptr<Conn>> openConn(const std::string& path, int flags) {
  sqlite3* h = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &h, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = h ? sqlite3_errmsg(h) : sqlite3_errstr(rc);
    sqlite3_close_v2(h);
    return fail(msg);
  }
  sqlite3_busy_timeout(h, kBusyTimeoutMs);
  sqlite3_extended_result_codes(h, 0);
  return std::make_unique<Conn>(h);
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
  SqliteDb(std::string path, std::unique_ptr<Conn> writer, int maxReaders)
      : path_(std::move(path)), writer_(std::move(writer)), maxReaders_(maxReaders) {}
  ~SqliteDb() override {
    // Readers go first: closing the last connection of a WAL database folds
    // the log into the file and removes it.
    idle_.clear();
    writer_.reset();
  }
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  std::string_view kind() const override { return "sqlite"; }

  PoolStats poolStats() override {
    PoolStats s;
    {
      std::lock_guard lock(rmu_);
      s.open = 1 + opened_;
      s.inUse = opened_ - static_cast<int64_t>(idle_.size());
    }
    if (writerHolders_.load(std::memory_order_relaxed) > 0) ++s.inUse;
    s.max = 1 + maxReaders_;
    meter_.fill(s);
    return s;
  }

  Result<ExecResult> execParams(std::string_view sql, std::span<const Param> args) override {
    if (insideFenced()) return fail(kInsideFenced);
    WriterLock lock(*this);
    settle();
    return writer_->run(sql, args, nullptr);
  }

  Result<Rows> queryParams(std::string_view sql, std::span<const Param> args) override {
    if (insideFenced()) return fail(kInsideFenced);
    Rows rows;
    if (txOwner_.load(std::memory_order_acquire) != std::this_thread::get_id()) {
      if (auto reader = acquireReader()) {
        bool refused = false;
        auto r = reader->run(sql, args, &rows, true, &refused);
        releaseReader(std::move(reader));
        if (!refused) {
          if (!r) return std::unexpected(r.error());
          return rows;
        }
      }
    }
    return writerQuery(sql, args);
  }

  Result<Rows> writerQuery(std::string_view sql, std::span<const Param> args) {
    WriterLock lock(*this);
    settle();
    Rows rows;
    auto r = writer_->run(sql, args, &rows);
    if (!r) return std::unexpected(r.error());
    return rows;
  }

  Status ping() override {
    // Reading the schema version touches the file, so a file that is not a
    // database fails here rather than at the first statement.
    auto r = writerQuery("PRAGMA schema_version", {});
    if (!r) return std::unexpected(r.error());
    return {};
  }

  Status transaction(const std::function<Status(Tx&)>& fn) override {
    if (insideFenced()) return fail(kInsideFenced);
    const auto self = std::this_thread::get_id();
    if (txOwner_.load(std::memory_order_acquire) == self)
      return fail("cannot start a transaction within a transaction");
    CommitNotes notes;  // this caller's; run on this thread once its group committed
    std::shared_ptr<Group> group;
    {
      txWaiting_.fetch_add(1, std::memory_order_acq_rel);
      WriterLock lock(*this);
      txWaiting_.fetch_sub(1, std::memory_order_acq_rel);
      // Released before the lock, however this block is left.
      struct Close {
        SqliteDb& db;
        ~Close() { db.commitOrKeepOpen(); }
      } close{*this};
      if (!group_) {
        // IMMEDIATE takes the write lock up front: a deferred transaction
        // that reads and then writes could otherwise fail at once with
        // "database is locked" when another process writes, instead of
        // waiting.
        if (auto r = writer_->run("BEGIN IMMEDIATE", {}, nullptr); !r) return std::unexpected(r.error());
        group_ = std::make_shared<Group>();
      }
      if (Status st = member(fn, notes); !st) return st;
      ++group_->members;
      group = group_;
    }
    std::unique_lock wait(group->mu);
    group->cv.wait(wait, [&] { return group->done; });
    if (!group->result) return group->result;
    notes.committed();
    return {};
  }

  Result<ExecResult> fenced(const Fence& f, std::string_view sql, std::span<const Param> args, Rows* out) override {
    if (insideFenced() || txOwner_.load(std::memory_order_acquire) == std::this_thread::get_id())
      return fail(kInsideFenced);
    // A query goes to an idle read connection when there is one; it never
    // waits for one.
    if (out) {
      if (auto reader = acquireReader(false)) {
        bool refused = false;
        auto r = reader->fenced(sql, args, out, f, true, &refused);
        releaseReader(std::move(reader));
        if (!refused) return r;
      }
    }
    WriterLock lock(*this, f.deadline);
    if (!lock.held()) return fail(f.timeMessage);
    settle();
    auto r = writer_->fenced(sql, args, out, f);
    return leftOpen(std::move(r));
  }

  Status fencedTransaction(const Fence& f, const std::function<Status(FencedTx&)>& fn) override {
    if (insideFenced() || txOwner_.load(std::memory_order_acquire) == std::this_thread::get_id())
      return fail(kInsideFenced);
    WriterLock lock(*this, f.deadline);
    if (!lock.held()) return fail(f.timeMessage);
    settle();
    if (auto r = writer_->run("BEGIN IMMEDIATE", {}, nullptr); !r) return std::unexpected(r.error());
    fencedOwner_.store(std::this_thread::get_id(), std::memory_order_release);
    struct Guard {
      SqliteDb& db;
      bool open = true;
      ~Guard() {
        if (open && !sqlite3_get_autocommit(db.writer_->handle())) (void)db.writer_->run("ROLLBACK", {}, nullptr);
        db.fencedOwner_.store(std::thread::id(), std::memory_order_release);
      }
    } guard{*this};
    struct Run final : FencedTx {
      Conn& c;
      explicit Run(Conn& c) : c(c) {}
      Result<ExecResult> run(const Fence& f, std::string_view sql, std::span<const Param> args,
                             Rows* out) override {
        auto r = c.fenced(sql, args, out, f);
        // Unconfined statements may end the transaction themselves.
        if (r && sqlite3_get_autocommit(c.handle())) return fail("sql: the statement ended the transaction");
        return r;
      }
    } tx(*writer_);
    Status st = fn(tx);
    if (!st) return st;
    if (auto r = writer_->run("COMMIT", {}, nullptr); !r) return std::unexpected(r.error());
    guard.open = false;
    return {};
  }

  Status checkpoint() override {
    WriterLock lock(*this);
    settle();
    if (maxReaders_ == 0) return {};  // no write-ahead log to fold in
    // TRUNCATE waits (busy timeout) for readers of older snapshots, copies
    // every committed page into the file and empties the log.
    Rows rows;
    if (auto r = writer_->run("PRAGMA wal_checkpoint(TRUNCATE)", {}, &rows); !r) return std::unexpected(r.error());
    if (!rows.empty() && rows[0].getInt(0) != 0) return fail("checkpoint incomplete: the database is busy");
    return {};
  }

 private:
  friend class SqliteTx;

  // An idle read connection, a new one while fewer than maxReaders_ are
  // open, or (all busy) the first one released. nullptr when there are none
  // or a new one cannot be opened: the caller then uses the writer.
  // A fenced statement outside a transaction must not leave one open on
  // the shared writer (an unconfined app could send BEGIN).
  Result<ExecResult> leftOpen(Result<ExecResult> r) {
    if (sqlite3_get_autocommit(writer_->handle())) return r;
    (void)writer_->run("ROLLBACK", {}, nullptr);
    return fail("sql: transaction control belongs to the app transaction call");
  }

  std::unique_ptr<Conn> acquireReader(bool wait = true) {
    if (maxReaders_ == 0) return nullptr;
    std::unique_lock lock(rmu_);
    if (!wait && idle_.empty() && opened_ >= maxReaders_) return nullptr;
    if (idle_.empty() && opened_ >= maxReaders_) {
      WaitMeter::Wait wait(meter_);
      while (idle_.empty() && opened_ >= maxReaders_) rcv_.wait(lock);
    }
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
    ++opened_;
    lock.unlock();
    auto c = openConn(path_, SQLITE_OPEN_READWRITE);
    if (c && (*c)->run("PRAGMA query_only=1", {}, nullptr)) return std::move(*c);
    lock.lock();
    --opened_;
    rcv_.notify_one();
    return nullptr;
  }

  void releaseReader(std::unique_ptr<Conn> c) {
    std::lock_guard lock(rmu_);
    idle_.push_back(std::move(c));
    rcv_.notify_one();
  }

  // A group of transactions sharing one BEGIN … COMMIT; its members wait
  // for `done` and read `result`.
  struct Group {
    int members = 0;  // functions that succeeded inside it (writer lock)
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // guarded by mu
    Status result;      // guarded by mu
  };
  static constexpr int kMaxGroup = 64;

  // Runs one caller's function inside the open group, in a savepoint that
  // its failure rolls back to. Holds the writer lock.
  Status member(const std::function<Status(Tx&)>& fn, CommitNotes& notes) {
    if (auto r = writer_->run("SAVEPOINT mq_member", {}, nullptr); !r) return std::unexpected(r.error());
    txOwner_.store(std::this_thread::get_id(), std::memory_order_release);
    SqliteTx tx(*this);
    Status st;
    try {
      st = fn(tx);
      if (st) st = notes.committing(tx);
    } catch (...) {
      txOwner_.store(std::thread::id(), std::memory_order_release);
      undoMember();
      throw;
    }
    txOwner_.store(std::thread::id(), std::memory_order_release);
    if (sqlite3_get_autocommit(writer_->handle())) {
      // The transaction ended under the function (an error SQLite answers
      // with a rollback of everything, or a statement ending it): nobody's
      // work in it stands.
      Error why = st ? Error("sql: the transaction ended inside its function") : st.error();
      abandonGroup(why);
      return std::unexpected(why);
    }
    if (!st) {
      undoMember();
      return st;
    }
    if (auto r = writer_->run("RELEASE mq_member", {}, nullptr); !r) {
      abandonGroup(r.error());
      return std::unexpected(r.error());
    }
    return {};
  }

  // Takes back what the current member did, leaving the others' work.
  void undoMember() {
    if (!group_ || sqlite3_get_autocommit(writer_->handle())) {
      abandonGroup(Error("sql: the transaction ended inside its function"));
      return;
    }
    auto back = writer_->run("ROLLBACK TO mq_member", {}, nullptr);
    if (back) back = writer_->run("RELEASE mq_member", {}, nullptr);
    if (!back) abandonGroup(back.error());
  }

  // At the end of a member's turn: the group stays open for the next
  // transaction already waiting for the writer (which commits, or leaves it
  // to the one after it), up to kMaxGroup members; otherwise it commits now.
  void commitOrKeepOpen() {
    if (!group_) return;
    if (group_->members > 0 && group_->members < kMaxGroup && txWaiting_.load(std::memory_order_acquire) > 0) return;
    finishGroup();
  }

  // Commits the open group (writer lock held) and answers its members.
  void finishGroup() {
    if (!group_) return;
    Status result;
    if (auto r = writer_->run("COMMIT", {}, nullptr); !r) {
      result = std::unexpected(r.error());
      if (!sqlite3_get_autocommit(writer_->handle())) (void)writer_->run("ROLLBACK", {}, nullptr);
    }
    answer(std::move(result));
  }

  // The group's transaction is lost (rolled back): its members get `why`.
  void abandonGroup(const Error& why) {
    if (!group_) return;
    if (!sqlite3_get_autocommit(writer_->handle())) (void)writer_->run("ROLLBACK", {}, nullptr);
    answer(std::unexpected(why));
  }

  void answer(Status result) {
    auto g = std::move(group_);
    group_.reset();
    {
      std::lock_guard lock(g->mu);
      g->done = true;
      g->result = std::move(result);
    }
    g->cv.notify_all();
  }

  // Before the writer serves anything but a member of the open group.
  void settle() {
    if (group_ && txOwner_.load(std::memory_order_acquire) != std::this_thread::get_id()) finishGroup();
  }

  // Holds the writer for a scope; a wait for it counts in the meter.
  class WriterLock {
   public:
    explicit WriterLock(SqliteDb& db) : db_(db) {
      if (!db_.wmu_.try_lock()) {
        WaitMeter::Wait wait(db_.meter_);
        db_.wmu_.lock();
      }
      db_.writerHolders_.fetch_add(1, std::memory_order_relaxed);
    }
    // Gives up at the deadline (held() is then false).
    WriterLock(SqliteDb& db, std::chrono::steady_clock::time_point deadline) : db_(db), held_(false) {
      if (!db_.wmu_.try_lock()) {
        WaitMeter::Wait wait(db_.meter_);
        if (!db_.wmu_.try_lock_until(deadline)) return;
      }
      held_ = true;
      db_.writerHolders_.fetch_add(1, std::memory_order_relaxed);
    }
    ~WriterLock() {
      if (!held_) return;
      db_.writerHolders_.fetch_sub(1, std::memory_order_relaxed);
      db_.wmu_.unlock();
    }
    bool held() const { return held_; }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

   private:
    SqliteDb& db_;
    bool held_ = true;
  };

  // Statements of the thread running a fenced transaction fail instead of
  // joining it.
  bool insideFenced() const { return fencedOwner_.load(std::memory_order_acquire) == std::this_thread::get_id(); }
  static constexpr const char* kInsideFenced = "sql: the thread runs an app transaction";

  std::atomic<std::thread::id> fencedOwner_{};
  std::string path_;
  WaitMeter meter_;
  std::atomic<int> writerHolders_{0};  // nested holds by one thread count each
  std::recursive_timed_mutex wmu_;  // serialises the writer
  std::unique_ptr<Conn> writer_;
  // The thread whose transaction holds the writer; its queries go there too.
  std::atomic<std::thread::id> txOwner_{};
  std::shared_ptr<Group> group_;  // the open group, under wmu_
  std::atomic<int> txWaiting_{0};  // transaction() calls waiting for the writer

  const int maxReaders_;
  std::mutex rmu_;  // guards idle_ and opened_
  std::condition_variable rcv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int opened_ = 0;
};

// The transaction's thread already holds the (recursive) lock; taking it
// again only matters if the Tx is wrongly handed to another thread, which then
// waits instead of racing on the connection.
Result<ExecResult> SqliteTx::execParams(std::string_view sql, std::span<const Param> args) {
  SqliteDb::WriterLock lock(db_);
  return db_.writer_->run(sql, args, nullptr);
}

Result<Rows> SqliteTx::queryParams(std::string_view sql, std::span<const Param> args) {
  return db_.writerQuery(sql, args);
}

bool inMemory(const std::string& path) {
  return path.empty() || path == ":memory:" || path.find("mode=memory") != std::string::npos ||
         path.rfind("file::memory:", 0) == 0;
}

}  // namespace

Result<std::shared_ptr<Database>> openSqlite(const std::string& path) {
  auto writer = openConn(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!writer) return std::unexpected(writer.error());
  // WAL lets readers keep going while one connection writes; NORMAL
  // synchronisation is safe with WAL (a power cut may lose the last commits,
  // never corrupts). A file made in rollback-journal mode (older versions, a
  // copy) is converted in place on its first open. The mode sticks to the
  // file, so it is asked for, and the answer believed, on every open: when
  // the file is not a database this fails quietly and ping() reports it.
  int readers = 0;
  if (!inMemory(path)) {
    Rows mode;
    auto r = (*writer)->run("PRAGMA journal_mode=WAL", {}, &mode);
    if (r && !mode.empty() && mode[0].getText(0) == "wal") {
      (void)(*writer)->run("PRAGMA synchronous=NORMAL", {}, nullptr);
      readers = kMaxReaders;
    }
  }
  return std::shared_ptr<Database>(std::make_shared<SqliteDb>(path, std::move(*writer), readers));
}

}  // namespace mq::db::detail
