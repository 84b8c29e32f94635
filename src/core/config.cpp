/*
 * Loads and saves the process configuration. Load layers defaults, environment, config.json and
 * the environment again onto a Config; Save writes it back through a temporary file renamed into
 * place. An atomic copy of the installed flag lets other threads read it without touching the
 * shared Config.
 */
#include "core/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace mq {
namespace {

// Mirror of config().Installed, written with release and read with acquire by isInstalled.
std::atomic<bool> gInstalled{false};

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Decodes each known member that has the right type; others keep their value.
void decodeOver(Config& c, const nlohmann::json& j) {
  if (!j.is_object()) return;
  // A JSON null clears the field; a missing key, or a value of another type, leaves the current
  // value.
  auto str = [&](const char* key, std::string& field) {
    auto it = j.find(key);
    if (it != j.end() && it->is_string()) field = it->get<std::string>();
    else if (it != j.end() && it->is_null()) field.clear();
  };
  if (auto it = j.find("installed"); it != j.end() && it->is_boolean()) c.Installed = it->get<bool>();
  str("db_type", c.DBType);
  str("sqlite_path", c.SQLitePath);
  str("mysql_dsn", c.MySQLDsn);
  str("secret", c.Secret);
  str("data_dir", c.DataDir);
  str("upload_dir", c.UploadDir);
  str("version", c.Version);
}

}  // namespace

Config& config() {
  static Config instance;
  return instance;
}

bool isInstalled() { return gInstalled.load(std::memory_order_acquire); }
void setInstalled(bool installed) {
  config().Installed = installed;
  gInstalled.store(installed, std::memory_order_release);
}

void Config::applyEnvDirs() {
  if (auto d = envOr("MOONQUILL_DATA_DIR"); !d.empty()) DataDir = d;
  if (auto u = envOr("MOONQUILL_UPLOAD_DIR"); !u.empty()) UploadDir = u;
}

std::string Config::File() const {
  std::filesystem::path dir = DataDir.empty() ? std::string("data") : DataDir;
  return (dir / "config.json").string();
}

void Config::Load() {
  *this = Config{};
  // The environment is applied before reading because File() uses DataDir to find config.json. It
  // is applied again afterwards so that the file's data_dir cannot override it.
  applyEnvDirs();
  std::ifstream in(File(), std::ios::binary);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    auto j = nlohmann::json::parse(ss.str(), nullptr, /*allow_exceptions=*/false);
    if (!j.is_discarded()) decodeOver(*this, j);
  }
  // Empty values, whether from the file or from null, fall back to the defaults.
  if (DataDir.empty()) DataDir = "data";
  if (UploadDir.empty()) UploadDir = "uploads";
  applyEnvDirs();
  // Only the global instance updates the flag, so loading a scratch Config leaves isInstalled
  // alone.
  if (this == &config()) gInstalled.store(Installed, std::memory_order_release);
}

Status Config::Save() const {
  std::filesystem::path dir = DataDir.empty() ? std::string("data") : DataDir;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(fmt::format("mkdir {}: {}", dir.string(), ec.message()));
  ::chmod(dir.c_str(), 0755);

  nlohmann::ordered_json j;
  j["installed"] = Installed;
  j["db_type"] = DBType;
  j["sqlite_path"] = SQLitePath;
  j["mysql_dsn"] = MySQLDsn;
  j["secret"] = Secret;
  j["data_dir"] = DataDir;
  j["upload_dir"] = UploadDir;
  j["version"] = Version;
  // Replaced, not thrown: a value typed into the wizard may be any bytes.
  std::string text = j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);

  // Write a sibling file and rename it over, so a crash never leaves a
  // half-written configuration; the secret makes 0600 mandatory.
  std::string path = File();
  std::string tmp = path + ".tmp";
  // Under O_TRUNC an existing .tmp keeps its old mode, and a new file's mode is masked by umask,
  // so fchmod sets 0600 explicitly.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("open {}: {}", tmp, std::strerror(errno)));
  ::fchmod(fd, 0600);
  size_t off = 0;
  while (off < text.size()) {
    // write may store fewer bytes than asked, so the loop resumes at off; EINTR is retried.
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The message is built before close and unlink, which could overwrite errno.
      std::string msg = fmt::format("write {}: {}", tmp, std::strerror(errno));
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(msg);
    }
    off += static_cast<size_t>(n);
  }
  // fsync runs before rename so that the renamed file holds the full content after a crash.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return fail(fmt::format("write {}: {}", tmp, std::strerror(errno)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string msg = fmt::format("rename {}: {}", path, std::strerror(errno));
    ::unlink(tmp.c_str());
    return fail(msg);
  }
  return {};
}

}  // namespace mq
