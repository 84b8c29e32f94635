#include "web/theme.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/config.h"
#include "core/embedded.h"
#include "db/settings.h"

namespace mq::web {
namespace fs = std::filesystem;

std::string embeddedThemeCSS() {
  auto css = embedded::find("static/theme-default.css");
  return css ? std::string(*css) : std::string();
}

namespace {

// A theme name is a single directory name inside the theme store; anything
// that could step outside it is treated as "no such theme".
bool safeThemeName(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string readInstalledTheme(std::string_view theme, const std::string& themesDir) {
  if (!safeThemeName(theme)) return {};
  std::ifstream in(fs::path(themesDir) / std::string(theme) / "style.css", std::ios::binary);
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
  std::string out;
  out.reserve(css.size() + bg.size() + 40);
  out.append(":root{--nyx-bg-image:url('").append(bg).append("');}\n");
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
  res.setBody(themeStylesheet(theme, bg, (fs::path(c.svc().dataDir) / "themes").string()));
  return {};
}

}  // namespace mq::web
