#pragma once
// The configuration record kept in <data dir>/config.json, resolved from
// defaults, the file and the environment (MOONQUILL_DATA_DIR and
// MOONQUILL_UPLOAD_DIR always win over the file).
#include <string>

#include "core/error.h"

namespace mq {

inline constexpr const char* kVersion = "2.1.3";

struct Config {
  bool Installed = false;
  std::string DBType;      // "sqlite" or "mysql"; empty means SQLite
  std::string SQLitePath;  // empty or "data/moonquill.db": moonquill.db in DataDir
  std::string MySQLDsn;    // user:pass@tcp(host:port)/db?params
  std::string Secret;      // session-token key (64 hex digits)
  std::string DataDir = "data";
  std::string UploadDir = "uploads";
  std::string Version = kVersion;

  // Resets to the defaults, then applies environment, file, environment.
  // Never fails: an unreadable or malformed file leaves the defaults (or
  // whatever part of it decoded).
  void Load();
  // Writes config.json (mode 0600, keys in field order, two-space indent),
  // creating the data directory first.
  Status Save() const;
  // Path of config.json.
  std::string File() const;
  // Overrides the directories from the environment.
  void applyEnvDirs();
};

// The process-wide configuration. Loaded once at start; changed in place
// only by the installation wizard (which then flips Installed).
Config& config();

// Installed flag, readable from any thread.
bool isInstalled();
void setInstalled(bool installed);

}  // namespace mq
