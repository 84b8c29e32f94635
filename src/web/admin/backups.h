#pragma once
// The backups page (permission "settings"): the site's archives with size
// and time, the daily schedule (settings `backup_time`, `backup_keep`) and
// a button that takes a backup now. Archives are listed by name only and
// are not downloadable here: one holds the session key and every password
// hash, so it leaves the server only through the operator's own hands.
#include <cstdint>
#include <string>

#include "core/value.h"
#include "web/context.h"

namespace mq::web::admin {

// 0 → "0 B", 1536 → "1.5 KB", 3 MiB → "3.0 MB" (binary multiples).
std::string humanBytes(uint64_t bytes);

// The newest archive as page data {Name, Size, Time}, or null when none.
Value lastBackup(const Ctx& c);

Done AdminBackups(Ctx& c);         // GET /admin/backups
Done AdminBackupSchedule(Ctx& c);  // POST /admin/backups/schedule
Done AdminBackupNow(Ctx& c);       // POST /admin/backups/run

}  // namespace mq::web::admin
