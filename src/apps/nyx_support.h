#pragma once
// Building blocks shared by the files that install the members of `nyx`,
// and the installers themselves in the order `installAPI` runs them.
//
// Every member follows one convention: arguments arrive as host values, an
// error becomes a thrown Error whose message is the error text, and a null
// result becomes undefined. A member that needs a manifest permission
// checks it first with `requirePerm`.
#include <initializer_list>
#include <string_view>

#include "apps/convert.h"
#include "apps/js.h"
#include "apps/runtime.h"
#include "core/error.h"
#include "core/value.h"

namespace mq::apps {

inline constexpr const char* kProgramVersion = "2.1.3";

using HostFn = Result<Value> (*)(Runtime&, JS::CallArgs&);

// native<F>: the JSNative that runs F with the calling app's runtime.
template <HostFn F>
bool native(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  auto* rt = static_cast<Runtime*>(JS_GetContextPrivate(cx));
  if (!rt) return false;
  Result<Value> r = F(*rt, args);
  // A call told to stop stays stopped: a host error must not turn the
  // termination into an exception the script could catch.
  CallGate& g = rt->gate();
  if (g.running.load() != 0 && g.kill.load() == g.running.load()) return false;
  if (!r) {
    if (!JS_IsExceptionPending(cx)) JS_ReportErrorUTF8(cx, "%s", r.error().message().c_str());
    return false;
  }
  if (r->isNull()) {
    args.rval().setUndefined();
    return true;
  }
  return toScript(cx, *r, args.rval());
}

// argsOf: every argument as a host value.
Result<List> argsOf(Runtime& rt, JS::CallArgs& args);
// argAt: argument i as a host value; null when absent.
Result<Value> argAt(Runtime& rt, JS::CallArgs& args, unsigned i);

// requirePerm: fails with "插件 <slug> 未声明权限 <perm>，请在 plugin.json 的
// permissions 中声明后重试" unless the manifest declares `perm`.
Status requirePerm(Runtime& rt, std::string_view perm);

struct Member {
  const char* name;
  JSNative fn;
  unsigned nargs;
};

// defineObject: a plain object with the given functions, set as
// `parent[name]`; null on failure (out of memory).
JSObject* defineObject(JSContext* cx, JS::HandleObject parent, const char* name, std::initializer_list<Member> fns);
bool defineText(JSContext* cx, JS::HandleObject obj, const char* name, std::string_view text);

// Settings an app may never read (secrets, other plugins' configuration
// values) and settings it may never write (those, and the ones that decide
// what code the server runs, where secrets are sent, or which plugins run).
// `appName` is the manifest name of the asking app.
bool settingHidden(std::string_view key, std::string_view appName);
bool settingLocked(std::string_view key, std::string_view appName);

// The installers after the core members and the registration functions,
// one file each.
Status installDB(Runtime& rt, JS::HandleObject nyx);           // nyx_db.cpp: db, table
Status installSite(Runtime& rt, JS::HandleObject nyx);         // nyx_site.cpp: setting, post, comment, user, stats
Status installViewObject(Runtime& rt, JS::HandleObject nyx);   // nyx_view.cpp: view
Status installOutside(Runtime& rt, JS::HandleObject nyx);      // nyx_net.cpp: http, mail, media
Status installCacheCrypto(Runtime& rt, JS::HandleObject nyx);  // nyx_cache.cpp: cache, crypto

}  // namespace mq::apps
