#pragma once
// The legacy import from the back office (permission "settings"): the page,
// the upload that starts the background job, and the status it polls.
//
// Start: the multipart field `file` (at most kMigrateMaxMB MiB, 16 MiB of it
// held in memory) is saved as <data dir>/tmp/migrate-<16 hex><ext>
// (ext ".sql", ".sqlite", ".sqlite3" as sent, lower-cased, else ".db"),
// readable by the service's user only, and imported by the job on the
// services' database; the job removes the file when it ends. While a job
// runs every start is refused with 409 and nothing is stored. The legacy
// uploads folder is checked by the importer (never the site's own folders).
#include <cstdint>

#include "http/router.h"
#include "web/context.h"

namespace mq::web::admin {

inline constexpr int64_t kMigrateMaxMB = 200;
// The body limit leaves room for the multipart framing around the file.
inline constexpr http::RouteOptions kMigrateLimits{(uint64_t(kMigrateMaxMB) << 20) + (64u << 10), 16ull << 20};

// The saved copy's extension for an uploaded file name.
std::string migrateExtension(std::string_view filename);

Done AdminMigrate(Ctx& c);        // GET /admin/migrate
Done AdminMigrateStart(Ctx& c);   // POST /admin/migrate/start (JSON)
Done AdminMigrateStatus(Ctx& c);  // GET /admin/migrate/status (JSON)

}  // namespace mq::web::admin
