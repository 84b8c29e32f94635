/*
 * Back-office management of plugins: listing, installing from a zip, editing configuration with
 * uploaded audio assets, enabling and disabling, reloading, deleting, and viewing or clearing
 * plugin logs. Handlers that act on one plugin take its name through formName. Where they need its
 * definition, they rescan the data folder with findPlugin. A configuration save stores uploaded
 * files first, saves the new values, and only then deletes the files the old values pointed at.
 * Enabling, disabling and deleting rebuild the templates, and app-type plugins are loaded,
 * reloaded or unloaded alongside.
 */
#include "web/admin/plugins.h"

#include "web/admin/modlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/random.h"
#include "core/utf8.h"
#include "plugin/logs.h"
#include "plugin/registry.h"
#include "tmpl/site.h"
#include "web/admin/common.h"
#include "web/admin_auth.h"
#include "web/app_plugins.h"
#include "web/plugin_seams.h"
#include "db/generation.h"

namespace mq::web::admin {
namespace fs = std::filesystem;

namespace {

// saveAsset builds asset addresses from this prefix. removeAsset deletes only values carrying it,
// mapping the rest of the value under the upload folder's "plugins" directory.
constexpr std::string_view kAssetPrefix = "/uploads/plugins/";
// Extensions are matched exactly against this list after lower-casing, dot included.
constexpr std::string_view kAudioExtensions[] = {".mp3", ".m4a", ".aac", ".ogg", ".oga",
                                                 ".opus", ".wav", ".flac", ".webm"};

std::string formName(Ctx& c, std::string_view field) {
  // The trimmed form value is passed through plugin::LastElement before it is used for any lookup
  // or file operation.
  return plugin::LastElement(trimSpace(c.req.formValue(field)));
}

// The plugin of that name in a fresh scan.
std::optional<plugin::Plugin> findPlugin(Ctx& c, const std::string& name) {
  // The data folder is scanned on every call, so a plugin installed or removed by another request
  // is seen at once.
  auto cat = plugin::Load(c.svc().dataDir);
  auto it = cat.find(name);
  if (it == cat.end()) return std::nullopt;
  return it->second;
}

Value fieldsOf(const plugin::Plugin& p, const std::map<std::string, std::string>& values) {
  List fields;
  for (const auto& f : p.config) {
    // Fields without a key are skipped here, in AdminPluginConfig, and when AdminPlugins decides
    // whether a plugin has settings.
    if (f.key.empty()) continue;
    List options;
    for (const auto& o : f.options) options.push_back(Value(o));
    auto it = values.find(f.key);
    // The label falls back to the key. The value is empty when nothing is stored for that key.
    fields.push_back(Value(Map{{"key", Value(f.key)},
                               {"label", Value(f.label.empty() ? f.key : f.label)},
                               {"type", Value(f.type)},
                               {"default", Value(f.defaultValue)},
                               {"help", Value(f.help)},
                               {"options", Value(std::move(options))},
                               {"value", Value(it == values.end() ? std::string() : it->second)}}));
  }
  return Value(std::move(fields));
}

Value metaValue(const plugin::Meta& m) {
  const plugin::Plugin& p = m.plugin;
  List perms;
  for (const auto& perm : p.permissions) perms.push_back(Value(perm));
  // Running is true only for app plugins whose app runs. PermText joins the permissions with "、".
  return Value(Map{{"Name", Value(p.name)},
                   {"Version", Value(p.version)},
                   {"Author", Value(p.author)},
                   {"Description", Value(p.description)},
                   {"Enabled", Value(m.enabled)},
                   {"App", Value(m.app)},
                   {"Running", Value(m.app && plugin::AppRunning(p.name))},
                   {"Slug", Value(m.slug)},
                   {"Warn", Value(m.warn)},
                   {"Hooks", Value(static_cast<int64_t>(p.hooks.size()))},
                   {"Perms", Value(std::move(perms))},
                   {"PermText", Value(fmt::format("{}", fmt::join(p.permissions, "、")))}});
}

// Whether `ext` (lower-case, with its dot) is an accepted audio type.
bool audioExtension(std::string_view ext) {
  for (auto e : kAudioExtensions)
    if (ext == e) return true;
  return false;
}

// The extension of an uploaded file name: from its last "." after the last
// "/", lower-cased.
std::string extensionOf(std::string_view filename) {
  // Only the part after the last "/" is examined. "a/b.c/song.MP3" gives ".mp3", and "dir.v/file"
  // gives an empty string because "file" has no dot.
  std::string_view base = filename.substr(filename.rfind('/') == std::string_view::npos ? 0 : filename.rfind('/') + 1);
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string() : asciiLower(base.substr(dot));
}

// Stores an uploaded configuration file; its address, or the fault.
Outcome<std::string> saveAsset(Ctx& c, const std::string& folder, const http::FilePart& f) {
  // This trusts the size the part reports. The copy loop below counts the bytes again.
  if (f.size > kMaxPluginAssetBytes) return refuse(400, "上传失败：文件不能超过 20MB");
  const std::string ext = extensionOf(f.filename);
  if (!audioExtension(ext))
    return refuse(400, "上传失败：不支持的音频格式（支持 mp3 / m4a / aac / ogg / opus / wav / flac）");
  const fs::path dir = fs::path(c.svc().uploadDir) / "plugins" / folder;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return internal(fmt::format("创建插件素材目录 {} 失败: {}", dir.string(), ec.message()));
  // The stored name is "audio-", 8 random hex characters and the extension. The sent file name is
  // not used.
  const std::string file = "audio-" + RandomHex(8) + ext;
  const fs::path placed = dir / file;
  // Written beside its final name and renamed into place: the folder may be
  // shared by several instances, none of which may read half a file.
  const fs::path target = dir / (file + ".part");
  auto in = f.open();
  if (!in) return internal(fmt::format("读取上传的插件素材失败: {}", f.filename));
  // O_EXCL with O_NOFOLLOW makes open fail on an existing ".part" file or a symbolic link at that
  // path. The file mode is 0644.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return internal(fmt::format("创建插件素材 {} 失败: {}", target.string(), std::strerror(errno)));
  bool ok = true;
  uint64_t written = 0;
  char buf[1 << 15];
  while (ok && *in) {
    in->read(buf, sizeof buf);
    auto got = static_cast<size_t>(in->gcount());
    written += got;
    // The chunk that pushes the running total over the limit is not written, the loop stops, and
    // the partial file is removed below.
    if (written > kMaxPluginAssetBytes) break;
    // write may take fewer bytes than offered, so the pointer and the remaining count advance
    // until the chunk is written. EINTR retries the same bytes.
    for (const char* p = buf; got > 0;) {
      ssize_t w = ::write(fd, p, got);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      p += w;
      got -= static_cast<size_t>(w);
    }
  }
  if (in->bad()) ok = false;
  if (::close(fd) != 0) ok = false;
  // The size refusal is checked before the generic fault, so an over-size stream answers 400
  // rather than an internal error.
  if (!ok || written > kMaxPluginAssetBytes) {
    fs::remove(target, ec);
    if (written > kMaxPluginAssetBytes) return refuse(400, "上传失败：文件不能超过 20MB");
    return internal(fmt::format("写入插件素材 {} 失败", target.string()));
  }
  // If the rename fails, the ".part" file is removed and the request fails.
  fs::rename(target, placed, ec);
  if (ec) {
    fs::remove(target, ec);
    return internal(fmt::format("写入插件素材 {} 失败", placed.string()));
  }
  // For example, "/uploads/plugins/<folder>/audio-<hex>.mp3", the value then stored in the
  // plugin's configuration.
  return std::string(kAssetPrefix) + folder + "/" + file;
}

// Deletes the stored file behind a configuration value, when it is one.
void removeAsset(Ctx& c, std::string_view value) {
  value = trimSpace(value);
  // Values without the prefix, such as a typed external address, or any value containing "..",
  // never map to a file here.
  if (!value.starts_with(kAssetPrefix) || value.find("..") != std::string_view::npos) return;
  const fs::path p = fs::path(c.svc().uploadDir) / "plugins" / value.substr(kAssetPrefix.size());
  std::error_code ec;
  // A file that is already gone is not reported. Other removal errors are only logged.
  if (!fs::remove(p, ec) && ec && ec != std::errc::no_such_file_or_directory)
    logWarn("清理旧素材失败 {}: {}", p.string(), ec.message());
}

// A typed address cleaned for use in markup and URLs.
std::string cleanAddress(std::string_view raw) {
  std::string s(trimSpace(StripHTML(toValidUTF8(raw))));
  // After HTML is stripped and the text trimmed, quotes, angle brackets, backslashes and backticks
  // are removed. a"b<c becomes abc.
  std::erase_if(s, [](char ch) { return ch == '"' || ch == '\'' || ch == '<' || ch == '>' || ch == '\\' || ch == '`'; });
  return s;
}

}  // namespace

Done AdminPlugins(Ctx& c) {
  auto admin = requireAdmin(c, "plugins");
  if (!admin) return std::unexpected(admin.error());
  auto metas = plugin::List(c.svc().dataDir);
  // A listing failure is answered as a database fault.
  if (!metas) return dbFault(metas.error(), "读取已启用插件失败");
  List plugins, configured;
  Map configs, infos;
  for (const auto& m : *metas) {
    plugins.push_back(metaValue(m));
    // Only app plugins get an entry in `infos`.
    if (m.app) infos[m.plugin.name] = appInfoValue(m.plugin.name);
    bool hasFields = false;
    for (const auto& f : m.plugin.config) hasFields = hasFields || !f.key.empty();
    // Plugins with no keyed field get no settings form and no entry in `configs`.
    if (!hasFields) continue;
    auto values = plugin::GetConfig(m.plugin);
    Map cfg;
    for (const auto& [k, v] : values) cfg[k] = Value(v);
    configs[m.plugin.name] = Value(std::move(cfg));
    configured.push_back(Value(Map{{"Name", Value(m.plugin.name)},
                                   {"Version", Value(m.plugin.version)},
                                   {"Enabled", Value(m.enabled)},
                                   {"Fields", fieldsOf(m.plugin, values)}}));
  }
  Map data{{"plugins", Value(std::move(plugins))},
           {"configured", Value(std::move(configured))},
           {"configs", Value(std::move(configs))},
           {"infos", Value(std::move(infos))},
           {"adminTop", Value(Html{plugin::CallHTML(c.svc().dataDir, "admin_plugins_top")})}};
  return renderAdmin(c, "pg_admin_plugins", std::move(data));
}

Done AdminPluginUpload(Ctx& c) {
  auto admin = requireAdmin(c, "plugins");
  if (!admin) return std::unexpected(admin.error());
  // kMaxPackageBytes >> 20 expresses the limit in MiB.
  const std::string tooLarge = fmt::format("插件包不能超过 {} MiB", plugin::kMaxPackageBytes >> 20);
  // TooLarge is checked before the files are read, so an over-size body answers 413 rather than
  // 400.
  if (c.req.bodyProblem() == http::BodyProblem::TooLarge) return refuse(413, tooLarge);
  auto files = c.req.files("file");
  if (c.req.bodyProblem() != http::BodyProblem::None || files.empty() || files.front().size == 0)
    return refuse(400, "请选择插件压缩包");
  const http::FilePart& f = files.front();
  // A part that passed the body limit can still exceed the package limit, which answers 413 as
  // well.
  if (f.size > plugin::kMaxPackageBytes) return refuse(413, tooLarge);
  // The zip is opened from memory or from the spilled temporary file, depending on where the part
  // was kept.
  auto zip = f.inMemory() ? unzip::Archive::openMemory(f.memory) : unzip::Archive::openFile(f.spilled->path());
  if (!zip) return refuse(400, "无效的 zip 包");
  auto name = plugin::Install(c.svc().dataDir, *zip);
  if (!name) {
    // Errors marked for the visitor answer 400 with their message. All others become internal
    // faults, with the detail and message passed separately.
    if (name.error().visitor) return refuse(400, name.error().message);
    return internal(name.error().detail, name.error().message);
  }
  recordAction(c, **admin, "plugin_install", "plugin:" + *name);
  return backTo(c, "/admin/plugins", 1, "msg", "插件已安装：" + *name);
}

Done AdminPluginConfig(Ctx& c) {
  auto admin = requireAdmin(c, "plugins");
  if (!admin) return std::unexpected(admin.error());
  // A multipart form is refused on any body problem, while a plain form is refused only when it is
  // too large.
  if (c.req.isMultipart() && c.req.bodyProblem() != http::BodyProblem::None)
    return refuse(400, "表单提交失败：文件超过 20MB 或格式错误");
  if (!c.req.isMultipart() && c.req.bodyProblem() == http::BodyProblem::TooLarge)
    return refuse(400, "表单提交失败：文件超过 20MB 或格式错误");
  const std::string name = formName(c, "plugin");
  auto p = findPlugin(c, name);
  // An unknown plugin redirects back to the list without a message.
  if (!p) return backTo(c, "/admin/plugins");
  const auto current = plugin::GetConfig(*p);
  std::map<std::string, std::string> values;
  std::vector<std::string> replaced;  // files to delete once the new values are saved
  for (const auto& f : p->config) {
    if (f.key.empty()) continue;
    const std::string field = "cfg_" + f.key;
    const std::string old = current.contains(f.key) ? current.at(f.key) : std::string();
    // For file and audio fields, a new upload wins, then the clear box, then the typed address.
    if (f.type == "file" || f.type == "audio") {
      auto uploads = c.req.files(field + "__file");
      if (!uploads.empty() && uploads.front().size > 0) {
        auto url = saveAsset(c, p->Folder(), uploads.front());
        if (!url) return std::unexpected(url.error());
        // The old value is queued even when it is empty or typed. removeAsset ignores anything
        // without the asset prefix.
        replaced.push_back(old);
        values[f.key] = *url;
      } else if (c.req.formValue(field + "__clear") == "1") {
        replaced.push_back(old);
        values[f.key] = "";
      } else {
        values[f.key] = cleanAddress(c.req.formValue(field));
      }
    } else if (f.type == "switch") {
      // A switch is on only when the form sends exactly "1". Anything else, including absence,
      // stores "0".
      values[f.key] = c.req.formValue(field) == "1" ? "1" : "0";
    } else {
      // Other field types are stored as valid UTF-8 without HTML stripping.
      values[f.key] = toValidUTF8(c.req.formValue(field));
    }
  }
  if (auto st = plugin::SaveConfig(*p, values); !st) return dbFault(st.error(), "保存插件设置失败");
  // Old files are deleted only after the save succeeded, so a failed save leaves the stored
  // addresses pointing at existing files.
  for (const auto& old : replaced) removeAsset(c, old);
  logInfo("插件 {} 配置已更新", name);
  if (p->IsApp()) {
    // A reload failure is only logged, and the save is still reported as done.
    if (auto st = plugin::ReloadApp(name); !st) logError("应用型插件 {} 重载失败: {}", name, st.error().message());
  }
  recordAction(c, **admin, "plugin_config", "plugin:" + name);
  return backTo(c, "/admin/plugins", 1, "msg", "插件设置已保存：" + name);
}

Done AdminPluginToggle(Ctx& c) {
  auto admin = requireAdmin(c, "plugins");
  if (!admin) return std::unexpected(admin.error());
  const std::string name = formName(c, "name");
  const bool on = c.req.formValue("on") == "1";
  auto p = findPlugin(c, name);
  // Enabling requires the plugin to exist on disk. Disabling does not, so a name no longer present
  // can still be switched off.
  if (on && !p) return refuse(404, "插件不存在");
  if (auto st = plugin::SetEnabled(name, on); !st) return dbFault(st.error(), "保存已启用插件失败");
  // `p` is dereferenced only when `on` is true, which is exactly when it was checked above.
  if (on && p->IsApp()) {
    if (auto st = plugin::LoadApp(name); !st) logError("应用型插件 {} 加载失败: {}", name, st.error().message());
  } else if (!on) {
    plugin::UnloadApp(name);
  }
  // Templates are rebuilt after either switch, so a plugin's template parts appear or disappear at
  // once.
  tmpl::RebuildTemplates();
  recordAction(c, **admin, on ? "plugin_enable" : "plugin_disable", "plugin:" + name);
  return backTo(c, "/admin/plugins", 1, "msg", (on ? "插件已启用：" : "插件已禁用：") + name);
}

Done AdminPluginReload(Ctx& c) {
  auto admin = requireAdmin(c, "plugins");
  if (!admin) return std::unexpected(admin.error());
  const std::string name = formName(c, "name");
  // A reload failure redirects back with an `err` message instead of answering a fault.
  if (auto st = plugin::ReloadApp(name); !st) {
    logError("插件 {} 重载失败: {}", name, st.error().message());
    return backTo(c, "/admin/plugins", 1, "err", "插件重载失败：" + name);
  }
  // The other instances reload their copy too.
  if (auto st = db::bumpGeneration(c.db(), plugin::kAppsGeneration); !st)
    logWarn("插件变更计数写入失败: {}", st.error().message());
  return backTo(c, "/admin/plugins", 1, "msg", "插件已重载：" + name);
}

Done AdminPluginDelete(Ctx& c) {
  auto admin = requireAdmin(c, "plugins");
  if (!admin) return std::unexpected(admin.error());
  const std::string name = formName(c, "name");
  // The app is unloaded before its files are removed. Templates are rebuilt even when the removal
  // fails, before that failure is answered.
  plugin::UnloadApp(name);
  auto st = plugin::Remove(c.svc().dataDir, name);
  tmpl::RebuildTemplates();
  if (!st) return internal(st.error().message(), "卸载插件失败，请稍后重试");
  recordAction(c, **admin, "plugin_delete", "plugin:" + name);
  return backTo(c, "/admin/plugins", 1, "msg", "插件已卸载：" + name);
}

Done AdminPluginLogs(Ctx& c) {
  auto admin = requireAdmin(c, "plugins");
  if (!admin) return std::unexpected(admin.error());
  const std::string slug(trimSpace(c.req.query("slug")));
  // At most 200 entries are read. The slug is passed as typed, including when it is empty.
  auto rows = plugin::PluginLogs(c.db(), slug, 200);
  if (!rows) return dbFault(rows.error(), "插件日志查询失败");
  return renderAdmin(c, "pg_admin_plugin_logs", Map{{"logs", Value(std::move(*rows))}, {"slug", Value(slug)}});
}

Done AdminPluginLogsClear(Ctx& c) {
  auto admin = requireAdmin(c, "plugins");
  if (!admin) return std::unexpected(admin.error());
  // A failure is logged and shown through the list's `err` message, and nothing is recorded.
  if (auto st = plugin::ClearPluginLogs(c.db()); !st) {
    logError("清空插件日志失败: {}", st.error().message());
    return backTo(c, "/admin/plugin-logs", 1, "err", "清空插件日志失败，请稍后重试");
  }
  recordAction(c, **admin, "plugin_logs_clear", "plugin_logs");
  return backTo(c, "/admin/plugin-logs", 1, "msg", "插件日志已清空");
}

}  // namespace mq::web::admin
