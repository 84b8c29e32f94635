#pragma once
// A plugin's manifest, plugin.json: its two reads and the values derived
// from it that the rest of the plugin system relies on.
//
// Reads. Every key is optional and matched without regard to letter case;
// unknown keys are ignored, null counts as absent, and a value of the wrong
// JSON type makes the whole file unreadable.
//   - ParseStrict (loading an app): at most kMaxManifestBytes, no UTF-8
//     byte-order mark, a JSON object of the shape below, a name that is not
//     blank.
//   - ParseLenient (catalogue scan, package install): JSON of the shape
//     below with a non-empty name.
// Both reads also refuse a manifest whose identity cannot be used safely:
// a name holding a control character (NUL included), a name whose folder
// (its last path element) is empty, ".", "..", begins with "." or is longer
// than kMaxFolderBytes, and a slug (SlugOf) longer than kMaxSlugBytes, the
// width of the log table's slug column.
//
// App fields (runtime, permissions, budget) are read here for the app
// runtime; this module runs no script.
//
// Everything here is a pure function of its arguments; any thread.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace mq::plugin {

inline constexpr size_t kMaxManifestBytes = 1u << 20;
inline constexpr size_t kMaxSlugBytes = 64;
inline constexpr size_t kMaxFolderBytes = 128;
// Budget of one script call when the manifest names none that is usable.
inline constexpr std::chrono::milliseconds kDefaultTimeout{1500};
inline constexpr int64_t kMaxTimeoutMs = 30000;

// The script permissions an app may declare.
inline constexpr std::string_view kPermissions[] = {"db",           "db.admin",      "net",
                                                    "net.local",    "cache",         "mail",
                                                    "media.write",  "settings.read", "settings.write",
                                                    "site.read",    "site.write"};
// The declarative hook types this version understands.
inline constexpr std::string_view kHookTypes[] = {"html", "filter", "http", "guard", "badge"};

struct RuntimeSpec {
  std::string engine;  // only "js" is meaningful
  std::string entry;   // entry script, relative to the plugin folder
  int64_t timeoutMs = 0;
};

struct ConfigField {
  std::string key, label, type, defaultValue, help;
  std::vector<std::string> options;
};

struct HookDef {
  std::string hook, type, html, match, replace, url, nicknames, require, label, message;
};

struct Plugin {
  std::string kind, name, slug, version, author, description;
  std::string minVersion;  // `requires`: the lowest program version the plugin needs
  std::optional<RuntimeSpec> runtime;
  std::vector<std::string> permissions;
  std::vector<ConfigField> config;
  std::vector<HookDef> hooks;

  // "app" when `kind`, trimmed, is "app" in any letter case; else "declarative".
  std::string KindOf() const;
  bool IsApp() const { return KindOf() == "app"; }
  // NormalizeSlug(slug), else NormalizeSlug(name), else "plugin-" and the
  // first 8 hex digits of the SHA-1 of the name.
  std::string SlugOf() const;
  // The last path element of the name: the plugin's folder.
  std::string Folder() const;
  // runtime.timeout_ms when within 1..30000, else 1.5 s.
  std::chrono::milliseconds Timeout() const;
  // Whether a declared permission equals `perm` (both trimmed, any case).
  bool HasPermission(std::string_view perm) const;
  // "pl_" + slug with "-" as "_" + "_".
  std::string TablePrefix() const;
  // TablePrefix() + the normalised short name ("" when that is empty).
  std::string TableName(std::string_view shortName) const;
  // runtime.entry trimmed with "\" as "/"; "" when absent, absolute or
  // holding "..".
  std::string EntryPath() const;
  // The compatibility warning ("" when compatible): unknown hook types
  // first, else a `requires` above the program version.
  std::string CheckCompat() const;
};

Result<Plugin> ParseStrict(std::string_view bytes);
Result<Plugin> ParseLenient(std::string_view bytes);
// The pieces of the reads: the JSON decoding alone (the decoder's message
// on failure), and the identity test (its own message).
Result<Plugin> DecodeManifest(std::string_view bytes);
Status UsableIdentity(const Plugin& p);

// Lower-case a-z, 0-9 and "_" kept, every other run one "-", "-" trimmed.
std::string NormalizeSlug(std::string_view text);
// Dotted versions compared on their first three numbers (missing or
// unreadable components count as 0).
bool VersionLess(std::string_view a, std::string_view b);
// The last element of a "/"-separated name ("a/b" → "b", "a/b/" → "b").
std::string LastElement(std::string_view name);
// Splits a nickname list at line breaks, ",", ";", "，" and "；"; pieces
// trimmed, empty ones dropped.
std::vector<std::string> SplitNames(std::string_view text);

}  // namespace mq::plugin
