/*
 * Opens zip archives from a file or a memory buffer and unpacks them into a folder in two passes.
 * extractTo first judges every entry: its name through confinedPath, its type from the Unix
 * attributes and its declared size against Limits. Only then does it create folders and write
 * files, counting the real inflated bytes against the same caps. installAs wraps extractTo: it
 * unpacks into a randomly named sibling folder and renames that over the target, putting the old
 * target back if the final rename fails. ZipFile and Fd close their handles on every early return.
 */
#include "core/unzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/random.h"

namespace mq::unzip {
namespace fs = std::filesystem;

namespace {

// Longer names are refused: no theme needs them, and the file system would
// refuse most of them anyway.
constexpr size_t kMaxNameBytes = 1024;

// The unexpected value converts into a Result of any value type.
std::unexpected<Failure> failure(Problem p, std::string entry = {}, std::string detail = {}) {
  return std::unexpected(Failure{p, std::move(entry), std::move(detail)});
}

// Closes the entry stream on every return path.
struct ZipFile {
  zip_file_t* f = nullptr;
  ~ZipFile() {
    if (f) zip_fclose(f);
  }
};

// Closes the descriptor on early returns; extractTo takes the descriptor back out before closing
// it, so it can report a close error.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

enum class Kind { File, Folder, Special };

}  // namespace

// Cleans the name step by step. For "a/../../x", "a" is pushed, the first ".." pops it, and the
// second ".." finds the list empty, so the name is refused. An empty name yields "".
std::optional<std::string> confinedPath(std::string_view name) {
  if (name.size() > kMaxNameBytes || name.starts_with('/')) return std::nullopt;
  for (unsigned char ch : name)
    if (ch < 0x20 || ch == 0x7f || ch == '\\') return std::nullopt;
  std::vector<std::string_view> steps;
  size_t start = 0;
  // The <= also visits the empty step after a trailing slash; the empty step is dropped, so "a/b/"
  // gives "a/b".
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view step = name.substr(start, slash - start);
    if (step == "..") {
      if (steps.empty()) return std::nullopt;
      steps.pop_back();
    } else if (!step.empty() && step != ".") {
      steps.push_back(step);
    }
    // After the last step this moves past the end and ends the loop.
    start = slash + 1;
  }
  std::string out;
  for (auto s : steps) {
    if (!out.empty()) out += '/';
    out += s;
  }
  return out;
}

// Trailing slashes are stripped first, so "a/b/" yields "b".
std::string_view lastElement(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

struct Archive::Impl {
  zip_t* z = nullptr;
  ~Impl() {
    if (z) zip_discard(z);
  }

  // Unix zip tools keep st_mode in the high 16 bits of the external attributes; a mode of 0120777
  // gives S_IFLNK and so Special. Without Unix attributes, a trailing slash marks a folder.
  Kind kind(zip_uint64_t i, std::string_view name) const {
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    mode_t type = 0;
    if (zip_file_get_external_attributes(z, i, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX)
      type = (attr >> 16) & S_IFMT;
    if (type == S_IFDIR) return Kind::Folder;
    if (type != 0 && type != S_IFREG) return Kind::Special;
    return name.ends_with('/') ? Kind::Folder : Kind::File;
  }
};

Archive::Archive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

Result<Archive> Archive::openFile(const fs::path& path) {
  int err = 0;
  // libzip reports only a code here; it is turned into text through a zip_error_t.
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string why = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return failure(Problem::NotZip, {}, why);
  }
  auto impl = std::make_unique<Impl>();
  impl->z = z;
  return Archive(std::move(impl));
}

Result<Archive> Archive::openMemory(std::string_view bytes) {
  zip_error_t ze;
  zip_error_init(&ze);
  // A freep of 0 means libzip never frees the bytes, so the caller keeps ownership.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &ze);
  if (!src) {
    std::string why = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return failure(Problem::NotZip, {}, why);
  }
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &ze);
  if (!z) {
    // A failed zip_open_from_source leaves the source with the caller, so it is freed here; on
    // success z owns it.
    zip_source_free(src);
    std::string why = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return failure(Problem::NotZip, {}, why);
  }
  zip_error_fini(&ze);
  auto impl = std::make_unique<Impl>();
  impl->z = z;
  return Archive(std::move(impl));
}

size_t Archive::entryCount() const {
  zip_int64_t n = zip_get_num_entries(impl_->z, 0);
  // A negative count, libzip's error value, becomes 0.
  return n > 0 ? static_cast<size_t>(n) : 0;
}

std::string Archive::name(size_t index) const {
  const char* n = zip_get_name(impl_->z, index, 0);
  return n ? std::string(n) : std::string();
}

// Entries ending in '/' are skipped as folders: base "theme.json" matches "pkg/theme.json" but not
// "theme.json/".
std::optional<size_t> Archive::findByLastElement(std::string_view base) const {
  const size_t n = entryCount();
  for (size_t i = 0; i < n; ++i)
    if (lastElement(name(i)) == base && !name(i).ends_with('/')) return i;
  return std::nullopt;
}

Result<std::string> Archive::readPrefix(size_t index, uint64_t maxBytes) const {
  ZipFile f{zip_fopen_index(impl_->z, index, 0)};
  if (!f.f) return failure(Problem::Corrupt, name(index), zip_strerror(impl_->z));
  std::string out;
  char buf[1 << 14];
  // Reads in 16 KiB chunks, never asking for more than what is left of maxBytes; a read of 0 bytes
  // means the entry has ended.
  while (out.size() < maxBytes) {
    uint64_t want = std::min<uint64_t>(sizeof buf, maxBytes - out.size());
    zip_int64_t got = zip_fread(f.f, buf, want);
    if (got < 0) return failure(Problem::Corrupt, name(index), zip_file_strerror(f.f));
    if (got == 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

namespace {

// The part of `path` below `root` (both cleaned); nullopt when it lies
// outside, "" for the root itself.
std::optional<std::string> below(const std::string& path, std::string_view root) {
  // With root "pkg", "pkg/a" gives "a", "pkg" gives "", and "pkgx/a" is outside because a slash
  // must follow the root.
  if (root.empty()) return path;
  if (path == root) return std::string();
  if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/')
    return path.substr(root.size() + 1);
  return std::nullopt;
}

}  // namespace

Result<void> Archive::extractTo(const fs::path& dir, const Limits& limits, std::string_view root) const {
  zip_t* z = impl_->z;
  zip_int64_t count = zip_get_num_entries(z, 0);
  if (count < 0) return failure(Problem::NotZip, {}, zip_strerror(z));
  // Checked before any name is read, so a huge entry table fails at once.
  if (static_cast<uint64_t>(count) > limits.maxEntries) return failure(Problem::TooManyEntries);

  struct Planned {
    zip_uint64_t index;
    std::string name, path;
    Kind kind;
  };
  std::vector<Planned> plan;
  plan.reserve(static_cast<size_t>(count));
  uint64_t declared = 0;
  // Everything that can be judged without inflating is judged before the
  // first byte is written.
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    const char* raw = zip_get_name(z, i, 0);
    if (!raw) return failure(Problem::NotZip, {}, zip_strerror(z));
    std::string name = raw;
    auto path = confinedPath(name);
    if (!path) return failure(Problem::UnsafeName, name);
    Kind kind = impl_->kind(i, name);
    if (kind == Kind::Special) return failure(Problem::NotRegular, name);
    // A file whose name cleans to "" (such as "a/..") would have to be written as the target
    // folder itself.
    if (kind == Kind::File && path->empty()) return failure(Problem::UnsafeName, name);
    auto inside = below(*path, root);
    // Entries outside root are skipped only after their name and type passed, so a bad entry
    // anywhere still fails.
    if (!inside) continue;
    if (kind == Kind::File && inside->empty()) return failure(Problem::UnsafeName, name);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, i, 0, &st) != 0) return failure(Problem::NotZip, name, zip_strerror(z));
    // Only declared sizes are summed here; entries without one are caught by the counts taken
    // while inflating.
    if (kind == Kind::File && (st.valid & ZIP_STAT_SIZE)) {
      if (st.size > limits.maxEntryBytes) return failure(Problem::EntryTooLarge, name);
      declared += st.size;
      if (declared > limits.maxTotalBytes) return failure(Problem::TotalTooLarge, name);
    }
    plan.push_back(Planned{i, std::move(name), std::move(*inside), kind});
  }

  uint64_t total = 0;
  std::vector<char> buf(1 << 16);
  for (const auto& e : plan) {
    fs::path target = dir / e.path;
    std::error_code ec;
    // A file creates its parent folders itself, so a file can precede its folder's entry in the
    // archive.
    fs::create_directories(e.kind == Kind::Folder ? target : target.parent_path(), ec);
    if (ec) {
      // A file of the archive stands where a folder must go.
      if (ec == std::errc::not_a_directory || ec == std::errc::file_exists)
        return failure(Problem::UnsafeName, e.name, ec.message());
      return failure(Problem::Io, e.name, fmt::format("mkdir {}: {}", target.parent_path().string(), ec.message()));
    }
    if (e.kind == Kind::Folder) continue;

    // O_EXCL fails on an existing file and O_NOFOLLOW on a symbolic link in the last step; 0644 is
    // before the umask.
    Fd out{::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)};
    if (out.fd < 0) {
      int err = errno;
      // Two entries naming one file, or a file where a folder was made.
      if (err == EEXIST || err == EISDIR || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG)
        return failure(Problem::UnsafeName, e.name, std::strerror(err));
      return failure(Problem::Io, e.name, fmt::format("open {}: {}", target.string(), std::strerror(err)));
    }
    ZipFile in{zip_fopen_index(z, e.index, 0)};
    if (!in.f) return failure(Problem::Corrupt, e.name, zip_strerror(z));
    uint64_t written = 0;
    for (;;) {
      zip_int64_t got = zip_fread(in.f, buf.data(), buf.size());
      if (got < 0) return failure(Problem::Corrupt, e.name, zip_file_strerror(in.f));
      if (got == 0) break;
      written += static_cast<uint64_t>(got);
      total += static_cast<uint64_t>(got);
      // Checked before the chunk is written, so bytes beyond a cap never reach the disk.
      if (written > limits.maxEntryBytes) return failure(Problem::EntryTooLarge, e.name);
      if (total > limits.maxTotalBytes) return failure(Problem::TotalTooLarge, e.name);
      const char* p = buf.data();
      size_t left = static_cast<size_t>(got);
      while (left > 0) {
        ssize_t w = ::write(out.fd, p, left);
        // A write interrupted by a signal is retried.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0)
          return failure(Problem::Io, e.name, fmt::format("write {}: {}", target.string(), std::strerror(errno)));
        p += w;
        left -= static_cast<size_t>(w);
      }
    }
    // Taking the descriptor from the guard first keeps it from being closed twice.
    int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0)
      return failure(Problem::Io, e.name, fmt::format("close {}: {}", target.string(), std::strerror(errno)));
  }
  return {};
}

Result<void> Archive::installAs(const fs::path& target, const Limits& limits, std::string_view root) const {
  const fs::path parent = target.parent_path();
  std::error_code ec;
  // An error here is not checked; a missing parent makes create_directory below fail.
  fs::create_directories(parent, ec);
  // Eight random bytes give a 16-digit hex suffix.
  const fs::path incoming = parent / (".incoming-" + RandomHex(8));
  // create_directory returns false when the folder already exists, so a name collision also fails.
  if (!fs::create_directory(incoming, ec))
    return failure(Problem::Io, {}, fmt::format("mkdir {}: {}", incoming.string(), ec.message()));
  if (auto r = extractTo(incoming, limits, root); !r) {
    fs::remove_all(incoming, ec);
    return r;
  }
  const fs::path outgoing = parent / (".outgoing-" + RandomHex(8));
  // symlink_status counts a dangling symbolic link as present, so it is moved aside rather than
  // followed.
  const bool replacing = fs::exists(fs::symlink_status(target, ec));
  ec.clear();
  if (replacing) fs::rename(target, outgoing, ec);
  if (ec) {
    std::string why = fmt::format("rename {}: {}", target.string(), ec.message());
    fs::remove_all(incoming, ec);
    return failure(Problem::Io, {}, why);
  }
  fs::rename(incoming, target, ec);
  if (ec) {
    std::string why = fmt::format("rename {}: {}", incoming.string(), ec.message());
    // Puts the old target back before the failure is returned.
    if (replacing) fs::rename(outgoing, target, ec);
    fs::remove_all(incoming, ec);
    return failure(Problem::Io, {}, why);
  }
  // The new target is already in place, so errors while removing the old one are ignored.
  if (replacing) fs::remove_all(outgoing, ec);
  return {};
}

}  // namespace mq::unzip
