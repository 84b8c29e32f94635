#pragma once
// A small legacy data set (every table the import reads, with the awkward
// cases: hidden posts, an id-less post, a missing and a refused media file,
// a comment and a report of a post that does not exist) and the site
// directories a run writes to.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/random.h"
#include "db/db_fixture.h"
#include "migrate/importer.h"

namespace mq::testing {

// The statements that build the legacy tables; `blob` is the type of the
// posts.media column (TEXT on SQLite, BLOB on MariaDB to exercise --hex-blob).
inline std::vector<std::string> legacyStatements(const std::string& blob) {
  return {
      "CREATE TABLE `posts` (`id` INTEGER PRIMARY KEY, `nickname` TEXT, `content` TEXT, `topic` TEXT, `media` " +
          blob +
          ", `likes` INTEGER, `ip_address` TEXT, `fingerprint` TEXT, `status` INTEGER, `is_admin` INTEGER, "
          "`created_at` TEXT)",
      "INSERT INTO `posts` VALUES (1,'小明','It''s; a test, (really) -- ok','闲聊',"
      "'[{\"file\":\"uploads/a.jpg\",\"type\":\"image\"},{\"file\":\"v.mp4\",\"type\":\"video\"},"
      "{\"file\":\"b.webp\",\"type\":\"Video\"},{\"file\":\"missing.png\"},{\"file\":\"../../data/config.json\"},"
      "{\"file\":\"evil.jpg\"}]',3,'1.1.1.1','fp1',1,0,'2024-01-02 03:04:05')",
      "INSERT INTO `posts` VALUES (2,'','第二条','新话题','[{\"file\":\"a.jpg\",\"type\":\"image\"}]',0,'','fp2',0,1,"
      "'2024-01-03T04:05:06+08:00')",
      "INSERT INTO `posts` VALUES (0,'无号','没有编号','',NULL,NULL,NULL,NULL,NULL,NULL,'2024-01-04')",
      "CREATE TABLE `topics` (`id` INTEGER PRIMARY KEY, `name` TEXT)",
      "INSERT INTO `topics` VALUES (1,'闲聊'),(2,'树洞'),(3,'')",
      "CREATE TABLE `comments` (`id` INTEGER PRIMARY KEY, `post_id` INTEGER, `nickname` TEXT, `content` TEXT, "
      "`ip` TEXT, `fingerprint` TEXT, `created_at` TEXT)",
      "INSERT INTO `comments` VALUES (10,1,'甲','评论一','2.2.2.2','cf','2024-01-05 00:00:00'),"
      "(11,99,'乙','孤儿','','',''),(0,2,'丙','无号评论','','','2024-01-06 00:00:00')",
      "CREATE TABLE `announcements` (`id` INTEGER PRIMARY KEY, `content` TEXT, `active` INTEGER, `created_at` TEXT)",
      "INSERT INTO `announcements` VALUES (1,'  欢迎来到新版表白墙这是一条很长很长的公告内容  ',1,'2024-01-01'),"
      "(2,'旧公告',0,'2024-01-01')",
      "CREATE TABLE `users` (`id` INTEGER PRIMARY KEY, `username` TEXT, `password` TEXT, `email` TEXT, "
      "`created_at` TEXT)",
      "INSERT INTO `users` VALUES (1,'alice','$2a$10$abc','alice@example.com','2024-01-01 00:00:00'),"
      "(2,'bob','$2a$10$def','',''),(3,'carol','','c@example.com','')",
      "CREATE TABLE `admins` (`id` INTEGER PRIMARY KEY, `username` TEXT, `password` TEXT, `role` TEXT)",
      "INSERT INTO `admins` VALUES (1,'root','$2a$10$r','super'),(2,'ed','$2a$10$e','admin')",
      "CREATE TABLE `banned_devices` (`id` INTEGER PRIMARY KEY, `type` TEXT, `value` TEXT)",
      "INSERT INTO `banned_devices` VALUES (1,'ip','9.9.9.9'),(2,'fingerprint','badfp'),(3,'other','x')",
      "CREATE TABLE `reports` (`id` INTEGER PRIMARY KEY, `post_id` INTEGER, `reason` TEXT, `detail` TEXT, "
      "`reporter_ip` TEXT, `status` TEXT, `created_at` TEXT)",
      "INSERT INTO `reports` VALUES (5,1,'spam','ads','3.3.3.3','0','2024-01-07 00:00:00'),"
      "(6,99,'x','','','1','')",
  };
}

// The counts of a first real run over the data set (topics, posts, media,
// comments, notices, users, admins, bans, reports, likes, skipped, missing,
// no_post_ref).
inline nlohmann::json firstRunStats(const std::string& source) {
  migrate::Stats s;
  s.Source = source;
  s.Topics = 2;
  s.Posts = 3;
  s.Media = 4;
  s.Comments = 2;
  s.Notices = 1;
  s.Users = 2;
  s.Admins = 2;
  s.Bans = 2;
  s.Reports = 1;
  s.Likes = 3;
  s.Missing = 3;
  s.NoPostRef = 2;
  return s.toJSON();
}

// A second run writes nothing and skips every record.
inline nlohmann::json repeatRunStats(const std::string& source) {
  migrate::Stats s;
  s.Source = source;
  s.Topics = 2;
  s.Skipped = 15;
  s.NoPostRef = 2;
  return s.toJSON();
}

inline void writeFile(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Scratch folders: the site's data and upload directories and the legacy
// uploads folder (a.jpg, v.mp4, b.webp and evil.jpg, a link to the site's
// config.json).
struct LegacyDirs {
  std::filesystem::path root = tempRoot() / ("mq-legacy-" + RandomHex(6));
  std::filesystem::path data = root / "data", uploads = root / "uploads", legacy = root / "old" / "uploads";

  LegacyDirs() {
    for (const auto& d : {data, uploads, legacy}) std::filesystem::create_directories(d);
    writeFile(data / "config.json", "{\"secret\":\"s3cret\"}");
    writeFile(legacy / "a.jpg", "jpeg bytes");
    writeFile(legacy / "v.mp4", "mp4 bytes");
    writeFile(legacy / "b.webp", "webp bytes");
    std::filesystem::create_symlink(data / "config.json", legacy / "evil.jpg");
  }
  ~LegacyDirs() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  migrate::Target target(std::shared_ptr<db::Database> db) const {
    return migrate::Target{std::move(db), uploads.string(), data.string()};
  }
};

// Writes the data set into a new plain SQLite file (no WAL, as the legacy
// edition left it).
inline std::string makeLegacySqlite(const std::filesystem::path& file) {
  sqlite3* raw = nullptr;
  if (sqlite3_open(file.c_str(), &raw) != SQLITE_OK) return "open failed";
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
  for (const auto& sql : legacyStatements("TEXT")) {
    char* err = nullptr;
    if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "exec failed";
      sqlite3_free(err);
      return msg + ": " + sql;
    }
  }
  return "";
}

}  // namespace mq::testing
