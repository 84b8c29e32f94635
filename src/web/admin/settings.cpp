/*
 * Builds and saves the back office's site settings form. AdminSettings reads every page key,
 * blanks the secret ones, adds each secret's stored-or-not mark, the flood limits and the theme
 * list, then renders the page. AdminSettingsSave gathers pairs in a fixed order: checked text
 * values (possibly rewritten by plugin apps), flood limits and review options, switches, the
 * precheck failure mode and the theme. It then checks the service addresses, notes which keys
 * differ from storage and writes every pair in a single setSettings call. Any refusal during
 * collection returns before anything is written.
 */
#include "web/admin/settings.h"

#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/utf8.h"
#include "ops/fetch.h"
#include "web/admin/common.h"
#include "web/admin/modlog.h"
#include "web/admin/themes.h"
#include "web/admin_auth.h"
#include "web/flood.h"
#include "web/plugin_seams.h"
#include "web/render.h"
#include "web/theme.h"

namespace mq::web::admin {
namespace {

// How an empty submitted field is treated: Text leaves the stored value alone, Clears stores "",
// and Secret stores "" only when its `<key>_clear` box is "1"; Secret values are also blanked on
// the page.
enum class Field { Text, Clears, Secret };

struct TextSetting {
  std::string_view key;
  std::string_view label;  // as the form labels it
  // Counted in runes (code points), not bytes, after trimming and UTF-8 repair; a site_name of 31
  // Chinese characters is refused against its limit of 30.
  size_t maxRunes;
  Field field = Field::Text;
};

// The text settings in the order they are collected.
constexpr std::array<TextSetting, 15> kTextSettings{{
    {"site_name", "网站名称", 30},
    {"theme_bg", "背景图地址", 500, Field::Clears},
    {"smtp_host", "SMTP 主机", 255},
    {"smtp_port", "SMTP 端口", 5},
    {"smtp_user", "SMTP 账号", 255},
    {"smtp_pass", "密码/授权码", 255, Field::Secret},
    {"smtp_from", "发件人地址", 255},
    {"ai_base", "AI 接口地址", 500},
    {"ai_key", "API Key", 500, Field::Secret},
    {"ai_model", "模型名", 100},
    {"update_url", "检查更新接口地址", 500},
    {"donate_img", "捐赠图片地址", 500},
    {"cloud_api", "插件商店云端地址", 500},
    {"admin_nicknames", "管理员专享昵称", 2000},
    {"metrics_token", "监控令牌（/metrics 的 Bearer 令牌）", 200, Field::Secret},
}};

// Each switch is written on every save, as "1" only when the form sent exactly "1", so an
// unchecked (absent) box stores "0".
constexpr std::array<std::string_view, 9> kSwitches{
    "allow_register", "require_login_post", "ai_enabled",     "ai_autopatrol",
    "ai_precheck",    "ai_vision",          "ai_auto_delete", "ai_auto_ban",
    "store_report",
};

// What the page shows, in this order.
constexpr std::array<std::string_view, 25> kPageKeys{
    "site_name",   "theme",       "theme_bg",   "allow_register",   "require_login_post", "smtp_host",
    "smtp_port",   "smtp_user",   "smtp_pass",  "smtp_from",        "ai_enabled",         "ai_base",
    "ai_key",      "ai_model",    "ai_autopatrol", "ai_precheck",   "ai_vision",          "ai_precheck_fail",
    "ai_auto_delete", "ai_auto_ban", "update_url", "donate_img",    "cloud_api",          "admin_nicknames",
    "store_report",
};

// Linear lookup in kTextSettings; keys not listed there, such as "theme" or the switches, are
// never secret.
bool isSecret(std::string_view key) {
  for (const auto& t : kTextSettings)
    if (t.key == key) return t.field == Field::Secret;
  return false;
}

// What the form shows of each secret: its field and whether a value is stored.
Outcome<Map> secretFields(Ctx& c) {
  Map out;
  for (const auto& t : kTextSettings) {
    if (t.field != Field::Secret) continue;
    auto v = c.svc().requireSetting(t.key);
    if (!v) return std::unexpected(v.error());
    // Only whether the stored value is non-empty leaves this function, never the value itself.
    out[std::string(t.key)] = Value(Map{{"key", Value(t.key)}, {"label", Value(t.label)}, {"set", Value(!v->empty())}});
  }
  return out;
}

// Besides the range 1–65535, every character must be a digit, so "+25" fails even if it parses;
// "080" passes as port 80.
bool validPort(std::string_view p) {
  auto n = parseInt64(p);
  return n && *n >= 1 && *n <= 65535 && p.find_first_not_of("0123456789") == std::string_view::npos;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The text values the form sets (see the header for the rules).
Outcome<Pairs> collectText(Ctx& c) {
  Pairs out;
  for (const auto& t : kTextSettings) {
    std::string value = toValidUTF8(trimSpace(c.req.postFormValue(t.key)));
    // An empty Text field adds no pair, so setSettings never touches that key and its stored value
    // stays.
    if (value.empty()) {
      if (t.field == Field::Clears || (t.field == Field::Secret && c.req.postFormValue(fmt::format("{}_clear", t.key)) == "1"))
        out.emplace_back(t.key, "");
      continue;
    }
    // One bad field refuses the whole save with 400, naming the field's label and its limit.
    if (runeCount(value) > t.maxRunes) return refuse(400, fmt::format("{}最多 {} 个字符", t.label, t.maxRunes));
    if (t.key == "theme_bg" && !validBackgroundAddress(value))
      return refuse(400, "背景图地址须为以 / 开头的站内路径或 http(s) 完整地址");
    if (t.key == "smtp_port" && !validPort(value)) return refuse(400, "SMTP 端口须为 1-65535 的数字");
    out.emplace_back(t.key, std::move(value));
  }
  return out;
}

// Plugin apps may rewrite the collected values; what they return replaces
// the collection, anything but text stored as "".
Pairs filtered(Pairs text) {
  if (!plugin::HasApps()) return text;
  Map in;
  for (auto& [k, v] : text) in[k] = Value(v);
  Value out = plugin::ApplyFilterValue("filter.settings.save", Value(std::move(in)));
  // A filter result that is not a map is ignored and the original pairs are kept.
  if (!out.isMap()) return text;
  Pairs replaced;
  // The returned map replaces the collection: keys the filter drops are not saved and keep their
  // stored value, keys it adds are saved, and a non-string value becomes "".
  for (const auto& [k, v] : out.asMap()) replaced.emplace_back(k, v.isString() ? v.asString() : std::string());
  return replaced;
}

// ---- Outside services that hand the server code (one block) -----------------

// `update_url` and `cloud_api` name where programs and plugins come from:
// changing them is a super administrator's, and only https (or http to
// this machine) is kept.
Done guardServiceAddresses(Ctx& c, const Admin& admin, const Pairs& pairs) {
  // Runs on the final pairs, after the plugin filter, so values a filter introduces are checked
  // too.
  for (const auto& [k, v] : pairs) {
    if (k != "update_url" && k != "cloud_api") continue;
    auto old = c.svc().requireSetting(k);
    if (!old) return std::unexpected(old.error());
    // An unchanged value passes for any role, so an ordinary administrator can still submit the
    // whole form.
    if (*old == v) continue;
    if (admin.Role != "super") return refuse(403, "仅超级管理员可以修改检查更新接口地址与插件商店云端地址");
    // An empty value, which clears the address, skips the URL check; any other value must pass
    // ops::checkServiceURL, whose message follows the field's name.
    if (auto ok = ops::checkServiceURL(v); !v.empty() && !ok)
      return refuse(400, (k == "update_url" ? "检查更新接口地址" : "插件商店云端地址") + ok.error().message());
  }
  return {};
}

// ---- Flood limits and the review queue (one block) -----------------------------

// The page rows: each limit with its stored (or default) count and window.
Outcome<Map> floodPage(Ctx& c) {
  List rows;
  // Reads a numeric setting as text, substituting the default when nothing is stored.
  auto number = [&](const std::string& key, int64_t fallback) -> Outcome<std::string> {
    auto v = c.svc().requireSetting(key);
    if (!v) return std::unexpected(v.error());
    return v->empty() ? std::to_string(fallback) : *v;
  };
  for (const auto& r : floodRules()) {
    auto limit = number(std::string(r.key), r.limit);
    if (!limit) return std::unexpected(limit.error());
    auto window = number(std::string(r.key) + "_window", r.window);
    if (!window) return std::unexpected(window.error());
    rows.emplace_back(Map{{"key", Value(r.key)}, {"label", Value(r.label)}, {"limit", Value(*limit)},
                          {"window", Value(*window)}});
  }
  auto dup = number(std::string(kDuplicateWindowKey), kDuplicateWindowDefault);
  if (!dup) return std::unexpected(dup.error());
  auto mode = c.svc().requireSetting("review_mode");
  if (!mode) return std::unexpected(mode.error());
  auto patrol = c.svc().requireSetting("review_patrol");
  if (!patrol) return std::unexpected(patrol.error());
  // An unset review_mode is shown as "off"; review_patrol counts as on only when stored as exactly
  // "1".
  return Map{{"rows", Value(std::move(rows))},
             {"review_patrol", Value(*patrol == "1")},
             {"duplicate", Value(*dup)},
             {"review_mode", Value(mode->empty() ? "off" : *mode)}};
}

// The submitted limits, each a whole number within its bounds; a field
// left out of the form keeps its value.
Outcome<Pairs> collectFlood(Ctx& c) {
  Pairs out;
  auto take = [&](const std::string& key, std::string_view label, int64_t max) -> Done {
    std::string raw(trimSpace(c.req.postFormValue(key)));
    // An empty or absent field adds no pair, so that limit keeps its stored value.
    if (raw.empty()) return {};
    auto n = parseInt64(raw);
    // Digits only and 0..max; the re-printed number is stored, so "007" is saved as "7".
    if (!n || *n < 0 || *n > max || raw.find_first_not_of("0123456789") != std::string::npos)
      return refuse(400, fmt::format("{}须为 0 到 {} 之间的整数", label, max));
    out.emplace_back(key, std::to_string(*n));
    return {};
  };
  for (const auto& r : floodRules()) {
    if (Done d = take(std::string(r.key), fmt::format("{}次数", r.label), kMaxFloodLimit); !d)
      return std::unexpected(d.error());
    if (Done d = take(std::string(r.key) + "_window", fmt::format("{}时间窗口", r.label), kMaxFloodWindow); !d)
      return std::unexpected(d.error());
  }
  if (Done d = take(std::string(kDuplicateWindowKey), "重复内容时间窗口", kMaxFloodWindow); !d)
    return std::unexpected(d.error());
  std::string mode = c.req.postFormValue("review_mode");
  if (!mode.empty()) {
    // When sent, the mode must be off, flagged or all; an absent mode keeps the stored one.
    if (mode != "off" && mode != "flagged" && mode != "all") return refuse(400, "审核模式无效");
    out.emplace_back("review_mode", mode);
  }
  // Unlike the limits, review_patrol is always written, so a form without the box turns patrol
  // off.
  out.emplace_back("review_patrol", c.req.postFormValue("review_patrol") == "1" ? "1" : "0");
  return out;
}

}  // namespace

Done AdminSettings(Ctx& c) {
  auto admin = requireAdmin(c, "settings");
  if (!admin) return std::unexpected(admin.error());
  // Secrets are never sent back: the page gets "" and a mark instead.
  Map s;
  for (std::string_view key : kPageKeys) {
    auto v = c.svc().requireSetting(key);
    if (!v) return std::unexpected(v.error());
    s[std::string(key)] = Value(isSecret(key) ? std::string() : std::move(*v));
  }
  auto secrets = secretFields(c);
  if (!secrets) return std::unexpected(secrets.error());
  auto flood = floodPage(c);
  if (!flood) return std::unexpected(flood.error());
  return renderAdmin(c, "pg_admin_settings",
                     Map{{"s", Value(std::move(s))},
                         {"flood", Value(std::move(*flood))},
                         {"secret", Value(std::move(*secrets))},
                         {"themes", Value(themeList(themesDir(c.svc())))}});
}

Done AdminSettingsSave(Ctx& c) {
  auto admin = requireAdmin(c, "settings");
  if (!admin) return std::unexpected(admin.error());
  // Text and flood values are both validated before anything is stored, so a refusal in either
  // leaves every setting unchanged.
  auto text = collectText(c);
  if (!text) return std::unexpected(text.error());
  auto flood = collectFlood(c);
  if (!flood) return std::unexpected(flood.error());
  // Only the text values pass through the plugin filter; flood, switch, precheck and theme pairs
  // are appended after it and cannot be rewritten by it.
  Pairs pairs = filtered(std::move(*text));
  pairs.insert(pairs.end(), flood->begin(), flood->end());
  for (std::string_view key : kSwitches)
    pairs.emplace_back(key, c.req.postFormValue(key) == "1" ? "1" : "0");
  pairs.emplace_back("ai_precheck_fail", c.req.postFormValue("ai_precheck_fail") == "closed" ? "closed" : "open");
  // The theme is checked and saved only when a non-blank value is sent; otherwise the stored theme
  // stays.
  if (std::string raw = c.req.postFormValue("theme"); !trimSpace(raw).empty()) {
    auto theme = chosenTheme(c, raw);
    if (!theme) return std::unexpected(theme.error());
    pairs.emplace_back("theme", std::move(*theme));
  }
  if (Done d = guardServiceAddresses(c, **admin, pairs); !d) return d;
  // Logged by key: which settings changed, never their (possibly secret) values.
  std::string changed;
  for (const auto& [k, v] : pairs) {
    auto old = c.svc().requireSetting(k);
    // A key whose stored value cannot be read counts as changed. Example: new values for site_name
    // and theme give "site_name,theme".
    if (old && *old == v) continue;
    changed += changed.empty() ? k : "," + k;
  }
  // All pairs are written in one call; on failure nothing is logged and a database fault is
  // returned.
  if (auto s = c.svc().setSettings(pairs); !s) return dbFault(s.error(), "保存设置失败");
  // Logged even when nothing differed, with the no-change note instead of key names.
  recordAction(c, **admin, "settings", "settings", changed.empty() ? "无变化" : changed);
  if (c.isXHR()) return okJSON(c.res);
  return backTo(c, "/admin/settings", 1, "msg", "设置已保存");
}

}  // namespace mq::web::admin
