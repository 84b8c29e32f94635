#pragma once
// Themes: the public stylesheet /theme.css and the theme store (the folder
// `themes` in the data directory, one folder per installed theme).
//
// /theme.css is the active theme's style sheet (the built-in "default" one
// from the embedded files unless an installed theme supplies its own),
// preceded by the background-picture rule when one is set. The background
// address is written as an escaped CSS string, so no stored value can end
// the declaration or add rules of its own.
//
// Installing, switching and deleting themes are back-office actions
// (web/admin/themes.h).
#include <string>
#include <string_view>

#include "web/context.h"

namespace mq::web {

// The built-in theme's style sheet; empty when it is not embedded.
std::string embeddedThemeCSS();

// The theme store of the services: <data dir>/themes.
std::string themesDir(const Services& s);

// A name that can be one folder of the theme store: not empty, at most 64
// bytes, not beginning with ".", no slash, backslash or control character.
bool validThemeName(std::string_view name);

// A background address the settings accept: an upload path ("/…") or a
// full http(s) address, at most 500 bytes, without white space, quotes,
// backslashes, angle brackets or control characters.
bool validBackgroundAddress(std::string_view address);

// `text` as the body of a single-quoted CSS string: quotes, backslashes,
// line breaks and other characters that could end the string or the rule
// are written as CSS escapes; invalid UTF-8 is replaced.
std::string cssStringEscape(std::string_view text);

// The text /theme.css serves for theme `theme` (empty means "default") and
// background picture `bg` (empty means none). A theme other than "default"
// whose <themesDir>/<theme>/style.css is missing, empty or larger than
// 2 MiB falls back to the built-in sheet.
std::string themeStylesheet(std::string_view theme, std::string_view bg, const std::string& themesDir);

// GET /theme.css
Done ThemeCSS(Ctx& c);

}  // namespace mq::web
