#pragma once
// The command line: which command to run and where the service listens and
// keeps its files.
//
//   moonquill [serve] [--listen ADDR:PORT] [--data DIR] [--uploads DIR]
//                     [--trusted-proxies LIST]
//   moonquill backup [--out FILE] [--data DIR] [--uploads DIR]
//   moonquill restore FILE --data DIR [--uploads DIR]
//   moonquill migrate ...        (the rest is handed over untouched)
//   moonquill --help | --version
//
// Flags win over the environment (PORT / MOONQUILL_PORT for the listen
// address, MOONQUILL_DATA_DIR, MOONQUILL_UPLOAD_DIR,
// MOONQUILL_TRUSTED_PROXIES), which wins over
// config.json. Both "--flag value" and "--flag=value" are accepted. Parsing
// is pure: the environment comes in as a lookup function.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace mq::cli {

enum class Command { Serve, Help, Version, Backup, Restore, Migrate };

struct Options {
  Command command = Command::Serve;
  std::string listen;                  // always set for Serve (":16868" by default)
  std::optional<std::string> dataDir;  // given by flag or environment
  std::optional<std::string> uploadDir;
  // Serve: the proxies whose forwarding headers are believed (checked here,
  // identity.h TrustedProxies; unset = the built-in rule).
  std::optional<std::string> trustedProxies;
  std::string out;                     // backup: archive to write ("" = default name)
  std::string archive;                 // restore: archive to read
  std::vector<std::string> rest;       // migrate: its arguments
};

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
// The process environment (unset or empty → nullopt).
std::optional<std::string> processEnv(std::string_view name);

// Parses argv[1..]. An error carries a one-line reason; the caller prints
// it with usage() to standard error and exits with status 2.
Result<Options> parse(const std::vector<std::string>& args, const EnvLookup& env = processEnv);

// Checks "host:port", ":port" or "[v6]:port" with a port of 0-65535.
bool validListenAddress(std::string_view addr);

// The usage text of every command and flag.
std::string usage();
// "moonquill 2.1.3 (commit <hash>)"; the commit is taken from git when the
// build is configured, "unknown" outside a checkout.
std::string versionText();

}  // namespace mq::cli
