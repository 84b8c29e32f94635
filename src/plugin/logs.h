#pragma once
// The plugin activity log, table plugin_logs: rows the plugin system writes
// (an app loaded or unloaded, a failed handler, a job run, a script's log
// line) and the back office reads.
//
// LogPlugin trims the detail and cuts it to kMaxLogDetailBytes (at a whole
// character), the slug to the column's 64 bytes and the action to its 48;
// a failed insert is ignored (the log is best effort). PluginLogs reads
// newest first; a limit outside 1..500 becomes 200. Errors of reads and of
// clearing are returned, never taken for an empty log.
//
// Threading: any thread; the database serialises what it must.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/value.h"
#include "db/database.h"

namespace mq::plugin {

inline constexpr size_t kMaxLogDetailBytes = 2000;

void LogPlugin(db::Executor& db, std::string_view slug, std::string_view action, std::string_view detail,
               std::chrono::nanoseconds duration, std::string_view now);
// Rows with id, plugin_slug, action, detail, duration_ms, created_at.
Result<List> PluginLogs(db::Executor& db, std::string_view slug, int64_t limit);
Status ClearPluginLogs(db::Executor& db);

}  // namespace mq::plugin
