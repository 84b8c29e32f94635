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

}  // namespace mq::db
