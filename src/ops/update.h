#pragma once
// Self-update: the update service's answer, checking a downloaded program,
// putting it in place of the running file, and restarting in place.
//
// Versions: `digits(.digits){0,3}`, at most 32 characters; compared part by
// part as numbers (missing parts are 0), so 2.1.10 is newer than 2.1.9.
//
// A candidate program is accepted only when it is a complete x86-64 Linux
// executable (the whole ELF header, every loadable segment inside the
// file) and, run once as `<candidate> --version` with a time limit, says
// "moonquill <announced version> …". That run happens with the digest
// already matched, so only a program the service vouched for runs.
//
// Replacing keeps a complete program at the executable's path at every
// instant: the running file is linked (or copied) to a hidden temporary
// backup, that is renamed over "<path>.bak", then the checked download is
// renamed onto the path; file and folder are synced before success. A
// failure at any step leaves the running program's file where it was.
//
// Temporary files live in the executable's folder (a rename never crosses
// file systems), are created exclusively with mode 0700 and are named
// ".moonquill-update-<digits>.tmp" / ".moonquill-backup-<digits>.tmp";
// removeStaleFiles drops old ones left by a crash.
//
// Restart: requestRestart records the new program and wakes the serving
// thread (only when a server armed it; tests in process just see the
// request). That thread stops accepting, drains, closes the database and
// calls restartSelf, which marks every descriptor close-on-exec and
// replaces the process image with the same arguments and environment.
//
// Threading: apply() runs in one thread at a time (the caller holds the
// update lock); the restart request is guarded by its own lock.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/value.h"

namespace mq::ops {

inline constexpr uint64_t kMaxUpdateInfoBytes = 1 << 20;
inline constexpr uint64_t kMaxProgramBytes = 256ull << 20;
inline constexpr std::chrono::seconds kProbeTimeout{5};
inline constexpr std::string_view kPlatformKey = "linux-amd64";

bool validVersion(std::string_view v);
// <0, 0, >0 like strcmp; both must be valid versions.
int compareVersions(std::string_view a, std::string_view b);

// What the service answered, as read (unknown members ignored; members of
// the wrong type count as empty).
struct UpdateInfo {
  std::string version, notes, download, sha256;
  std::optional<std::pair<std::string, std::string>> package;  // linux-amd64 url, sha256
};
UpdateInfo parseUpdateInfo(const Value& doc);

// The service's answer, or the visitor-facing error text (the cause, if
// any, attached for the log).
Result<UpdateInfo> fetchUpdateInfo(std::string_view url, std::chrono::seconds timeout);

// Lowercase hexadecimal SHA-256 of the file.
Result<std::string> fileSHA256(const std::string& path);

// Nothing, or the text shown to the administrator.
Status validLinuxAMD64ELF(const std::string& path);

// Runs `path --version` (stdin /dev/null, no inherited descriptors, at most
// `timeout`) and checks it names `version`.
Status probeVersion(const std::string& path, std::string_view version, std::chrono::seconds timeout = kProbeTimeout);

// The running executable's path.
Result<std::string> executablePath();

// Removes ".moonquill-update-*.tmp" and ".moonquill-backup-*.tmp" older
// than `age` from the executable's folder.
void removeStaleFiles(const std::string& exePath, std::chrono::seconds age);

// The answer of one apply: `status` 200 on success, else the HTTP status
// with `message` for the administrator and `detail` for the log.
struct ApplyResult {
  int status = 200;
  std::string message;
  std::string detail;
  std::string version;  // the new version on success
};
ApplyResult applyUpdate(std::string_view updateURL, std::string_view currentVersion, const std::string& exePath);

// Restart machinery (see above).
void setProgramArgs(int argc, char** argv);  // once, before threads start
void armRestart();                           // the serving thread listens
void requestRestart(std::string exePath);
std::optional<std::string> pendingRestart();
void clearRestart();
// Returns only on failure.
Status restartSelf(const std::string& exePath);

}  // namespace mq::ops
