/*
 * Stores uploaded pictures and videos as files under the upload folder, in one subfolder per UTC
 * day, and returns their "/uploads/…" URL. Pictures are checked by extension and size, read into
 * memory, normalised by ImageToWebP and always saved as ".webp". Videos are streamed to disk in 64
 * KiB chunks while their running size is checked. Every file goes through newTarget for its path
 * and is written beside its final name as "<name>.part", then renamed into place. The upload
 * folder comes from config unless setUploadDir has set an override under gDirMutex.
 */
#include "media/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <vector>

#include "core/clock.h"
#include "core/config.h"
#include "core/metrics.h"
#include "core/random.h"
#include "media/image.h"

namespace mq::media {
namespace {

// Entries include the dot because fileExtension returns the extension from the dot on; callers
// lower-case it first, so ".JPG" matches.
constexpr std::array<std::string_view, 5> kImageExts = {".jpg", ".jpeg", ".png", ".gif", ".webp"};
constexpr std::array<std::string_view, 4> kVideoExts = {".mp4", ".webm", ".mov", ".m4v"};
constexpr size_t kChunk = 64 * 1024;

std::mutex gDirMutex;
// Empty means config().UploadDir is used; set and read only under gDirMutex.
std::optional<std::string> gDirOverride;

template <size_t N>
bool oneOf(const std::string& ext, const std::array<std::string_view, N>& set) {
  for (auto s : set)
    if (ext == s) return true;
  return false;
}

// Only ASCII letters change; other bytes, such as UTF-8 sequences, pass through unchanged.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string sysError(std::string_view op, const std::string& path, int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);  // GNU variant: returns the text
  return fmt::format("{} {}: {}", op, path, text);
}

// An empty dir yields rel alone, and a trailing '/' is not doubled: "up/" + "a" → "up/a".
std::string join(const std::string& dir, std::string_view rel) {
  if (dir.empty()) return std::string(rel);
  if (dir.back() == '/') return dir + std::string(rel);
  return dir + "/" + std::string(rel);
}

std::string todayUTC() { return formatUTCTime(unixNow(), "%Y%m%d"); }

// mkdir -p with mode 0755; an existing folder is fine (another thread may
// have just made it).
Status makeDirs(const std::string& path) {
  // Each '/' and the end of the path marks a prefix to create: "u/d/x" makes "u", "u/d", "u/d/x".
  // Starting at 1 skips the empty prefix of an absolute path.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    const std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return fail(sysError("mkdir", part, errno));
  }
  // EEXIST also covers an existing plain file, so the final stat is what proves the path is a
  // folder.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail(sysError("stat", path, errno));
  if (!S_ISDIR(st.st_mode)) return fail(sysError("mkdir", path, ENOTDIR));
  return {};
}

struct Target {
  std::string path;
  std::string url;
};

// The URL mirrors the file's path below uploadDir(), which is the layout isStoredUpload and
// RemoveUpload map back to a file.
Result<Target> newTarget(const std::string& ext) {
  const std::string date = todayUTC();
  const std::string dir = join(uploadDir(), date);
  if (auto ok = makeDirs(dir); !ok) return std::unexpected(ok.error());
  const std::string name = RandomHex(8) + ext;
  return Target{join(dir, name), "/uploads/" + date + "/" + name};
}

// Owns one descriptor; close() sets it to -1 so the destructor does not close it a second time.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now so that a failing close (delayed write errors) is seen.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Loops over partial writes and retries on EINTR; on failure errno is left for the caller to
// report.
bool writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t k = ::write(fd, data, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Reads the whole stream, but never more than limit + 1 bytes: that one byte
// is enough to know the content is too large.
Result<std::string> readAtMost(std::istream& in, int64_t limit) {
  std::string data;
  std::vector<char> buf(kChunk);
  // Reading stops after the chunk that carries the data past limit, so the result may exceed limit
  // by up to one chunk; SaveImageBytes then rejects it by its length.
  while (in && static_cast<int64_t>(data.size()) <= limit) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    data.append(buf.data(), static_cast<size_t>(in.gcount()));
  }
  // End of stream also sets failbit, so only badbit counts as a read error.
  if (in.bad()) return fail("读取上传内容失败");
  return data;
}

}  // namespace

std::string uploadDir() {
  std::lock_guard lock(gDirMutex);
  if (gDirOverride) return *gDirOverride;
  return config().UploadDir;
}

// An empty dir removes the override and returns to the configured folder.
void setUploadDir(std::string dir) {
  std::lock_guard lock(gDirMutex);
  if (dir.empty())
    gDirOverride.reset();
  else
    gDirOverride = std::move(dir);
}

// A dot followed by a '/' belongs to a folder name: "a.b/c" gives "", "x.JPG" gives ".JPG",
// "name." gives ".".
std::string fileExtension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  if (name.find('/', dot) != std::string_view::npos) return "";
  return std::string(name.substr(dot));
}

// Returns the message to show, or nullopt when acceptable; the size is the one declared by the
// client, not the one measured.
std::optional<std::string> checkUpload(MediaKind kind, std::string_view filename, int64_t declaredSize) {
  const std::string ext = lower(fileExtension(filename));
  if (kind == MediaKind::Image) {
    if (!oneOf(ext, kImageExts)) return "不支持的图片格式: " + ext;
    if (declaredSize > kMaxImageBytes) return "单张图片不能超过 10MB";
  } else {
    if (!oneOf(ext, kVideoExts)) return "不支持的视频格式: " + ext;
    if (declaredSize > kMaxVideoBytes) return "单个视频不能超过 70MB";
  }
  return std::nullopt;
}

// Marks errors caused by the visitor's file by their message prefix; "图片尺寸" and "图片解码失败" come from
// the picture code. System errors from sysError match none.
bool isUploaderError(const Error& e) {
  static constexpr std::string_view kUploaderPrefixes[] = {
      "单张图片不能超过", "不支持的图片格式", "图片解码失败", "图片尺寸", "单个视频不能超过", "不支持的视频格式",
  };
  for (std::string_view p : kUploaderPrefixes)
    if (e.message().starts_with(p)) return true;
  return false;
}

// Accepts only the exact layout newTarget produces, with a listed extension of at least two
// characters, and only when a regular file exists; lstat makes a symlink fail S_ISREG.
bool isStoredUpload(std::string_view url, MediaKind kind) {
  constexpr std::string_view prefix = "/uploads/";
  if (!url.starts_with(prefix)) return false;
  std::string_view rel = url.substr(prefix.size());
  // YYYYMMDD "/" 16 hex digits, then the extension.
  if (rel.size() < 8 + 1 + 16 + 2 || rel[8] != '/') return false;
  for (size_t i = 0; i < 8; ++i)
    if (rel[i] < '0' || rel[i] > '9') return false;
  for (size_t i = 9; i < 25; ++i) {
    char c = rel[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  std::string ext(rel.substr(25));
  if (kind == MediaKind::Image ? !oneOf(ext, kImageExts) : !oneOf(ext, kVideoExts)) return false;
  struct stat st {};
  std::string path = uploadDir() + "/" + std::string(rel);
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The declared size is checked before any byte is read; the real length is checked again in
// SaveImageBytes.
Result<std::string> SaveImage(const std::string& filename, int64_t declaredSize, std::istream& content) {
  if (declaredSize > kMaxImageBytes) return fail("单张图片不能超过 10MB");
  const std::string ext = lower(fileExtension(filename));
  if (!oneOf(ext, kImageExts)) return fail("不支持的图片格式: " + ext);
  auto data = readAtMost(content, kMaxImageBytes);
  if (!data) return std::unexpected(data.error());
  return SaveImageBytes(*data);
}

Result<std::string> SaveImageBytes(std::string_view bytes) {
  if (static_cast<int64_t>(bytes.size()) > kMaxImageBytes) return fail("单张图片不能超过 10MB");
  auto webp = ImageToWebP(bytes);
  if (!webp) return std::unexpected(webp.error());
  return writeToUpload(*webp, ".webp");
}

// The declared size is checked first, and saveStream enforces the same limit on the bytes actually
// received.
Result<std::string> SaveVideo(const std::string& filename, int64_t declaredSize, std::istream& content) {
  if (declaredSize > kMaxVideoBytes) return fail("单个视频不能超过 70MB");
  const std::string ext = lower(fileExtension(filename));
  if (!oneOf(ext, kVideoExts)) return fail("不支持的视频格式: " + ext);
  return saveStream(content, ext, kMaxVideoBytes, "单个视频不能超过 70MB");
}

Result<std::string> SaveVideoBytes(std::string_view bytes, const std::string& filename) {
  if (static_cast<int64_t>(bytes.size()) > kMaxVideoBytes) return fail("单个视频不能超过 70MB");
  const std::string ext = lower(fileExtension(filename));
  if (!oneOf(ext, kVideoExts)) return fail("不支持的视频格式: " + ext);
  return writeToUpload(bytes, ext);
}

// The upload folder may be shared by several instances: a file is written
// under "<name>.part" beside its final name and renamed into place whole,
// so no reader ever sees part of it.
namespace {

std::string partOf(const std::string& path) { return path + ".part"; }

// On failure the part file is removed; errno is saved first because unlink may change it.
Status putInPlace(const std::string& part, const std::string& path) {
  if (::rename(part.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(part.c_str());
    return fail(sysError("rename", path, err));
  }
  return {};
}

}  // namespace

// O_EXCL makes a name that already exists fail rather than be overwritten.
Result<std::string> writeToUpload(std::string_view bytes, const std::string& ext) {
  auto target = newTarget(ext);
  if (!target) return std::unexpected(target.error());
  const std::string part = partOf(target->path);
  Fd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (fd.get() < 0) return fail(sysError("open", part, errno));
  // A failing close counts as a write error, since delayed write errors may only appear there.
  if (!writeAll(fd.get(), bytes.data(), bytes.size()) || fd.close() != 0) {
    const int err = errno;
    ::unlink(part.c_str());
    return fail(sysError("write", part, err));
  }
  if (auto st = putInPlace(part, target->path); !st) return std::unexpected(st.error());
  metrics::add(metrics::Counter::UploadBytes, bytes.size());
  return target->url;
}

Result<std::string> saveStream(std::istream& in, const std::string& ext, int64_t maxBytes,
                               const std::string& tooLarge) {
  auto target = newTarget(ext);
  if (!target) return std::unexpected(target.error());
  const std::string part = partOf(target->path);
  Fd fd(::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return fail(sysError("open", part, errno));
  auto discard = [&](std::string message) {
    ::unlink(part.c_str());
    return fail(std::move(message));
  };
  std::vector<char> buf(kChunk);
  int64_t total = 0;
  // A read yielding nothing just ends the loop through the stream state; a negative maxBytes means
  // no limit, and the limit is checked before each chunk is written.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = static_cast<size_t>(in.gcount());
    if (n == 0) continue;
    total += static_cast<int64_t>(n);
    if (maxBytes >= 0 && total > maxBytes) return discard(tooLarge);
    if (!writeAll(fd.get(), buf.data(), n)) return discard(sysError("write", target->path, errno));
  }
  if (in.bad()) return discard("读取上传内容失败");
  // The descriptor is closed and checked before the rename so that a file whose last writes failed
  // never takes its final name.
  if (fd.close() != 0) return discard(sysError("close", target->path, errno));
  if (auto st = putInPlace(part, target->path); !st) return std::unexpected(st.error());
  metrics::add(metrics::Counter::UploadBytes, static_cast<uint64_t>(total));
  return target->url;
}

// Only paths that stay inside the upload folder are unlinked: a leading '/' or '.', "..", "/.", a
// backslash or a NUL make the call do nothing. Failures are ignored.
void RemoveUpload(const std::string& url) {
  constexpr std::string_view prefix = "/uploads/";
  if (!url.starts_with(prefix)) return;
  const std::string_view rel = std::string_view(url).substr(prefix.size());
  if (rel.empty() || rel.front() == '/' || rel.front() == '.') return;
  if (rel.find("..") != std::string_view::npos || rel.find("/.") != std::string_view::npos) return;
  if (rel.find('\\') != std::string_view::npos || rel.find('\0') != std::string_view::npos) return;
  // unlink, not remove: a stored URL names a file, never a folder.
  ::unlink(join(uploadDir(), rel).c_str());
}

}  // namespace mq::media
