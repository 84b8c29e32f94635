// MySQL / MariaDB through MariaDB Connector/C.
//
// A pool of connections (up to MOONQUILL_DB_POOL, default 32; idle ones kept
// for reuse). Statements with arguments go through server-side prepared
// statements with typed binds, cached per connection (a statement that
// fails is dropped from the cache and prepared afresh next time); statements
// without arguments use the text protocol (some statements cannot be
// prepared). Results are read completely before a
// connection returns to the pool. A connection that reports a lost
// connection is discarded; the statement is retried once on a new connection
// when it cannot have reached the server.
#include <mysql.h>
#include <errmsg.h>
#include <mysqld_error.h>
#include <poll.h>

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "db/commit_notes.h"
#include "db/drivers.h"
#include "db/dsn.h"
#include "db/fence.h"

namespace mq::db::detail {
namespace {

constexpr int kDefaultMaxOpen = 32;
constexpr int kMaxOpenLimit = 1024;
constexpr size_t kStmtCacheMax = 128;
constexpr const char* kPoolTimeout = "sql: no connection free before the deadline";
constexpr unsigned kStatementTimeout = 1969;  // max_statement_time exceeded

// The pool size: MOONQUILL_DB_POOL when it is a number from 1 to 1024.
int maxOpenFromEnv() {
  const char* v = std::getenv("MOONQUILL_DB_POOL");
  if (!v || !*v) return kDefaultMaxOpen;
  int n = 0;
  auto [p, ec] = std::from_chars(v, v + std::strlen(v), n);
  if (ec != std::errc() || *p != '\0' || n < 1 || n > kMaxOpenLimit) return kDefaultMaxOpen;
  return n;
}

std::once_flag gLibraryInit;

struct MyErr {
  unsigned code = 0;
  std::string message;
  bool maybeExecuted = false;  // the statement may have reached the server
};
template <class T>
using MyResult = std::expected<T, MyErr>;

bool isLost(unsigned code) {
  return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_SERVER_LOST_EXTENDED ||
         code == ER_CONNECTION_KILLED || code == CR_COMMANDS_OUT_OF_SYNC || code == 4031;
}

std::string formatError(unsigned code, const char* sqlstate, const char* msg) {
  // Client-side errors (2000-2999) read best as the bare text; server errors
  // carry their number and state like other MySQL tools print them.
  if (code >= 2000 && code < 3000) return msg;
  return fmt::format("Error {} ({}): {}", code, sqlstate, msg);
}

MyErr connErr(MYSQL* h, bool maybeExecuted) {
  unsigned code = mysql_errno(h);
  return MyErr{code, formatError(code, mysql_sqlstate(h), mysql_error(h)), maybeExecuted && code != CR_SERVER_GONE_ERROR};
}
MyErr stmtErr(MYSQL_STMT* st, bool maybeExecuted) {
  unsigned code = mysql_stmt_errno(st);
  return MyErr{code, formatError(code, mysql_stmt_sqlstate(st), mysql_stmt_error(st)),
               maybeExecuted && code != CR_SERVER_GONE_ERROR};
}

// The argument binds of one execution: numbers are copied next to their
// binds and text points into the caller's parameters, so both stay valid
// until the statement has run.
struct ParamBinds {
  std::vector<MYSQL_BIND> binds;
  std::vector<unsigned long> lens;
  std::vector<int64_t> ints;
  std::vector<double> dbls;

  explicit ParamBinds(std::span<const Param> args)
      : binds(args.size()), lens(args.size()), ints(args.size()), dbls(args.size()) {
    for (size_t i = 0; i < args.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      const Param& p = args[i];
      switch (p.kind()) {
        case Param::Kind::Null: b.buffer_type = MYSQL_TYPE_NULL; break;
        case Param::Kind::Int:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          ints[i] = p.intValue();
          b.buffer = &ints[i];
          break;
        case Param::Kind::Double:
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          dbls[i] = p.doubleValue();
          b.buffer = &dbls[i];
          break;
        case Param::Kind::Text:
        case Param::Kind::Blob:
          b.buffer_type = p.kind() == Param::Kind::Text ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
          b.buffer = const_cast<char*>(p.textValue().data());
          lens[i] = p.textValue().size();
          b.buffer_length = lens[i];
          b.length = &lens[i];
          break;
      }
    }
  }
};

// Checks the argument count against the prepared statement's, binds the
// arguments and runs it. The error says whether the statement may have run.
std::optional<MyErr> bindAndExecute(MYSQL_STMT* st, std::span<const Param> args) {
  unsigned long want = mysql_stmt_param_count(st);
  if (want != args.size()) return MyErr{0, fmt::format("sql: expected {} arguments, got {}", want, args.size()), false};
  ParamBinds p(args);
  if (!p.binds.empty() && mysql_stmt_bind_param(st, p.binds.data()) != 0) return stmtErr(st, false);
  if (mysql_stmt_execute(st) != 0) return stmtErr(st, true);
  return std::nullopt;
}

bool isIntType(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return true;
    default:
      return false;
  }
}
bool isFloatType(enum_field_types t) { return t == MYSQL_TYPE_FLOAT || t == MYSQL_TYPE_DOUBLE; }
bool isBinary(const MYSQL_FIELD& f) {
  if (f.type == MYSQL_TYPE_BIT || f.type == MYSQL_TYPE_GEOMETRY) return true;
  return f.charsetnr == 63 && (f.type == MYSQL_TYPE_BLOB || f.type == MYSQL_TYPE_TINY_BLOB ||
                               f.type == MYSQL_TYPE_MEDIUM_BLOB || f.type == MYSQL_TYPE_LONG_BLOB ||
                               f.type == MYSQL_TYPE_STRING || f.type == MYSQL_TYPE_VAR_STRING);
}

// A text-protocol value converted by its column type.
Cell textCell(const MYSQL_FIELD& f, const char* p, unsigned long len) {
  if (!p) return Cell::null();
  if (isIntType(f.type)) {
    if (f.flags & UNSIGNED_FLAG) {
      uint64_t u = 0;
      if (std::from_chars(p, p + len, u).ec == std::errc()) return Cell::ofInt(static_cast<int64_t>(u));
    } else {
      int64_t v = 0;
      if (std::from_chars(p, p + len, v).ec == std::errc()) return Cell::ofInt(v);
    }
  } else if (isFloatType(f.type)) {
    double d = 0;
    if (std::from_chars(p, p + len, d).ec == std::errc()) return Cell::ofDouble(d);
  }
  std::string s(p, len);
  return isBinary(f) ? Cell::ofBlob(std::move(s)) : Cell::ofText(std::move(s));
}

Columns fieldNames(MYSQL_FIELD* fields, unsigned n) {
  auto names = std::make_shared<std::vector<std::string>>();
  names->reserve(n);
  for (unsigned i = 0; i < n; ++i) names->emplace_back(fields[i].name, fields[i].name_length);
  return names;
}

struct Conn {
  MYSQL* h = nullptr;
  std::unordered_map<std::string, MYSQL_STMT*> stmts;

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    for (auto& [sql, st] : stmts) mysql_stmt_close(st);
    if (h) mysql_close(h);
  }

  // False when the server has closed this idle connection (the socket is
  // readable or hung up although no answer is pending).
  bool alive() {
    pollfd p{};
    p.fd = static_cast<int>(mysql_get_socket(h));
    p.events = POLLIN;
    return ::poll(&p, 1, 0) == 0;
  }

  MyResult<ExecResult> run(std::string_view sql, std::span<const Param> args, Rows* out) {
    return args.empty() ? runText(sql, out) : runPrepared(sql, args, out);
  }

  MyResult<ExecResult> runText(std::string_view sql, Rows* out) {
    if (mysql_real_query(h, sql.data(), sql.size()) != 0) return std::unexpected(connErr(h, true));
    ExecResult res;
    bool gotRows = false;
    while (true) {
      MYSQL_RES* r = mysql_store_result(h);
      if (r) {
        unsigned n = mysql_num_fields(r);
        MYSQL_FIELD* fields = mysql_fetch_fields(r);
        if (out && !gotRows) {
          Columns cols = fieldNames(fields, n);
          std::vector<Row> rows;
          rows.reserve(mysql_num_rows(r));
          while (MYSQL_ROW row = mysql_fetch_row(r)) {
            unsigned long* lens = mysql_fetch_lengths(r);
            std::vector<Cell> cells;
            cells.reserve(n);
            for (unsigned i = 0; i < n; ++i) cells.push_back(textCell(fields[i], row[i], lens[i]));
            rows.emplace_back(cols, std::move(cells));
          }
          *out = Rows(cols, std::move(rows));
          gotRows = true;
        }
        mysql_free_result(r);
      } else if (mysql_field_count(h) == 0) {
        res.rowsAffected = static_cast<int64_t>(mysql_affected_rows(h));
        res.lastInsertId = static_cast<int64_t>(mysql_insert_id(h));
      } else {
        return std::unexpected(connErr(h, true));
      }
      int next = mysql_next_result(h);
      if (next < 0) break;
      if (next > 0) return std::unexpected(connErr(h, true));
    }
    return res;
  }

  MyResult<MYSQL_STMT*> prepare(std::string_view sql) {
    std::string key(sql);
    if (auto it = stmts.find(key); it != stmts.end()) return it->second;
    MYSQL_STMT* st = mysql_stmt_init(h);
    if (!st) return std::unexpected(connErr(h, false));
    my_bool update = 1;
    mysql_stmt_attr_set(st, STMT_ATTR_UPDATE_MAX_LENGTH, &update);
    if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) {
      MyErr e = stmtErr(st, false);
      mysql_stmt_close(st);
      return std::unexpected(e);
    }
    if (stmts.size() >= kStmtCacheMax) {
      for (auto& [k, s] : stmts) mysql_stmt_close(s);
      stmts.clear();
    }
    stmts.emplace(std::move(key), st);
    return st;
  }

  // A statement whose result columns changed since it was prepared (a table
  // altered by anyone) is reported as new metadata; it only returns rows, so
  // running it again freshly prepared is harmless.
  MyResult<ExecResult> runPrepared(std::string_view sql, std::span<const Param> args, Rows* out) {
    auto r = runPreparedOnce(sql, args, out);
    if (!r && r.error().code == CR_NEW_STMT_METADATA) {
      forget(sql);
      r = runPreparedOnce(sql, args, out);
    }
    return r;
  }

  MyResult<ExecResult> runPreparedOnce(std::string_view sql, std::span<const Param> args, Rows* out) {
    auto prepared = prepare(sql);
    if (!prepared) return std::unexpected(prepared.error());
    MYSQL_STMT* st = *prepared;
    if (auto e = bindAndExecute(st, args)) {
      // A statement the library or server refused is prepared afresh next
      // time (a wrong argument count says nothing about the statement).
      if (e->code != 0) forget(sql);
      return std::unexpected(*e);
    }
    ExecResult res;
    MYSQL_RES* meta = mysql_stmt_result_metadata(st);
    if (!meta) return changeCounts(st);
    struct MetaGuard {
      MYSQL_RES* m;
      MYSQL_STMT* s;
      ~MetaGuard() {
        mysql_stmt_free_result(s);
        mysql_free_result(m);
      }
    } guard{meta, st};
    if (mysql_stmt_store_result(st) != 0) return std::unexpected(stmtErr(st, true));
    if (out) {
      auto r = fetchAll(st, meta);
      if (!r) return std::unexpected(r.error());
      *out = std::move(*r);
    }
    return res;
  }

  // One statement under a fence (fence.h), prepared afresh and closed
  // after (it carries this call's time limit). Rows are fetched one by one
  // from the server and counted against the caps; a capped result leaves
  // the connection mid-result, so `*discard` asks the caller to close it.
  // DECIMAL results (SUM of integers) arrive as numbers, as they do on
  // SQLite.
  MyResult<ExecResult> fenced(std::string_view sql, std::span<const Param> args, Rows* out, const Fence& f,
                              bool* discard) {
    auto refuse = [](std::string msg) { return std::unexpected(MyErr{0, std::move(msg), false}); };
    if (f.confined && !admitMysql(sql, f.prefix)) return refuse(f.refusedMessage);
    // A prepared statement may not end with ";".
    std::string_view body = sql;
    while (!body.empty() && (body.back() == ';' || std::isspace(static_cast<unsigned char>(body.back()))))
      body.remove_suffix(1);
    std::string text;
    if (f.deadline != std::chrono::steady_clock::time_point::max()) {
      auto left = std::chrono::duration<double>(f.deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0 || (f.stopped && f.stopped())) return refuse(f.timeMessage);
      long lockWait = std::max(1L, static_cast<long>(left + 0.999));
      text = fmt::format(
          "SET STATEMENT max_statement_time={:.3f}, lock_wait_timeout={}, innodb_lock_wait_timeout={} FOR {}",
          std::max(left, 0.001), lockWait, lockWait, body);
    } else {
      text = std::string(body);
    }
    MYSQL_STMT* st = mysql_stmt_init(h);
    if (!st) return std::unexpected(connErr(h, false));
    struct Close {
      MYSQL_STMT* s;
      ~Close() { mysql_stmt_close(s); }
    } closer{st};
    auto timed = [&](MyErr e) -> MyErr {
      if (e.code == kStatementTimeout || f.expired()) e.message = f.timeMessage;
      return e;
    };
    if (mysql_stmt_prepare(st, text.data(), text.size()) != 0) return std::unexpected(timed(stmtErr(st, false)));
    if (auto e = bindAndExecute(st, args)) return std::unexpected(e->code == 0 ? *e : timed(*e));
    ExecResult res;
    MYSQL_RES* meta = mysql_stmt_result_metadata(st);
    if (!meta) return changeCounts(st);
    struct Meta {
      MYSQL_RES* m;
      ~Meta() { mysql_free_result(m); }
    } metaGuard{meta};
    auto rows = fetchAll(st, meta, &f);
    if (!rows) {
      *discard = true;  // a result left unread
      return std::unexpected(timed(rows.error()));
    }
    mysql_stmt_free_result(st);
    if (out) *out = std::move(*rows);
    return res;
  }

  // Whether the server reports an open transaction on this connection.
  bool inTransaction() const { return (h->server_status & SERVER_STATUS_IN_TRANS) != 0; }

  // Drops a cached statement, so the next use prepares it against the
  // schema as it is then.
  void forget(std::string_view sql) {
    if (auto it = stmts.find(std::string(sql)); it != stmts.end()) {
      mysql_stmt_close(it->second);
      stmts.erase(it);
    }
  }

  // What a statement without a result set did.
  static ExecResult changeCounts(MYSQL_STMT* st) {
    ExecResult res;
    res.rowsAffected = static_cast<int64_t>(mysql_stmt_affected_rows(st));
    res.lastInsertId = static_cast<int64_t>(mysql_stmt_insert_id(st));
    drainMore(st);
    return res;
  }

  static void drainMore(MYSQL_STMT* st) {
    while (mysql_stmt_more_results(st) && mysql_stmt_next_result(st) == 0) mysql_stmt_free_result(st);
  }

  MyResult<Rows> fetchAll(MYSQL_STMT* st, MYSQL_RES* meta, const Fence* fence = nullptr) {
    unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    Columns cols = fieldNames(fields, n);
    std::vector<MYSQL_BIND> binds(n);
    std::vector<int64_t> ints(n);
    std::vector<double> dbls(n);
    std::vector<std::string> bufs(n);
    std::vector<unsigned long> lens(n);
    std::vector<my_bool> nulls(n), errs(n);
    for (unsigned i = 0; i < n; ++i) {
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      b.is_null = &nulls[i];
      b.length = &lens[i];
      b.error = &errs[i];
      if (isIntType(fields[i].type)) {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
        b.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) ? 1 : 0;
      } else if (isFloatType(fields[i].type) ||
                 (fence && (fields[i].type == MYSQL_TYPE_NEWDECIMAL || fields[i].type == MYSQL_TYPE_DECIMAL))) {
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &dbls[i];
      } else {
        b.buffer_type = isBinary(fields[i]) ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
        // max_length is known after store_result; long values that still do
        // not fit are fetched again below.
        bufs[i].resize(std::max<unsigned long>(fields[i].max_length, 64) + 1);
        b.buffer = bufs[i].data();
        b.buffer_length = bufs[i].size();
      }
    }
    if (mysql_stmt_bind_result(st, binds.data()) != 0) return std::unexpected(stmtErr(st, true));
    std::vector<Row> rows;
    rows.reserve(fence ? 16 : mysql_stmt_num_rows(st));
    size_t bytes = 0;
    while (true) {
      int rc = mysql_stmt_fetch(st);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) return std::unexpected(stmtErr(st, true));
      if (fence && fence->maxRows && rows.size() >= fence->maxRows)
        return std::unexpected(MyErr{0, fence->rowsMessage, true});
      if (fence && fence->maxBytes) {
        for (unsigned i = 0; i < n; ++i) bytes += 8 + (nulls[i] ? 0 : lens[i]);
        if (bytes > fence->maxBytes) return std::unexpected(MyErr{0, fence->bytesMessage, true});
      }
      std::vector<Cell> cells;
      cells.reserve(n);
      for (unsigned i = 0; i < n; ++i) {
        if (nulls[i]) {
          cells.push_back(Cell::null());
        } else if (binds[i].buffer_type == MYSQL_TYPE_LONGLONG) {
          cells.push_back(Cell::ofInt(ints[i]));
        } else if (binds[i].buffer_type == MYSQL_TYPE_DOUBLE) {
          cells.push_back(Cell::ofDouble(dbls[i]));
        } else {
          std::string s;
          if (lens[i] <= binds[i].buffer_length) {
            s.assign(bufs[i].data(), lens[i]);
          } else {
            s.resize(lens[i]);
            MYSQL_BIND again;
            std::memset(&again, 0, sizeof again);
            unsigned long got = 0;
            again.buffer_type = binds[i].buffer_type;
            again.buffer = s.data();
            again.buffer_length = s.size();
            again.length = &got;
            if (mysql_stmt_fetch_column(st, &again, i, 0) != 0) return std::unexpected(stmtErr(st, true));
          }
          cells.push_back(binds[i].buffer_type == MYSQL_TYPE_BLOB ? Cell::ofBlob(std::move(s))
                                                                  : Cell::ofText(std::move(s)));
        }
      }
      rows.emplace_back(cols, std::move(cells));
    }
    return Rows(cols, std::move(rows));
  }
};

class Pool {
 public:
  Pool(Dsn dsn, int maxOpen) : dsn_(std::move(dsn)), maxOpen_(maxOpen) {}

  // An idle connection that is still alive, or a new one. `fresh` drops the
  // idle ones first (after a lost connection they are likely dead too).
  Result<std::unique_ptr<Conn>> acquire(bool fresh, std::optional<std::chrono::steady_clock::time_point> deadline = {}) {
    std::unique_lock lock(mu_);
    if (fresh) {
      open_ -= static_cast<int>(idle_.size());
      idle_.clear();
    }
    std::optional<WaitMeter::Wait> wait;  // ends before a new connection is made
    while (true) {
      while (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        if (c->alive()) return c;
        --open_;
      }
      if (open_ < maxOpen_) break;
      if (!wait) wait.emplace(meter_);
      if (!deadline) cv_.wait(lock);
      else if (cv_.wait_until(lock, *deadline) == std::cv_status::timeout && idle_.empty() && open_ >= maxOpen_)
        return fail(kPoolTimeout);
    }
    wait.reset();
    ++open_;
    lock.unlock();
    auto c = connect();
    if (!c) {
      lock.lock();
      --open_;
      cv_.notify_one();
    }
    return c;
  }

  void release(std::unique_ptr<Conn> c, bool broken) {
    std::lock_guard lock(mu_);
    if (broken) {
      --open_;
    } else {
      idle_.push_back(std::move(c));
    }
    cv_.notify_one();
  }

  PoolStats stats() {
    PoolStats s;
    {
      std::lock_guard lock(mu_);
      s.open = open_;
      s.inUse = open_ - static_cast<int64_t>(idle_.size());
    }
    s.max = maxOpen_;
    meter_.fill(s);
    return s;
  }

 private:
  Result<std::unique_ptr<Conn>> connect() {
    std::call_once(gLibraryInit, [] { mysql_library_init(0, nullptr, nullptr); });
    auto c = std::make_unique<Conn>();
    c->h = mysql_init(nullptr);
    if (!c->h) return fail("mysql_init: out of memory");
    std::string charset = dsn_.charset();
    mysql_options(c->h, MYSQL_SET_CHARSET_NAME, charset.c_str());
    unsigned protocol = dsn_.net == "unix" ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
    mysql_options(c->h, MYSQL_OPT_PROTOCOL, &protocol);
    unsigned localInfile = 0;  // never let a server ask for client files
    mysql_options(c->h, MYSQL_OPT_LOCAL_INFILE, &localInfile);
    if (unsigned t = dsn_.connectTimeoutSeconds()) mysql_options(c->h, MYSQL_OPT_CONNECT_TIMEOUT, &t);
    const char* db = dsn_.dbname.empty() ? nullptr : dsn_.dbname.c_str();
    bool tcp = dsn_.net == "tcp";
    if (!mysql_real_connect(c->h, tcp ? dsn_.host.c_str() : nullptr, dsn_.user.c_str(), dsn_.password.c_str(), db,
                            tcp ? dsn_.port : 0, tcp ? nullptr : dsn_.socket.c_str(), CLIENT_MULTI_RESULTS)) {
      return fail(connErr(c->h, false).message);
    }
    if (mysql_set_character_set(c->h, charset.c_str()) != 0) return fail(connErr(c->h, false).message);
    return c;
  }

  Dsn dsn_;
  const int maxOpen_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  WaitMeter meter_;
};

// A pooled connection inside one transaction: rolled back on destruction
// unless committed, and closed instead of going back to the pool when it
// failed midway (`broken`), when START TRANSACTION or COMMIT failed, or
// when the rollback did.
struct TxGuard {
  Pool& pool;
  std::unique_ptr<Conn> conn;
  bool open = false;
  bool broken = false;

  TxGuard(Pool& p, std::unique_ptr<Conn> c) : pool(p), conn(std::move(c)) {}
  TxGuard(const TxGuard&) = delete;
  TxGuard& operator=(const TxGuard&) = delete;
  ~TxGuard() {
    if (open && !broken && !conn->runText("ROLLBACK", nullptr)) broken = true;
    pool.release(std::move(conn), broken);
  }
  Status begin() {
    if (auto r = conn->runText("START TRANSACTION", nullptr); !r) {
      broken = true;
      return fail(r.error().message);
    }
    open = true;
    return {};
  }
  Status commit() {
    if (auto r = conn->runText("COMMIT", nullptr); !r) {
      broken = true;
      return fail(r.error().message);
    }
    open = false;
    return {};
  }
};

class MysqlTx final : public Tx {
 public:
  explicit MysqlTx(Conn& c) : c_(c) {}
  std::string_view kind() const override { return "mysql"; }
  Result<ExecResult> execParams(std::string_view sql, std::span<const Param> args) override {
    std::lock_guard lock(mu_);
    auto r = c_.run(sql, args, nullptr);
    return note(std::move(r));
  }
  Result<Rows> queryParams(std::string_view sql, std::span<const Param> args) override {
    std::lock_guard lock(mu_);
    Rows rows;
    auto r = c_.run(sql, args, &rows);
    if (!r) return std::unexpected(note(std::unexpected(r.error())).error());
    return rows;
  }
  bool broken() const { return broken_; }

 private:
  Result<ExecResult> note(MyResult<ExecResult> r) {
    if (r) return *r;
    if (isLost(r.error().code)) broken_ = true;
    return fail(r.error().message);
  }
  Conn& c_;
  std::mutex mu_;
  bool broken_ = false;
};

class MysqlDb final : public Database {
 public:
  explicit MysqlDb(Dsn dsn) : pool_(std::move(dsn), maxOpenFromEnv()) {}

  std::string_view kind() const override { return "mysql"; }
  PoolStats poolStats() override { return pool_.stats(); }

  Result<ExecResult> execParams(std::string_view sql, std::span<const Param> args) override {
    return withRetry([&](Conn& c) { return c.run(sql, args, nullptr); });
  }

  Result<Rows> queryParams(std::string_view sql, std::span<const Param> args) override {
    Rows rows;
    auto r = withRetry([&](Conn& c) {
      rows = Rows();
      return c.run(sql, args, &rows);
    });
    if (!r) return std::unexpected(r.error());
    return rows;
  }

  Status ping() override {
    auto c = pool_.acquire(false);
    if (!c) return std::unexpected(c.error());
    if (mysql_ping((*c)->h) != 0) {
      std::string msg = connErr((*c)->h, false).message;
      pool_.release(std::move(*c), true);
      return fail(msg);
    }
    pool_.release(std::move(*c), false);
    return {};
  }

  Status transaction(const std::function<Status(Tx&)>& fn) override {
    auto c = pool_.acquire(false);
    if (!c) return std::unexpected(c.error());
    TxGuard guard(pool_, std::move(*c));
    if (auto st = guard.begin(); !st) return st;
    MysqlTx tx(*guard.conn);
    CommitNotes notes;
    Status st = fn(tx);
    if (st) st = notes.committing(tx);
    guard.broken = tx.broken();
    if (!st) return st;
    if (auto st = guard.commit(); !st) return st;
    notes.committed();
    return {};
  }

  Result<ExecResult> fenced(const Fence& f, std::string_view sql, std::span<const Param> args, Rows* out) override {
    auto c = pool_.acquire(false, f.deadline);
    if (!c) return fail(c.error().message() == kPoolTimeout ? f.timeMessage : c.error().message());
    bool discard = false;
    auto r = (*c)->fenced(sql, args, out, f, &discard);
    // A connection left inside a transaction (an unconfined app's BEGIN)
    // is closed, which rolls it back, rather than lent to the site.
    bool open = (*c)->inTransaction();
    pool_.release(std::move(*c), discard || open || (!r && isLost(r.error().code)));
    if (!r) return fail(r.error().message);
    if (open) return fail("sql: transaction control belongs to the app transaction call");
    return *r;
  }

  Status fencedTransaction(const Fence& f, const std::function<Status(FencedTx&)>& fn) override {
    auto c = pool_.acquire(false, f.deadline);
    if (!c) return fail(c.error().message() == kPoolTimeout ? f.timeMessage : c.error().message());
    TxGuard guard(pool_, std::move(*c));
    if (auto st = guard.begin(); !st) return st;
    struct Run final : FencedTx {
      TxGuard& g;
      explicit Run(TxGuard& g) : g(g) {}
      Result<ExecResult> run(const Fence& f, std::string_view sql, std::span<const Param> args,
                             Rows* out) override {
        if (g.broken) return fail("sql: the transaction was abandoned");
        bool discard = false;
        auto r = g.conn->fenced(sql, args, out, f, &discard);
        if (discard || (!r && isLost(r.error().code))) g.broken = true;
        if (!r) return fail(r.error().message);
        // Unconfined statements may end the transaction themselves.
        if (!g.conn->inTransaction()) {
          g.broken = true;
          return fail("sql: the statement ended the transaction");
        }
        return *r;
      }
    } tx(guard);
    Status st = fn(tx);
    if (!st) return st;
    if (guard.broken) return fail("sql: the transaction was abandoned");
    return guard.commit();
  }

 private:
  template <class F>
  Result<ExecResult> withRetry(F&& f) {
    for (int attempt = 0;; ++attempt) {
      auto c = pool_.acquire(attempt > 0);
      if (!c) return std::unexpected(c.error());
      MyResult<ExecResult> r = f(**c);
      if (r) {
        pool_.release(std::move(*c), false);
        return *r;
      }
      bool lost = isLost(r.error().code);
      pool_.release(std::move(*c), lost);
      if (lost && attempt == 0 && !r.error().maybeExecuted) continue;
      return fail(r.error().message);
    }
  }

  Pool pool_;
};

}  // namespace

Result<std::shared_ptr<Database>> openMysql(const std::string& dsn) {
  auto parsed = parseDsn(dsn);
  if (!parsed) return std::unexpected(parsed.error());
  return std::shared_ptr<Database>(std::make_shared<MysqlDb>(std::move(*parsed)));
}

}  // namespace mq::db::detail
