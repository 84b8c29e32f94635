#pragma once
// Plugin administration (permission "plugins"): the plugin page, where
// packages are uploaded, configured, enabled, disabled, reloaded and
// removed, and the plugin log page.
//
//   GET  /admin/plugins              the page (pg_admin_plugins)
//   POST /admin/plugins/upload       multipart field `file`: a zip package
//   POST /admin/plugins/config       multipart: plugin, cfg_<key>[, __file, __clear]
//   POST /admin/plugins/toggle       name, on ("1" enables)
//   POST /admin/plugins/reload       name
//   POST /admin/plugins/delete       name
//   GET  /admin/plugin-logs          the log (pg_admin_plugin_logs), ?slug= filters
//   POST /admin/plugin-logs/clear    deletes every log row
//
// Every form answers with a 303 to its page carrying `msg` or `err`. A
// plugin name from a form is reduced to its last path element. A refused
// package is 400 with the reason and installs nothing (plugin/registry.h).
// Toggling and deleting rebuild the page template set, so an enabled
// plugin's templates/ folder overrides built-in pages and a disabled one
// no longer does.
//
// Uploaded configuration files ("audio" and "file" fields) go to
// <upload dir>/plugins/<folder>/audio-<16 hex><ext> (at most 20 MiB, an
// audio extension) and the field keeps their address under
// /uploads/plugins/; replacing or clearing a file deletes the old one.
#include "http/router.h"
#include "web/context.h"

namespace mq::web::admin {

// Body limits of the two multipart routes: the package (50 MiB) and the
// configuration form (32 MiB), each spilling past 8 MiB.
inline constexpr http::RouteOptions kPluginUploadLimits{(50ull << 20) + (1ull << 20), 8ull << 20};
inline constexpr http::RouteOptions kPluginConfigLimits{32ull << 20, 8ull << 20};
inline constexpr uint64_t kMaxPluginAssetBytes = 20ull << 20;

Done AdminPlugins(Ctx& c);
Done AdminPluginUpload(Ctx& c);
Done AdminPluginConfig(Ctx& c);
Done AdminPluginToggle(Ctx& c);
Done AdminPluginReload(Ctx& c);
Done AdminPluginDelete(Ctx& c);
Done AdminPluginLogs(Ctx& c);
Done AdminPluginLogsClear(Ctx& c);

}  // namespace mq::web::admin
