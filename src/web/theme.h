#pragma once
// The public stylesheet /theme.css: the active theme's style sheet (the
// built-in "default" one from the embedded files unless an installed theme
// supplies its own), preceded by the background-picture rule when one is set.
#include <string>
#include <string_view>

#include "web/context.h"

namespace mq::web {

// The built-in theme's style sheet; empty when it is not embedded.
std::string embeddedThemeCSS();

// The text /theme.css serves for theme `theme` (empty means "default") and
// background picture `bg` (empty means none). A theme other than "default"
// whose <themesDir>/<theme>/style.css is missing or empty falls back to the
// built-in sheet.
std::string themeStylesheet(std::string_view theme, std::string_view bg, const std::string& themesDir);

// GET /theme.css
Done ThemeCSS(Ctx& c);

}  // namespace mq::web
