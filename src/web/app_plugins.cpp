#include "web/app_plugins.h"

#include "apps/dispatch.h"
#include "apps/app.h"
#include "apps/registry.h"
#include "core/utf8.h"
#include "core/log.h"
#include "plugin/registry.h"
#include "web/app_site.h"
#include "web/plugin_seams.h"

namespace mq::web {
namespace {

// Who is asking, for the dispatch, and how its templates render.
Outcome<apps::RequestInfo> requestInfo(Ctx& c) {
  auto user = c.user();
  if (!user) return std::unexpected(user.error());
  auto admin = c.admin();
  if (!admin) return std::unexpected(admin.error());
  apps::RequestInfo info;
  info.req = &c.req;
  info.ip = c.ip();
  info.fingerprint = c.fingerprint();
  info.csrf = c.csrf();
  info.userId = *user ? (*user)->ID : 0;
  info.adminId = *admin ? (*admin)->ID : 0;
  const Admin* a = *admin;
  info.adminPerm = [a](std::string_view perm) { return HasPerm(a, perm); };
  info.render = appRenderView;
  return info;
}

// A plugin log row; best effort, without a database nothing is written.
void logPluginRow(std::string_view slug, std::string_view action, std::string_view detail,
                  std::chrono::nanoseconds elapsed) {
  auto svc = services();
  if (!svc || !svc->database) return;
  std::string_view text = trimSpace(detail);
  size_t cut = std::min<size_t>(text.size(), 2000);
  while (cut < text.size() && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  (void)svc->database->exec(
      "INSERT INTO plugin_logs (plugin_slug, action, detail, duration_ms, created_at) VALUES (?, ?, ?, ?, ?)",
      std::string(slug), std::string(action), std::string(text.substr(0, cut)), ms, svc->now());
}

}  // namespace

void startAppPlugins() {
  // The engine's parent context belongs to the thread that makes it and is
  // destroyed at exit on the main thread: make it here, on the main thread.
  // Sanitizer builds start it only when an app loads: SpiderMonkey is not
  // built with the sanitizer and cannot end cleanly under it.
#if !defined(__SANITIZE_ADDRESS__)
  apps::InitEngine();
#endif
  apps::SetHost({.setting = [](std::string_view key) { return services()->setting(key); },
                 .logRow = logPluginRow,
                 .disable =
                     [](const apps::AppSpec& app) {
                       if (auto st = plugin::SetEnabled(app.name, false); !st)
                         logError("插件 {} 自动禁用失败: {}", app.name, st.error().message());
                     },
                 // Apps reach the database of the services current now (the
                 // wizard publishes new ones after installation).
                 .database =
                     [] {
                       auto svc = services();
                       return svc ? svc->database : nullptr;
                     },
                 // The site services behind nyx.mail, nyx.media, the site data and nyx.view.
                 .sendMail = appSendMail,
                 .saveImage = appSaveImage,
                 .saveVideo = appSaveVideo,
                 .site = appSiteCall,
                 .render = appRenderView});
  // The enabled app plugins start with the site; a declarative plugin loads
  // nothing.
  for (const std::string& name : plugin::EnabledSetOrEmpty()) {
    if (auto st = plugin::LoadApp(name); !st) logError("应用型插件 {} 加载失败: {}", name, st.error().message());
  }
}

void stopAppPlugins() { apps::UnloadAll(); }

Done AppRoute(Ctx& c) {
  auto info = requestInfo(c);
  if (!info) return std::unexpected(info.error());
  apps::ServeAppRoute(*info, std::string_view(c.req.path()).substr(3), c.res);
  return {};
}

Done AdminAppPage(Ctx& c) {
  auto info = requestInfo(c);
  if (!info) return std::unexpected(info.error());
  apps::ServeAdminPage(*info, std::string_view(c.req.path()).substr(15), c.res);
  return {};
}

Value pluginMenus() {
  if (!apps::HasApps()) return Value(List{});
  List out;
  for (const auto& m : apps::CurrentSnapshot()->menus)
    out.push_back(Value(Map{{"Slug", Value(m.Slug)}, {"Label", Value(m.Label)}, {"Path", Value(m.Path)}, {"Perm", Value(m.Perm)}}));
  return Value(std::move(out));
}

Value appInfoValue(std::string_view name) { return apps::AppInfoOf(name).toValue(); }

void fillPluginSlots(Ctx& c, std::string_view page, Map& data) {
  static constexpr std::pair<std::string_view, std::string_view> kSlots[] = {
      {"header_html", "header_html"},
      {"footer_html", "footer_html"},
      {"head.end", "head_end"},
      {"body.end", "body_end"},
      {"admin.head.end", "admin_head_end"},
      {"admin.body.end", "admin_body_end"},
      {"admin.sidebar.after", "admin_sidebar_after"},
      {"admin.settings.after", "admin_settings_after"},
      {"admin.dashboard.after", "admin_dashboard_after"},
      {"comments.after", "comments_after"},
      {"compose.after", "compose_after"},
      {"profile.after", "profile_after"},
      {"post.detail.actions.after", "detail_actions_after"},
      {"post.detail.after", "detail_after"},
  };
  // Declarative snippets fill slots with or without apps.
  Map slot{{"page", Value(page)}, {"path", Value(c.req.path())}};
  for (const char* key : {"site", "topic", "notice"})
    if (auto it = data.find(key); it != data.end()) slot[key] = it->second;
  if (auto user = c.user(); user && *user)
    slot["user"] = Value(Map{{"id", Value(static_cast<long long>((*user)->ID))}, {"username", Value((*user)->Username)}});
  if (auto admin = c.admin(); admin && *admin)
    slot["admin"] = Value(Map{{"id", Value(static_cast<long long>((*admin)->ID))},
                              {"username", Value((*admin)->Username)},
                              {"role", Value((*admin)->Role)}});
  if (auto it = data.find("post"); it != data.end() && (it->second.isMap() || it->second.isRecord())) {
    const Value& p = it->second;
    slot["post"] = Value(Map{{"id", p.get("ID")}, {"user_id", p.get("UserID")}, {"nickname", p.get("Nickname")}});
  }
  Value slotData(std::move(slot));
  for (auto& [name, key] : kSlots) {
    std::string html = plugin::SlotHTML(name, slotData);
    if (!html.empty()) data[std::string(key)] = Value(Html{std::move(html)});
  }
}

}  // namespace mq::web
