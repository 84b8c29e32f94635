#pragma once
// Theme packages in the back office (permission settings): upload and
// install, switch, delete, and the theme list the settings page shows.
//
// A package is a zip of at most kMaxThemePackageBytes holding an entry
// "theme.json" (anywhere; the first one counts) whose member `name` names
// the theme (its last path element is the folder name), and usually a
// top-level "style.css". Installing unpacks the whole package into a
// temporary folder of the theme store under the limits of kThemeUnzip and
// only then renames it into place, replacing an installed theme of the same
// name whole: a package that fails anywhere (an unsafe name, a link, a size
// cap, a broken entry) is refused with 400 and leaves the store as it was.
// Installs and deletes are serialised by one lock.
#include <string>

#include "core/unzip.h"
#include "core/value.h"
#include "http/router.h"
#include "web/context.h"

namespace mq::web::admin {

// The largest package read: 50 MiB.
inline constexpr uint64_t kMaxThemePackageBytes = 50ull << 20;
// What one package may unpack to.
inline constexpr unzip::Limits kThemeUnzip{.maxEntries = 1000,
                                           .maxEntryBytes = 50ull << 20,
                                           .maxTotalBytes = 100ull << 20};
// Body limit of the upload route: the package plus room for the form
// (multipart only; the server caps other bodies lower). Past 8 MiB the
// package spills to a temporary file.
inline constexpr http::RouteOptions kThemeUploadLimits{kMaxThemePackageBytes + (1ull << 20), 8ull << 20};

// The theme list: "default" (label 默认主题) first, then every folder of
// the store in name order (folders whose names are not valid theme names,
// such as unfinished installs, are left out). Each entry has `name`,
// `label`, and from a top-level theme.json `version`, `author` and
// `preview` (a picture address; "" unless it is an upload path or an
// http(s) address).
List themeList(const std::string& themesDir);

// The theme a form names, as stored in the setting `theme`: the last path
// element of `raw`, which must be "default" or an installed theme (400
// "主题名称无效" / 404 "主题不存在" otherwise).
Outcome<std::string> chosenTheme(Ctx& c, std::string_view raw);

Done AdminThemeUpload(Ctx& c);  // POST /admin/theme/upload (multipart field `file`)
Done AdminThemeSwitch(Ctx& c);  // POST /admin/theme/switch (form `name`)
Done AdminThemeDelete(Ctx& c);  // POST /admin/theme/delete (form `name`)

}  // namespace mq::web::admin
