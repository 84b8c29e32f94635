#pragma once
// The file-system and settings side of plugins: the plugins folder scanned
// into a catalogue, packages installed from zip archives, the enabled set
// and each plugin's configuration values in the settings store, removal.
// It runs no script.
//
// Layout: <data dir>/plugins/<folder>/plugin.json, where <folder> is the
// last path element of the manifest's name (Plugin::Folder). Folders whose
// names begin with "." are never plugins (installs in progress use them).
//
// Catalogue. Load scans the folder afresh: subfolders in name order, each
// manifest read leniently (at most 1 MiB), "@file" snippets of html hooks
// resolved to the content of that file of the plugin folder (its last path
// element only; at most kMaxSnippetBytes; unreadable → empty). Two folders
// naming one plugin: the later folder wins. CachedPlugins keeps one scan
// for kCatalogueLife per data folder; page views read it, back-office
// operations scan afresh. InvalidatePluginCache drops it at once; installs,
// removals and toggles call AnnouncePluginChange, which drops it and bumps
// the change counter "plugins" (db/generation.h) so that the other
// instances on the database drop theirs, load or stop apps and rebuild
// their templates too.
//
// Enabled set: the setting `enabled_plugins`, a JSON array of names (null
// when empty; unreadable JSON counts as empty). Configuration values: the
// setting plugin.<name>.<key>; the effective value is the stored one, or
// the field's default while nothing non-empty is stored.
//
// Install. The manifest is the shallowest entry named plugin.json (ties:
// archive order); the package is unpacked relative to the folder holding
// it, so a package wrapped in one top-level folder installs like a flat
// one. The whole archive is judged by unzip's rules (no unsafe names, no
// links or special files) under kPackageUnzip's caps, unpacked into a
// fresh hidden folder and renamed into place, replacing an installed
// plugin of the same folder whole. Any failure leaves the plugins folder
// as it was. Installing neither enables nor loads the plugin.
//
// Threading: every function may be called from any thread. Installs,
// removals and changes of the enabled set are serialised by one registry
// lock; the catalogue cache has its own lock, held while a scan runs so
// concurrent readers wait for one scan. A catalogue once built is never
// modified.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/unzip.h"
#include "plugin/manifest.h"

namespace mq::plugin {

using Catalogue = std::map<std::string, Plugin, std::less<>>;  // by manifest name

inline constexpr std::chrono::seconds kCatalogueLife{5};
inline constexpr size_t kMaxSnippetBytes = 1u << 20;
// The largest package accepted, and what it may unpack to.
inline constexpr uint64_t kMaxPackageBytes = 50ull << 20;
inline constexpr unzip::Limits kPackageUnzip{.maxEntries = 1000,
                                             .maxEntryBytes = 50ull << 20,
                                             .maxTotalBytes = 100ull << 20};

// <data dir>/plugins
std::filesystem::path PluginsDir(const std::string& dataDir);

Catalogue Load(const std::string& dataDir);
std::shared_ptr<const Catalogue> CachedPlugins(const std::string& dataDir);
void InvalidatePluginCache();
inline constexpr std::string_view kPluginsGeneration = "plugins";
// The change counter "apps": an app was reloaded (its files changed).
inline constexpr std::string_view kAppsGeneration = "apps";
void AnnouncePluginChange();

// The enabled names. A settings read that fails is an error, so a change
// is never written over a set that could not be read.
Result<std::set<std::string>> EnabledSet();
// The same for page views: an unreadable setting counts as empty.
std::set<std::string> EnabledSetOrEmpty();
// Adds or removes `name` (which need not be installed) and invalidates.
Status SetEnabled(std::string_view name, bool on);

// One catalogue entry as the back office lists it.
struct Meta {
  Plugin plugin;
  bool enabled = false;
  bool app = false;
  std::string slug;  // SlugOf(), for every plugin
  std::string warn;  // CheckCompat()
};
// A fresh scan, sorted by name, with the enabled set (unreadable → error).
Result<std::vector<Meta>> List(const std::string& dataDir);

// key → effective value for every field with a key. Reads that fail count
// as nothing stored.
std::map<std::string, std::string> GetConfig(const Plugin& p);
// Stores values for the plugin's fields present in `values` (HTML
// stripped), all in one transaction; keys that are not fields are ignored.
Status SaveConfig(const Plugin& p, const std::map<std::string, std::string>& values);

// Why an install failed: `visitor` problems are the package's fault and
// their `message` is shown as is; the others are the server's (the
// message is generic, `detail` goes to the log).
struct InstallFailure {
  bool visitor = true;
  std::string message;
  std::string detail;
};
// Installs the package; returns the installed plugin's name.
std::expected<std::string, InstallFailure> Install(const std::string& dataDir, const unzip::Archive& zip);

// Deletes the plugin's folder (a name whose folder is empty, "." or ".."
// leaves the disk alone) and drops the name from the enabled set.
Status Remove(const std::string& dataDir, std::string_view name);

// The `templates` folders of the enabled plugins of the cached catalogue
// that exist, in name order.
std::vector<std::string> EnabledTemplateDirs(const std::string& dataDir);

}  // namespace mq::plugin
