/*
 * Lists plugins from the cloud store and installs one of them. fetchStoreList checks the
 * configured base address, fetches a size-capped JSON list and turns it into StoreEntry values
 * through parseStoreList; AdminStore renders them as cards marked installed or installable.
 * AdminStoreInstall takes a process-wide try-lock, re-fetches the list for the slug's listed
 * version and digest, downloads the package into an exclusive temporary file, checks its SHA-256
 * and hands the zip to plugin::Install. A successful install is logged and, unless disabled,
 * reported to the cloud from a detached thread limited by a shared counter.
 */
#include "web/admin/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/log.h"
#include "core/random.h"
#include "core/unzip.h"
#include "core/utf8.h"
#include "http/forms.h"
#include "ops/fetch.h"
#include "ops/update.h"
#include "plugin/registry.h"
#include "web/admin/common.h"
#include "web/admin/modlog.h"
#include "web/admin_auth.h"
#include "web/install.h"

namespace mq::web::admin {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPage = "/admin/store";
// 4 << 20 is 4 MiB; a longer list sets overLimit and is refused as unparseable.
constexpr uint64_t kMaxListBytes = 4 << 20;
constexpr size_t kMaxQueryRunes = 100;
constexpr int kMaxReportsInFlight = 4;

// Held by AdminStoreInstall through fetch, download and install; a second install is refused
// rather than queued.
std::mutex installLock;
// Report threads still running: raised before a thread starts, lowered when it finishes or when
// its slot is refused.
std::atomic<int> reportsInFlight{0};

// A missing or non-string member yields "", so a malformed entry still gives a StoreEntry.
std::string textOf(const Value& m, std::string_view key) {
  const Value& v = m.get(key);
  return v.isString() ? v.asString() : std::string();
}

int64_t numberOf(const Value& m, std::string_view key) {
  const Value& v = m.get(key);
  return v.isInt() ? v.asInt() : 0;
}

bool httpLink(std::string_view url) {
  std::string lower = asciiLower(url.substr(0, 8));
  return lower.starts_with("https://") || lower.starts_with("http://");
}

std::string listURL(const std::string& base, std::string_view q, std::string_view kind) {
  // Asks the cloud for at most kMaxCards entries; q and kind are escaped and added only when
  // non-empty.
  std::string url = base + "/api/v1/store/plugins?limit=" + std::to_string(kMaxCards);
  if (!q.empty()) url += "&q=" + http::queryEscape(q);
  if (!kind.empty()) url += "&kind=" + http::queryEscape(kind);
  return url;
}

// The package, downloaded to a hidden file of the data folder that is
// removed whatever happens.
struct Download {
  std::string path;
  // Unlinks only a non-empty path; AdminStoreInstall clears the path when no file was created, so
  // a name that belongs to another file is left alone.
  ~Download() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Sends the install report; every failure is ignored.
void reportInstall(std::string url, std::string body) {
  // fetch_add returns the count before this call: with four reports running the fifth sees 4,
  // undoes its increment and is dropped.
  if (reportsInFlight.fetch_add(1) >= kMaxReportsInFlight) {
    --reportsInFlight;
    return;
  }
  // The thread owns its copies of url and body, so it outlives the request; its result is
  // discarded.
  std::thread([url = std::move(url), body = std::move(body)] {
    (void)ops::postJSON(url, body, std::chrono::seconds(8));
    --reportsInFlight;
  }).detach();
}

}  // namespace

std::string cloudBase(std::string_view setting) {
  std::string base(trimSpace(setting));
  if (base.ends_with('/')) base.pop_back();
  return base.empty() ? std::string(kDefaultCloud) : base;
}

bool validStoreName(std::string_view s) {
  // Refuses the empty string, more than 64 bytes, "." and "..", and any character other than
  // letters, digits, '.', '_' and '-'.
  if (s.empty() || s.size() > 64 || s == "." || s == "..") return false;
  for (char ch : s)
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '_' || ch == '-')) return false;
  return true;
}

// The text fields of a list entry under their names in the answer.
constexpr std::pair<const char*, std::string StoreEntry::*> kStoreTexts[] = {
    {"slug", &StoreEntry::slug},
    {"name", &StoreEntry::name},
    {"version", &StoreEntry::version},
    {"description", &StoreEntry::description},
    {"author", &StoreEntry::author},
    {"category", &StoreEntry::category},
    {"category_label", &StoreEntry::categoryLabel},
    {"tags", &StoreEntry::tags},
    {"sha256", &StoreEntry::sha256},
    {"page_url", &StoreEntry::pageURL},
    {"kind", &StoreEntry::kind},
};

std::vector<StoreEntry> parseStoreList(const Value& doc) {
  std::vector<StoreEntry> out;
  const Value& list = doc.get("plugins");
  if (!list.isList()) return out;
  for (const Value& e : list.asList()) {
    // Counts only kept entries: skipped non-map entries do not use up one of the kMaxCards places.
    if (out.size() >= kMaxCards) break;
    if (!e.isMap()) continue;
    StoreEntry s;
    for (auto [key, field] : kStoreTexts) s.*field = textOf(e, key);
    s.downloads = numberOf(e, "downloads");
    s.installs = numberOf(e, "installs");
    const Value& perms = e.get("permissions");
    if (perms.isList())
      for (const Value& p : perms.asList())
        if (p.isString() && s.permissions.size() < 32) s.permissions.push_back(p.asString());
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<StoreEntry>> fetchStoreList(const std::string& base, std::string_view q, std::string_view kind) {
  if (auto ok = ops::checkServiceURL(base); !ok) return fail("云端插件社区" + ok.error().message());
  auto got = ops::fetchBody(listURL(base, q, kind), kMaxListBytes, std::chrono::seconds(12));
  if (!got) return fail("无法连接云端插件社区（" + base + "），请检查网络或云端地址配置", got.error());
  if (got->status != 200) return fail("云端返回状态码 " + got->statusLine);
  auto doc = parseJSON(got->body);
  // A truncated body is refused even if its prefix happened to parse.
  if (got->overLimit || !doc || !doc->isMap()) return fail("云端返回数据解析失败");
  return parseStoreList(*doc);
}

Done AdminStore(Ctx& c) {
  auto admin = requireAdmin(c, "plugins");
  if (!admin) return std::unexpected(admin.error());
  const std::string q(firstRunes(toValidUTF8(trimSpace(c.req.query("q"))), kMaxQueryRunes));
  std::string kind(trimSpace(c.req.query("kind")));
  // Any other kind means no kind filter.
  if (kind != "app" && kind != "declarative") kind.clear();
  auto setting = c.svc().requireSetting("cloud_api");
  if (!setting) return std::unexpected(setting.error());
  const std::string base = cloudBase(*setting);
  auto entries = fetchStoreList(base, q, kind);
  // A failed fetch is only logged, with the underlying cause when there is one; the page still
  // renders with no cards and the error text.
  if (!entries) logWarn("读取插件商店列表失败: {}", entries.error().cause() ? entries.error().cause()->message()
                                                                      : entries.error().message());
  std::set<std::string> installed;
  // Installed status compares the installed plugins' names with each entry's name, not its slug.
  for (const auto& [name, p] : *plugin::CachedPlugins(c.svc().dataDir)) installed.insert(p.name);
  List cards;
  int64_t appNum = 0;
  if (entries) {
    for (const StoreEntry& e : *entries) {
      const bool app = e.kind == "app";
      appNum += app;
      std::string perms;
      for (const auto& p : e.permissions) perms += (perms.empty() ? "" : " ") + p;
      std::string confirm = "确定从云端安装插件「" + e.name + "」吗？";
      if (!perms.empty()) confirm += "\n该插件声明权限：" + perms;
      cards.emplace_back(Map{{"slug", Value(e.slug)},
                             {"name", Value(e.name)},
                             {"version", Value(e.version)},
                             {"description", Value(e.description)},
                             {"author", Value(e.author)},
                             {"category_label", Value(e.categoryLabel)},
                             {"downloads", Value(e.downloads)},
                             {"installs", Value(e.installs)},
                             {"sha256", Value(e.sha256)},
                             {"page_url", Value(httpLink(e.pageURL) ? e.pageURL : std::string())},
                             {"app", Value(app)},
                             {"permissions", Value(perms)},
                             {"confirm", Value(confirm)},
                             {"installed", Value(installed.contains(e.name))},
                             {"installable", Value(validStoreName(e.slug) && validStoreName(e.version))}});
    }
  }
  return renderAdmin(c, "pg_admin_store",
                     Map{{"plugins", Value(std::move(cards))},
                         {"q", Value(q)},
                         {"kind", Value(kind)},
                         {"appNum", Value(appNum)},
                         {"cloud", Value(base)},
                         {"errMsg", Value(entries ? std::string() : entries.error().message())}});
}

Done AdminStoreInstall(Ctx& c) {
  auto admin = requireAdmin(c, "plugins");
  if (!admin) return std::unexpected(admin.error());
  auto back = [&](std::string_view err) { return backTo(c, kPage, 1, "err", err); };
  const std::string slug(trimSpace(c.req.postFormValue("slug")));
  const std::string version(trimSpace(c.req.postFormValue("version")));
  const std::string sha(asciiLower(trimSpace(c.req.postFormValue("sha256"))));
  if (slug.empty() || version.empty()) return back("缺少插件信息");
  if (!validStoreName(slug) || !validStoreName(version)) return back("插件信息无效");
  // try_to_lock: a concurrent install gets 429 at once instead of waiting behind a download that
  // may take minutes.
  std::unique_lock lock(installLock, std::try_to_lock);
  if (!lock.owns_lock()) return refuse(429, "已有插件正在安装，请稍后再试");
  auto setting = c.svc().requireSetting("cloud_api");
  if (!setting) return std::unexpected(setting.error());
  const std::string base = cloudBase(*setting);

  // What is installed is what the cloud lists, not what the form says.
  auto entries = fetchStoreList(base, slug, "");
  if (!entries) return back(entries.error().message());
  const StoreEntry* entry = nullptr;
  // No break: if the list repeats a slug, the last match is used.
  for (const auto& e : *entries)
    if (e.slug == slug) entry = &e;
  if (!entry) return back("云端插件列表中没有该插件");
  const std::string listed = asciiLower(trimSpace(entry->sha256));
  // The version must equal the listed one; the form's digest is optional but, when sent, must
  // equal the listed digest after lower-casing.
  if (entry->version != version || (!sha.empty() && sha != listed))
    return back("插件信息与云端列表不一致，请刷新页面后重试");
  // Without a listed digest the package could not be verified, so nothing is downloaded.
  if (listed.empty()) return back("安装包校验失败（SHA256 不匹配），已阻止安装");

  Download file;
  int fd = -1;
  // Up to eight random names; O_EXCL with O_NOFOLLOW refuses any existing file or link, and only a
  // name collision (EEXIST) leads to another try.
  for (int i = 0; i < 8 && fd < 0; ++i) {
    file.path = (fs::path(c.svc().dataDir) / (".store-download-" + RandomHex(8) + ".tmp")).string();
    fd = ::open(file.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    const std::string why = std::strerror(errno);
    // The last name tried belongs to no file of ours, so the Download destructor must not unlink
    // it.
    file.path.clear();
    return internal("插件下载临时文件创建失败: " + why);
  }
  const std::string url = base + "/api/v1/store/download/" + http::pathEscape(slug) + "/" + http::pathEscape(version);
  // Writes through the open descriptor with the package size cap and a five-minute limit; the
  // descriptor is closed before the file is hashed and reopened as a zip.
  auto got = ops::download(url, fd, plugin::kMaxPackageBytes, std::chrono::minutes(5));
  ::close(fd);
  if (!got) {
    logWarn("插件商店下载失败: {}", got.error().message());
    return back("下载失败：无法连接云端");
  }
  if (got->status != 200) return back("下载失败：云端返回 " + got->statusLine);
  if (got->overLimit)
    return back(fmt::format("下载失败：安装包超过 {} MiB", plugin::kMaxPackageBytes >> 20));
  if (got->bytes == 0) return back("下载失败：文件为空或读取异常");
  auto sum = ops::fileSHA256(file.path);
  if (!sum) return internal("读取插件下载文件失败: " + sum.error().message());
  if (*sum != listed) return back("安装包校验失败（SHA256 不匹配），已阻止安装");
  auto zip = unzip::Archive::openFile(file.path);
  if (!zip) return back("安装失败：无效的 zip 包");
  auto name = plugin::Install(c.svc().dataDir, *zip);
  if (!name) {
    // Errors marked visitor carry a message for the page; others also log their detail first.
    if (name.error().visitor) return back("安装失败：" + name.error().message);
    logError("插件商店安装失败: {}", name.error().detail);
    return back("安装失败：" + name.error().message);
  }
  recordAction(c, **admin, "plugin_install", "plugin:" + *name, "store " + slug + " " + version);
  auto report = c.svc().requireSetting("store_report");
  // If store_report cannot be read, nothing is reported; any stored value other than "0", empty
  // included, sends the report.
  if (report && *report != "0") {
    auto site = c.svc().requireSetting("site_name");
    reportInstall(base + "/api/v1/store/report",
                  toJSONLine(Value(Map{{"slug", Value(slug)}, {"version", Value(version)},
                                       {"site", Value(site ? *site : std::string())}})));
  }
  // On return the Download destructor removes the temporary file before installLock is released,
  // because the file was created after the lock was taken.
  return backTo(c, kPage, 1, "msg", "插件「" + slug + "」安装成功，请在插件管理中启用");
}

}  // namespace mq::web::admin
