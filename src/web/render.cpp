/*
 * Builds HTML pages and JSON success answers on the response. Render and renderErrorPage both use
 * commonKeys for the keys every page shares and execute for the template run. Render first
 * resolves the signed-in user and administrator; the error page skips those lookups. okJSON puts
 * the caller's map under an "ok": true reply and lets loaded plugin apps filter it.
 */
#include "web/render.h"

#include "core/config.h"
#include "core/log.h"
#include "tmpl/site.h"
#include "web/app_plugins.h"
#include "web/plugin_seams.h"

namespace mq::web {
namespace {

void commonKeys(Ctx& c, std::string_view page, Map& data) {
  data["Page"] = Value(page);
  data["csrf"] = Value(c.csrf());
  data["nyxVersion"] = Value(kVersion);
  data["site"] = Value(c.svc().setting("site_name"));
  // The search-result summary: the site's own description when one is set,
  // else its name.
  std::string description = c.svc().setting("site_description");
  data["description"] = Value(description.empty() ? c.svc().setting("site_name") : description);
  data["bg"] = Value(c.svc().setting("theme_bg"));
  data["donate"] = Value(c.svc().setting("donate_img"));
  data["plugin_menus"] = pluginMenus();
}

void execute(Ctx& c, std::string_view layout, std::string_view page, Map data) {
  c.res.headers().set("Content-Type", "text/html; charset=utf-8");
  auto set = tmpl::currentSet();
  std::string& out = c.res.mutableBody();
  // The body is emptied first. When no template set is loaded, the answer is an empty body with
  // the headers already set. On an execution error, whatever the template wrote before failing is
  // kept.
  out.clear();
  if (!set) {
    logError("模板渲染失败 {}: {}", page, "模板尚未加载");
    return;
  }
  if (auto s = set->execute(layout, Value(std::move(data)), out); !s)
    logError("模板渲染失败 {}: {}", page, s.error().message());
}

}  // namespace

Done Render(Ctx& c, std::string_view layout, std::string_view page, Map data) {
  auto user = c.user();
  if (!user) return std::unexpected(user.error());
  auto admin = c.admin();
  if (!admin) return std::unexpected(admin.error());
  // This runs after the caller's data is in, so a caller key such as "Page" or "csrf" is
  // overwritten by the common value.
  commonKeys(c, page, data);
  if (*user) data["user"] = (*user)->toValue();
  if (*admin) data["admin"] = (*admin)->toValue();
  fillPluginSlots(c, page, data);
  c.res.setStatus(200);
  execute(c, layout, page, std::move(data));
  return {};
}

void renderErrorPage(Ctx& c, const Fault& f) {
  if (!tmpl::currentSet()) {
    c.res.text(f.status, f.message + "\n");
    return;
  }
  // Whoever is signed in is not looked up again: the failure may be the
  // very database those look-ups need.
  std::string title = f.status == 503 ? "服务暂时不可用" : "服务器出错了";
  Map data{{"status", Value(f.status)}, {"title", Value(title)}, {"pageTitle", Value(title)},
           {"message", Value(f.message)}};
  commonKeys(c, "pg_error", data);
  execute(c, "layout.html", "pg_error", std::move(data));
  c.res.setStatus(f.status);
}

void JSON(http::Response& res, int status, const Value& v) { res.json(status, toJSONLine(v)); }

Done okJSON(http::Response& res, Map m) {
  Map out{{"ok", Value(true)}};
  for (auto& [k, v] : m) out[k] = std::move(v);
  Value reply(std::move(out));
  if (plugin::HasApps()) {
    Value filtered = plugin::ApplyFilterValue("filter.api.response", reply);
    // A filter result that is not a map is ignored, and the unfiltered reply is sent.
    if (filtered.isMap()) reply = std::move(filtered);
  }
  JSON(res, 200, reply);
  return {};
}

}  // namespace mq::web
