// The `nyx` members db and table: an app's own tables in the site's
// database, through the fenced calls of the database (db/fence.h).
#include "apps/nyx_db.h"

#include <fmt/format.h>

#include <memory>
#include <vector>

#include "apps/coerce.h"
#include "apps/nyx_support.h"
#include "apps/worker.h"
#include "core/utf8.h"
#include "db/database.h"

namespace mq::apps {
namespace {

// The transaction the worker thread's app has open. One runtime per worker
// thread, so the state is the thread's.
struct OpenTx {
  db::FencedTx* tx = nullptr;
  JS::Rooted<JSObject*>* object = nullptr;  // the tx object handed to fn
};
thread_local OpenTx tOpen;

// The slug rule: trimmed, lower case, every run of characters other than
// a-z, 0-9 and _ one hyphen, hyphens trimmed; then hyphens as underscores.
std::string nameRule(std::string_view raw) {
  std::string_view t = trimSpace(raw);
  std::string out;
  bool gap = false;
  for (unsigned char c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      if (gap && !out.empty()) out += '_';
      gap = false;
      out += static_cast<char>(c);
    } else {
      gap = true;
    }
  }
  return out;
}

std::shared_ptr<db::Database> database() {
  Host host = currentHost();
  return host.database ? host.database() : nullptr;
}

// The fence of one statement of the running call.
db::Fence fenceFor(Runtime& rt, std::string_view sql) {
  db::Fence f;
  const AppSpec& spec = rt.spec();
  f.prefix = tablePrefix(spec.slug);
  f.confined = !spec.hasPermission("db.admin");
  int64_t d = rt.gate().deadlineNs.load();
  f.deadline = d ? Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(d)))
                 : Clock::now() + spec.budget();
  const CallGate* gate = &rt.gate();
  f.stopped = [gate] { return gate->stopping(); };
  f.maxRows = kMaxRows;
  f.maxBytes = kResultBytes;
  f.refusedMessage = fmt::format(
      "插件 {} 只能访问自己的数据表（{}*）；读取内核数据请用 nyx.site，如需访问其它表请声明 db.admin 权限。SQL: {}",
      spec.slug, f.prefix, firstRunes(trimSpace(sql), 100));
  f.rowsMessage = fmt::format("查询结果超过 {} 行上限，请加 LIMIT", kMaxRows);
  f.bytesMessage = fmt::format("查询结果超过 {} 字节上限，请加 LIMIT", kResultBytes);
  f.timeMessage = "SQL 执行超出插件调用时限，已中止";
  return f;
}

enum class Shape { Rows, First, Exec };

// Statement text and bound values from the arguments.
struct Statement {
  std::string sql;
  std::vector<db::Param> params;
};
Result<Statement> statementOf(Runtime& rt, JS::CallArgs& args, const char* usage) {
  auto list = argsOf(rt, args);
  if (!list) return std::unexpected(list.error());
  Statement s;
  if (!list->empty()) s.sql = strOf((*list)[0]);
  if (trimSpace(s.sql).empty()) return fail(usage);
  for (size_t i = 1; i < list->size(); ++i) s.params.emplace_back((*list)[i]);
  return s;
}

Value shapeOf(Shape shape, const db::ExecResult& res, const db::Rows& rows) {
  if (shape == Shape::Exec) return Value(Map{{"lastId", Value(static_cast<long long>(res.lastInsertId))},
                                             {"rowsAffected", Value(static_cast<long long>(res.rowsAffected))}});
  if (shape == Shape::First) return rows.empty() ? Value() : rows[0].toValue();
  List out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(r.toValue());
  return Value(std::move(out));
}

// One statement through `run` (the database or the open transaction).
template <class Run>
Result<Value> runStatement(const Statement& s, Shape shape, Run&& run) {
  db::Rows rows;
  auto r = run(s.sql, std::span<const db::Param>(s.params), shape == Shape::Exec ? nullptr : &rows);
  if (!r) return std::unexpected(r.error());
  return shapeOf(shape, *r, rows);
}

template <Shape S>
Result<Value> dbStatement(Runtime& rt, JS::CallArgs& args) {
  static constexpr const char* usage = S == Shape::Rows    ? "nyx.db.query(sql, ...args) 需要 SQL"
                                       : S == Shape::First ? "nyx.db.get(sql, ...args) 需要 SQL"
                                                           : "nyx.db.exec(sql, ...args) 需要 SQL";
  if (auto p = requirePerm(rt, "db"); !p) return std::unexpected(p.error());
  auto s = statementOf(rt, args, usage);
  if (!s) return std::unexpected(s.error());
  if (tOpen.tx) return fail(kInsideTxMessage);
  auto dbh = database();
  if (!dbh) return fail("数据库未连接");
  db::Fence f = fenceFor(rt, s->sql);
  return runStatement(*s, S, [&](std::string_view sql, std::span<const db::Param> ps, db::Rows* out) {
    return dbh->fenced(f, sql, ps, out);
  });
}

// tx.exec / tx.get / tx.query: only on the object handed to the running
// transaction's function, only while it runs.
template <Shape S>
Result<Value> txStatement(Runtime& rt, JS::CallArgs& args) {
  static constexpr const char* usage = S == Shape::Rows    ? "tx.query(sql, ...args) 需要 SQL"
                                       : S == Shape::First ? "tx.get(sql, ...args) 需要 SQL"
                                                           : "tx.exec(sql, ...args) 需要 SQL";
  if (!tOpen.tx || !args.thisv().isObject() || &args.thisv().toObject() != tOpen.object->get())
    return fail("事务已结束：tx 只能在 nyx.db.tx 的函数执行期间使用");
  auto s = statementOf(rt, args, usage);
  if (!s) return std::unexpected(s.error());
  db::Fence f = fenceFor(rt, s->sql);
  db::FencedTx* tx = tOpen.tx;
  return runStatement(*s, S, [&](std::string_view sql, std::span<const db::Param> ps, db::Rows* out) {
    return tx->run(f, sql, ps, out);
  });
}

Result<Value> dbTx(Runtime& rt, JS::CallArgs& args) {
  if (auto p = requirePerm(rt, "db"); !p) return std::unexpected(p.error());
  if (args.length() == 0 || !args[0].isObject() || !JS::IsCallable(&args[0].toObject()))
    return fail("nyx.db.tx(fn) 需要传入函数");
  auto dbh = database();
  if (!dbh) return fail("数据库未连接");
  if (tOpen.tx) return fail(kInsideTxMessage);
  JSContext* cx = rt.cx();
  JS::RootedValue fn(cx, args[0]);
  JS::Rooted<JSObject*> txObj(cx, JS_NewPlainObject(cx));
  if (!txObj) return fail("内存不足");
  for (auto& m : {Member{"exec", native<txStatement<Shape::Exec>>, 1}, Member{"get", native<txStatement<Shape::First>>, 1},
                  Member{"query", native<txStatement<Shape::Rows>>, 1}})
    if (!JS_DefineFunction(cx, txObj, m.name, m.fn, m.nargs, JSPROP_ENUMERATE)) return fail("内存不足");

  bool ran = false, threw = false;
  Value result;
  // The fence's deadline and stop test are those of this call; the refusal
  // text of each statement is made by the statement itself.
  db::Fence f = fenceFor(rt, "");
  Status st = dbh->fencedTransaction(f, [&](db::FencedTx& tx) -> Status {
    ran = true;
    tOpen = {&tx, &txObj};
    struct Close {
      ~Close() { tOpen = {}; }
    } close;
    JS::RootedValue arg(cx, JS::ObjectValue(*txObj));
    JS::RootedValue rval(cx);
    if (!JS::Call(cx, JS::UndefinedHandleValue, fn, JS::HandleValueArray(arg), &rval)) {
      threw = true;
      // The script's own exception stays pending and reaches the caller of
      // nyx.db.tx as it was thrown; a stopped call has none.
      return fail(JS_IsExceptionPending(cx) ? "script exception" : kDeadlineMessage);
    }
    auto v = toHost(cx, rval);
    if (!v) return std::unexpected(v.error());
    result = std::move(*v);
    return {};
  });
  if (!st) {
    if (threw) return std::unexpected(st.error());
    if (!ran) return fail("开启事务失败: " + st.error().message(), st.error());
    return fail("提交事务失败: " + st.error().message(), st.error());
  }
  return result;
}

Result<Value> dbDialect(Runtime&, JS::CallArgs&) {
  auto dbh = database();
  return Value(dbh ? std::string(dbh->kind()) : std::string());
}

Result<Value> dbTable(Runtime& rt, JS::CallArgs& args) {
  if (args.length() == 0) return fail("nyx.db.table(name) 需要一个参数");
  auto n = argAt(rt, args, 0);
  if (!n) return n;
  std::string name = nameRule(strOf(*n));
  return Value(name.empty() ? std::string() : tablePrefix(rt.spec().slug) + name);
}

// ---- nyx.table ----

std::string sqlType(std::string_view word, bool mysql) {
  std::string w(trimSpace(word));
  for (char& c : w)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  if (w == "int") return mysql ? "INT" : "INTEGER";
  if (w == "bigint") return mysql ? "BIGINT" : "INTEGER";
  if (w == "bool") return mysql ? "TINYINT" : "INTEGER";
  if (w == "float" || w == "number") return mysql ? "DOUBLE" : "REAL";
  if (w == "text" || w == "json") return mysql ? "MEDIUMTEXT" : "TEXT";
  if (w == "time") return mysql ? "VARCHAR(40)" : "TEXT";
  return mysql ? "VARCHAR(255)" : "TEXT";
}

// Column names are quoted, so words such as key, order or group work.
// Backticks on both: SQLite reads a double-quoted name that matches no
// column as a string, which would turn an index on a misspelt column into
// an index on a constant instead of an error.
std::string quote(std::string_view name) { return fmt::format("`{}`", name); }

// An array of arrays of names: names normalised, empty ones and empty
// groups dropped, elements that are not arrays ignored.
std::vector<std::vector<std::string>> listOfLists(const Value& v) {
  std::vector<std::vector<std::string>> out;
  if (!v.isList()) return out;
  for (const Value& inner : v.asList()) {
    if (!inner.isList()) continue;
    std::vector<std::string> names;
    for (const Value& n : inner.asList())
      if (std::string c = nameRule(strOf(n)); !c.empty()) names.push_back(std::move(c));
    if (!names.empty()) out.push_back(std::move(names));
  }
  return out;
}

std::string joinQuoted(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ',';
    out += quote(names[i]);
  }
  return out;
}

Result<Value> table(Runtime& rt, JS::CallArgs& args) {
  if (auto p = requirePerm(rt, "db"); !p) return std::unexpected(p.error());
  if (tOpen.tx) return fail(kInsideTxMessage);
  auto dbh = database();
  if (!dbh) return fail("数据库未连接");
  auto list = argsOf(rt, args);
  if (!list) return std::unexpected(list.error());
  auto arg = [&](size_t i) { return i < list->size() ? (*list)[i] : Value(); };
  std::string shortName = nameRule(strOf(arg(0)));
  if (shortName.empty()) return fail("nyx.table(name, columns, opts) 需要表名（字母/数字/下划线）");
  Value cols = arg(1), opts = arg(2);
  if (!cols.isMap() || cols.asMap().empty())
    return fail("nyx.table 需要列定义对象，例如 { user_id: 'int', day: 'string' }");
  bool mysql = dbh->kind() == "mysql";
  std::string full = tablePrefix(rt.spec().slug) + shortName;

  std::string sql = fmt::format("CREATE TABLE IF NOT EXISTS {} ({}", full,
                                mysql ? "id BIGINT UNSIGNED PRIMARY KEY AUTO_INCREMENT"
                                      : "id INTEGER PRIMARY KEY AUTOINCREMENT");
  for (const auto& [key, type] : cols.asMap()) {
    std::string c = nameRule(key);
    if (c.empty() || c == "id") continue;
    sql += fmt::format(", {} {}", quote(c), sqlType(strOf(type), mysql));
  }
  Value unique = opts.isMap() ? opts.get("unique") : Value();
  Value indexes = opts.isMap() ? opts.get("indexes") : Value();
  for (const auto& group : listOfLists(unique)) sql += fmt::format(", UNIQUE({})", joinQuoted(group));
  sql += ')';

  db::Fence f = fenceFor(rt, sql);
  if (auto r = dbh->fenced(f, sql, {}, nullptr); !r)
    return fail(fmt::format("建表 {} 失败: {}", full, r.error().message()), r.error());
  auto groups = listOfLists(indexes);
  for (size_t i = 0; i < groups.size(); ++i) {
    std::string index = fmt::format("idx_{}_{}", full, i);
    // MariaDB and SQLite both know IF NOT EXISTS, so a second call passes
    // and a real failure (a column that does not exist) is reported.
    std::string stmt =
        fmt::format("CREATE INDEX IF NOT EXISTS {} ON {} ({})", index, full, joinQuoted(groups[i]));
    db::Fence fi = fenceFor(rt, stmt);
    if (auto r = dbh->fenced(fi, stmt, {}, nullptr); !r)
      return fail(fmt::format("建索引 {} 失败: {}", index, r.error().message()), r.error());
  }
  return Value(full);
}

}  // namespace

std::string tablePrefix(std::string_view slug) {
  std::string p = "pl_";
  for (char c : slug) p += c == '-' ? '_' : c;
  p += '_';
  return p;
}

bool inAppTransaction() { return tOpen.tx != nullptr; }

Status installDB(Runtime& rt, JS::HandleObject nyx) {
  JSContext* cx = rt.cx();
  if (!defineObject(cx, nyx, "db",
                    {{"dialect", native<dbDialect>, 0},
                     {"table", native<dbTable>, 1},
                     {"query", native<dbStatement<Shape::Rows>>, 1},
                     {"get", native<dbStatement<Shape::First>>, 1},
                     {"exec", native<dbStatement<Shape::Exec>>, 1},
                     {"tx", native<dbTx>, 1}}))
    return fail("安装 nyx.db 失败");
  if (!JS_DefineFunction(cx, nyx, "table", native<table>, 3, JSPROP_ENUMERATE)) return fail("安装 nyx.table 失败");
  return {};
}

}  // namespace mq::apps
