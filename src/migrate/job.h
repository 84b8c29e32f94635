#pragma once
// The background import started from the back office: one job at a time
// across every instance on the database (the lease "migrate-job",
// db/shared_state.h, held and renewed while it runs, lapsing within a
// minute when its instance dies), its record kept in memory under one
// mutex and copied to the shared record "migrate-job" at its start and end,
// which the other instances show.
//
// Snapshot (the status object): running, done, err (text of the last job's
// error, "" if none), dry_run, stats (the Stats of the last successful job;
// absent otherwise) and seconds (whole seconds since the last start, still
// counting after the end; absent before any start).
// A job runs on a thread of its own; the saved legacy file is removed when
// it ends. Any thread may call these functions.
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "migrate/importer.h"

namespace mq::migrate {

// Starts Run(file, uploads, dry) on the site's database; an empty `uploads`
// imports text only. False (and nothing started, the file kept) when a job
// is running.
bool startMigrateJob(const std::string& file, const std::string& uploads, bool dry);

// The same with any work, for callers that supply the import themselves.
bool startJob(std::function<Outcome()> work, bool dry, const std::string& removeWhenDone);

bool jobRunning();
nlohmann::json jobSnapshot();
// Blocks until no job runs.
void waitForJob();

}  // namespace mq::migrate
