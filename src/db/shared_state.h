#pragma once
// State that every instance of the program on one database must agree on,
// kept in the database instead of in memory: leases (who runs a job now),
// attempt counters (failed sign-ins, codes), flood-limit hits and spent
// one-time tokens. With SQLite (one instance) the same tables serve; nothing
// here assumes another instance exists or that none does.
//
// - Leases: a row (name, holder, expires). `takeLease` is one conditional
//   UPDATE after an INSERT-if-missing, so of several instances asking at
//   once exactly one holds it; the holder renews by asking again before it
//   expires, and anyone may take it over once it has expired (its holder
//   died or stopped renewing).
// - Attempts: key → (count, until). A failure counts one and pushes `until`
//   to now + window; a count whose `until` has passed reads as 0 and the
//   next failure starts again at 1. Increments are single statements, so
//   failures spread over instances all count.
// - Hits: one row per counted action and key, kept until it leaves its
//   window; `takeHits` inserts first and
//   then counts, removing its own rows when a key is over the limit. Two
//   racing attempts at the edge may both be refused; more than `limit`
//   are never admitted.
// - Shared records: the progress of a background task, readable by all.
// - Tokens: `spendToken` records a token id until its expiry; a second
//   spend of the same id is refused (replay).
//
// Growth: every table is swept of lapsed rows by `sweepSharedState`, which
// the writers here call at most once a minute per process. Keys longer than
// 160 bytes are stored as their SHA-256 (outside input never grows a key).
// Times are Unix seconds given by the caller (tests move them by hand).
// Threading: any thread; errors are the driver's, as values.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "db/database.h"

namespace mq::db {

// ---- Leases --------------------------------------------------------------------

// Whether `holder` holds `name` until now + seconds after the call (taken
// when free or expired, renewed when already held).
Result<bool> takeLease(Executor& db, std::string_view name, std::string_view holder, int64_t seconds, int64_t now);
// Gives the lease up at once when `holder` holds it.
Status releaseLease(Executor& db, std::string_view name, std::string_view holder);
// The holder now ("" when free or expired).
Result<std::string> leaseHolder(Executor& db, std::string_view name, int64_t now);

// A random id for this process, fixed for its lifetime: the holder name of
// its leases.
const std::string& instanceId();

// ---- Attempts ------------------------------------------------------------------

Result<int64_t> attemptCount(Executor& db, std::string_view key, int64_t now);
Status attemptFail(Executor& db, std::string_view key, int64_t window, int64_t now);
Status attemptReset(Executor& db, std::string_view key);

// ---- Hits ----------------------------------------------------------------------

// 0 when every key held fewer than `limit` hits in (now - window, now] and
// one hit was recorded under each; otherwise the seconds until the fullest
// key's hit leaves its window (at least 1), nothing recorded.
Result<int64_t> takeHits(Executor& db, std::span<const std::string> keys, int64_t limit, int64_t window,
                         int64_t now);

// ---- One-time tokens -----------------------------------------------------------

// True the first time `id` is spent; false when it was spent before (and
// has not yet expired).
Result<bool> spendToken(Executor& db, std::string_view id, int64_t expires, int64_t now);

// ---- Shared records ----------------------------------------------------------

// A small named record (JSON text of a background task's progress) that
// every instance reads: the latest value written wins. Absent → "".
Status putSharedValue(Executor& db, std::string_view name, std::string_view value);
Result<std::string> sharedValue(Executor& db, std::string_view name);

// ---- Sweeping ------------------------------------------------------------------

// Removes lapsed attempts, hits that have left the window they were counted
// in (and any older than a day, the longest window) and
// expired tokens. Runs at most once a minute per process unless `force`.
void sweepSharedState(Executor& db, int64_t now, bool force = false);

}  // namespace mq::db
