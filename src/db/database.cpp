/*
 * Converts between the program's Value type and the typed arguments and result cells that the
 * drivers bind and return, and lets rows be read by column name through a column list they share.
 * Cells convert on demand: optInt, optDouble and optText parse or format the stored value and give
 * nullopt instead of guessing. open() picks a driver by its kind string, pings it and returns it
 * unpublished. The process-wide handle is a pointer guarded by a shared_mutex, paired with a
 * generation counter that setCurrent and closeCurrent raise on every change, so callers of
 * published() can tell a replaced handle from the one they cached.
 */
#include "db/database.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "db/drivers.h"

namespace mq::db {

// Null leaves the default kind_ of Null. Bool binds as Int 0 or 1.
Param::Param(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      break;
    case Value::Kind::Bool:
      kind_ = Kind::Int;
      i_ = v.asBool() ? 1 : 0;
      break;
    case Value::Kind::Int:
      kind_ = Kind::Int;
      i_ = v.asInt();
      break;
    case Value::Kind::Double:
      kind_ = Kind::Double;
      d_ = v.asDouble();
      break;
    case Value::Kind::String:
    case Value::Kind::Html:
      kind_ = Kind::Text;
      s_ = v.asString();
      break;
    // Every remaining kind, such as lists, maps and records, binds as the JSON text from toJSON.
    default:
      kind_ = Kind::Text;
      s_ = toJSON(v);
      break;
  }
}

Cell Cell::ofInt(int64_t v) {
  Cell c;
  c.kind_ = Kind::Int;
  c.i_ = v;
  return c;
}
Cell Cell::ofDouble(double v) {
  Cell c;
  c.kind_ = Kind::Double;
  c.d_ = v;
  return c;
}
Cell Cell::ofText(std::string s) {
  Cell c;
  c.kind_ = Kind::Text;
  c.s_ = std::move(s);
  return c;
}
Cell Cell::ofBlob(std::string s) {
  Cell c;
  c.kind_ = Kind::Blob;
  c.s_ = std::move(s);
  return c;
}

std::optional<int64_t> Cell::optInt() const {
  switch (kind_) {
    case Kind::Int:
      return i_;
    case Kind::Double:
      // A double converts only when it is finite, whole and below 9.2e18 in magnitude, which keeps
      // the cast inside int64 range. For example 3.0 gives 3, while 3.5 and 1e19 give nullopt.
      if (std::isfinite(d_) && d_ == std::trunc(d_) && std::fabs(d_) < 9.2e18) return static_cast<int64_t>(d_);
      return std::nullopt;
    case Kind::Text:
    case Kind::Blob: {
      int64_t v = 0;
      const char* b = s_.data();
      const char* e = b + s_.size();
      // A leading '+' is skipped here because from_chars accepts '-' but not '+', so "+42" gives
      // 42. The b == e test below then refuses both "" and a lone "+". Trailing text such as "42 "
      // fails because p stops short of e.
      if (b != e && *b == '+') ++b;
      auto [p, ec] = std::from_chars(b, e, v);
      if (ec != std::errc() || p != e || b == e) return std::nullopt;
      return v;
    }
    default:
      return std::nullopt;
  }
}

std::optional<double> Cell::optDouble() const {
  switch (kind_) {
    case Kind::Int:
      return static_cast<double>(i_);
    case Kind::Double:
      return d_;
    case Kind::Text:
    case Kind::Blob: {
      double v = 0;
      // The whole text must parse as a double, so surrounding spaces or any trailing characters
      // give nullopt.
      auto [p, ec] = std::from_chars(s_.data(), s_.data() + s_.size(), v);
      if (ec != std::errc() || p != s_.data() + s_.size() || s_.empty()) return std::nullopt;
      return v;
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::string> Cell::optText() const {
  switch (kind_) {
    case Kind::Int:
      // fmt's "{}" writes the shortest form that reads back to the same double, so 0.1 gives
      // "0.1".
      return fmt::format("{}", i_);
    case Kind::Double:
      return fmt::format("{}", d_);
    case Kind::Text:
    case Kind::Blob:
      return s_;
    default:
      return std::nullopt;
  }
}

Value Cell::toValue() const {
  switch (kind_) {
    case Kind::Int:
      return Value(i_);
    case Kind::Double:
      return Value(d_);
    case Kind::Text:
    case Kind::Blob:
      // Blob bytes come back as a string Value, the same as text.
      return Value(s_);
    default:
      return Value();
  }
}

namespace {
// Shared empty values returned by reference for an out-of-range index, an unknown column or a row
// without columns. Static storage keeps those references valid after the call.
const Cell kNullCell;
const std::vector<std::string> kNoColumns;
}  // namespace

const Cell& Row::operator[](size_t i) const { return i < cells_.size() ? cells_[i] : kNullCell; }

// Linear scan in which the first match wins when a name repeats. A row built without a column list
// finds nothing.
std::optional<size_t> Row::indexOf(std::string_view column) const {
  if (!cols_) return std::nullopt;
  for (size_t i = 0; i < cols_->size(); ++i) {
    if ((*cols_)[i] == column) return i;
  }
  return std::nullopt;
}

const Cell& Row::at(std::string_view column) const {
  auto i = indexOf(column);
  return i ? (*this)[*i] : kNullCell;
}

const std::vector<std::string>& Row::columns() const { return cols_ ? *cols_ : kNoColumns; }

Value Row::toValue() const {
  Map m;
  const auto& cols = columns();
  // Stops at the shorter of the names and the cells. A repeated column name is assigned again, so
  // the later cell lands under that name.
  for (size_t i = 0; i < cols.size() && i < cells_.size(); ++i) m[cols[i]] = cells_[i].toValue();
  return Value(std::move(m));
}

const std::vector<std::string>& Rows::columns() const { return cols_ ? *cols_ : kNoColumns; }

Value Rows::toValue() const {
  List l;
  l.reserve(rows_.size());
  for (const auto& r : rows_) l.push_back(r.toValue());
  return Value(std::move(l));
}

// Every row of the result is fetched before the first one is taken, so a query meant for one row
// should limit itself in SQL.
Result<std::optional<Row>> Executor::queryRowParams(std::string_view sql, std::span<const Param> args) {
  auto rows = queryParams(sql, args);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<Row>();
  return std::optional<Row>((*rows)[0]);
}

// Default for drivers without fenced statements: always an error, and no SQL runs.
Result<ExecResult> Database::fenced(const Fence&, std::string_view, std::span<const Param>, Rows*) {
  return fail("fenced statements are not supported by this database");
}

Status Database::fencedTransaction(const Fence&, const std::function<Status(FencedTx&)>&) {
  return fail("fenced statements are not supported by this database");
}

// An unknown kind fails before any connection is made, and a driver's open error is returned
// unchanged. A failed ping turns a successful open into an error, and the opened handle is
// released with db.
Result<std::shared_ptr<Database>> open(std::string_view kind, const std::string& dsnOrPath) {
  Result<std::shared_ptr<Database>> db;
  if (kind == "sqlite") {
    db = detail::openSqlite(dsnOrPath);
  } else if (kind == "mysql") {
    db = detail::openMysql(dsnOrPath);
  } else {
    return fail(fmt::format("不支持的数据库类型: {}", kind));
  }
  if (!db) return db;
  if (auto st = (*db)->ping(); !st) return std::unexpected(st.error());
  return db;
}

// Matches the root error's message against SQLite and MySQL wording. The trailing space in "Error
// 1062 " keeps codes such as 10620 from matching.
bool isDuplicateKey(const Error& e) {
  const std::string& m = e.root().message();
  return m.find("UNIQUE constraint failed") != std::string::npos || m.find("Error 1062 ") != std::string::npos ||
         m.find("Duplicate entry") != std::string::npos;
}

namespace {
// One mutex guards both gDb and gGeneration, so published() always reads a matching pair.
std::shared_mutex gMu;
std::shared_ptr<Database> gDb;
uint64_t gGeneration = 0;
}  // namespace

// Returns a copy of the pointer taken under the shared lock. The caller keeps that database alive
// even if another thread replaces it.
std::shared_ptr<Database> current() {
  std::shared_lock lock(gMu);
  return gDb;
}

std::string driver() {
  auto db = current();
  return db ? std::string(db->kind()) : std::string();
}

Published published() {
  std::shared_lock lock(gMu);
  return Published{gDb, gGeneration};
}

void setCurrent(std::shared_ptr<Database> db) {
  std::shared_ptr<Database> old;
  {
    // The generation rises on every call, including one that sets the same pointer or nullptr, so
    // a cache comparing it notices any republish.
    std::unique_lock lock(gMu);
    old = std::exchange(gDb, std::move(db));
    ++gGeneration;
  }
  // `old` is released outside the lock: closing connections may take time.
}

Status closeCurrent() {
  std::shared_ptr<Database> db;
  {
    std::unique_lock lock(gMu);
    db = std::exchange(gDb, nullptr);
    ++gGeneration;
  }
  // The checkpoint runs outside the lock on the handle just unpublished. When nothing was
  // published, the stop succeeds with an empty Status.
  return db ? db->checkpoint() : Status{};
}

}  // namespace mq::db
