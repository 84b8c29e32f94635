#pragma once
// Statements written by code the site does not trust (plugin apps): what
// such a statement may do, and how long and how large it may get.
//
// A Fence goes with every statement of one app call (Database::fenced and
// Database::fencedTransaction, database.h):
// - Confinement (unless `confined` is false): one statement per call, of an
//   allowed kind (SELECT, INSERT, REPLACE, UPDATE, DELETE, WITH, VALUES;
//   CREATE/DROP/ALTER of tables and indexes; SQLite also triggers),
//   touching only tables, indexes and triggers whose names begin with
//   `prefix` (compared in lower case). Never transaction control (BEGIN,
//   SAVEPOINT, SET autocommit, START TRANSACTION, COMMIT), PRAGMA, ATTACH,
//   temporary objects, or anything else. SQLite checks every object a
//   statement's compilation touches through the authorizer; MySQL through
//   admitMysql below, a quote- and comment-aware reading of the text that
//   refuses executable comments and every construct it does not know.
// - Budget: the statement is stopped at `deadline` or as soon as `stopped`
//   says so (SQLite: progress handler; MySQL: max_statement_time and lock
//   waits clipped to the time left); waiting for a connection ends at the
//   deadline too. Past `maxRows` rows or `maxBytes` bytes of result, the
//   statement is abandoned with the matching message.
// - Fenced statements never run on a connection inside someone else's
//   transaction, and never leave one open.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace mq::db {

struct Fence {
  std::string prefix;  // lower case
  bool confined = true;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::function<bool()> stopped;
  size_t maxRows = 0;   // 0: no cap
  size_t maxBytes = 0;  // 0: no cap
  // The errors a caller sees: a refused statement, a result too long or too
  // large, the time used up.
  std::string refusedMessage = "statement refused";
  std::string rowsMessage = "too many rows";
  std::string bytesMessage = "result too large";
  std::string timeMessage = "statement interrupted";

  bool expired() const {
    return std::chrono::steady_clock::now() >= deadline || (stopped && stopped());
  }
  bool owns(std::string_view name) const;
  // Index names: the app's own, or "idx_" + one of its own (the names
  // nyx.table gives its indexes).
  bool ownsIndex(std::string_view name) const;
};

// Whether one MySQL statement text stays inside the prefix (the reason when
// not, for logs and tests). Refuses on anything it cannot read.
Status admitMysql(std::string_view sql, std::string_view prefix);
// SQLite: the new name of an `ALTER TABLE … RENAME TO name` statement, which
// the authorizer does not report; empty when the text renames no table.
std::string sqliteRenameTarget(std::string_view sql);
// Whether the text after the first statement holds only blanks, ";" and
// comments (one statement per call).
bool onlyTrailer(std::string_view rest);

}  // namespace mq::db
