/*
 * Lists, installs, switches and deletes the site themes kept as folders in the themes directory.
 * Uploads are opened as zip archives from memory or from the spilled temporary file, named from
 * their theme.json and unpacked under storeLock with the kThemeUnzip limits; unpack failures
 * become 400 messages or an internal error. chosenTheme is the shared check for switching,
 * deleting and the settings save: "default" is accepted as is, any other name must be a valid
 * theme folder that exists. Deleting the active theme sets the setting back to "default".
 */
#include "web/admin/themes.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/utf8.h"
#include "web/admin/common.h"
#include "web/admin/modlog.h"
#include "web/admin_auth.h"
#include "web/theme.h"

namespace mq::web::admin {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// At most 1 MiB of a package's theme.json is read; a longer file is parsed from that prefix.
constexpr uint64_t kMaxThemeJSONBytes = 1ull << 20;
constexpr std::string_view kNoName = "theme.json 缺失或缺少 name 字段";
constexpr std::string_view kNotZip = "无效的 zip 包";

// Installs and deletes change the store one at a time.
std::mutex& storeLock() {
  // A function-local static, created on first use and shared by install and AdminThemeDelete.
  static std::mutex m;
  return m;
}

// The text of a JSON member when it is a string, cut to `runes`.
std::string member(const json& j, const char* key, size_t runes) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  // Repaired to valid UTF-8 and cut to `runes` code points; a missing or non-string member gives
  // "".
  return std::string(firstRunes(toValidUTF8(it->get<std::string>()), runes));
}

// An entry name as a message may quote it.
std::string shown(std::string_view entry) { return std::string(firstRunes(toValidUTF8(entry), 100)); }

// Unsafe names, links, size and count limits and broken archives become 400 with a message for the
// uploader; an I/O failure becomes an internal error that carries the entry and detail, with a
// generic retry message.
std::unexpected<Fault> unzipFault(const unzip::Failure& f) {
  using unzip::Problem;
  switch (f.problem) {
    case Problem::UnsafeName:
      return refuse(400, fmt::format("主题包含不安全的文件路径：{}", shown(f.entry)));
    case Problem::NotRegular:
      return refuse(400, fmt::format("主题包含链接或特殊文件：{}", shown(f.entry)));
    case Problem::EntryTooLarge:
      return refuse(400, fmt::format("主题包中的单个文件不能超过 {} MiB", kThemeUnzip.maxEntryBytes >> 20));
    case Problem::TotalTooLarge:
      return refuse(400, fmt::format("主题包解压后不能超过 {} MiB", kThemeUnzip.maxTotalBytes >> 20));
    case Problem::TooManyEntries:
      return refuse(400, fmt::format("主题包中的文件不能超过 {} 个", kThemeUnzip.maxEntries));
    case Problem::NotZip:
    case Problem::Corrupt:
      return refuse(400, std::string(kNotZip));
    case Problem::Io:
      break;
  }
  return internal(fmt::format("主题解压失败 {}: {}", f.entry, f.detail), "主题安装失败，请稍后重试");
}

// The folder name the package's theme.json gives.
Outcome<std::string> packageThemeName(const unzip::Archive& zip) {
  auto idx = zip.findByLastElement("theme.json");
  if (!idx) return refuse(400, std::string(kNoName));
  auto text = zip.readPrefix(*idx, kMaxThemeJSONBytes);
  if (!text) return refuse(400, std::string(kNotZip));
  // Parsed without exceptions; invalid JSON yields a discarded value and is refused like a missing
  // name.
  json j = json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("name") || !j["name"].is_string())
    return refuse(400, std::string(kNoName));
  // Only the last path element of the trimmed name is used, so "x/dark" installs as "dark".
  std::string name(unzip::lastElement(trimSpace(j["name"].get<std::string>())));
  if (!validThemeName(name)) return refuse(400, std::string(kNoName));
  // Refused because chosenTheme maps "default" to the built-in theme without looking at any
  // folder.
  if (name == "default") return refuse(400, "default 是内置主题的名称，请换一个主题名");
  return name;
}

// Unpacks into a fresh folder beside the installed themes, then swaps it in.
Done install(const unzip::Archive& zip, const fs::path& store, const std::string& name) {
  std::lock_guard lock(storeLock());
  if (auto r = zip.installAs(store / name, kThemeUnzip); !r) return unzipFault(r.error());
  return {};
}

}  // namespace

List themeList(const std::string& dir) {
  List out;
  out.push_back(Value(Map{{"name", Value("default")},
                          {"label", Value("默认主题")},
                          {"version", Value("")},
                          {"author", Value("")},
                          {"preview", Value("")}}));
  std::vector<std::string> names;
  std::error_code ec;
  // Errors end the listing quietly, so a missing themes folder yields only the default entry.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string n = it->path().filename().string();
    // A folder named "default" is skipped, since the built-in entry already carries that name.
    if (validThemeName(n) && n != "default" && it->is_directory(ec)) names.push_back(std::move(n));
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    json meta = json::object();
    std::ifstream in(fs::path(dir) / n / "theme.json", std::ios::binary);
    if (in) {
      // At most 64 KiB of theme.json is read; a longer file is cut off, and if it then fails to
      // parse the theme shows empty metadata.
      std::string text(64 << 10, '\0');
      in.read(text.data(), static_cast<std::streamsize>(text.size()));
      text.resize(static_cast<size_t>(in.gcount()));
      meta = json::parse(text, nullptr, false);
      if (!meta.is_object()) meta = json::object();
    }
    std::string preview = member(meta, "preview", 500);
    // A preview that is not a valid background address is dropped.
    if (!validBackgroundAddress(preview)) preview.clear();
    out.push_back(Value(Map{{"name", Value(n)},
                            {"label", Value(n)},
                            {"version", Value(member(meta, "version", 30))},
                            {"author", Value(member(meta, "author", 50))},
                            {"preview", Value(preview)}}));
  }
  return out;
}

Outcome<std::string> chosenTheme(Ctx& c, std::string_view raw) {
  // Trimmed and reduced to its last path element, so "themes/dark" is checked as "dark".
  std::string name(unzip::lastElement(trimSpace(raw)));
  if (name == "default") return name;
  if (!validThemeName(name)) return refuse(400, "主题名称无效");
  std::error_code ec;
  // A failed check (error code set) counts as missing and gives 404.
  if (!fs::is_directory(fs::path(themesDir(c.svc())) / name, ec)) return refuse(404, "主题不存在");
  return name;
}

Done AdminThemeUpload(Ctx& c) {
  auto admin = requireAdmin(c, "settings");
  if (!admin) return std::unexpected(admin.error());
  const std::string tooLarge = fmt::format("主题包不能超过 {} MiB", kMaxThemePackageBytes >> 20);
  // The too-large problem is tested first so it gets 413; any other body problem, a missing file
  // or an empty one gives 400.
  if (c.req.bodyProblem() == http::BodyProblem::TooLarge) return refuse(413, tooLarge);
  auto files = c.req.files("file");
  if (c.req.bodyProblem() != http::BodyProblem::None || files.empty() || files.front().size == 0)
    return refuse(400, "请选择主题压缩包");
  const http::FilePart& f = files.front();
  if (f.size > kMaxThemePackageBytes) return refuse(413, tooLarge);
  // Small parts are opened from memory, larger ones from the spilled temporary file.
  auto zip = f.inMemory() ? unzip::Archive::openMemory(f.memory) : unzip::Archive::openFile(f.spilled->path());
  if (!zip) return refuse(400, std::string(kNotZip));
  auto name = packageThemeName(*zip);
  if (!name) return std::unexpected(name.error());
  if (Done d = install(*zip, themesDir(c.svc()), *name); !d) return d;
  recordAction(c, **admin, "theme_upload", "theme:" + *name);
  return backTo(c, "/admin/settings", 1, "msg", "主题已安装：" + *name);
}

Done AdminThemeSwitch(Ctx& c) {
  auto admin = requireAdmin(c, "settings");
  if (!admin) return std::unexpected(admin.error());
  auto name = chosenTheme(c, c.req.formValue("name"));
  if (!name) return std::unexpected(name.error());
  if (auto s = c.svc().setSetting("theme", *name); !s) return dbFault(s.error(), "保存主题设置失败");
  recordAction(c, **admin, "theme_switch", "theme:" + *name);
  return backTo(c, "/admin/settings", 1, "msg", "已切换主题：" + *name);
}

Done AdminThemeDelete(Ctx& c) {
  auto admin = requireAdmin(c, "settings");
  if (!admin) return std::unexpected(admin.error());
  auto name = chosenTheme(c, c.req.formValue("name"));
  if (!name) return std::unexpected(name.error());
  if (*name == "default") return refuse(400, "默认主题不能删除");
  {
    // Taken under the same lock as installs, so a delete and an unpack never run at the same time.
    std::lock_guard lock(storeLock());
    std::error_code ec;
    const fs::path dir = fs::path(themesDir(c.svc())) / *name;
    fs::remove_all(dir, ec);
    if (ec) return internal(fmt::format("删除主题 {} 失败: {}", dir.string(), ec.message()), "删除主题失败，请稍后重试");
  }
  auto active = c.svc().requireSetting("theme");
  if (!active) return std::unexpected(active.error());
  // Runs after the folder is already gone: if the deleted theme was active, the setting falls back
  // to "default".
  if (*active == *name) {
    if (auto s = c.svc().setSetting("theme", "default"); !s) return dbFault(s.error(), "恢复默认主题失败");
  }
  recordAction(c, **admin, "theme_delete", "theme:" + *name);
  return backTo(c, "/admin/settings", 1, "msg", "主题已删除：" + *name);
}

}  // namespace mq::web::admin
