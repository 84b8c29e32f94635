#pragma once
// Read-only views of the legacy edition's data: its SQLite file or a text
// dump of its MySQL database, behind one interface, Source.
//
// OpenSource decides the kind from the first 16 bytes ("SQLite format 3\0"
// → SQLite; anything else is read as a dump); the file name plays no part.
//
// - SQLite: opened read-only on a connection of its own (never the site's
//   database handle), with untrusted schema features off. Rows are stepped
//   one at a time.
// - Dump: one streaming scan at open (DumpReader) records the column lists
//   of CREATE TABLE statements and the byte ranges of each table's INSERT
//   statements; Rows re-reads only those ranges. Memory stays bounded by
//   one tuple plus the range list, whatever the file size; nothing of the
//   file is copied whole. Cut-off tuples are logged as warnings at open.
//
// Rows hands every row to a callback, in table order; a callback error stops
// the read and is returned. A table that does not exist gives no rows and no
// error. Values are text; NULL and absent columns read as "".
// A Source is used by one thread at a time.
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace mq::migrate {

// One legacy row: column name → text.
class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const std::vector<std::string>> cols, std::vector<std::string> vals)
      : cols_(std::move(cols)), vals_(std::move(vals)) {}

  // The value of a column; "" when absent.
  std::string_view get(std::string_view column) const;
  // The first non-empty value among the columns, in order.
  std::string_view first(std::initializer_list<std::string_view> columns) const;

 private:
  std::shared_ptr<const std::vector<std::string>> cols_;
  std::vector<std::string> vals_;
};

using RowFn = std::function<Status(const Row&)>;

class Source {
 public:
  virtual ~Source() = default;  // closes the source
  // Exact, case-sensitive table name.
  virtual bool HasTable(std::string_view table) const = 0;
  // "sqlite" or "mysqldump".
  virtual std::string_view Kind() const = 0;
  // An SQLite source reads only the asked columns the table has (none of
  // them: no rows); a dump source gives every column its rows carry.
  virtual Status Rows(std::string_view table, const std::vector<std::string>& columns, const RowFn& fn) = 0;
};

// Opens a legacy file of either kind. Errors: the system's text when the
// file cannot be opened or read, "文件内容为空", SQLite's text, or
// "未能从文件中解析出任何数据表，请确认这是 MySQL 导出的 .sql 文件".
Result<std::unique_ptr<Source>> OpenSource(const std::string& path);

Result<std::unique_ptr<Source>> openSQLiteSource(const std::string& path);
Result<std::unique_ptr<Source>> openDumpSource(const std::string& path);

}  // namespace mq::migrate
