/*
 * Checks for, installs and restarts into a new program. applyUpdate drives the steps:
 * fetchUpdateInfo reads the service's JSON, the version must be valid and newer than the running
 * one, the package is downloaded into an exclusively created hidden file beside the executable,
 * and its SHA-256, ELF header and `--version` output are checked before replaceProgram keeps the
 * old program as ".bak" and renames the new one over it. TempFile unlinks whatever is not marked
 * kept, so every early return cleans up. Restart state, the saved argv, the requested path and an
 * armed flag, is shared under restartMu between requestRestart, pendingRestart and restartSelf.
 */
#include "ops/update.h"

#include <elf.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/random.h"
#include "ops/fetch.h"

extern char** environ;

namespace mq::ops {
namespace fs = std::filesystem;

namespace {

// These prefixes with kTmpSuffix are what removeStaleFiles recognises as leftovers.
constexpr std::string_view kUpdatePrefix = ".moonquill-update-";
constexpr std::string_view kBackupPrefix = ".moonquill-backup-";
constexpr std::string_view kTmpSuffix = ".tmp";

// The default argument is read at the call, so call this before anything else can change errno.
std::string errnoText(int e = errno) { return std::strerror(e); }

// Descriptor owner.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Safe to call repeatedly; the descriptor is closed once and then forgotten.
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// A hidden file of the executable's folder, created exclusively (a planted
// name or link makes it fail, never followed) and removed unless kept.
struct TempFile {
  std::string path;
  Fd file;
  bool keep = false;
  // The descriptor is closed before the name is unlinked.
  ~TempFile() {
    file.reset();
    if (!path.empty() && !keep) ::unlink(path.c_str());
  }
};

Status createTemp(TempFile& t, const fs::path& dir, std::string_view prefix) {
  // A random 64-bit number names each try; EEXIST tries a fresh name up to 8 times, and any other
  // error ends at once.
  for (int i = 0; i < 8; ++i) {
    std::string bytes = randomBytes(8);
    uint64_t n = 0;
    std::memcpy(&n, bytes.data(), sizeof n);
    std::string path = (dir / fmt::format("{}{}{}", prefix, n, kTmpSuffix)).string();
    // O_EXCL with O_NOFOLLOW fails on any existing name, link included, instead of opening it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
    if (fd >= 0) {
      t.path = std::move(path);
      t.file.fd = fd;
      return {};
    }
    if (errno != EEXIST) return fail(errnoText());
  }
  return fail("名称冲突");
}

Status syncFolder(const fs::path& dir) {
  // Syncing the folder makes the renames inside it durable.
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd < 0 || ::fsync(d.fd) != 0) return fail(errnoText());
  return {};
}

// Reads `fd` to its end in 64 KiB chunks, handing each to `each`; the first
// read error or failure of `each` ends it.
Status readChunks(int fd, const std::function<Status(const char*, ssize_t)>& each) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errnoText());
    if (n == 0) return {};
    // A failure from `each` is returned unchanged and stops reading.
    if (auto s = each(buf, n); !s) return s;
  }
}

// A whole-file copy with the source's mode, synced (for a backup where a
// hard link is not possible).
Status copyInto(const std::string& from, TempFile& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return fail(errnoText());
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return fail(errnoText());
  auto copied = readChunks(in.fd, [&](const char* buf, ssize_t n) -> Status {
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to.file.fd, buf + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return fail(errnoText());
      done += w;
    }
    return {};
  });
  if (!copied) return copied;
  // The mode keeps all permission bits of the source, set-id bits included, and fsync makes the
  // copy durable before it is renamed.
  if (::fchmod(to.file.fd, st.st_mode & 07777) != 0 || ::fsync(to.file.fd) != 0) return fail(errnoText());
  return {};
}

// Failure of one apply step.
ApplyResult refused(int status, std::string message, std::string detail = {}) {
  return ApplyResult{.status = status, .message = std::move(message), .detail = std::move(detail), .version = {}};
}

// The checked download in place of `exe`, with the old program as ".bak".
ApplyResult replaceProgram(const std::string& exe, TempFile& candidate) {
  const fs::path dir = fs::path(exe).parent_path();
  const std::string bak = exe + ".bak";
  TempFile backup;
  // createTemp only reserves an unused random name here; it is closed and unlinked so the link
  // below can take that name.
  if (auto s = createTemp(backup, dir, kBackupPrefix); !s)
    return refused(500, "备份当前程序失败（详情见服务日志）", "创建备份临时文件: " + s.error().message());
  backup.file.reset();
  ::unlink(backup.path.c_str());
  // A link costs nothing and is the running file itself; where links are
  // not allowed, a synced copy.
  if (::link(exe.c_str(), backup.path.c_str()) != 0) {
    if (auto s = createTemp(backup, dir, kBackupPrefix); !s)
      return refused(500, "备份当前程序失败（详情见服务日志）", "创建备份临时文件: " + s.error().message());
    if (auto s = copyInto(exe, backup); !s)
      return refused(500, "备份当前程序失败（详情见服务日志）", "复制当前程序: " + s.error().message());
    backup.file.reset();
  }
  // The rename replaces any earlier ".bak" in one step; keep is set afterwards because the
  // temporary name no longer exists.
  if (::rename(backup.path.c_str(), bak.c_str()) != 0)
    return refused(500, "备份当前程序失败（详情见服务日志）", "重命名为 .bak: " + errnoText());
  backup.keep = true;
  // rename swaps the program in one step; if it fails, the old file at `exe` is untouched and
  // ".bak" already holds a copy. keep then stops the destructor from unlinking the installed
  // program.
  if (::rename(candidate.path.c_str(), exe.c_str()) != 0)
    return refused(500, "替换程序失败，当前程序未改动（详情见服务日志）", "重命名新程序: " + errnoText());
  candidate.keep = true;
  if (auto s = syncFolder(dir); !s) return refused(500, "替换程序后同步磁盘失败（详情见服务日志）", s.error().message());
  // An ApplyResult with default values marks success.
  return {};
}

std::mutex restartMu;
std::optional<std::string> restartPath;
std::atomic<bool> restartArmed{false};
std::vector<std::string> programArgs;

}  // namespace

// One to four dot-separated runs of digits, at most 32 characters: "1.2.3" passes, "1..2", ".1",
// "1." and "1.2.3.4.5" fail.
bool validVersion(std::string_view v) {
  if (v.empty() || v.size() > 32) return false;
  int parts = 1;
  bool digit = false;
  for (char ch : v) {
    if (ch == '.') {
      if (!digit || ++parts > 4) return false;
      digit = false;
    } else if (ch >= '0' && ch <= '9') {
      digit = true;
    } else {
      return false;
    }
  }
  return digit;
}

int compareVersions(std::string_view a, std::string_view b) {
  // Parts are compared as digit strings without conversion, so any length works: leading zeros are
  // stripped, an empty part counts as "0", and the longer string is larger. "1.10" against "1.9"
  // gives 1; "1.2" equals "1.2.0".
  auto next = [](std::string_view& s) {
    size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    while (part.size() > 1 && part.front() == '0') part.remove_prefix(1);
    return part.empty() ? std::string_view("0") : part;
  };
  while (!a.empty() || !b.empty()) {
    std::string_view x = next(a), y = next(b);
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    if (int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
  }
  return 0;
}

UpdateInfo parseUpdateInfo(const Value& doc) {
  UpdateInfo u;
  // A missing or non-string member reads as "".
  auto text = [&](const Value& m, std::string_view k) { return m.get(k).isString() ? m.get(k).asString() : ""; };
  u.version = text(doc, "version");
  u.notes = text(doc, "notes");
  u.download = text(doc, "download");
  u.sha256 = text(doc, "sha256");
  const Value& pkg = doc.get("packages").get(kPlatformKey);
  // A package for this platform is kept apart; applyUpdate prefers it over the top-level download
  // and sha256.
  if (pkg.isMap()) u.package.emplace(text(pkg, "url"), text(pkg, "sha256"));
  return u;
}

Result<UpdateInfo> fetchUpdateInfo(std::string_view url, std::chrono::seconds timeout) {
  std::string address(trimASCIISpace(url));
  if (address.empty()) return fail("未配置更新接口地址（网站设置 → 更新接口地址）");
  if (auto ok = checkServiceURL(address); !ok) return fail("更新接口" + ok.error().message());
  auto got = fetchBody(address, kMaxUpdateInfoBytes, timeout);
  if (!got) return fail("无法连接更新服务器", got.error());
  if (got->status != 200) return fail("更新服务器返回 " + got->statusLine);
  auto doc = parseJSON(got->body);
  // A body cut at the limit is treated as invalid even when it happens to parse.
  if (got->overLimit || !doc || !doc->isMap()) return fail("更新接口返回内容不是有效的 JSON");
  return parseUpdateInfo(*doc);
}

Result<std::string> fileSHA256(const std::string& path) {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return fail(errnoText());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("SHA-256 初始化失败");
  auto hashed = readChunks(in.fd, [&](const char* buf, ssize_t n) -> Status {
    EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n));
    return {};
  });
  if (!hashed) return std::unexpected(hashed.error());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  std::string hex;
  // Lower-case hex, matching the lower-cased digest applyUpdate compares it with.
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

Status validLinuxAMD64ELF(const std::string& path) {
  constexpr std::string_view kIncomplete = "下载文件不是完整的 x86_64 Linux 可执行程序";
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (in.fd < 0 || ::fstat(in.fd, &st) != 0) return fail("读取下载文件失败", Error(errnoText()));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  Elf64_Ehdr h{};
  ssize_t got = ::pread(in.fd, &h, sizeof h, 0);
  // Twenty bytes cover e_ident, e_type and e_machine, enough for the identity tests before the
  // full header is required.
  if (got < 20) return fail("下载文件过小，不是有效的程序文件");
  if (std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0) return fail("下载文件不是 ELF 程序（云端是否误传了压缩包？）");
  if (h.e_ident[EI_CLASS] != ELFCLASS64) return fail("下载文件不是 64 位 ELF");
  // Bytes 18-19 read as little-endian whatever the file claims.
  const auto* raw = reinterpret_cast<const unsigned char*>(&h);
  if ((raw[18] | (raw[19] << 8)) != EM_X86_64) return fail("下载文件不是 x86_64 架构的 ELF");
  if (got != static_cast<ssize_t>(sizeof h) || h.e_ident[EI_DATA] != ELFDATA2LSB ||
      h.e_ident[EI_VERSION] != EV_CURRENT || h.e_version != EV_CURRENT ||
      (h.e_type != ET_EXEC && h.e_type != ET_DYN) || h.e_ehsize != sizeof(Elf64_Ehdr) ||
      h.e_phentsize != sizeof(Elf64_Phdr) || h.e_phnum == 0 || h.e_phnum >= PN_XNUM || h.e_entry == 0)
    return fail(std::string(kIncomplete));
  const uint64_t tableBytes = uint64_t(h.e_phnum) * sizeof(Elf64_Phdr);
  // Bounds are tested by subtraction from the size, so an e_phoff near the 64-bit limit cannot
  // wrap the sum.
  if (h.e_phoff > size || tableBytes > size - h.e_phoff) return fail(std::string(kIncomplete));
  std::vector<Elf64_Phdr> ph(h.e_phnum);
  if (::pread(in.fd, ph.data(), tableBytes, static_cast<off_t>(h.e_phoff)) != static_cast<ssize_t>(tableBytes))
    return fail(std::string(kIncomplete));
  int loads = 0;
  for (const auto& p : ph) {
    if (p.p_type != PT_LOAD) continue;
    ++loads;
    // Each loadable segment's file bytes must lie inside the file and not exceed its memory size;
    // at least one such segment is required.
    if (p.p_offset > size || p.p_filesz > size - p.p_offset || p.p_filesz > p.p_memsz)
      return fail(std::string(kIncomplete));
  }
  if (loads == 0) return fail(std::string(kIncomplete));
  return {};
}

Status probeVersion(const std::string& path, std::string_view version, std::chrono::seconds timeout) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return fail("试运行失败: " + errnoText());
  Fd readEnd(pipefd[0]), writeEnd(pipefd[1]);
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // stdin and stderr go to /dev/null and stdout to the pipe; closefrom 3 leaves the child no other
  // descriptor of this process.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, writeEnd.fd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The child starts with no blocked signals and every handler at default, whatever this process
  // set; it also gets an empty environment.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string arg0 = path, arg1 = "--version";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent's copy must close, or read would never see end of file after the child exits.
  writeEnd.reset();
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) return fail("试运行失败: " + errnoText(rc));

  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timedOut = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{readEnd.fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // A poll timeout loops back, where the exhausted deadline sets timedOut.
    if (n <= 0) continue;
    char buf[512];
    ssize_t r = ::read(readEnd.fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    // Output is kept only up to about 4 KiB; further reads still drain the pipe.
    if (out.size() < 4096) out.append(buf, static_cast<size_t>(r));
  }
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  // The child is always reaped, after SIGKILL on timeout too.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) return fail(fmt::format("--version 超过 {} 秒未结束", timeout.count()));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail(WIFSIGNALED(status) ? fmt::format("--version 因信号 {} 终止", WTERMSIG(status))
                                    : fmt::format("--version 退出状态 {}", WEXITSTATUS(status)));
  std::string_view line(out);
  line = line.substr(0, line.find('\n'));
  const std::string want = fmt::format("moonquill {}", version);
  // The first line must be the program name and the version, alone or followed by a space: for
  // "1.4", "... 1.4 build" passes and "... 1.40" fails.
  if (!(line == want || line.starts_with(want + " ")))
    return fail(fmt::format("--version 输出与版本 {} 不符", version));
  return {};
}

Result<std::string> executablePath() {
  std::error_code ec;
  // The target of /proc/self/exe is the file this process was started from.
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return p.string();
}

void removeStaleFiles(const std::string& exePath, std::chrono::seconds age) {
  std::error_code ec;
  const auto cutoff = fs::file_time_type::clock::now() - age;
  for (fs::directory_iterator it(fs::path(exePath).parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!(name.starts_with(kUpdatePrefix) || name.starts_with(kBackupPrefix)) || !name.ends_with(kTmpSuffix)) continue;
    std::error_code e2;
    if (!it->is_regular_file(e2) && !it->is_symlink(e2)) continue;
    // A link gets a time before the cutoff, so it is removed whatever its target's age; removal
    // deletes the link, not its target.
    auto t = fs::symlink_status(it->path(), e2).type() == fs::file_type::symlink ? cutoff - age
                                                                                 : it->last_write_time(e2);
    if (!e2 && t < cutoff) fs::remove(it->path(), e2);
  }
}

ApplyResult applyUpdate(std::string_view updateURL, std::string_view currentVersion, const std::string& exePath) {
  auto info = fetchUpdateInfo(updateURL, std::chrono::seconds(15));
  // Failures of the service or download come back as 502, refusals of the content as 400, local
  // failures as 500.
  if (!info) return refused(502, info.error().message(), info.error().cause() ? info.error().cause()->message() : "");
  if (info->version.empty()) return refused(502, "更新接口未提供版本号");
  if (!validVersion(info->version)) return refused(502, "更新接口返回的版本号无效");
  // An equal or older version is refused.
  if (compareVersions(info->version, currentVersion) <= 0)
    return refused(400, "当前已是最新版本（云端 " + info->version + "）");
  auto [url, digest] = info->package ? *info->package : std::pair{info->download, info->sha256};
  url = std::string(trimASCIISpace(url));
  if (url.empty()) return refused(502, "更新接口未提供 linux-amd64 下载地址");
  if (auto ok = checkServiceURL(url); !ok) return refused(502, "下载" + ok.error().message());
  digest = asciiLower(trimASCIISpace(digest));
  if (digest.empty()) return refused(502, "更新接口未提供 SHA256 校验值，为安全起见拒绝自动更新");

  TempFile tmp;
  if (auto s = createTemp(tmp, fs::path(exePath).parent_path(), kUpdatePrefix); !s)
    return refused(500, "无法创建临时文件（详情见服务日志）", s.error().message());
  // At most kMaxProgramBytes - 1 bytes are written; onBody stops the transfer beyond that.
  auto got = download(url, tmp.file.fd, kMaxProgramBytes - 1, std::chrono::minutes(10));
  if (!got) return refused(502, "下载失败：无法连接下载地址", got.error().message());
  // Error statuses wrote nothing to the file because downloads fail on them.
  if (got->status != 200) return refused(502, "下载失败：云端返回 " + got->statusLine);
  if (got->overLimit) return refused(502, "下载失败：文件超过大小上限");
  if (got->bytes == 0) return refused(502, "下载失败：网络中断或内容为空");
  if (::fsync(tmp.file.fd) != 0 || ::fchmod(tmp.file.fd, 0755) != 0)
    return refused(500, "保存下载文件失败（详情见服务日志）", errnoText());
  // Closed before hashing and running it: Linux refuses to execute a file still open for writing.
  tmp.file.reset();

  auto sum = fileSHA256(tmp.path);
  if (!sum) return refused(500, "读取下载文件失败（详情见服务日志）", sum.error().message());
  if (*sum != digest) return refused(400, "SHA256 校验失败，云端文件与校验值不一致（已放弃更新）");
  if (auto ok = validLinuxAMD64ELF(tmp.path); !ok) return refused(400, ok.error().message());
  if (auto ok = probeVersion(tmp.path, info->version); !ok)
    return refused(400, "新程序试运行未通过版本检查（已放弃更新）", ok.error().message());
  // Only after every check passed is the running program touched.
  ApplyResult r = replaceProgram(exePath, tmp);
  if (r.status == 200) r.version = info->version;
  return r;
}

void setProgramArgs(int argc, char** argv) {
  std::lock_guard lock(restartMu);
  // Kept so restartSelf can start the new program with the same arguments.
  programArgs.assign(argv, argv + argc);
}

void armRestart() { restartArmed = true; }

void requestRestart(std::string exePath) {
  {
    std::lock_guard lock(restartMu);
    restartPath = std::move(exePath);
  }
  // Before armRestart the path is only recorded and can be read through pendingRestart; once
  // armed, SIGUSR1 is sent to this process.
  if (restartArmed) ::kill(::getpid(), SIGUSR1);
}

std::optional<std::string> pendingRestart() {
  std::lock_guard lock(restartMu);
  return restartPath;
}

void clearRestart() {
  std::lock_guard lock(restartMu);
  restartPath.reset();
}

Status restartSelf(const std::string& exePath) {
  std::vector<std::string> args;
  {
    std::lock_guard lock(restartMu);
    args = programArgs;
  }
  // Without saved arguments the new program gets only its path as argv[0].
  if (args.empty()) args.push_back(exePath);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Nothing of this process may leak into the new one: not the listening
  // socket, not the database file. Marked rather than closed, so a failed
  // exec leaves every descriptor usable.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    std::error_code ec;
    // Where close_range fails, every descriptor listed in /proc/self/fd above 2 is marked one by
    // one, keeping the standard streams.
    for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
      int fd = std::atoi(it->path().filename().c_str());
      if (fd > 2) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  // The stop signals stay blocked: the new program takes them with sigwait.
  ::execve(exePath.c_str(), argv.data(), environ);
  // execve returns only on failure, leaving this process running as before.
  int e = errno;
  return fail(errnoText(e));
}

}  // namespace mq::ops
