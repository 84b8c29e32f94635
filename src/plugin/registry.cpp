/*
 * Keeps the plugins folder, the enabled set and per-plugin settings in step. Load scans the
 * folders into a Catalogue through ParseLenient and loadHookFiles, and CachedPlugins shares one
 * scan per data folder until it expires or is invalidated. Every install, removal or toggle makes
 * its change under registryLock and then calls AnnouncePluginChange outside the lock. Install
 * finds the shallowest plugin.json in the archive, checks it with DecodeManifest and
 * UsableIdentity, lets the archive unpack itself, and turns unzip failures into visitor or server
 * InstallFailures.
 */
#include "plugin/registry.h"

#include <algorithm>
#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/identity.h"
#include "core/utf8.h"
#include "core/log.h"
#include "db/database.h"
#include "db/generation.h"
#include "db/settings.h"

namespace mq::plugin {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::string_view kEnabledKey = "enabled_plugins";
constexpr std::string_view kBadManifest = "plugin.json 解析失败（需包含 name 字段）";

// Installs, removals and enabled-set changes, one at a time.
std::mutex& registryLock() {
  // A function-local static is initialised once even when first reached from several threads.
  static std::mutex m;
  return m;
}

struct CatalogueCache {
  std::mutex mu;
  std::string dataDir;
  // Shared so that callers keep reading their snapshot after a rescan replaces it.
  std::shared_ptr<const Catalogue> catalogue;
  std::chrono::steady_clock::time_point expires;
};

CatalogueCache& cache() {
  static CatalogueCache c;
  return c;
}

// At most `cap` bytes of a regular file; nullopt when it cannot be read or
// is longer.
std::optional<std::string> readCapped(const fs::path& p, size_t cap) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  // Reads one byte more than the cap, so with cap 10 a file of 11 or more bytes yields 11 bytes
  // and nullopt, while exactly 10 bytes pass.
  std::string out(cap + 1, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  // Only bad() means an I/O error; reaching the end before the buffer is full is the normal case.
  if (in.bad()) return std::nullopt;
  out.resize(static_cast<size_t>(in.gcount()));
  if (out.size() > cap) return std::nullopt;
  return out;
}

void loadHookFiles(Plugin& p, const fs::path& folder) {
  for (auto& h : p.hooks) {
    if (h.type != "html" || !h.html.starts_with('@')) continue;
    // "@ snippets/x.html" becomes "x.html", which is read from the top of the plugin folder.
    std::string file = LastElement(trimSpace(std::string_view(h.html).substr(1)));
    // Cleared first, so a refused or unreadable file leaves an empty snippet instead of the "@"
    // reference.
    h.html.clear();
    if (file.empty() || file == "." || file == ".." || file == "/") continue;
    if (auto text = readCapped(folder / file, kMaxSnippetBytes)) h.html = std::move(*text);
  }
}

std::set<std::string> parseEnabled(std::string_view text) {
  std::set<std::string> out;
  // Parsed without exceptions: invalid JSON, null or a non-array gives an empty set, and
  // non-string elements are skipped.
  json j = json::parse(text, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& e : j)
    if (e.is_string()) out.insert(e.get<std::string>());
  return out;
}

Status saveEnabled(const std::set<std::string>& names) {
  // An empty set is stored as null, which parseEnabled reads back as empty.
  std::string text = "null";
  if (!names.empty()) {
    json arr = json::array();
    for (const auto& n : names) arr.push_back(n);
    // The replace handler turns invalid UTF-8 in a name into replacement characters instead of
    // throwing.
    text = arr.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  return SetSetting(kEnabledKey, text);
}

// Changes the enabled set under the registry lock (held by the caller).
Status changeEnabled(std::string_view name, bool on) {
  // A failed read is passed on, so the stored set is never overwritten by one built from nothing.
  auto set = EnabledSet();
  if (!set) return std::unexpected(set.error());
  bool changed = on ? set->insert(std::string(name)).second : set->erase(std::string(name)) > 0;
  // Nothing is written when the name was already present on insert, or absent on erase.
  if (!changed) return {};
  return saveEnabled(*set);
}

// Uses the manifest name verbatim, not the slug: name "Foo" and key "color" give
// "plugin.Foo.color".
std::string settingKey(const Plugin& p, std::string_view key) { return fmt::format("plugin.{}.{}", p.name, key); }

// Entry names come from the archive, so they are made valid UTF-8 and cut to 100 characters before
// they appear in a message.
std::string shown(std::string_view entry) { return std::string(firstRunes(toValidUTF8(entry), 100)); }

InstallFailure visitor(std::string message) { return InstallFailure{true, std::move(message), {}}; }
InstallFailure inside(std::string detail) {
  return InstallFailure{false, "插件安装失败，请稍后重试", std::move(detail)};
}

InstallFailure unzipFailure(const unzip::Failure& f) {
  using unzip::Problem;
  switch (f.problem) {
    case Problem::UnsafeName:
      return visitor(fmt::format("插件包含不安全的文件路径：{}", shown(f.entry)));
    case Problem::NotRegular:
      return visitor(fmt::format("插件包含链接或特殊文件：{}", shown(f.entry)));
    case Problem::EntryTooLarge:
      return visitor(fmt::format("插件包中的单个文件不能超过 {} MiB", kPackageUnzip.maxEntryBytes >> 20));
    case Problem::TotalTooLarge:
      return visitor(fmt::format("插件包解压后不能超过 {} MiB", kPackageUnzip.maxTotalBytes >> 20));
    case Problem::TooManyEntries:
      return visitor(fmt::format("插件包中的文件不能超过 {} 个", kPackageUnzip.maxEntries));
    case Problem::NotZip:
    case Problem::Corrupt:
      // Both problems get one message; only Io falls through to a server-side failure carrying the
      // entry and detail.
      return visitor("无效的 zip 包");
    case Problem::Io:
      break;
  }
  return inside(fmt::format("插件解压失败 {}: {}", f.entry, f.detail));
}

// The cleaned path of the package's manifest: the shallowest plugin.json.
std::optional<std::pair<size_t, std::string>> findManifest(const unzip::Archive& zip) {
  std::optional<std::pair<size_t, std::string>> best;
  // Depth is the number of "/" in the cleaned path: "plugin.json" is 0 and "pkg/plugin.json" is 1.
  // The strict < keeps the earlier entry on ties.
  size_t bestDepth = SIZE_MAX;
  const size_t n = zip.entryCount();
  for (size_t i = 0; i < n; ++i) {
    std::string raw = zip.name(i);
    if (raw.ends_with('/')) continue;
    auto path = unzip::confinedPath(raw);
    if (!path || unzip::lastElement(*path) != "plugin.json") continue;
    size_t depth = static_cast<size_t>(std::count(path->begin(), path->end(), '/'));
    if (depth < bestDepth) {
      best = std::pair{i, *path};
      bestDepth = depth;
    }
  }
  return best;
}

}  // namespace

fs::path PluginsDir(const std::string& dataDir) { return fs::path(dataDir) / "plugins"; }

Catalogue Load(const std::string& dataDir) {
  Catalogue out;
  std::vector<fs::path> folders;
  std::error_code ec;
  // Any iteration error, such as a missing plugins folder, ends the scan, giving an empty
  // catalogue.
  for (auto it = fs::directory_iterator(PluginsDir(dataDir), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().starts_with('.')) continue;
    std::error_code dec;
    if (it->is_directory(dec)) folders.push_back(it->path());
  }
  // Sorting makes "the later folder wins" depend on folder names rather than directory order,
  // since insert_or_assign overwrites.
  std::sort(folders.begin(), folders.end());
  for (const auto& f : folders) {
    auto text = readCapped(f / "plugin.json", kMaxManifestBytes);
    if (!text) continue;
    auto p = ParseLenient(*text);
    // Folders whose manifest cannot be read or is refused are left out without a message.
    if (!p) continue;
    loadHookFiles(*p, f);
    std::string name = p->name;
    out.insert_or_assign(std::move(name), std::move(*p));
  }
  return out;
}

std::shared_ptr<const Catalogue> CachedPlugins(const std::string& dataDir) {
  auto& c = cache();
  std::lock_guard lock(c.mu);
  const auto now = std::chrono::steady_clock::now();
  // Rescans when nothing is cached, the data folder differs, or the scan has expired. The lock is
  // held through Load, so concurrent callers wait for one scan.
  if (!c.catalogue || c.dataDir != dataDir || now >= c.expires) {
    c.catalogue = std::make_shared<const Catalogue>(Load(dataDir));
    c.dataDir = dataDir;
    // The expiry is taken after the scan, so a slow scan still gets its full lifetime.
    c.expires = std::chrono::steady_clock::now() + kCatalogueLife;
  }
  return c.catalogue;
}

void InvalidatePluginCache() {
  auto& c = cache();
  std::lock_guard lock(c.mu);
  // Dropping the pointer forces the next CachedPlugins call to scan, whatever the expiry.
  c.catalogue.reset();
}

void AnnouncePluginChange() {
  InvalidatePluginCache();
  auto db = db::current();
  // With no current database only the local cache is dropped. A failed counter write is only
  // logged, and the change itself still stands.
  if (!db) return;
  if (auto st = db::bumpGeneration(*db, kPluginsGeneration); !st)
    logWarn("插件变更计数写入失败: {}", st.error().message());
}

Result<std::set<std::string>> EnabledSet() {
  auto text = RequireSetting(kEnabledKey);
  if (!text) return std::unexpected(text.error());
  return parseEnabled(*text);
}

std::set<std::string> EnabledSetOrEmpty() { return parseEnabled(GetSetting(kEnabledKey)); }

Status SetEnabled(std::string_view name, bool on) {
  Status st;
  {
    std::lock_guard lock(registryLock());
    st = changeEnabled(name, on);
  }
  // Announces even when the change failed or nothing changed, outside the lock.
  AnnouncePluginChange();
  return st;
}

Result<std::vector<Meta>> List(const std::string& dataDir) {
  // The enabled set is read before the scan, so an unreadable setting fails without scanning.
  auto enabled = EnabledSet();
  if (!enabled) return std::unexpected(enabled.error());
  std::vector<Meta> out;
  // A fresh scan on every call; map order gives the name order, and each Plugin is moved out of
  // the temporary catalogue.
  for (auto& [name, p] : Load(dataDir)) {
    Meta m;
    m.enabled = enabled->contains(name);
    m.app = p.IsApp();
    m.slug = p.SlugOf();
    m.warn = p.CheckCompat();
    m.plugin = std::move(p);
    out.push_back(std::move(m));
  }
  return out;
}

std::map<std::string, std::string> GetConfig(const Plugin& p) {
  std::map<std::string, std::string> out;
  for (const auto& f : p.config) {
    if (f.key.empty()) continue;
    std::string v = GetSetting(settingKey(p, f.key));
    // An empty stored value falls back to the default, so saving "" restores it.
    out[f.key] = v.empty() ? f.defaultValue : std::move(v);
  }
  return out;
}

Status SaveConfig(const Plugin& p, const std::map<std::string, std::string>& values) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& f : p.config) {
    if (f.key.empty()) continue;
    auto it = values.find(f.key);
    if (it == values.end()) continue;
    pairs.emplace_back(settingKey(p, f.key), StripHTML(it->second));
  }
  // With nothing to store, success is returned without touching the settings.
  if (pairs.empty()) return {};
  return SetSettings(pairs);
}

std::expected<std::string, InstallFailure> Install(const std::string& dataDir, const unzip::Archive& zip) {
  auto found = findManifest(zip);
  if (!found) return std::unexpected(visitor("压缩包中未找到 plugin.json"));
  // Reads one byte past the cap, so a manifest of 1 MiB plus one byte is reported as too large.
  auto text = zip.readPrefix(found->first, kMaxManifestBytes + 1);
  if (!text) return std::unexpected(visitor("无效的 zip 包"));
  if (text->size() > kMaxManifestBytes) return std::unexpected(visitor("plugin.json 过大（超过 1MB）"));
  auto manifest = DecodeManifest(*text);
  if (!manifest || manifest->name.empty()) return std::unexpected(visitor(std::string(kBadManifest)));
  const std::string folder = manifest->Folder();
  if (folder.empty() || folder == "." || folder == "..") return std::unexpected(visitor(std::string(kBadManifest)));
  if (auto ok = UsableIdentity(*manifest); !ok) return std::unexpected(visitor(ok.error().message()));

  const std::string& path = found->second;
  const size_t slash = path.rfind('/');
  // "pkg/plugin.json" gives root "pkg" and a top-level "plugin.json" gives "", so both layouts
  // unpack into the same folder shape.
  const std::string root = slash == std::string::npos ? std::string() : path.substr(0, slash);

  {
    // The lock covers only the unpack; a failure returns before AnnouncePluginChange, so nothing
    // is announced.
    std::lock_guard lock(registryLock());
    if (auto r = zip.installAs(PluginsDir(dataDir) / folder, kPackageUnzip, root); !r)
      return std::unexpected(unzipFailure(r.error()));
  }
  AnnouncePluginChange();
  return manifest->name;
}

Status Remove(const std::string& dataDir, std::string_view name) {
  // The folder is derived from the name in the same way Install derives it from the manifest name.
  const std::string folder = LastElement(name);
  Status st;
  {
    std::lock_guard lock(registryLock());
    if (!folder.empty() && folder != "." && folder != "..") {
      std::error_code ec;
      const fs::path dir = PluginsDir(dataDir) / folder;
      fs::remove_all(dir, ec);
      if (ec) st = fail(fmt::format("删除插件目录 {} 失败: {}", dir.string(), ec.message()));
    }
    // The name leaves the enabled set only after the folder was deleted; deleting a folder that
    // does not exist is not an error.
    if (st) st = changeEnabled(name, false);
  }
  AnnouncePluginChange();
  return st;
}

std::vector<std::string> EnabledTemplateDirs(const std::string& dataDir) {
  std::vector<std::string> out;
  // Uses the cached catalogue and the lenient enabled set, so this page-view path never fails.
  auto cat = CachedPlugins(dataDir);
  auto enabled = EnabledSetOrEmpty();
  for (const auto& [name, p] : *cat) {
    if (!enabled.contains(name)) continue;
    fs::path dir = PluginsDir(dataDir) / p.Folder() / "templates";
    std::error_code ec;
    if (fs::is_directory(dir, ec)) out.push_back(dir.string());
  }
  return out;
}

}  // namespace mq::plugin
