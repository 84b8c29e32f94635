/*
 * Implements the two legacy readers behind Source, and the sniffing that picks one. OpenSource
 * reads the first 16 bytes and passes the path to openSQLiteSource or openDumpSource. Each of
 * these builds a table catalog once at open, and every later Rows call consults it. The SQLite
 * reader loads each table's column names and answers Rows with one SELECT of the requested columns
 * that exist. The dump reader runs one ScanSink pass that records, per table, its column list and
 * the byte ranges of its INSERT statements; Rows later seeks to each range and replays it through
 * a fresh DumpReader, with a RowsSink that turns tuples into Row objects.
 */
#include "migrate/source.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "core/log.h"
#include "migrate/dump_reader.h"

namespace mq::migrate {

// Pairs names with values by position and stops at the shorter list. A row with fewer values than
// names therefore reads the missing columns as empty, and a default Row with no column list reads
// every column as empty. With duplicate names, the first match wins.
std::string_view Row::get(std::string_view column) const {
  if (!cols_) return {};
  for (size_t i = 0; i < cols_->size() && i < vals_.size(); ++i)
    if ((*cols_)[i] == column) return vals_[i];
  return {};
}

// An empty value counts the same as an absent column. So first({"a","b"}) on a row whose a is ""
// returns b's value, and the result is empty only when every candidate is empty.
std::string_view Row::first(std::initializer_list<std::string_view> columns) const {
  for (auto c : columns) {
    auto v = get(c);
    if (!v.empty()) return v;
  }
  return {};
}

namespace {

using Cols = std::shared_ptr<const std::vector<std::string>>;

// Deleter that lets a File close its stream on every return path of the functions below.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

Result<File> openFile(const std::string& path) {
  // The e flag asks glibc to open with close-on-exec, so the descriptor is not inherited by child
  // processes.
  File f(std::fopen(path.c_str(), "rbe"));
  if (!f) return fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  return f;
}

// Size of the read buffer for both the open scan and the range replays; the reader is fed in
// pieces of this size, whatever the file size.
constexpr size_t kChunk = 64 * 1024;
// Caps the warnings logged per scan; later ones are only counted, so a badly cut file cannot flood
// the log.
constexpr int kMaxLoggedWarnings = 20;

// --- SQLite ----------------------------------------------------------------

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;

// Doubles any embedded double quote and wraps the result in quotes, so a name a"b becomes "a""b"
// and can be spliced into SQL text as an identifier.
std::string quoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// cols_ maps each table name to its column names in schema order. load must succeed before Rows or
// HasTable mean anything, and openSQLiteSource runs it first.
class SqliteSource final : public Source {
 public:
  explicit SqliteSource(std::unique_ptr<sqlite3, SqliteCloser> db) : db_(std::move(db)) {}

  Status load() {
    Stmt st;
    // type='table' leaves views, indexes and triggers out of the catalog.
    if (auto e = prepare("SELECT name FROM sqlite_master WHERE type='table'", st); !e) return e;
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
      auto* name = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0));
      if (name) cols_.emplace(name, std::vector<std::string>{});
    }
    // Stepping stopped for a reason other than end of results, so SQLite's message is returned
    // instead of a partial table list.
    if (rc != SQLITE_DONE) return fail(sqlite3_errmsg(db_.get()));
    for (auto& [table, cols] : cols_) {
      Stmt info;
      if (!prepare("PRAGMA table_info(" + quoteIdent(table) + ")", info)) continue;
      while (sqlite3_step(info.get()) == SQLITE_ROW) {
        auto* name = reinterpret_cast<const char*>(sqlite3_column_text(info.get(), 1));
        if (name) cols.emplace_back(name);
      }
    }
    return {};
  }

  // std::less<> lets a string_view look up the std::string keys without building a temporary
  // string.
  bool HasTable(std::string_view table) const override { return cols_.find(table) != cols_.end(); }
  std::string_view Kind() const override { return "sqlite"; }

  Status Rows(std::string_view table, const std::vector<std::string>& columns, const RowFn& fn) override {
    auto t = cols_.find(table);
    // An unknown table gives no rows and no error, as the Source contract requires.
    if (t == cols_.end()) return {};
    auto kept = std::make_shared<std::vector<std::string>>();
    std::string list;
    for (const auto& c : columns) {
      // Columns the table lacks are dropped, and the caller's order is kept. For example, asking
      // for id,title,foo on a table with id,title selects only id and title.
      if (std::find(t->second.begin(), t->second.end(), c) == t->second.end()) continue;
      if (!list.empty()) list += ',';
      list += quoteIdent(c) + " AS " + quoteIdent(c);
      kept->push_back(c);
    }
    // None of the requested columns exist, so success is returned with no rows instead of issuing
    // a SELECT with an empty column list.
    if (kept->empty()) return {};
    Stmt st;
    if (auto e = prepare("SELECT " + list + " FROM " + quoteIdent(table), st); !e) return e;
    // One shared column list serves every Row of this call, so it is built once and never copied
    // per row.
    Cols cols = std::move(kept);
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
      std::vector<std::string> vals(cols->size());
      for (size_t i = 0; i < vals.size(); ++i) {
        int col = static_cast<int>(i);
        // NULL keeps the empty string already present in vals.
        if (sqlite3_column_type(st.get(), col) == SQLITE_NULL) continue;
        // Blobs are copied raw; every other type is read as text, so integers and reals arrive in
        // SQLite's text form. The length is read after the pointer because sqlite3_column_bytes
        // reports the size of the form last fetched.
        const void* p = sqlite3_column_type(st.get(), col) == SQLITE_BLOB ? sqlite3_column_blob(st.get(), col)
                                                                          : sqlite3_column_text(st.get(), col);
        int n = sqlite3_column_bytes(st.get(), col);
        if (p && n > 0) vals[i].assign(static_cast<const char*>(p), static_cast<size_t>(n));
      }
      // A callback failure stops stepping at once and is returned unchanged; Stmt finalizes the
      // statement on the way out.
      if (auto e = fn(Row(cols, std::move(vals))); !e) return e;
    }
    if (rc != SQLITE_DONE) return fail(sqlite3_errmsg(db_.get()));
    return {};
  }

 private:
  // On failure raw may still be set. Finalizing it releases it, and sqlite3_finalize on a null
  // pointer does nothing.
  Status prepare(const std::string& sql, Stmt& out) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
      sqlite3_finalize(raw);
      return fail(sqlite3_errmsg(db_.get()));
    }
    out.reset(raw);
    return {};
  }

  std::unique_ptr<sqlite3, SqliteCloser> db_;
  std::map<std::string, std::vector<std::string>, std::less<>> cols_;
};

// --- Dump ------------------------------------------------------------------

// A run of INSERT statements of one table; `cols` is the table's column
// list for statements that carry none (null when they carry their own).
struct Range {
  // Byte offsets into the dump file; end - begin is the length replayed, so begin is included and
  // end is not.
  uint64_t begin = 0, end = 0;
  Cols cols;
};

struct DumpTable {
  // The range list is in file order, because the scan appends ranges as it meets them.
  Cols cols;  // from CREATE TABLE, or the first INSERT's own list
  std::vector<Range> ranges;
};

using Tables = std::map<std::string, DumpTable, std::less<>>;

// The scan at open: column lists and statement ranges, no values.
class ScanSink final : public DumpSink {
 public:
  // Holds a reference to the caller's table map, which the scan fills in place.
  explicit ScanSink(Tables& tables) : tables_(tables) {}

  // The scan needs only statement boundaries and column lists, so no tuple is decoded into a row.
  bool wantRows(std::string_view) override { return false; }

  void onStatement(const DumpStatement& st) override {
    if (st.kind == DumpStatement::Kind::CreateTable) {
      // A later CREATE TABLE with the same name replaces the column list. Clearing last_ makes the
      // next INSERT start a new range.
      tables_[st.table].cols = std::make_shared<const std::vector<std::string>>(st.columns);
      last_.clear();
      return;
    }
    if (st.kind != DumpStatement::Kind::Insert) return;
    auto t = tables_.find(st.table);
    Cols effective;
    // An INSERT with its own column list creates the table entry if needed, and gives it that list
    // if it has none. effective stays null, which tells the replay that these rows name their own
    // columns.
    if (st.tuples > 0 && !st.columns.empty()) {
      if (t == tables_.end()) t = tables_.emplace(st.table, DumpTable{}).first;
      if (!t->second.cols) t->second.cols = std::make_shared<const std::vector<std::string>>(st.columns);
    } else if (st.tuples > 0 && t != tables_.end() && t->second.cols && !t->second.cols->empty()) {
      effective = t->second.cols;
    } else {
      last_.clear();  // ignored: must not be swallowed by a neighbouring range
      return;
    }
    auto& ranges = t->second.ranges;
    // Consecutive usable INSERTs of one table whose ranges share the same column pointer merge.
    // For example, statements at 100–200 and 200–350 become one range 100–350. A listed range
    // (null pointer) and an unlisted one never merge.
    if (last_ == st.table && !ranges.empty() && ranges.back().cols == effective) {
      ranges.back().end = st.end;
    } else {
      ranges.push_back(Range{st.begin, st.end, effective});
    }
    last_ = st.table;
  }

  void onWarning(const std::string& message) override {
    // Counts every warning but logs only the first kMaxLoggedWarnings.
    if (++warnings_ <= kMaxLoggedWarnings) logWarn("旧版数据文件：{}", message);
  }

 private:
  Tables& tables_;
  std::string last_;
  int warnings_ = 0;
};

// Receives decoded tuples while one table's ranges are replayed and forwards them to the callback.
// status keeps the first callback failure; after that, later tuples are ignored. rangeCols must be
// set before each range is fed.
class RowsSink final : public DumpSink {
 public:
  RowsSink(std::string_view table, const RowFn& fn) : table_(table), fn_(fn) {}

  Cols rangeCols;
  Status status;

  // Only the requested table's tuples are decoded; other tables' statements inside the same range
  // are skipped.
  bool wantRows(std::string_view table) override { return table == table_; }

  void onRow(std::string_view, const std::vector<std::string>& columns, std::vector<std::string>& values) override {
    if (!status) return;
    Cols cols = rangeCols;
    // A statement's own column list wins over the range's list. own_ is rebuilt only when the list
    // changes, so the rows of one statement share a single vector.
    if (!columns.empty()) {
      if (!own_ || *own_ != columns) own_ = std::make_shared<const std::vector<std::string>>(columns);
      cols = own_;
    }
    // With no column list from either source the tuple cannot be named, so it is dropped.
    if (!cols) return;
    // Values beyond the named columns are cut off. When there are fewer values than names, the
    // missing columns read as empty through Row::get.
    if (values.size() > cols->size()) values.resize(cols->size());
    status = fn_(Row(cols, std::move(values)));
  }

 private:
  // table_ and fn_ refer to the caller's arguments, so a sink must not outlive the Rows call that
  // creates it.
  std::string_view table_;
  const RowFn& fn_;
  Cols own_;
};

class DumpSource final : public Source {
 public:
  DumpSource(std::string path, Tables tables) : path_(std::move(path)), tables_(std::move(tables)) {}

  bool HasTable(std::string_view table) const override { return tables_.find(table) != tables_.end(); }
  std::string_view Kind() const override { return "mysqldump"; }

  // The requested columns are ignored; every column a tuple carries is passed on.
  Status Rows(std::string_view table, const std::vector<std::string>&, const RowFn& fn) override {
    auto t = tables_.find(table);
    if (t == tables_.end() || t->second.ranges.empty()) return {};
    // Each call opens the file anew, so the Source keeps no descriptor open between reads.
    auto f = openFile(path_);
    if (!f) return std::unexpected(f.error());
    RowsSink sink(table, fn);
    std::string buf(kChunk, '\0');
    // Ranges are replayed in file order, so rows arrive in the order they appear in the dump.
    for (const auto& r : t->second.ranges) {
      if (fseeko(f->get(), static_cast<off_t>(r.begin), SEEK_SET) != 0)
        return fail(fmt::format("seek {}: {}", path_, std::strerror(errno)));
      sink.rangeCols = r.cols;
      // A fresh reader for each range, told the range's start offset, so no parser state carries
      // over from one range to the next.
      DumpReader reader(sink, r.begin);
      // Reads exactly the range's length. For example, a 150000-byte range with 65536-byte chunks
      // is fed as 65536, 65536 and 18928 bytes. The loop stops early once the callback has failed.
      for (uint64_t left = r.end - r.begin; left > 0 && sink.status;) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
        size_t got = std::fread(buf.data(), 1, want, f->get());
        if (got == 0) {
          if (std::ferror(f->get())) return fail(fmt::format("read {}: {}", path_, std::strerror(errno)));
          break;  // the file shrank since the scan
        }
        reader.feed(std::string_view(buf.data(), got));
        left -= got;
      }
      // finish is skipped after a callback failure, so no further row reaches the callback.
      if (!sink.status) return sink.status;
      reader.finish();
      if (!sink.status) return sink.status;
    }
    return {};
  }

 private:
  std::string path_;
  Tables tables_;
};

}  // namespace

Result<std::unique_ptr<Source>> openSQLiteSource(const std::string& path) {
  sqlite3* raw = nullptr;
  // NOMUTEX drops SQLite's per-connection locking, which fits a Source that one thread uses at a
  // time.
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<sqlite3, SqliteCloser> db(raw);
  // The handle is wrapped before rc is checked, because sqlite3_open_v2 can return a handle even
  // on failure and that handle must still be closed; its message is preferred over the bare code
  // text.
  if (rc != SQLITE_OK) return fail(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  // The file comes from outside: no schema-defined functions or views run,
  // and no single value is larger than what one row may reasonably hold.
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  // Caps any single value SQLite will produce at the same bound the dump side uses for one tuple.
  sqlite3_limit(db.get(), SQLITE_LIMIT_LENGTH, static_cast<int>(kMaxDumpTupleBytes));
  auto src = std::make_unique<SqliteSource>(std::move(db));
  // If the catalog cannot be read (for example, a file whose header looks right but whose body is
  // not a database), the open fails.
  if (auto s = src->load(); !s) return std::unexpected(s.error());
  return std::unique_ptr<Source>(std::move(src));
}

Result<std::unique_ptr<Source>> openDumpSource(const std::string& path) {
  auto f = openFile(path);
  if (!f) return std::unexpected(f.error());
  Tables tables;
  ScanSink sink(tables);
  DumpReader reader(sink);
  std::string buf(kChunk, '\0');
  bool any = false;
  for (;;) {
    // The whole file is scanned once here; fread returning 0 ends the loop both at end of file and
    // on error.
    size_t got = std::fread(buf.data(), 1, buf.size(), f->get());
    if (got == 0) break;
    any = true;
    reader.feed(std::string_view(buf.data(), got));
  }
  // The error flag is checked after the loop, so a read error is not mistaken for a short file.
  if (std::ferror(f->get())) return fail(fmt::format("read {}: {}", path, std::strerror(errno)));
  // A file with no bytes gets its own message before finish, instead of the no-tables message.
  if (!any) return fail("文件内容为空");
  reader.finish();
  // The scan found neither a CREATE TABLE nor a usable INSERT, so the file is rejected as not
  // being a MySQL dump.
  if (tables.empty()) return fail("未能从文件中解析出任何数据表，请确认这是 MySQL 导出的 .sql 文件");
  return std::unique_ptr<Source>(std::make_unique<DumpSource>(path, std::move(tables)));
}

Result<std::unique_ptr<Source>> OpenSource(const std::string& path) {
  auto f = openFile(path);
  if (!f) return std::unexpected(f.error());
  char head[16];
  size_t got = std::fread(head, 1, sizeof head, f->get());
  if (got == 0 && std::ferror(f->get())) return fail(fmt::format("read {}: {}", path, std::strerror(errno)));
  // The probe stream is closed before the chosen opener reopens the path itself.
  f->reset();
  if (got == 0) return fail("文件内容为空");
  // Needs all 16 bytes and compares the first 15. A file shorter than 16 bytes, or with a
  // different header, goes to the dump reader.
  if (got == sizeof head && std::memcmp(head, "SQLite format 3", 15) == 0) return openSQLiteSource(path);
  return openDumpSource(path);
}

}  // namespace mq::migrate
