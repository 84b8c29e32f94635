#pragma once
// Imports the legacy edition's data (a Source) into the site's database:
// topics, posts with their like counts and media files, comments,
// announcements (as notices), users, administrators, bans and reports, in
// that order, and reports what it did in Stats.
//
// - Repeatable: a record an earlier run imported is recognised and counted
//   as skipped, never written twice (posts, comments and reports by their
//   legacy id; rows whose id is 0, negative or empty by their content and
//   time, and written without the id after the rows that carry one; users and administrators by name,
//   topics by name, bans by type and value, notices by content and time).
// - Dry run: every write and file copy is replaced by a success without
//   effect; existence tests still read the database, so the counts say what
//   a real run would write now.
// - Writes go in transactions of about 200 legacy rows; a failing write
//   ends the run with that batch rolled back and the statistics of the
//   batches committed before it.
// - Likes are rebuilt as rows "legacy-<post>-<k>", at most 10000 per post.
// - Media: only regular files (not symbolic links) named directly inside
//   the legacy uploads folder, with a picture or video extension, are
//   copied, to <upload dir>/legacy/ under a new unique name (a temporary
//   file first, then a link that never replaces an existing file). A file
//   with more than one hard link is not copied (counted missing): its other
//   name may lie anywhere on the file system. Copies made for a batch that
//   is rolled back are removed again unless a media row refers to them. A
//   legacy uploads folder that is, contains or lies inside the site's data
//   or upload directory is refused before anything is written.
// - Memory: rows stream from the source; only one batch, the topic cache
//   the id-less rows of one table and, in a dry run, the list of legacy post
//   ids are held.
// One run at a time per target is up to the callers; a run keeps all its
// state in its own call.
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/database.h"
#include "migrate/source.h"

namespace mq::migrate {

inline constexpr int64_t kMaxLikesPerPost = 10000;
inline constexpr size_t kRowsPerTransaction = 200;

struct Stats {
  std::string Source;  // "sqlite" or "mysqldump"
  int64_t Topics = 0;
  int64_t Posts = 0;
  int64_t Media = 0;
  int64_t Comments = 0;
  int64_t Notices = 0;
  int64_t Users = 0;
  int64_t Admins = 0;
  int64_t Bans = 0;
  int64_t Reports = 0;
  int64_t Likes = 0;
  int64_t Skipped = 0;
  int64_t Missing = 0;
  int64_t NoPostRef = 0;

  // {"source", "topics", "posts", "media", "comments", "notices", "users",
  //  "admins", "bans", "reports", "likes", "skipped", "missing", "no_post_ref"}
  nlohmann::json toJSON() const;
};

// Where a run writes.
struct Target {
  std::shared_ptr<db::Database> db;
  std::string uploadDir;  // the site's upload directory
  std::string dataDir;    // the site's data directory
};
// The published database, media::uploadDir() and config().DataDir.
Target siteTarget();

// The result of a run: on failure the statistics gathered up to it.
struct Outcome {
  Stats stats;
  Status status;
};

// Opens `file` and imports it. An empty `legacyUploads` means the folder
// "uploads" beside the file (or, with besideFile false, no folder); a
// folder that does not exist imports no media (each counted missing). Errors: "找不到旧版数据文件: %s",
// "无法识别旧版数据文件: %w", and those of RunSource.
Outcome Run(const std::string& file, const std::string& legacyUploads, bool dry, const Target& target,
            bool besideFile = true);

// Imports an open source. Errors: the uploads-folder refusal,
// "数据源中找不到 posts 表，请确认这是旧版 MoonQuill 的数据库（data.db 或导出的 .sql）",
// "读取旧版帖子失败: %w", and the write failures ("写入帖子 #%d 失败: %w", …).
Outcome RunSource(Source& src, const std::string& legacyUploads, bool dry, const Target& target);

// Legacy time text → RFC 3339 UTC: "2006-01-02 15:04:05", RFC 3339 with a
// zone, "2006-01-02T15:04:05", "2006-01-02" (zoneless forms are UTC);
// anything else (or nothing) gives the current time.
std::string parseLegacyTime(std::string_view text);

}  // namespace mq::migrate
