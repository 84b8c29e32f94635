/*
 * Creates and restores whole-site backup archives in zip form. CreateBackup stages everything in a
 * temporary folder next to the target: a database copy (SQLite's online backup or a MySQL JSON
 * dump), the config file, and the uploads, themes and plugins trees, each hashed as it is copied.
 * It then writes a manifest of names, sizes and SHA-256 sums, plus the staged files, into a
 * temporary zip that is hard-linked into place. RestoreBackup needs empty or missing target
 * folders, checks the manifest and every entry name and type, unpacks each entry while verifying
 * its size and hash, reloads a MySQL dump into an empty database, and saves a new configuration.
 * After a failed restore the folders are put back as missing or empty.
 */
#include "ops/backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/cli.h"
#include "core/clock.h"
#include "core/log.h"
#include "db/database.h"
#include "db/schema.h"
#include "db/search_index.h"

namespace mq::ops {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr const char* kManifest = "manifest.json";
constexpr const char* kSqliteEntry = "database/moonquill.db";
constexpr const char* kDumpEntry = "database/dump.json";
// Restore reads the manifest into memory whole, so its size is capped at 64 MiB; kMaxEntries
// bounds the number of archive entries it will walk.
constexpr uint64_t kMaxManifestBytes = 64ull << 20;
constexpr size_t kMaxEntries = 1'000'000;

// ---- names ----

// An entry name that stays inside its folder wherever it is unpacked.
bool safeName(std::string_view n) {
  // Rejects empty names, names over 1024 bytes, a leading or trailing slash, control characters,
  // backslashes and colons. It then splits on '/' and rejects empty, '.' and '..' segments. For
  // example, uploads/a/b.png passes, while uploads//b.png, uploads/../x and C:x fail.
  if (n.empty() || n.size() > 1024 || n.front() == '/' || n.back() == '/') return false;
  for (unsigned char c : n)
    if (c < 0x20 || c == 0x7f || c == '\\' || c == ':') return false;
  size_t start = 0;
  for (;;) {
    size_t slash = n.find('/', start);
    std::string_view seg = n.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// ---- hashing ----

struct Sha256 {
  // The context is freed by the unique_ptr. hex finalizes the digest, so it yields a meaningful
  // result only once per object.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  Sha256() { EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr); }
  void update(const void* p, size_t n) { EVP_DigestUpdate(ctx.get(), p, n); }
  std::string hex() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), d, &len);
    std::string out;
    // Two lowercase hex digits per byte, so a SHA-256 digest becomes 64 characters.
    for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", d[i]);
    return out;
  }
};

using File = std::unique_ptr<FILE, decltype(&std::fclose)>;

// Reads `in` (opened from `from`) to its end, returning its size and hash;
// with `out`, writes every byte there too (`to` names it in errors). A read
// error is an error, never a hash of what happened to be read.
Result<std::pair<uint64_t, std::string>> readHashed(FILE* in, const fs::path& from, FILE* out, const fs::path& to) {
  Sha256 h;
  uint64_t total = 0;
  std::vector<char> buf(1 << 16);
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), in)) > 0) {
    h.update(buf.data(), n);
    // The same bytes are hashed and written, so the returned hash describes exactly what reached
    // `out`.
    if (out && std::fwrite(buf.data(), 1, n, out) != n) return fail(fmt::format("写入 {} 失败", to.string()));
    total += n;
  }
  if (std::ferror(in)) return fail(fmt::format("读取 {} 失败", from.string()));
  // The flush makes buffered write errors show up here, instead of being lost when the deleter
  // closes the stream.
  if (out && std::fflush(out) != 0) return fail(fmt::format("写入 {} 失败", to.string()));
  return std::pair{total, h.hex()};
}

// Copies `from` to `to` (created, must not exist), returning size and hash
// of what was written.
Result<std::pair<uint64_t, std::string>> copyHashed(const fs::path& from, const fs::path& to) {
  File in(std::fopen(from.c_str(), "rb"), std::fclose);
  if (!in) return fail(fmt::format("读取 {} 失败", from.string()));
  // O_EXCL makes the copy fail rather than overwrite an existing staged name; mode 0600 keeps
  // staged copies readable by the owner only.
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("写入 {} 失败", to.string()));
  File out(::fdopen(fd, "wb"), std::fclose);
  if (!out) {
    ::close(fd);
    return fail(fmt::format("写入 {} 失败", to.string()));
  }
  return readHashed(in.get(), from, out.get(), to);
}

Result<std::pair<uint64_t, std::string>> hashFile(const fs::path& p) {
  File in(std::fopen(p.c_str(), "rb"), std::fclose);
  if (!in) return fail(fmt::format("读取 {} 失败", p.string()));
  return readHashed(in.get(), p, nullptr, p);
}

// ---- SQLite ----

struct SqliteCloser {
  void operator()(sqlite3* d) const { sqlite3_close_v2(d); }
};
using SqlitePtr = std::unique_ptr<sqlite3, SqliteCloser>;

// Any failure, such as a missing table or a prepare error, counts as zero instead of failing the
// backup; callers pass only fixed table names.
int64_t countRows(sqlite3* d, const char* table) {
  sqlite3_stmt* st = nullptr;
  std::string sql = fmt::format("SELECT COUNT(*) FROM {}", table);
  if (sqlite3_prepare_v2(d, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return 0;
  int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
  sqlite3_finalize(st);
  return n;
}

// A consistent copy of a live database file through the online backup
// API: the copy is taken in one step under a read lock (or a read
// snapshot in WAL mode), retried while a writer holds the file.
Status sqliteSnapshot(const std::string& src, const fs::path& dst, BackupInfo& info) {
  if (!fs::exists(src)) return fail(fmt::format("数据库文件不存在: {}", src));
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(src.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  SqlitePtr from(raw);
  if (rc != SQLITE_OK) return fail(fmt::format("打开数据库失败: {}", sqlite3_errmsg(raw)));
  // The source connection waits up to 5 s for a lock before reporting SQLITE_BUSY.
  sqlite3_busy_timeout(from.get(), 5000);
  raw = nullptr;
  rc = sqlite3_open_v2(dst.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  SqlitePtr to(raw);
  if (rc != SQLITE_OK) return fail(fmt::format("创建数据库副本失败: {}", sqlite3_errmsg(raw)));
  // Copies between the main databases of the two connections; the destination file is created
  // fresh inside the staging folder.
  sqlite3_backup* b = sqlite3_backup_init(to.get(), "main", from.get(), "main");
  if (!b) return fail(fmt::format("数据库备份失败: {}", sqlite3_errmsg(to.get())));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    // -1 asks for all remaining pages in one step. BUSY and LOCKED are retried every 20 ms, and OK
    // (pages left) also continues, until a 30-second deadline; DONE or any other code ends the
    // loop.
    rc = sqlite3_backup_step(b, -1);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED || rc == SQLITE_OK) && std::chrono::steady_clock::now() < until);
  sqlite3_backup_finish(b);
  // Anything but DONE fails, including a retry that was still BUSY when the deadline passed.
  if (rc != SQLITE_DONE) return fail(fmt::format("数据库备份失败: {}", sqlite3_errstr(rc)));
  // The copy stands alone: no write-ahead log beside it.
  sqlite3_exec(to.get(), "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
  // Counts are taken from the copy, so they match what the archive holds.
  info.posts = countRows(to.get(), "posts");
  info.comments = countRows(to.get(), "comments");
  return {};
}

// ---- MySQL ----

json cellJSON(const db::Cell& c) {
  switch (c.kind()) {
    case db::Cell::Kind::Null: return nullptr;
    case db::Cell::Kind::Int: return c.toInt();
    case db::Cell::Kind::Double: return c.toDouble();
    case db::Cell::Kind::Text: return c.raw();
    case db::Cell::Kind::Blob: {
      std::string hex;
      for (unsigned char ch : c.raw()) hex += fmt::format("{:02x}", ch);
      return json{{"hex", hex}};
    }
  }
  return nullptr;
}

// Every table's rows, read in one consistent snapshot.
Status mysqlDump(const std::string& dsn, const fs::path& dst, BackupInfo& info) {
  auto dbh = db::open("mysql", dsn);
  if (!dbh) return fail(fmt::format("数据库连接失败: {}", dbh.error().message()));
  json dump = json::object();
  auto st = (*dbh)->transaction([&](db::Tx& tx) -> Status {
    // Ends the transaction just begun and opens one whose reads all see
    // the same moment, on the same connection.
    if (auto r = tx.exec("START TRANSACTION WITH CONSISTENT SNAPSHOT"); !r) return std::unexpected(r.error());
    auto tables = tx.query("SHOW TABLES");
    if (!tables) return std::unexpected(tables.error());
    for (const auto& t : *tables) {
      std::string name = t.getText(0);
      // Names are spliced between backticks below, so a name containing one is skipped;
      // search-index tables are left out of the dump.
      if (name.find('`') != std::string::npos || db::isSearchIndexTable(name)) continue;
      auto rows = tx.query(fmt::format("SELECT * FROM `{}`", name));
      if (!rows) return std::unexpected(rows.error());
      json cols = rows->columns();
      json data = json::array();
      for (const auto& r : *rows) {
        json line = json::array();
        for (size_t i = 0; i < r.size(); ++i) line.push_back(cellJSON(r[i]));
        data.push_back(std::move(line));
      }
      // The counts come from the same snapshot as the dumped rows.
      if (name == "posts") info.posts = static_cast<int64_t>(rows->size());
      if (name == "comments") info.comments = static_cast<int64_t>(rows->size());
      // Each table becomes {"columns": [...], "rows": [[...], ...]}, with each row's values in
      // column order.
      dump[name] = json{{"columns", std::move(cols)}, {"rows", std::move(data)}};
    }
    return {};
  });
  if (!st) return fail(fmt::format("数据库导出失败: {}", st.error().message()));
  std::ofstream out(dst, std::ios::binary);
  // Invalid UTF-8 in text is replaced instead of throwing, so one odd value does not abort the
  // dump.
  out << dump.dump(-1, ' ', false, json::error_handler_t::replace);
  if (!out.flush()) return fail("写入数据库导出失败");
  return {};
}

// Parses the whole dump into memory; parse errors give a discarded value instead of an exception.
// The target must have no tables. The schema step creates them, and each dumped table's rows are
// then inserted inside one transaction callback, where any error return ends the callback.
Status mysqlLoad(const std::string& dsn, const fs::path& dumpFile) {
  std::ifstream in(dumpFile, std::ios::binary);
  json dump = json::parse(in, nullptr, false);
  if (dump.is_discarded() || !dump.is_object()) return fail("数据库导出文件无法解析");
  auto dbh = db::open("mysql", dsn);
  if (!dbh) return fail(fmt::format("数据库连接失败: {}", dbh.error().message()));
  auto existing = (*dbh)->query("SHOW TABLES");
  if (!existing) return std::unexpected(existing.error());
  // The restore is refused when the database already has tables.
  if (!existing->empty()) return fail("目标数据库不是空的，拒绝恢复");
  // The current schema is created before inserting, so every dumped column must exist in it.
  if (auto s = db::Migrate(**dbh); !s) return s;
  return (*dbh)->transaction([&](db::Tx& tx) -> Status {
    for (auto& [table, body] : dump.items()) {
      if (table.find('`') != std::string::npos) return fail("表名无效");
      const json& cols = body["columns"];
      std::string colList, marks;
      for (const auto& c : cols) {
        std::string name = c.get<std::string>();
        if (name.find('`') != std::string::npos) return fail("列名无效");
        // For example, columns id,title produce `id`,`title` and the markers ?,?.
        colList += (colList.empty() ? "`" : ",`") + name + "`";
        marks += marks.empty() ? "?" : ",?";
      }
      std::string sql = fmt::format("INSERT INTO `{}` ({}) VALUES ({})", table, colList, marks);
      // The schema step seeds some tables (e.g. its own version row); the
      // dump holds their saved content, which replaces the seed.
      if (auto r = tx.exec(fmt::format("DELETE FROM `{}`", table)); !r) return std::unexpected(r.error());
      for (const auto& row : body["rows"]) {
        std::vector<db::Param> ps;
        // Reverses cellJSON: null, integer, other numbers, strings and hex objects map to NULL,
        // int64, double, text and blob parameters.
        for (const auto& v : row) {
          if (v.is_null()) ps.emplace_back();
          else if (v.is_number_integer()) ps.emplace_back(v.get<int64_t>());
          else if (v.is_number()) ps.emplace_back(v.get<double>());
          else if (v.is_string()) ps.emplace_back(v.get<std::string>());
          else if (v.is_object() && v.contains("hex")) {
            std::string hex = v["hex"].get<std::string>(), bytes;
            // Turns pairs of hex digits back into bytes; an odd trailing digit is dropped.
            for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
            ps.emplace_back(db::Blob{std::move(bytes)});
          } else ps.emplace_back();
        }
        if (auto r = tx.execParams(sql, ps); !r) return std::unexpected(r.error());
      }
    }
    return {};
  });
}

// ---- archive writing ----

struct Entry {
  // name is the path inside the archive, staged is the local copy that libzip reads at close, and
  // size and sha256 go into the manifest.
  std::string name;
  fs::path staged;
  uint64_t size = 0;
  std::string sha256;
};

// Removes a folder tree when it goes out of scope.
struct TempTree {
  fs::path dir;
  ~TempTree() {
    std::error_code ec;
    // remove_all with an error code never throws, so the cleanup cannot escape the destructor.
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

// Copies each regular file under root into stage and records its archive name, prefix/relative
// path. Staged names are the running index out.size(), counted across all calls, so they never
// collide. A missing root contributes nothing.
Status stageTree(const fs::path& root, const std::string& prefix, const fs::path& stage, std::vector<Entry>& out) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return {};
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // is_regular_file follows links, so is_symlink is checked too, which keeps links to files out
    // of the archive.
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    std::string rel = fs::relative(it->path(), root, ec).generic_string();
    if (ec) continue;
    // Only a file named .write_test at the top of the tree is left out.
    if (rel == ".write_test") continue;
    std::string name = prefix + "/" + rel;
    // Names that restore would refuse are logged and skipped, so one bad name does not make the
    // whole backup unrestorable.
    if (!safeName(name)) {
      logError("备份跳过无法安全恢复的文件名: {}", name);
      continue;
    }
    // The stage name is the entry's index in out at the moment it is copied.
    fs::path staged = stage / fmt::format("{}", out.size());
    auto h = copyHashed(it->path(), staged);
    if (!h) {
      // A file removed while we walked (a deleted post's picture) is
      // simply no longer part of the site.
      if (!fs::exists(it->path())) continue;
      return std::unexpected(h.error());
    }
    out.push_back(Entry{name, staged, h->first, h->second});
  }
  if (ec) return fail(fmt::format("读取目录 {} 失败: {}", root.string(), ec.message()));
  return {};
}

std::string zipError(zip_t* z) { return z ? zip_strerror(z) : "zip"; }

}  // namespace

Result<BackupInfo> CreateBackup(const Config& cfg, const std::string& outArg) {
  BackupInfo info;
  std::string out = outArg;
  if (out.empty()) {
    // Colons are removed from the timestamp so the default file name contains none.
    std::string t = Now();  // 2026-01-02T03:04:05Z
    std::erase(t, ':');
    out = fmt::format("moonquill-backup-{}.zip", t);
  }
  std::error_code ec;
  if (fs::exists(out, ec)) return fail(fmt::format("{} 已存在", out));
  fs::path outPath = fs::absolute(out, ec);
  // The staging folder sits beside the target, and the process id in its name keeps concurrent
  // runs apart. TempTree removes it on every return path.
  TempTree stage{outPath.parent_path() / fmt::format(".{}.stage-{}", outPath.filename().string(), ::getpid())};
  // create_directories returns false when the folder already exists too, so a leftover stage
  // folder with the same name makes the backup fail.
  if (!fs::create_directories(stage.dir, ec)) return fail(fmt::format("创建临时目录失败: {}", ec.message()));

  std::vector<Entry> entries;
  // An empty DBType counts as SQLite.
  bool sqlite = cfg.DBType.empty() || cfg.DBType == "sqlite";
  // An uninstalled site has no database. Its archive holds only config and files, and the
  // manifest's db_type is empty.
  if (cfg.Installed) {
    fs::path dbCopy = stage.dir / "db";
    if (sqlite) {
      if (auto s = sqliteSnapshot(db::sqliteFile(cfg), dbCopy, info); !s) return std::unexpected(s.error());
    } else if (cfg.DBType == "mysql") {
      if (auto s = mysqlDump(cfg.MySQLDsn, dbCopy, info); !s) return std::unexpected(s.error());
    } else {
      return fail(fmt::format("不支持的数据库类型: {}", cfg.DBType));
    }
    // The staged database is hashed after it is written, because neither the SQLite backup nor the
    // JSON dump passes through copyHashed.
    auto h = hashFile(dbCopy);
    if (!h) return std::unexpected(h.error());
    entries.push_back(Entry{sqlite ? kSqliteEntry : kDumpEntry, dbCopy, h->first, h->second});
  }
  fs::path configFile = cfg.File();
  if (fs::is_regular_file(configFile, ec)) {
    fs::path staged = stage.dir / "config";
    auto h = copyHashed(configFile, staged);
    if (!h) return std::unexpected(h.error());
    entries.push_back(Entry{"config.json", staged, h->first, h->second});
  }
  fs::path files = stage.dir / "files";
  fs::create_directories(files, ec);
  if (auto s = stageTree(cfg.UploadDir, "uploads", files, entries); !s) return std::unexpected(s.error());
  if (auto s = stageTree(fs::path(cfg.DataDir) / "themes", "themes", files, entries); !s) return std::unexpected(s.error());
  if (auto s = stageTree(fs::path(cfg.DataDir) / "plugins", "plugins", files, entries); !s)
    return std::unexpected(s.error());

  json list = json::array();
  for (const auto& e : entries) list.push_back(json{{"name", e.name}, {"size", e.size}, {"sha256", e.sha256}});
  json manifest = {{"format", 1},
                   {"program", cli::versionText()},
                   {"version", kVersion},
                   {"created", Now()},
                   {"db_type", cfg.Installed ? (sqlite ? "sqlite" : "mysql") : ""},
                   {"counts", {{"posts", info.posts}, {"comments", info.comments}, {"files", entries.size()}}},
                   {"files", std::move(list)}};
  // The manifest is written pretty-printed, with invalid UTF-8 replaced instead of throwing.
  std::string manifestText = manifest.dump(2, ' ', false, json::error_handler_t::replace) + "\n";

  fs::path tmp = outPath.parent_path() / fmt::format(".{}.tmp-{}", outPath.filename().string(), ::getpid());
  fs::remove(tmp, ec);
  int zerr = 0;
  // ZIP_EXCL refuses an existing temporary name; the remove just before clears a leftover from an
  // earlier run.
  zip_t* z = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_EXCL, &zerr);
  if (!z) return fail(fmt::format("创建备份文件失败: {}", out));
  auto abandon = [&](std::string why) -> Result<BackupInfo> {
    zip_discard(z);
    fs::remove(tmp, ec);
    return fail(std::move(why));
  };
  // With freep 0, libzip does not take ownership of the buffer; manifestText stays alive until
  // zip_close reads it.
  zip_source_t* ms = zip_source_buffer(z, manifestText.data(), manifestText.size(), 0);
  if (!ms || zip_file_add(z, kManifest, ms, ZIP_FL_ENC_UTF_8) < 0) return abandon("写入清单失败: " + zipError(z));
  for (const auto& e : entries) {
    // Files are added by path and read only when zip_close writes the archive, so the staged
    // copies must last until then; TempTree keeps them until this function returns.
    zip_source_t* src = zip_source_file(z, e.staged.c_str(), 0, -1);
    if (!src) return abandon("写入备份失败: " + zipError(z));
    zip_int64_t idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      // A source that zip_file_add rejected is not consumed, so it is freed here.
      zip_source_free(src);
      return abandon("写入备份失败: " + zipError(z));
    }
    // Pictures and videos are compressed already.
    if (e.name.starts_with("uploads/")) zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
  }
  // zip_close does the actual writing. When it fails, the handle remains open and has to be
  // discarded.
  if (zip_close(z) != 0) {
    std::string why = "写入备份失败: " + zipError(z);
    zip_discard(z);
    fs::remove(tmp, ec);
    return fail(why);
  }
  // Never replaces an archive that appeared meanwhile.
  if (::link(tmp.c_str(), outPath.c_str()) != 0) {
    fs::remove(tmp, ec);
    return fail(fmt::format("{} 已存在或无法写入", out));
  }
  fs::remove(tmp, ec);
  info.path = out;
  info.bytes = fs::file_size(outPath, ec);
  info.files = entries.size();
  return info;
}

// ---- restore ----

namespace {

// Size and hash from the manifest for one name; seen marks that the archive entry has been met,
// which catches duplicates and missing files.
struct Planned {
  uint64_t size = 0;
  std::string sha256;
  bool seen = false;
};

// Returns true when the folder existed and was empty, and false when it was missing; any other
// state is an error. RestoreBackup uses the result to rebuild that state after a failure.
Result<bool> emptyOrMissing(const fs::path& d) {
  std::error_code ec;
  if (!fs::exists(d, ec)) return false;
  if (!fs::is_directory(d, ec)) return fail(fmt::format("{} 不是目录", d.string()));
  if (!fs::is_empty(d, ec)) return fail(fmt::format("{} 不是空目录，拒绝恢复", d.string()));
  return true;
}

// Unpacks one entry to `dst` (a new file), reading at most `p.size` + 1
// bytes, and checks size and hash.
Status unpack(zip_t* z, zip_uint64_t idx, const std::string& name, const Planned& p, const fs::path& dst) {
  std::error_code ec;
  fs::create_directories(dst.parent_path(), ec);
  if (ec) return fail(fmt::format("创建目录失败: {}", ec.message()));
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> f(zip_fopen_index(z, idx, 0), zip_fclose);
  if (!f) return fail(fmt::format("读取 {} 失败: {}", name, zipError(z)));
  // O_EXCL and O_NOFOLLOW stop the write from replacing an existing file or going through a link
  // at the destination.
  int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail(fmt::format("写入 {} 失败", dst.string()));
  Sha256 h;
  uint64_t total = 0;
  std::vector<char> buf(1 << 16);
  bool ok = true;
  for (;;) {
    zip_int64_t n = zip_fread(f.get(), buf.data(), buf.size());
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (total > p.size) break;
    h.update(buf.data(), static_cast<size_t>(n));
    if (::write(fd, buf.data(), static_cast<size_t>(n)) != n) {
      ok = false;
      break;
    }
  }
  // Errors from close count as failures, because a delayed write error may show up only there.
  if (::close(fd) != 0) ok = false;
  if (!ok) return fail(fmt::format("读取 {} 失败（备份文件可能已损坏）", name));
  // A partly written file stays in place; RestoreBackup's cleanup removes the whole folder.
  if (total != p.size || h.hex() != p.sha256) return fail(fmt::format("{} 的校验和不符，备份文件已损坏", name));
  return {};
}

Status restoreInto(zip_t* z, const fs::path& dataDir, const fs::path& uploadDir) {
  zip_int64_t idx = zip_name_locate(z, kManifest, 0);
  if (idx < 0) return fail("备份中没有 manifest.json");
  zip_stat_t zs;
  // The size is checked before allocating, so a huge declared manifest is refused without reading
  // it.
  if (zip_stat_index(z, static_cast<zip_uint64_t>(idx), 0, &zs) != 0 || zs.size > kMaxManifestBytes)
    return fail("manifest.json 无效");
  std::string text(static_cast<size_t>(zs.size), '\0');
  {
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> f(zip_fopen_index(z, static_cast<zip_uint64_t>(idx), 0),
                                                         zip_fclose);
    if (!f || zip_fread(f.get(), text.data(), text.size()) != static_cast<zip_int64_t>(text.size()))
      return fail("manifest.json 无法读取（备份文件可能已损坏）");
  }
  json manifest = json::parse(text, nullptr, false);
  // Only format 1 is accepted; value() returns 0 when the key is missing or not a number.
  if (manifest.is_discarded() || !manifest.is_object() || manifest.value("format", 0) != 1 ||
      !manifest.contains("files") || !manifest["files"].is_array())
    return fail("manifest.json 无效");
  std::map<std::string, Planned, std::less<>> plan;
  for (const auto& f : manifest["files"]) {
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("size") ||
        !f["size"].is_number_unsigned() || !f.contains("sha256") || !f["sha256"].is_string())
      return fail("manifest.json 无效");
    std::string name = f["name"];
    if (!safeName(name)) return fail(fmt::format("备份中的文件名不安全: {}", name));
    // Duplicate names in the manifest collapse into one plan entry, and the last size and hash
    // win.
    plan[name] = Planned{f["size"].get<uint64_t>(), f["sha256"].get<std::string>()};
  }

  zip_int64_t count = zip_get_num_entries(z, 0);
  if (count < 0 || static_cast<size_t>(count) > kMaxEntries) return fail("备份中的文件过多");
  std::string dumpStaged;
  fs::path configStaged;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    const char* raw = zip_get_name(z, i, ZIP_FL_ENC_GUESS);
    if (!raw) return fail("备份文件已损坏");
    std::string name = raw;
    if (name == kManifest) continue;
    // A folder entry (a safe name plus a trailing slash) is skipped; folders are created as files
    // are unpacked.
    if (!name.empty() && name.back() == '/' && safeName(name.substr(0, name.size() - 1))) continue;  // folder
    if (!safeName(name)) return fail(fmt::format("备份中的文件名不安全: {}", name));
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    // Unix external attributes keep the file type in the upper 16 bits. Any set type other than a
    // regular file, such as a symlink or device, is refused; entries without type bits, or from
    // other systems, pass.
    if (zip_file_get_external_attributes(z, i, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX) {
      mode_t type = (attr >> 16) & S_IFMT;
      if (type != 0 && type != S_IFREG) return fail(fmt::format("备份中含有链接或特殊文件: {}", name));
    }
    auto it = plan.find(name);
    // Every unpacked entry must be listed, so each one gets a size and hash check.
    if (it == plan.end()) return fail(fmt::format("备份中有清单未列出的文件: {}", name));
    if (it->second.seen) return fail(fmt::format("备份中的文件重复: {}", name));
    it->second.seen = true;
    fs::path dst;
    // Destinations by name. For example, uploads/img/a.png goes to uploadDir/img/a.png (substr(8)
    // drops "uploads/"). The dump and config files land under hidden names in dataDir and are read
    // and removed further down.
    if (name == kSqliteEntry) dst = dataDir / "moonquill.db";
    else if (name == kDumpEntry) dst = dataDir / ".restore-dump.json";
    else if (name == "config.json") dst = dataDir / ".restore-config.json";
    else if (name.starts_with("uploads/")) dst = uploadDir / name.substr(8);
    else if (name.starts_with("themes/") || name.starts_with("plugins/")) dst = dataDir / name;
    else return fail(fmt::format("备份中有无法识别的文件: {}", name));
    if (auto s = unpack(z, i, name, it->second, dst); !s) return s;
    if (name == kDumpEntry) dumpStaged = dst.string();
    if (name == "config.json") configStaged = dst;
  }
  // Every manifest entry must have been unpacked exactly once.
  for (const auto& [name, p] : plan)
    if (!p.seen) return fail(fmt::format("备份中缺少文件: {}", name));

  // The configuration, pointed at the new folders.
  Config c;
  // Only these fields are carried over. Missing fields keep Config's defaults, and unparseable
  // text leaves every field at its default.
  if (!configStaged.empty()) {
    std::ifstream in(configStaged, std::ios::binary);
    json old = json::parse(in, nullptr, false);
    if (old.is_object()) {
      c.Installed = old.value("installed", false);
      c.DBType = old.value("db_type", "");
      c.MySQLDsn = old.value("mysql_dsn", "");
      c.Secret = old.value("secret", "");
      c.Version = old.value("version", std::string(kVersion));
    }
    std::error_code ec;
    fs::remove(configStaged, ec);
  }
  std::error_code ec;
  // The folder paths are stored as absolute paths, so the saved config does not depend on the
  // working directory.
  c.DataDir = fs::absolute(dataDir, ec).string();
  c.UploadDir = fs::absolute(uploadDir, ec).string();
  bool mysql = c.DBType == "mysql";
  c.SQLitePath = mysql ? c.MySQLDsn : "";
  // An installed SQLite site must include its database; checking after the loop means the database
  // was also unpacked and verified.
  if (c.Installed && !mysql && !plan.contains(kSqliteEntry)) return fail("备份中没有数据库");
  if (mysql) {
    // A MySQL site needs its dump, which is loaded into the configured database and then deleted.
    if (dumpStaged.empty()) return fail("备份中没有数据库导出");
    if (auto s = mysqlLoad(c.MySQLDsn, dumpStaged); !s) return fail(fmt::format("恢复数据库失败: {}", s.error().message()));
    fs::remove(dumpStaged, ec);
  }
  // These folders are created even when the archive had no files for them.
  fs::create_directories(dataDir / "themes", ec);
  fs::create_directories(dataDir / "plugins", ec);
  fs::create_directories(uploadDir, ec);
  return c.Save();
}

}  // namespace

Status RestoreBackup(const std::string& archive, const std::string& dataArg, const std::string& uploadArg) {
  fs::path dataDir(dataArg), uploadDir(uploadArg);
  auto dataExisted = emptyOrMissing(dataDir);
  if (!dataExisted) return std::unexpected(dataExisted.error());
  auto uploadExisted = emptyOrMissing(uploadDir);
  if (!uploadExisted) return std::unexpected(uploadExisted.error());

  int zerr = 0;
  // ZIP_CHECKCONS asks libzip for extra consistency checks when opening the archive, so a damaged
  // archive is refused up front.
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &zerr);
  if (!z) return fail(fmt::format("无法打开备份文件 {}（不是有效的 zip 文件）", archive));
  Status st = restoreInto(z, dataDir, uploadDir);
  // The archive was opened read-only, so discarding it only closes it.
  zip_discard(z);
  if (!st) {
    // Leave the folders as they were found: missing, or empty.
    std::error_code ec;
    // Uploads first, then data. Each folder is removed and, if it existed before, recreated empty,
    // so a restore that fails leaves no partly unpacked files behind.
    for (auto [dir, existed] : {std::pair{uploadDir, *uploadExisted}, std::pair{dataDir, *dataExisted}}) {
      fs::remove_all(dir, ec);
      if (existed) fs::create_directories(dir, ec);
    }
  }
  return st;
}

}  // namespace mq::ops
