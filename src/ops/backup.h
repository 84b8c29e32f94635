#pragma once
// Backups of a whole site as one zip archive, and restoring one.
//
// Archive layout:
//   manifest.json            format, program version and commit, time,
//                            database kind, row counts, and every other
//                            entry with its size and SHA-256
//   database/moonquill.db    SQLite: a copy taken with the online backup
//                            API (consistent even while the site writes)
//   database/dump.json       MySQL: every table's rows, read inside one
//                            transaction WITH CONSISTENT SNAPSHOT
//   config.json              as found in the data directory
//   uploads/…  themes/…  plugins/…
//
// Limits: regular files only (links and special files are skipped on
// backup and refused on restore); restore reads at most the sizes the
// manifest declares and refuses entry names that are absolute, contain
// "." or ".." segments, backslashes or control characters.
//
// Both functions are blocking and may run beside a serving process (the
// back office can call CreateBackup from a handler or a timer).
#include <cstdint>
#include <string>

#include "core/config.h"
#include "core/error.h"

namespace mq::ops {

struct BackupInfo {
  std::string path;   // the archive written
  uint64_t bytes = 0;  // its size
  int64_t posts = 0;
  int64_t comments = 0;
  size_t files = 0;  // entries besides the manifest
};

// Writes the archive of the site `cfg` describes to `out` ("" → a
// "moonquill-backup-<UTC time>.zip" in the working directory). The archive
// is written under a temporary name beside `out` and renamed into place, so
// a reader never sees half an archive; `out` must not exist yet.
Result<BackupInfo> CreateBackup(const Config& cfg, const std::string& out);

// Recreates a site from `archive` in `dataDir` (config.json, the SQLite
// file, themes, plugins) and `uploadDir`. Both must be missing or empty.
// Every checksum is verified before the site is usable; on any failure what
// was written is removed again. config.json is rewritten to point at the
// new directories. A MySQL backup is restored into the database that
// config.json names, which must be empty.
Status RestoreBackup(const std::string& archive, const std::string& dataDir, const std::string& uploadDir);

}  // namespace mq::ops
