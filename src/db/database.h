#pragma once
// The database API every part of the program uses, over SQLite or
// MySQL/MariaDB.
//
// - Statements use "?" placeholders in both dialects; arguments are bound by
//   type (null, int64, double, text, blob), never spliced into the SQL text.
// - Results are materialised completely before a call returns, so no result
//   set ever holds a connection: a thread can read rows and then write
//   without deadlocking.
// - Errors are values: Result<...> whose message is the driver's own text.
// - A Database is thread-safe and shared by std::shared_ptr.
// - SQLite runs in WAL mode (synchronous=NORMAL) with one writer connection
//   and up to 4 read connections. Writes and transactions (BEGIN IMMEDIATE)
//   go through the writer one after another; a single SELECT through
//   query() runs on a read connection and never waits for a write in
//   progress: it sees the last committed state. Inside a transaction the
//   thread's statements through the Database join the transaction. Busy
//   timeout 5 s for other processes. A database left in rollback-journal
//   mode (an older version, a copied file) is switched to WAL on open; where
//   WAL is impossible (in-memory, read-only file) the writer is the only
//   connection. At a clean stop call closeCurrent() (or checkpoint()), so
//   the file is complete without its -wal companion.
// - MySQL keeps a pool of up to MOONQUILL_DB_POOL connections (environment,
//   1-1024, default 32: sized for the request handlers), each with a cache
//   of its prepared statements; a connection the server dropped is
//   discarded and replaced.
// - The process-wide handle (current()) is empty until Connect succeeds
//   (schema.h) and may be replaced once by the installation wizard.
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/value.h"
#include "db/fence.h"

namespace mq::db {

// Binary data to bind as a BLOB (plain strings bind as TEXT).
struct Blob {
  std::string bytes;
};

// One bound argument.
class Param {
 public:
  enum class Kind { Null, Int, Double, Text, Blob };

  Param() = default;
  Param(std::nullptr_t) {}
  Param(std::nullopt_t) {}
  Param(bool b) : kind_(Kind::Int), i_(b ? 1 : 0) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Param(T v) : kind_(Kind::Int), i_(static_cast<int64_t>(v)) {}
  Param(double d) : kind_(Kind::Double), d_(d) {}
  Param(float d) : kind_(Kind::Double), d_(d) {}
  Param(std::string s) : kind_(Kind::Text), s_(std::move(s)) {}
  Param(std::string_view s) : kind_(Kind::Text), s_(s) {}
  Param(const char* s) : kind_(s ? Kind::Text : Kind::Null), s_(s ? s : "") {}
  Param(Blob b) : kind_(Kind::Blob), s_(std::move(b.bytes)) {}
  // null → NULL, bool → 0/1, int, double, string/html → text; lists, maps
  // and records bind as their JSON text.
  Param(const Value& v);
  template <class T>
  Param(const std::optional<T>& o) : Param(o ? Param(*o) : Param()) {}

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  int64_t intValue() const { return i_; }
  double doubleValue() const { return d_; }
  const std::string& textValue() const { return s_; }  // text or blob bytes

 private:
  Kind kind_ = Kind::Null;
  int64_t i_ = 0;
  double d_ = 0;
  std::string s_;
};

// One value of a result row.
class Cell {
 public:
  enum class Kind { Null, Int, Double, Text, Blob };

  Cell() = default;
  static Cell null() { return Cell(); }
  static Cell ofInt(int64_t v);
  static Cell ofDouble(double v);
  static Cell ofText(std::string s);
  static Cell ofBlob(std::string s);

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  // The value as an integer: ints as is, whole doubles, texts that are
  // exactly a decimal integer; NULL and anything else → nullopt.
  std::optional<int64_t> optInt() const;
  int64_t toInt(int64_t fallback = 0) const { return optInt().value_or(fallback); }
  std::optional<double> optDouble() const;
  double toDouble(double fallback = 0) const { return optDouble().value_or(fallback); }
  // The value as text: texts and blobs as stored, numbers in decimal;
  // NULL → nullopt.
  std::optional<std::string> optText() const;
  std::string toText() const { return optText().value_or(std::string()); }
  // Text or blob bytes without a copy ("" for other kinds).
  const std::string& raw() const { return s_; }
  // null, int, double or string.
  Value toValue() const;

 private:
  Kind kind_ = Kind::Null;
  int64_t i_ = 0;
  double d_ = 0;
  std::string s_;
};

using Columns = std::shared_ptr<const std::vector<std::string>>;

// One result row: cells by index or by column name (the name as the
// database reports it, e.g. "id" or "IFNULL(avatar,'')"). Getters degrade:
// an unknown index or name reads as NULL.
class Row {
 public:
  Row() = default;
  Row(Columns cols, std::vector<Cell> cells) : cols_(std::move(cols)), cells_(std::move(cells)) {}

  size_t size() const { return cells_.size(); }
  const Cell& operator[](size_t i) const;
  const Cell& at(std::string_view column) const;
  // Position of a column, or nullopt.
  std::optional<size_t> indexOf(std::string_view column) const;
  const std::vector<std::string>& columns() const;

  // NULL → 0 / "" / 0.0.
  int64_t getInt(size_t i) const { return (*this)[i].toInt(); }
  int64_t getInt(std::string_view c) const { return at(c).toInt(); }
  std::string getText(size_t i) const { return (*this)[i].toText(); }
  std::string getText(std::string_view c) const { return at(c).toText(); }
  double getDouble(size_t i) const { return (*this)[i].toDouble(); }
  double getDouble(std::string_view c) const { return at(c).toDouble(); }
  std::optional<int64_t> optInt(size_t i) const { return (*this)[i].optInt(); }
  std::optional<int64_t> optInt(std::string_view c) const { return at(c).optInt(); }
  std::optional<std::string> optText(size_t i) const { return (*this)[i].optText(); }
  std::optional<std::string> optText(std::string_view c) const { return at(c).optText(); }
  bool isNull(size_t i) const { return (*this)[i].isNull(); }

  // A map from column name to value (null, int, double or string).
  Value toValue() const;

 private:
  Columns cols_;
  std::vector<Cell> cells_;
};

// All rows of a query.
class Rows {
 public:
  Rows() = default;
  Rows(Columns cols, std::vector<Row> rows) : cols_(std::move(cols)), rows_(std::move(rows)) {}

  const std::vector<std::string>& columns() const;
  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const Row& operator[](size_t i) const { return rows_[i]; }
  auto begin() const { return rows_.begin(); }
  auto end() const { return rows_.end(); }
  // A list of maps (see Row::toValue).
  Value toValue() const;

 private:
  Columns cols_;
  std::vector<Row> rows_;
};

struct ExecResult {
  int64_t rowsAffected = 0;
  int64_t lastInsertId = 0;
};

// The statement API shared by a Database and a transaction.
class Executor {
 public:
  virtual ~Executor() = default;

  // "sqlite" or "mysql".
  virtual std::string_view kind() const = 0;

  // Runs a statement with the arguments given as a list (for statements
  // built at run time, e.g. an IN list).
  virtual Result<ExecResult> execParams(std::string_view sql, std::span<const Param> args) = 0;
  // Runs a query and returns every row.
  virtual Result<Rows> queryParams(std::string_view sql, std::span<const Param> args) = 0;
  // The first row, nullopt when there is none.
  Result<std::optional<Row>> queryRowParams(std::string_view sql, std::span<const Param> args);

  // Variadic forms: db.exec("UPDATE posts SET status=? WHERE id=?", 0, id).
  template <class... A>
    requires(std::constructible_from<Param, A> && ...)
  Result<ExecResult> exec(std::string_view sql, A&&... args) {
    std::vector<Param> ps;
    ps.reserve(sizeof...(A));
    (ps.emplace_back(std::forward<A>(args)), ...);
    return execParams(sql, ps);
  }
  template <class... A>
    requires(std::constructible_from<Param, A> && ...)
  Result<Rows> query(std::string_view sql, A&&... args) {
    std::vector<Param> ps;
    ps.reserve(sizeof...(A));
    (ps.emplace_back(std::forward<A>(args)), ...);
    return queryParams(sql, ps);
  }
  template <class... A>
    requires(std::constructible_from<Param, A> && ...)
  Result<std::optional<Row>> queryRow(std::string_view sql, A&&... args) {
    std::vector<Param> ps;
    ps.reserve(sizeof...(A));
    (ps.emplace_back(std::forward<A>(args)), ...);
    return queryRowParams(sql, ps);
  }
};

// How the connections of a Database are used, for monitoring. A "wait" is
// an acquisition that found every connection it may use busy (SQLite: the
// writer, or every reader).
struct PoolStats {
  int64_t open = 0;        // connections open now
  int64_t inUse = 0;       // … lent out to a statement or transaction now
  int64_t max = 0;         // the most that may be open
  int64_t waiting = 0;     // acquisitions waiting now
  uint64_t waits = 0;      // acquisitions that had to wait, since start
  double waitSeconds = 0;  // time spent waiting, in total
};

// The wait counters a driver keeps (relaxed atomics; thread-safe).
class WaitMeter {
 public:
  // One wait for a connection: counted as waiting while it lasts, added to
  // the totals when it ends.
  class Wait {
   public:
    explicit Wait(WaitMeter& m) : m_(m), from_(std::chrono::steady_clock::now()) {
      m_.waiting_.fetch_add(1, std::memory_order_relaxed);
    }
    ~Wait() {
      m_.waiting_.fetch_sub(1, std::memory_order_relaxed);
      m_.waits_.fetch_add(1, std::memory_order_relaxed);
      auto d = std::chrono::steady_clock::now() - from_;
      m_.nanos_.fetch_add(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()),
                          std::memory_order_relaxed);
    }
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;

   private:
    WaitMeter& m_;
    std::chrono::steady_clock::time_point from_;
  };

  void fill(PoolStats& s) const {
    s.waiting = waiting_.load(std::memory_order_relaxed);
    s.waits = waits_.load(std::memory_order_relaxed);
    s.waitSeconds = static_cast<double>(nanos_.load(std::memory_order_relaxed)) / 1e9;
  }

 private:
  std::atomic<int64_t> waiting_{0};
  std::atomic<uint64_t> waits_{0}, nanos_{0};
};

// A transaction in progress: the same statement API on one connection.
// Only valid inside the function given to Database::transaction.
class Tx : public Executor {};

// A transaction of fenced statements (Database::fencedTransaction); only
// valid inside the function given to it.
class FencedTx {
 public:
  virtual ~FencedTx() = default;
  // One statement under `fence` (normally the transaction's, with this
  // statement's refusal text); rows go to `out` when given.
  virtual Result<ExecResult> run(const Fence& fence, std::string_view sql, std::span<const Param> args,
                                 Rows* out) = 0;
};

class Database : public Executor {
 public:
  // Checks that the server (or file) answers.
  virtual Status ping() = 0;
  // Runs fn inside BEGIN … COMMIT on one connection. When fn returns an
  // error (or throws) the transaction is rolled back and fn's error is
  // returned; a failing COMMIT is returned as an error too. With SQLite the
  // one connection is held for the whole call; statements made through the
  // Database (not the Tx) by the same thread inside fn join the transaction.
  virtual Status transaction(const std::function<Status(Tx&)>& fn) = 0;
  // Makes the stored database complete on its own: SQLite copies the
  // write-ahead log into the file and empties it (waiting up to the busy
  // timeout for readers of older snapshots); MySQL has nothing to do. Safe
  // at any time, also while other threads use the database.
  virtual Status checkpoint() { return {}; }
  // The pool's use now and its waits so far.
  virtual PoolStats poolStats() { return {}; }

  // One statement of code the site does not trust, under `fence` (fence.h),
  // on a connection that no transaction holds; rows go to `out` when given.
  // A statement that leaves a transaction open is rolled back and fails.
  virtual Result<ExecResult> fenced(const Fence& fence, std::string_view sql, std::span<const Param> args,
                                    Rows* out);
  // fn's statements in one transaction on a connection of their own, under
  // `fence`: committed when fn succeeds, rolled back when it fails. While it
  // runs, statements of the same thread through the Database fail instead
  // of joining it (site writes never share an app's transaction).
  virtual Status fencedTransaction(const Fence& fence, const std::function<Status(FencedTx&)>& fn);
};

// Opens a database of the given kind ("sqlite": a file path, created if
// missing, its directory must exist; "mysql": a data-source string, see
// dsn.h) and pings it. Does not publish it.
Result<std::shared_ptr<Database>> open(std::string_view kind, const std::string& dsnOrPath);

// True when the error is a unique-key violation (SQLite "UNIQUE constraint
// failed", MySQL error 1062 "Duplicate entry").
bool isDuplicateKey(const Error& e);

// --- Process-wide handle -------------------------------------------------

// The published database, nullptr before Connect (and before installation).
std::shared_ptr<Database> current();
// Its kind, "sqlite" or "mysql"; "" when none is published.
std::string driver();
// The published handle together with a number that changes whenever the
// handle is replaced (caches keyed on the database compare it).
struct Published {
  std::shared_ptr<Database> db;
  uint64_t generation = 0;
};
Published published();
// Publishes a handle (nullptr unpublishes). Used by Connect and by tests.
void setCurrent(std::shared_ptr<Database> db);
// Clean stop: unpublishes the handle and checkpoints it. Call once after the
// HTTP server has stopped taking requests, before the process exits. Without
// it the data is still safe (the log is replayed at the next open), but the
// database file alone is not complete.
Status closeCurrent();

}  // namespace mq::db
