#pragma once
// Change counters ("generations") kept in the database, one row per name in
// the `generations` table. Several instances of the program on one database
// learn from them that something changed elsewhere: a writer bumps the
// counter of what it changed (in the same transaction as the change, when it
// has one), readers compare the number with the one they saw last and drop
// whatever they derived from the older state.
//
// - Reading one counter is a single primary-key read; readAll() reads the
//   whole (small) table, for a poller that watches several names.
// - A name never written reads as 0; bump() creates the row on first use.
// - Names are short ASCII words chosen by the program (at most 32 bytes),
//   never outside input.
// - Errors are the driver's own, as values.
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "db/database.h"

namespace mq::db {

// Adds one to the counter `name` (creating it at 1).
Status bumpGeneration(Executor& db, std::string_view name);

// The counter `name`, 0 when it was never bumped.
Result<int64_t> readGeneration(Executor& db, std::string_view name);

// Every counter by name.
Result<std::map<std::string, int64_t>> readGenerations(Executor& db);

// The counters `names` (at most 16) in one statement, each present in the
// answer (0 when never bumped).
Result<std::map<std::string, int64_t>> readGenerations(Executor& db, std::span<const std::string_view> names);

// --- The content generation ------------------------------------------------
// One number that moves whenever anything a visitor can see on the wall may
// have changed (posts, comments, likes, media, topics, notices). Answers
// kept in memory are stored with the number they were read under and served
// only while it is still current.
//
// - MySQL/MariaDB: other instances may share the database, so the number is
//   the `content` counter of the generations table; inside a transaction
//   noteContentChange bumps it once, as the transaction's last statement
//   before COMMIT (commit_notes.h), so the change and the bump commit
//   together; contentGeneration is one primary-key read.
// - SQLite: one process owns the file; the number is a process-wide atomic.
//   Inside a transaction noteContentChange moves it again once the
//   transaction has committed (commit_notes.h), so a reader that saw the
//   new number also sees the change; outside one, at once (the writer's
//   statements have committed). Raw SQL written by another process is not
//   heard of.
// - Every writer of those tables calls noteContentChange after its change
//   and before it answers; a failure (MySQL) is the writer's failure, so the
//   transaction rolls back rather than commit a change no cache hears of.
inline constexpr std::string_view kContentGeneration = "content";
Status noteContentChange(Executor& db);
Result<int64_t> contentGeneration(Executor& db);

// How many times this process has called noteContentChange, on either
// database. A content generation read earlier (say at the start of a
// request) may stand in for a fresh read only while this has not moved:
// a change this process made since is then certain to be seen.
uint64_t contentChangesNotedHere();

}  // namespace mq::db
