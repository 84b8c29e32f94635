/*
 * Builds the text served at /theme.css. The active theme's style.css is read from the theme store
 * under the data directory; the embedded built-in sheet is used instead when the theme is
 * "default" or empty, or its file is invalid, missing, empty, unreadable or too large. A :root
 * rule carrying the background address as an escaped CSS string goes in front when one is set.
 * ThemeCSS reads both settings on each request, passes the sheet through the plugin filter when
 * apps are loaded, and serves it uncached.
 */
#include "web/theme.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/embedded.h"
#include "core/utf8.h"
#include "web/plugin_seams.h"

namespace mq::web {
namespace fs = std::filesystem;

std::string embeddedThemeCSS() {
  auto css = embedded::find("static/theme-default.css");
  return css ? std::string(*css) : std::string();
}

std::string themesDir(const Services& s) { return (fs::path(s.dataDir) / "themes").string(); }

bool validThemeName(std::string_view name) {
  // Refusing a leading "." excludes "." and "..", so together with the separator check below a
  // name always stays one folder inside the store.
  if (name.empty() || name.size() > 64 || name.front() == '.') return false;
  for (unsigned char ch : name)
    if (ch < 0x20 || ch == 0x7f || ch == '/' || ch == '\\') return false;
  return true;
}

bool validBackgroundAddress(std::string_view a) {
  if (a.empty() || a.size() > 500) return false;
  for (unsigned char ch : a)
    if (ch <= 0x20 || ch == 0x7f || ch == '"' || ch == '\'' || ch == '\\' || ch == '<' || ch == '>') return false;
  auto startsFold = [&](std::string_view prefix) {
    return a.size() >= prefix.size() && asciiEqualFold(a.substr(0, prefix.size()), prefix);
  };
  return a.front() == '/' || startsFold("http://") || startsFold("https://");
}

std::string cssStringEscape(std::string_view text) {
  // Repairing the UTF-8 first means the bytes from 0x80 copied below always form whole characters.
  std::string valid = toValidUTF8(text);
  std::string out;
  out.reserve(valid.size());
  for (unsigned char ch : valid) {
    // Every byte outside this list becomes a hex escape ended by a space, so a following hex digit
    // is not read as part of it: "'" becomes "\27 " and a space becomes "\20 ".
    bool plain = ch >= 0x80 || (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                 std::string_view("/-_.:?&=%#~+,@!$*").find(static_cast<char>(ch)) != std::string_view::npos;
    if (plain) out += static_cast<char>(ch);
    else out += fmt::format("\\{:x} ", ch);
  }
  return out;
}

namespace {

// /theme.css is public and read on every page view: a sheet past this size
// is not served (the built-in one is), so no request costs megabytes.
constexpr uintmax_t kMaxSheetBytes = 2u << 20;

// Every failure returns empty, which themeStylesheet treats as "use the built-in sheet".
std::string readInstalledTheme(std::string_view theme, const std::string& themesDir) {
  if (!validThemeName(theme)) return {};
  const fs::path file = fs::path(themesDir) / std::string(theme) / "style.css";
  std::error_code ec;
  uintmax_t size = fs::file_size(file, ec);
  // A missing file sets ec. The bound 2u << 20 is 2097152 bytes, and a file of exactly that size
  // is still read.
  if (ec || size > kMaxSheetBytes) return {};
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

}  // namespace

std::string themeStylesheet(std::string_view theme, std::string_view bg, const std::string& themesDir) {
  std::string css;
  if (!theme.empty() && theme != "default") css = readInstalledTheme(theme, themesDir);
  if (css.empty()) css = embeddedThemeCSS();
  if (bg.empty()) return css;
  // The doubled braces are fmt's literal braces. For bg "/u/a b.png" this writes
  // :root{--nyx-bg-image:url('/u/a\20 b.png');} and a line break, followed by the sheet.
  std::string out = fmt::format(":root{{--nyx-bg-image:url('{}');}}\n", cssStringEscape(bg));
  out.append(css);
  return out;
}

Done ThemeCSS(Ctx& c) {
  std::string theme = c.svc().setting("theme");
  std::string bg = c.svc().setting("theme_bg");
  http::Response& res = c.res;
  res.setStatus(200);
  res.headers().set("Content-Type", "text/css; charset=utf-8");
  // The sheet follows the settings (theme, background) and must change as
  // soon as an administrator changes them, so browsers revalidate each time.
  res.headers().set("Cache-Control", "no-cache");
  std::string css = themeStylesheet(theme, bg, themesDir(c.svc()));
  if (plugin::HasApps()) css = plugin::ApplyFilterStr("filter.theme.css", std::move(css));
  res.setBody(std::move(css));
  return {};
}

}  // namespace mq::web
