/*
 * Serves the legacy-import page, starts the background import from an upload, and reports the
 * job's status as JSON. Starting an import checks the permission and refuses while a job runs or
 * when the body overran its limit. It then writes the upload to a new file under the data folder's
 * tmp directory and hands that path to migrate::startJob. If the job cannot start, the saved file
 * is unlinked and 409 is returned. The page and the status endpoint both read the job snapshot
 * through statusMap.
 */
#include "web/admin/migrate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/log.h"
#include "core/random.h"
#include "core/utf8.h"
#include "migrate/job.h"
#include "web/admin/common.h"
#include "web/admin/modlog.h"
#include "web/admin_auth.h"
#include "web/render.h"

namespace mq::web::admin {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBusy = "已有迁移任务正在执行，请等待完成";

Map statusMap() {
  // The snapshot is serialised and parsed back into a Map. A parse failure or a non-object result
  // gives an empty map, so the page still renders.
  auto v = parseJSON(migrate::jobSnapshot().dump());
  return v && v->isMap() ? v->asMap() : Map{};
}

// Writes the upload to `path` (created new, owner-only: a legacy database
// holds password hashes). On failure the partial file is removed.
Done saveUpload(const http::FilePart& f, const fs::path& path) {
  // O_EXCL makes open fail rather than overwrite an existing file of that name, and mode 0600
  // keeps the copy owner-only.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return internal(fmt::format("保存迁移文件 {} 失败: {}", path.string(), std::strerror(errno)),
                              "无法保存上传文件");
  auto in = f.open();
  bool ok = in != nullptr;
  std::string why = ok ? "" : "上传临时文件不可读";
  char buf[64 * 1024];
  // The upload is copied in 64 KiB chunks. The inner loop repeats write until all `n` bytes are
  // taken, because write may accept fewer. EINTR retries at the same offset.
  while (ok && *in) {
    in->read(buf, sizeof buf);
    for (std::streamsize off = 0, n = in->gcount(); ok && off < n;) {
      ssize_t w = ::write(fd, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      // A return of 0, or an error other than EINTR, stops the copy.
      if (w <= 0) {
        ok = false;
        why = std::strerror(errno);
      } else {
        off += w;
      }
    }
  }
  if (ok && in->bad()) ok = false, why = "读取上传临时文件失败";
  // A close failure counts only when nothing failed earlier, so the first reason is the one
  // reported.
  if (::close(fd) != 0 && ok) ok = false, why = std::strerror(errno);
  // Every failure path falls through to unlinking the partial file before reporting.
  if (ok) return {};
  ::unlink(path.c_str());
  return internal(fmt::format("写入迁移文件 {} 失败: {}", path.string(), why), "写入文件失败");
}

}  // namespace

std::string migrateExtension(std::string_view filename) {
  size_t dot = filename.rfind('.');
  // "dump.SQL" gives ".sql". "old.bak" and a name without a dot both give ".db".
  if (dot == std::string_view::npos) return ".db";
  std::string ext = asciiLower(filename.substr(dot));
  return ext == ".sql" || ext == ".sqlite" || ext == ".sqlite3" ? ext : ".db";
}

Done AdminMigrate(Ctx& c) {
  auto admin = requireAdmin(c, "settings");
  if (!admin) return std::unexpected(admin.error());
  return renderAdmin(c, "pg_admin_migrate", Map{{"status", Value(statusMap())}, {"maxMB", Value(kMigrateMaxMB)}});
}

Done AdminMigrateStart(Ctx& c) {
  auto admin = requireAdmin(c, "settings");
  if (!admin) return std::unexpected(admin.error());
  // This is only an early check. startJob decides again below, because another start can slip in
  // between.
  if (migrate::jobRunning()) return refuse(409, std::string(kBusy));
  // Every body problem is reported with the size message.
  if (c.req.bodyProblem() != http::BodyProblem::None)
    return refuse(400, fmt::format("上传失败：文件不能超过 {}MB", kMigrateMaxMB));
  auto files = c.req.files("file");
  if (files.empty()) return refuse(400, "请选择旧版数据库文件");
  const http::FilePart& f = files.front();

  fs::path dir = fs::path(c.svc().dataDir) / "tmp";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return internal(fmt::format("创建 {} 失败: {}", dir.string(), ec.message()), "无法创建临时目录");
  ::chmod(dir.c_str(), 0755);
  // The name is 16 random hex characters plus the chosen extension. The sent file name is used
  // only for its extension.
  fs::path saved = dir / ("migrate-" + RandomHex(16) + migrateExtension(f.filename));
  if (Done d = saveUpload(f, saved); !d) return d;

  const std::string uploads(trimSpace(c.req.formValue("uploads_dir")));
  const bool dry = c.req.formValue("dry") == "1";
  migrate::Target target{c.svc().database, c.svc().uploadDir, c.svc().dataDir};
  // The uploaded file sits in the data folder, so "uploads beside the file"
  // would mean nothing: without a folder only text is imported.
  bool started = migrate::startJob(
      [file = saved.string(), uploads, dry, target] { return migrate::Run(file, uploads, dry, target, false); },
      dry, saved.string());
  // A false result means another job got in first. The saved copy is removed and the request is
  // answered like the early busy check.
  if (!started) {
    ::unlink(saved.c_str());
    return refuse(409, std::string(kBusy));
  }
  // The sent file name is made valid UTF-8 before it is logged.
  logInfo("管理员 {} 启动旧版数据迁移（试运行={}）：{}", (*admin)->Username, dry ? "true" : "false",
          toValidUTF8(f.filename));
  // The action is recorded only after the job has started.
  recordAction(c, **admin, "migrate_start", "migrate", dry ? "试运行" : "导入");
  return okJSON(c.res, Map{{"msg", Value("迁移任务已启动")}});
}

Done AdminMigrateStatus(Ctx& c) {
  auto admin = requireAdmin(c, "settings");
  if (!admin) return std::unexpected(admin.error());
  return okJSON(c.res, statusMap());
}

}  // namespace mq::web::admin
