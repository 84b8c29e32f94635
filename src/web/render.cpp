#include "web/render.h"

#include <charconv>

#include "core/config.h"
#include "core/identity.h"
#include "core/log.h"
#include "db/settings.h"
#include "tmpl/site.h"
#include "web/admin_auth.h"
#include "web/pipeline.h"
#include "web/plugin_seams.h"

namespace mq::web {
namespace {

// Slot name → page data key, in the order slots are filled.
constexpr std::pair<std::string_view, std::string_view> kSlots[] = {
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

}  // namespace

void Render(http::Response& res, const http::Request& req, std::string_view layout, std::string_view page,
            Map data) {
  data["Page"] = Value(page);
  data["csrf"] = Value(CSRFToken(req));
  data["nyxVersion"] = Value(kVersion);
  data["site"] = Value(GetSetting("site_name"));
  // The search-result summary: the site's own description when one is set,
  // else its name.
  std::string description = GetSetting("site_description");
  data["description"] = Value(description.empty() ? GetSetting("site_name") : description);
  data["bg"] = Value(GetSetting("theme_bg"));
  data["donate"] = Value(GetSetting("donate_img"));
  if (auto u = CurrentUser(req)) data["user"] = u->toValue();
  if (auto a = CurrentAdmin(req)) data["admin"] = a->toValue();
  // Plugins contribute no slot HTML until the plugin system fills these.
  for (const auto& [slot, key] : kSlots) {
    (void)slot;
    data[std::string(key)] = Value(Html{});
  }
  data["plugin_menus"] = Value(List{});

  res.headers().set("Content-Type", "text/html; charset=utf-8");
  res.setStatus(200);
  auto set = tmpl::currentSet();
  std::string& out = res.mutableBody();
  if (!set) {
    logError("模板渲染失败 {}: {}", page, "模板尚未加载");
    return;
  }
  if (auto s = set->execute(layout, Value(std::move(data)), out); !s) {
    logError("模板渲染失败 {}: {}", page, s.error().message());
  }
}

void JSON(http::Response& res, int status, const Value& v) { res.json(status, toJSONLine(v)); }

void okJSON(http::Response& res, Map m) {
  Map out{{"ok", Value(true)}};
  for (auto& [k, v] : m) out[k] = std::move(v);
  Value reply(std::move(out));
  if (plugin::HasApps()) {
    Value filtered = plugin::ApplyFilterValue("filter.api.response", reply);
    if (filtered.isMap()) reply = std::move(filtered);
  }
  JSON(res, 200, reply);
}

void failJSON(http::Response& res, int status, std::string_view msg) {
  JSON(res, status, Value(Map{{"ok", Value(false)}, {"msg", Value(msg)}}));
}

void plain(http::Response& res, int status, std::string_view msg) { res.text(status, std::string(msg) + "\n"); }

std::optional<int64_t> parseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t start = (s[0] == '+') ? 1 : 0;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data() + start, s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || start == s.size()) return std::nullopt;
  if (start == 1 && s.size() > 1 && s[1] == '-') return std::nullopt;
  return v;
}

int64_t pathInt64(const http::Request& req, std::string_view name) {
  return parseInt64(req.pathValue(name)).value_or(0);
}

int64_t formInt64(const http::Request& req, std::string_view name) {
  return parseInt64(trimSpace(req.formValue(name))).value_or(0);
}

std::optional<User> CurrentUser(const http::Request& req) {
  std::string token = req.cookie(kUserCookie);
  if (token.empty()) return std::nullopt;
  auto uid = VerifySession(kUserCookie, token);
  if (!uid) return std::nullopt;
  auto u = GetUserByID(*uid);
  if (!u || u->Status != 1) return std::nullopt;
  return u;
}

bool isXHR(const http::Request& req) { return req.header("X-Requested-With") == "XMLHttpRequest"; }

void registerTemplateFuncs() {}

}  // namespace mq::web
