/*
 * Carries a legacy database into the site. Run opens the data file as a Source, and RunSource
 * hands it to an Importer. The Importer streams one legacy table after another through a handler
 * that checks for an existing record, writes the new one and counts it in Stats. Rows go in
 * batches of kRowsPerTransaction, one transaction per batch; a failed batch restores the
 * statistics taken before it and has MediaCopier delete the copies no media row still uses.
 * MediaCopier copies the files that posts list from the legacy uploads folder into <upload
 * dir>/legacy, through a directory descriptor opened once. Posts go before comments and reports
 * because those attach only to posts already present, and in a dry run nothing is written.
 */
#include "migrate/importer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <vector>

#include "db/generation.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/log.h"
#include "core/random.h"
#include "core/utf8.h"
#include "media/upload.h"

namespace mq::migrate {

namespace fs = std::filesystem;

// Keys are the lower-case names the JSON consumers read, with NoPostRef as no_post_ref.
nlohmann::json Stats::toJSON() const {
  return {{"source", Source},   {"topics", Topics},   {"posts", Posts},     {"media", Media},
          {"comments", Comments}, {"notices", Notices}, {"users", Users},     {"admins", Admins},
          {"bans", Bans},       {"reports", Reports}, {"likes", Likes},     {"skipped", Skipped},
          {"missing", Missing}, {"no_post_ref", NoPostRef}};
}

// Built from db::current() at the time of the call, so the caller must connect first.
Target siteTarget() { return Target{db::current(), media::uploadDir(), config().DataDir}; }

namespace {

constexpr size_t kMaxMediaPerPost = 100;
constexpr std::string_view kMailDomain = "legacy.invalid";  // reserved: never delivers

std::string_view trim(std::string_view s) { return trimSpace(s); }

// Parses the whole trimmed text: "12" gives 12, while "12a", "", "1.5" or a number beyond int64
// give 0, which every caller treats as no id.
int64_t toInt(std::string_view s) {
  s = trim(s);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

}  // namespace

// Falls back to the current time, so a record with a blank or unreadable timestamp still gets a
// valid one.
std::string parseLegacyTime(std::string_view text) {
  std::string_view s = trim(text);
  int64_t unix = 0;
  return parseTimeText(s, unix) ? formatRFC3339(unix) : Now();
}

namespace {

// --- Media -----------------------------------------------------------------

struct Fd {
  // Owns one descriptor and closes it on reset or destruction. Declaring the move members removes
  // copying, so a descriptor is never closed twice.
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  explicit operator bool() const { return fd >= 0; }
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Compares after lower-casing, so .JPG and .Mp4 pass and files with other extensions are never
// copied.
bool mediaExtension(std::string_view ext) {
  static constexpr std::string_view kExts[] = {".jpg", ".jpeg", ".png", ".gif", ".webp",
                                               ".mp4", ".webm", ".mov", ".m4v"};
  std::string e = lower(ext);
  return std::find(std::begin(kExts), std::end(kExts), e) != std::end(kExts);
}

// True when a and b are the same folder or one lies inside the other.
bool overlaps(const fs::path& a, const fs::path& b) {
  // inner lies inside outer when each component of outer equals the same component of inner:
  // /srv/site contains /srv/site/uploads.
  auto inside = [](const fs::path& outer, const fs::path& inner) {
    auto o = outer.begin(), i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
      if (o->empty()) continue;  // a trailing separator
      if (i == inner.end() || *o != *i) return false;
    }
    return true;
  };
  return inside(a, b) || inside(b, a);
}

// Resolves links through the part of the path that exists, so a folder reached through a link is
// compared by where it really is. On error it falls back to a purely lexical form.
fs::path resolved(const std::string& dir) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(dir, ec), ec);
  return ec ? fs::absolute(dir).lexically_normal() : p;
}

class MediaCopier {
 public:
  MediaCopier(const Target& t, bool dry) : uploadDir_(t.uploadDir), dry_(dry) {}

  Status open(const std::string& legacyDir, const Target& t) {
    // An empty path is not an error; dir_ stays closed.
    if (legacyDir.empty()) return {};
    std::error_code ec;
    if (!fs::is_directory(legacyDir, ec)) return {};  // no folder: every file counts missing
    fs::path dir = resolved(legacyDir);
    // Refuses a legacy folder that is, contains or lies inside the data or upload directory; an
    // empty site directory is left out of the check.
    for (const auto& own : {t.dataDir, t.uploadDir}) {
      if (!own.empty() && overlaps(dir, resolved(own)))
        return fail("旧版 uploads 目录不能是本站的数据目录或上传目录，也不能包含它们或位于其中");
    }
    // Later copies resolve names with openat against this descriptor, so they stay within the
    // folder checked here. If the open fails, dir_ stays closed and every copy returns nothing.
    dir_ = Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return {};
  }

  // The name under /uploads/legacy/ the file was (or in a dry run would
  // be) stored as; nothing when it is missing, refused or not copied.
  std::optional<std::string> copy(std::string_view name) {
    // Takes a bare name only, since postMedia strips directories first. Names that are empty, ".",
    // "..", contain NUL or have an extension outside the media list are refused.
    if (!dir_ || name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos ||
        !mediaExtension(media::fileExtension(std::string(name))))
      return std::nullopt;
    // O_NOFOLLOW refuses a symbolic link as the final name, O_NONBLOCK keeps a FIFO from blocking
    // the open, and fstat then rejects anything that is not a regular file.
    Fd in(::openat(dir_.fd, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!in || ::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // A file with a second name may be the same bytes as a file anywhere on
    // this file system (the site's config.json, another site's secrets):
    // no path check can tell, so such a file is never published.
    if (st.st_nlink > 1) {
      ++linked_;
      return std::nullopt;
    }
    std::string target = safeName(name);
    // A dry run returns the name a real copy would try first; a real run may end on a suffixed
    // name.
    if (dry_) return target;

    std::error_code ec;
    fs::path folder = fs::path(uploadDir_) / "legacy";
    fs::create_directories(folder, ec);
    if (ec) return std::nullopt;
    ::chmod(folder.c_str(), 0755);
    // Data goes to a hidden temporary name first, so a partly written file never appears under a
    // public name.
    fs::path tmp = folder / (".tmp-" + RandomHex(8));
    Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!out) return std::nullopt;
    bool ok = copyBytes(in.fd, out.fd);
    out.reset();
    // link adds the public name as a second hard link. Unlinking the temporary then leaves the
    // copy under one name, or removes it entirely when linking failed.
    if (ok) ok = link(tmp, folder, target);
    ::unlink(tmp.c_str());
    if (!ok) return std::nullopt;
    // Only real copies enter the batch, so rollback never deletes a file that existed before.
    batch_.push_back(target);
    return target;
  }

  // Files copied since the last commit or rollback.
  void commit() { batch_.clear(); }
  // The batch that copied them was rolled back: its media rows are gone, so
  // a copy no row refers to (`referenced` asks the database) is removed.
  void rollback(const std::function<bool(const std::string& name)>& referenced) {
    // Deletes only copies whose name no media row still uses, so a file shared with a committed
    // row survives.
    for (const auto& name : batch_)
      if (!referenced(name)) ::unlink((fs::path(uploadDir_) / "legacy" / name).c_str());
    batch_.clear();
  }
  // Files refused because they have more than one name.
  size_t linked() const { return linked_; }

 private:
  // The public name: the legacy name with anything outside [A-Za-z0-9._-]
  // replaced, so the URL needs no escaping and never starts with a dot.
  static std::string safeName(std::string_view name) {
    // For example, "my photo (1).JPG" becomes "my_photo__1_.JPG" and ".x.png" becomes "_x.png";
    // out[0] exists because copy refuses empty names.
    std::string out(name);
    for (auto& c : out)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') c = '_';
    if (out[0] == '.') out[0] = '_';
    return out;
  }

  // Retries reads and writes interrupted by a signal and loops over short writes. A write of zero
  // bytes counts as failure, so the loop cannot spin.
  static bool copyBytes(int from, int to) {
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(from, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) return true;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        off += w;
      }
    }
  }

  // Gives the copy its name without ever replacing a file: the legacy name
  // first, then the name with a random suffix.
  static bool link(const fs::path& tmp, const fs::path& folder, std::string& target) {
    // Tries the name itself first, then up to seven names of the form stem-RandomHex(4)+ext. Any
    // error other than EEXIST stops at once, and target is updated in place so the caller records
    // the final name.
    std::string ext = media::fileExtension(target);
    std::string stem = target.substr(0, target.size() - ext.size());
    for (int attempt = 0; attempt < 8; ++attempt) {
      if (attempt > 0) target = stem + "-" + RandomHex(4) + ext;
      if (::link(tmp.c_str(), (folder / target).c_str()) == 0) return true;
      if (errno != EEXIST) return false;
    }
    return false;
  }

  std::string uploadDir_;
  bool dry_;
  Fd dir_;
  std::vector<std::string> batch_;
  size_t linked_ = 0;
};

// --- The run ---------------------------------------------------------------

Error wrap(std::string message, const Error& cause) { return Error(message + cause.message(), cause); }

class Importer {
 public:
  Importer(Source& src, const Target& t, bool dry) : src_(src), target_(t), db_(*t.db), dry_(dry), media_(t, dry) {}

  // The statistics are returned even on failure, covering the batches that committed.
  Outcome run(const std::string& legacyUploads) {
    Outcome out;
    out.status = runAll(legacyUploads);
    out.stats = std::move(stats_);
    return out;
  }

 private:
  using Handler = Status (Importer::*)(db::Executor&, const Row&);

  Status runAll(const std::string& legacyUploads) {
    // posts is the one table required; its absence ends the run before anything is read or copied.
    if (!src_.HasTable("posts"))
      return fail("数据源中找不到 posts 表，请确认这是旧版 MoonQuill 的数据库（data.db 或导出的 .sql）");
    if (auto s = media_.open(legacyUploads, target_); !s) return s;
    stats_.Source = std::string(src_.Kind());

    (void)table("topics", {"name"}, &Importer::topic);
    // Topics are read first, with their status ignored, so that posts find them by name. A posts
    // failure from writing already carries its context, while one from reading is wrapped here and
    // still ends the run.
    if (auto s = table("posts", {"id", "nickname", "content", "topic", "media", "likes", "ip_address", "ip",
                                 "fingerprint", "status", "is_admin", "created_at"},
                       &Importer::post);
        !s) {
      if (!writeFailed_) return std::unexpected(wrap("读取旧版帖子失败: ", s.error()));
      return s;
    }
    // Sorted once so that postPresent can binary-search it for comments and reports.
    std::sort(dryPosts_.begin(), dryPosts_.end());
    logInfo("旧版帖子迁移完成：新增 {}，跳过 {}", stats_.Posts, stats_.Skipped);
    if (media_.linked() > 0)
      logWarn("旧版 uploads 目录中有 {} 个媒体文件带有多个硬链接，为安全起见未复制（计入缺失）；"
              "请用普通复制（如 cp -r）重新整理该目录后再导入",
              media_.linked());

    struct Step {
      const char* table;
      std::vector<std::string> cols;
      Handler fn;
      bool onlyIfPresent;
    };
    // Comments come first so that comment_count can be recomputed afterwards. Tables marked true
    // are read only when the source has them.
    const Step steps[] = {
        {"comments", {"id", "post_id", "nickname", "content", "ip_address", "ip", "fingerprint", "created_at"},
         &Importer::comment, false},
        {"announcements", {"content", "active", "created_at"}, &Importer::notice, false},
        {"users", {"id", "username", "password", "email", "created_at"}, &Importer::user, true},
        {"admins", {"username", "password", "role"}, &Importer::admin, true},
        {"banned_devices", {"type", "value"}, &Importer::ban, false},
        {"reports", {"id", "post_id", "reason", "detail", "reporter_ip", "ip", "status", "created_at"},
         &Importer::report, true},
    };
    for (const auto& st : steps) {
      if (st.onlyIfPresent && !src_.HasTable(st.table)) continue;
      // A read error of these tables only means they contribute nothing.
      if (auto s = table(st.table, st.cols, st.fn); !s && writeFailed_) return s;
    }
    // Recomputes comment_count for every post, not only imported ones; failures here are ignored.
    if (!dry_) {
      (void)db_.exec(
          "UPDATE posts SET comment_count = (SELECT COUNT(*) FROM comments WHERE comments.post_id = posts.id)");
      (void)db::noteContentChange(db_);
    }
    return {};
  }

  // Streams a table through `fn` in batches, one transaction per batch.
  Status table(const char* name, const std::vector<std::string>& cols, Handler fn) {
    std::vector<Row> batch;
    batch.reserve(kRowsPerTransaction);
    // In a dry run the handlers run straight against the database, since write() skips every
    // statement and only reads reach it. Otherwise the whole batch runs in one transaction.
    auto flush = [&]() -> Status {
      if (batch.empty()) return {};
      Stats before = stats_;
      Status s;
      if (dry_) {
        for (const auto& r : batch)
          if (s = (this->*fn)(db_, r); !s) break;
      } else {
        s = db_.transaction([&](db::Tx& tx) -> Status {
          for (const auto& r : batch)
            if (auto e = (this->*fn)(tx, r); !e) return e;
          // Imported rows show on the wall as soon as their batch commits.
          return db::noteContentChange(tx);
        });
      }
      batch.clear();
      if (!s) {
        stats_ = before;  // the batch was rolled back
        // writeFailed_ tells runAll that this failure came from writing, which ends the import,
        // while read failures of later tables do not.
        writeFailed_ = true;
        // Asks the database whether a remaining media row still uses each copied name.
        media_.rollback([&](const std::string& name) {
          return exists(db_, "SELECT 1 FROM medias WHERE path=?", {"/uploads/legacy/" + name});
        });
      } else {
        media_.commit();
      }
      return s;
    };
    // Rows without a usable id get a new one from the database; they wait
    // until every row carrying its own id is in, so that a new id never
    // takes a legacy id that comes later.
    bool keyed = std::find(cols.begin(), cols.end(), "id") != cols.end() && std::string_view(name) != "users";
    // keyed is false for users because user() never writes the legacy id. Rows whose id is
    // missing, zero, negative or unparsable wait in idless.
    std::vector<Row> idless;
    auto read = src_.Rows(name, cols, [&](const Row& r) -> Status {
      if (keyed && toInt(r.get("id")) <= 0) {
        idless.push_back(r);
        return {};
      }
      batch.push_back(r);
      // Flushing inside the callback means a write error returned here also stops the read.
      return batch.size() >= kRowsPerTransaction ? flush() : Status{};
    });
    // On a read error, the held idless rows and the unflushed batch are not written.
    if (!read) return read;
    for (auto& r : idless) {
      batch.push_back(std::move(r));
      if (batch.size() >= kRowsPerTransaction)
        if (auto s = flush(); !s) return s;
    }
    return flush();
  }

  // The statement runs, except in a dry run.
  Result<db::ExecResult> write(db::Executor& ex, std::string_view sql, std::vector<db::Param> args) {
    // A dry run returns a default ExecResult, so callers count the row as written.
    if (dry_) return db::ExecResult{};
    return ex.execParams(sql, args);
  }

  // A query error counts as absent, so a failing check lets the insert go ahead.
  static bool exists(db::Executor& ex, std::string_view sql, std::vector<db::Param> args) {
    auto r = ex.queryRowParams(sql, args);
    return r && r->has_value();
  }

  bool postPresent(db::Executor& ex, int64_t id) {
    if (id <= 0) return false;
    // In a dry run, posts with a legacy id were never written, so they are found in dryPosts_;
    // posts without one are not recorded there.
    if (dry_ && std::binary_search(dryPosts_.begin(), dryPosts_.end(), id)) return true;
    return exists(ex, "SELECT 1 FROM posts WHERE id=?", {id});
  }

  static std::string nickname(const Row& r) {
    auto n = trim(r.get("nickname"));
    return n.empty() ? "匿名" : std::string(n);
  }

  // Caches name → id in topics_, and an empty name means no topic (0). In a dry run a topic
  // missing from the database yields 0 and is not cached, so each later lookup queries again.
  Result<int64_t> ensureTopic(db::Executor& ex, std::string_view raw) {
    std::string name(trim(raw));
    if (name.empty()) return 0;
    if (auto it = topics_.find(name); it != topics_.end()) return it->second;
    if (auto r = ex.queryRow("SELECT id FROM topics WHERE name=?", name); r && *r) {
      int64_t id = (*r)->getInt(0);
      topics_.emplace(name, id);
      return id;
    }
    if (dry_) return 0;
    auto w = ex.exec("INSERT INTO topics (name, created_at) VALUES (?,?)", name, Now());
    if (!w) return std::unexpected(w.error());
    topics_.emplace(name, w->lastInsertId);
    return w->lastInsertId;
  }

  // Counts every non-empty name in Topics, and an existing one in Skipped as well; ensureTopic's
  // errors are ignored.
  Status topic(db::Executor& ex, const Row& r) {
    auto name = trim(r.get("name"));
    if (name.empty()) return {};
    if (exists(ex, "SELECT 1 FROM topics WHERE name=?", {std::string(name)})) ++stats_.Skipped;
    (void)ensureTopic(ex, name);
    ++stats_.Topics;
    return {};
  }

  Status post(db::Executor& ex, const Row& r) {
    int64_t id = toInt(r.get("id"));
    std::string nick = nickname(r), created = parseLegacyTime(r.get("created_at"));
    std::string content(r.get("content")), fingerprint(r.get("fingerprint"));
    // With a legacy id, duplicates are found by id. Without one, a post counts as a duplicate when
    // a post with the same time, nickname, fingerprint and content exists.
    bool seen = id > 0 ? exists(ex, "SELECT 1 FROM posts WHERE id=?", {id})
                       : exists(ex,
                                "SELECT 1 FROM posts WHERE created_at=? AND nickname=? AND fingerprint=? AND "
                                "content=? LIMIT 1",
                                {created, nick, fingerprint, content});
    if (seen) {
      ++stats_.Skipped;
      return {};
    }
    auto topicId = ensureTopic(ex, r.get("topic"));
    int64_t likes = std::max<int64_t>(0, toInt(r.get("likes")));
    // A legacy status of "1" maps to 0 and anything else to 1; the like count is clamped at 0.
    std::vector<db::Param> args = {nick, content, topicId.value_or(0), std::string(r.first({"ip_address", "ip"})),
                                   fingerprint, trim(r.get("status")) == "1" ? 0 : 1, likes,
                                   toInt(r.get("is_admin")), created};
    std::string cols = "user_id,nickname,content,topic_id,ip,fingerprint,status,like_count,comment_count,"
                       "is_admin,badges,created_at";
    std::string vals = "0,?,?,?,?,?,?,?,0,?,'',?";
    // The legacy id is written as the post's id, which the post_id of comments and reports rely
    // on.
    if (id > 0) {
      cols = "id," + cols;
      vals = "?," + vals;
      args.insert(args.begin(), id);
    }
    // A failed topic lookup skips the insert and is reported as the post's write error.
    auto w = topicId ? write(ex, "INSERT INTO posts (" + cols + ") VALUES (" + vals + ")", std::move(args))
                     : Result<db::ExecResult>(std::unexpected(topicId.error()));
    if (!w) return std::unexpected(wrap(fmt::format("写入帖子 #{} 失败: ", id), w.error()));
    ++stats_.Posts;
    int64_t postId = id > 0 ? id : w->lastInsertId;
    if (dry_ && id > 0) dryPosts_.push_back(id);

    // Adds one like per counted like, up to kMaxLikesPerPost, each with its own fingerprint: post
    // 7 with 3 likes gets legacy-7-0, legacy-7-1 and legacy-7-2. A failed like insert is ignored.
    for (int64_t k = 0; k < std::min(likes, kMaxLikesPerPost); ++k) {
      if (write(ex, "INSERT INTO likes (post_id,user_id,fingerprint,created_at) VALUES (?,0,?,?)",
                {postId, fmt::format("legacy-{}-{}", postId, k), created}))
        ++stats_.Likes;
    }
    postMedia(ex, postId, trim(r.get("media")), created);
    return {};
  }

  // The media column must be a JSON array of objects, each with a string "file" and an optional
  // "type". Anything else adds nothing and raises no error, and items past kMaxMediaPerPost are
  // dropped, invalid ones counted too.
  void postMedia(db::Executor& ex, int64_t postId, std::string_view text, const std::string& created) {
    if (text.empty()) return;
    auto items = nlohmann::json::parse(text, nullptr, false);
    if (!items.is_array()) return;
    size_t n = 0;
    for (const auto& item : items) {
      if (++n > kMaxMediaPerPost) break;
      if (!item.is_object()) continue;
      auto file = item.find("file");
      if (file == item.end() || !file->is_string()) continue;
      std::string_view path = trim(file->get_ref<const std::string&>());
      size_t slash = path.find_last_of("/\\");
      std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
      if (base.empty() || base == ".") continue;
      auto stored = media_.copy(base);
      if (!stored) {
        ++stats_.Missing;
        continue;
      }
      auto type = item.find("type");
      bool video = type != item.end() && type->is_string() && type->get_ref<const std::string&>() == "video";
      // A failed media insert leaves the copied file in place, and it is not counted.
      if (write(ex, "INSERT INTO medias (post_id,type,path,created_at) VALUES (?,?,?,?)",
                {postId, video ? "video" : "image", "/uploads/legacy/" + *stored, created}))
        ++stats_.Media;
    }
  }

  Status comment(db::Executor& ex, const Row& r) {
    int64_t id = toInt(r.get("id")), postId = toInt(r.get("post_id"));
    // A comment whose post is absent counts in NoPostRef and does not fail the batch.
    if (!postPresent(ex, postId)) {
      ++stats_.NoPostRef;
      return {};
    }
    std::string nick = nickname(r), created = parseLegacyTime(r.get("created_at")), content(r.get("content"));
    bool seen = id > 0 ? exists(ex, "SELECT 1 FROM comments WHERE id=?", {id})
                       : exists(ex,
                                "SELECT 1 FROM comments WHERE post_id=? AND created_at=? AND nickname=? AND "
                                "content=? LIMIT 1",
                                {postId, created, nick, content});
    if (seen) {
      ++stats_.Skipped;
      return {};
    }
    std::vector<db::Param> args = {postId, nick, content, std::string(r.first({"ip_address", "ip"})),
                                   std::string(r.get("fingerprint")), created};
    std::string sql = "INSERT INTO comments (post_id,user_id,nickname,content,ip,fingerprint,created_at) "
                      "VALUES (?,0,?,?,?,?,?)";
    if (id > 0) {
      sql = "INSERT INTO comments (id,post_id,user_id,nickname,content,ip,fingerprint,created_at) "
            "VALUES (?,?,0,?,?,?,?,?)";
      args.insert(args.begin(), id);
    }
    if (auto w = write(ex, sql, std::move(args)); !w)
      return std::unexpected(wrap(fmt::format("写入评论 #{} 失败: ", id), w.error()));
    ++stats_.Comments;
    return {};
  }

  Status notice(db::Executor& ex, const Row& r) {
    // Inactive ("0") and empty announcements are skipped without being counted.
    if (trim(r.get("active")) == "0") return {};
    std::string content(trim(r.get("content")));
    if (content.empty()) return {};
    std::string created = parseLegacyTime(r.get("created_at"));
    if (exists(ex, "SELECT 1 FROM notices WHERE content=? AND created_at=? LIMIT 1", {content, created})) {
      ++stats_.Skipped;
      return {};
    }
    std::string title(firstRunes(content, 20));
    if (auto w = write(ex, "INSERT INTO notices (title,content,created_at) VALUES (?,?,?)", {title, content, created});
        !w)
      return std::unexpected(wrap("写入公告失败: ", w.error()));
    ++stats_.Notices;
    return {};
  }

  Status user(db::Executor& ex, const Row& r) {
    std::string name(trim(r.get("username"))), password(r.get("password"));
    // Users without a name or password are dropped, and the legacy password value is stored
    // unchanged.
    if (name.empty() || password.empty()) return {};
    if (exists(ex, "SELECT 1 FROM users WHERE username=?", {name})) {
      ++stats_.Skipped;
      return {};
    }
    std::string email(trim(r.get("email")));
    if (email.empty() || exists(ex, "SELECT 1 FROM users WHERE email=?", {email})) {
      email = fmt::format("legacy_{}@{}", toInt(r.get("id")), kMailDomain);
      if (exists(ex, "SELECT 1 FROM users WHERE email=?", {email}))
        email = fmt::format("legacy_{}_{}@{}", toInt(r.get("id")), RandomHex(4), kMailDomain);
    }
    if (auto w = write(ex,
                       "INSERT INTO users (username,email,password,avatar,status,created_at) VALUES (?,?,?,'',1,?)",
                       {name, email, password, parseLegacyTime(r.get("created_at"))});
        !w)
      return std::unexpected(wrap(fmt::format("写入用户 {} 失败: ", name), w.error()));
    ++stats_.Users;
    return {};
  }

  Status admin(db::Executor& ex, const Row& r) {
    std::string name(trim(r.get("username"))), password(r.get("password"));
    if (name.empty() || password.empty()) return {};
    if (exists(ex, "SELECT 1 FROM admins WHERE username=?", {name})) {
      ++stats_.Skipped;
      return {};
    }
    // Only the role "super" carries over; any other role becomes custom with an empty permission
    // list and the current time.
    if (auto w = write(ex, "INSERT INTO admins (username,password,role,perms,created_at) VALUES (?,?,?,'[]',?)",
                       {name, password, r.get("role") == "super" ? "super" : "custom", Now()});
        !w)
      return std::unexpected(wrap(fmt::format("写入管理员 {} 失败: ", name), w.error()));
    ++stats_.Admins;
    return {};
  }

  Status ban(db::Executor& ex, const Row& r) {
    std::string type(trim(r.get("type"))), value(trim(r.get("value")));
    // Only ip and fingerprint bans with a value are imported; others are dropped without being
    // counted.
    if ((type != "ip" && type != "fingerprint") || value.empty()) return {};
    if (exists(ex, "SELECT 1 FROM bans WHERE btype=? AND bvalue=? LIMIT 1", {type, value})) {
      ++stats_.Skipped;
      return {};
    }
    if (auto w = write(ex, "INSERT INTO bans (btype,bvalue,created_at) VALUES (?,?,?)", {type, value, Now()}); !w)
      return std::unexpected(wrap("写入封禁记录失败: ", w.error()));
    ++stats_.Bans;
    return {};
  }

  Status report(db::Executor& ex, const Row& r) {
    int64_t id = toInt(r.get("id")), postId = toInt(r.get("post_id"));
    if (!postPresent(ex, postId)) {
      ++stats_.NoPostRef;
      return {};
    }
    std::string reason(trim(r.get("reason")));
    // Reason and detail are joined with a full-width colon: reason "spam" with detail "ads" gives
    // "spam：ads", and a lone detail is kept as it is.
    if (auto detail = trim(r.get("detail")); !detail.empty()) reason += (reason.empty() ? "" : "：") + std::string(detail);
    std::string created = parseLegacyTime(r.get("created_at"));
    bool seen = id > 0 ? exists(ex, "SELECT 1 FROM reports WHERE id=?", {id})
                       : exists(ex, "SELECT 1 FROM reports WHERE post_id=? AND reason=? AND created_at=? LIMIT 1",
                                {postId, reason, created});
    if (seen) {
      ++stats_.Skipped;
      return {};
    }
    auto status = trim(r.get("status"));
    // An empty or "0" legacy status maps to 0, anything else to 1.
    std::vector<db::Param> args = {postId, reason, std::string(r.first({"reporter_ip", "ip"})),
                                   status.empty() || status == "0" ? 0 : 1, created};
    std::string sql = "INSERT INTO reports (post_id,reason,reporter_ip,status,ai_result,created_at) "
                      "VALUES (?,?,?,?,'',?)";
    if (id > 0) {
      sql = "INSERT INTO reports (id,post_id,reason,reporter_ip,status,ai_result,created_at) "
            "VALUES (?,?,?,?,?,'',?)";
      args.insert(args.begin(), id);
    }
    if (auto w = write(ex, sql, std::move(args)); !w)
      return std::unexpected(wrap(fmt::format("写入举报 #{} 失败: ", id), w.error()));
    ++stats_.Reports;
    return {};
  }

  Source& src_;
  const Target& target_;
  db::Database& db_;
  bool dry_;
  MediaCopier media_;
  Stats stats_;
  bool writeFailed_ = false;
  std::map<std::string, int64_t, std::less<>> topics_;
  std::vector<int64_t> dryPosts_;  // legacy ids a dry run would have written
};

}  // namespace

Outcome RunSource(Source& src, const std::string& legacyUploads, bool dry, const Target& target) {
  // Without a database in the target, nothing is read.
  if (!target.db) return Outcome{{}, fail("数据库未连接")};
  return Importer(src, target, dry).run(legacyUploads);
}

Outcome Run(const std::string& file, const std::string& legacyUploads, bool dry, const Target& target,
            bool besideFile) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return Outcome{{}, fail(fmt::format("找不到旧版数据文件: {}", file))};
  // OpenSource decides from the file which legacy format it is reading.
  auto src = OpenSource(file);
  if (!src) return Outcome{{}, std::unexpected(wrap("无法识别旧版数据文件: ", src.error()))};
  // With besideFile and no folder given, the uploads folder next to the data file is used:
  // /old/data.db gives /old/uploads.
  std::string uploads = legacyUploads.empty() && besideFile ? (fs::path(file).parent_path() / "uploads").string() : legacyUploads;
  return RunSource(**src, uploads, dry, target);
}

}  // namespace mq::migrate
