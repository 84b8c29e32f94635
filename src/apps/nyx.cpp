// The script object `nyx`: its layout, the core members and the
// registration functions; the other members are installed by the files
// named in nyx_support.h.
#include <fmt/format.h>

#include <algorithm>

#include "apps/coerce.h"
#include "apps/convert.h"
#include "apps/dispatch.h"
#include "apps/nyx_support.h"
#include "apps/runtime.h"
#include "core/log.h"
#include "core/utf8.h"

namespace mq::apps {

// Converts every argument to a host value in order. The first failed conversion ends the call with
// its error, and a call with no arguments gives an empty list.
Result<List> argsOf(Runtime& rt, JS::CallArgs& args) {
  List out;
  out.reserve(args.length());
  for (unsigned i = 0; i < args.length(); ++i) {
    auto v = toHost(rt.cx(), args[i]);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// A missing argument reads as an empty Value rather than an error, so optional parameters need no
// length check; callers that require an argument check args.length() themselves.
Result<Value> argAt(Runtime& rt, JS::CallArgs& args, unsigned i) {
  if (i >= args.length()) return Value();
  return toHost(rt.cx(), args[i]);
}

// Succeeds only when the app's spec declares the permission; otherwise the error names the app's
// slug and the permission.
Status requirePerm(Runtime& rt, std::string_view perm) {
  if (rt.spec().hasPermission(perm)) return {};
  return fail(fmt::format("插件 {} 未声明权限 {}，请在 plugin.json 的 permissions 中声明后重试", rt.spec().slug, perm));
}

// Builds a plain object whose members are enumerable native functions, then attaches it to parent
// under name. Any failed step returns nullptr, and an object that failed before being attached
// cannot be reached from parent.
JSObject* defineObject(JSContext* cx, JS::HandleObject parent, const char* name, std::initializer_list<Member> fns) {
  JS::RootedObject obj(cx, JS_NewPlainObject(cx));
  if (!obj) return nullptr;
  for (auto& m : fns)
    if (!JS_DefineFunction(cx, obj, m.name, m.fn, m.nargs, JSPROP_ENUMERATE)) return nullptr;
  if (!JS_DefineProperty(cx, parent, name, obj, JSPROP_ENUMERATE)) return nullptr;
  return obj;
}

bool defineText(JSContext* cx, JS::HandleObject obj, const char* name, std::string_view text) {
  JS::RootedString s(cx, newString(cx, text));
  return s && JS_DefineProperty(cx, obj, name, s, JSPROP_ENUMERATE);
}

namespace {

// Registrations are accepted only while the runtime has a registration set and before it is
// sealed, which confines them to loading.
Status requireApp(Runtime& rt) {
  if (!rt.regs) return fail("插件未加载");
  if (rt.sealed) return fail("插件已加载完成，不能再注册");
  return {};
}

// bindFn: a function is stored under a generated global name; a text names
// a global function looked up when the handler is called.
Result<std::string> bindFn(Runtime& rt, JS::HandleValue v, std::string_view kind) {
  JSContext* cx = rt.cx();
  // A function is kept alive as a global property; for example, the first route handler becomes
  // __route_1. fnSeq is incremented before use, so each generated name is new within one runtime.
  if (v.isObject() && JS::IsCallable(&v.toObject())) {
    std::string name = fmt::format("__{}_{}", kind, ++rt.fnSeq);
    JS::RootedObject g(cx, rt.global());
    if (!JS_DefineProperty(cx, g, name.c_str(), v, JSPROP_ENUMERATE)) return fail("内存不足");
    return name;
  }
  auto h = toHost(cx, v);
  if (!h) return std::unexpected(h.error());
  // A text is only trimmed, not checked: whether a global function of that name exists is found
  // out only when the handler is called.
  std::string name(trimSpace(strOf(*h)));
  if (name.empty() || h->isNull()) return fail("需要一个函数或函数名");
  return name;
}

bool isFunction(JS::HandleValue v) { return v.isObject() && JS::IsCallable(&v.toObject()); }

// ---- core members ----

Result<Value> pluginConfig(Runtime& rt, JS::CallArgs& args) {
  if (args.length() == 0) return fail("nyx.plugin.config(key) 需要一个参数");
  auto k = argAt(rt, args, 0);
  if (!k) return k;
  std::string key = strOf(*k);
  if (key.empty()) return Value("");
  // Lookup order is a non-empty stored setting under plugin.<name>.<key> (using the app's name,
  // not its slug), then the declared default, then empty text.
  Host host = currentHost();
  if (host.setting) {
    std::string stored = host.setting("plugin." + rt.spec().name + "." + key);
    if (!stored.empty()) return Value(stored);
  }
  for (auto& f : rt.spec().config)
    if (f.key == key) return Value(f.defaultValue);
  return Value("");
}

Result<Value> pluginConfigs(Runtime& rt, JS::CallArgs&) {
  Host host = currentHost();
  Map out;
  // Only declared keys appear; a stored empty value falls back to the default just like a missing
  // one.
  for (auto& f : rt.spec().config) {
    std::string v = host.setting ? host.setting("plugin." + rt.spec().name + "." + f.key) : "";
    out[f.key] = Value(v.empty() ? f.defaultValue : v);
  }
  return Value(std::move(out));
}

template <LogLevel L>
Result<Value> logAt(Runtime& rt, JS::CallArgs& args) {
  auto list = argsOf(rt, args);
  if (!list) return std::unexpected(list.error());
  std::string text;
  for (size_t i = 0; i < list->size(); ++i) {
    if (i) text += ' ';
    text += strOf((*list)[i]);
  }
  // Arguments are joined by single spaces. The process log gets control characters escaped, while
  // the host's log row gets the raw text.
  logWrite(L, fmt::format("[插件 {}] {}", logdetail::escapeControls(rt.spec().slug), logdetail::escapeControls(text)));
  // Any level other than Info and Warn maps to log.error.
  constexpr std::string_view action = L == LogLevel::Info ? "log.info" : L == LogLevel::Warn ? "log.warn" : "log.error";
  if (Host host = currentHost(); host.logRow) host.logRow(rt.spec().slug, action, text, {});
  return Value();
}

Result<Value> jsonEncode(Runtime& rt, JS::CallArgs& args) {
  // With no argument this gives empty text without calling toJSON.
  if (args.length() == 0) return Value("");
  auto v = argAt(rt, args, 0);
  if (!v) return v;
  return Value(toJSON(*v));
}

Result<Value> jsonDecode(Runtime& rt, JS::CallArgs& args) {
  // With no argument this gives an empty Value; a parse failure from parseJSON becomes the
  // script's error.
  if (args.length() == 0) return Value();
  auto v = argAt(rt, args, 0);
  if (!v) return v;
  return parseJSON(strOf(*v));
}

// ---- registrations ----

Result<Value> route(Runtime& rt, JS::CallArgs& args) {
  if (auto s = requireApp(rt); !s) return std::unexpected(s.error());
  if (args.length() < 3) return fail("nyx.route(method, path, handler, opts?) 参数不足");
  // The handler is bound before the other arguments are read, so a bad handler is reported before
  // any other argument problem.
  auto fn = bindFn(rt, args[2], "route");
  if (!fn) return std::unexpected(fn.error());
  auto m = argAt(rt, args, 0), p = argAt(rt, args, 1), o = argAt(rt, args, 3);
  if (!m || !p || !o) return fail("读取参数失败");
  RouteReg r;
  r.Method = std::string(trimSpace(strOf(*m)));
  // Uppercasing is ASCII-only: " post " becomes POST, and a blank method defaults to GET.
  std::transform(r.Method.begin(), r.Method.end(), r.Method.begin(),
                 [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
  if (r.Method.empty()) r.Method = "GET";
  r.Path = normRelPath(strOf(*p));
  r.Fn = *fn;
  if (o->isMap()) {
    // Options that are not an object are ignored. auth is lowercased and replaces RouteReg's own
    // default only when it is non-empty.
    std::string auth = strOf(o->get("auth"));
    std::transform(auth.begin(), auth.end(), auth.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    if (!auth.empty()) r.Auth = auth;
    r.Perm = std::string(trimSpace(strOf(o->get("perm"))));
    r.JSON = boolOf(o->get("json"));
  }
  rt.regs->Routes.push_back(std::move(r));
  return Value();
}

Result<Value> adminMenu(Runtime& rt, JS::CallArgs& args) {
  if (auto s = requireApp(rt); !s) return std::unexpected(s.error());
  auto o = argAt(rt, args, 0);
  if (!o) return o;
  if (!o->isMap()) return fail("nyx.adminMenu({label, path, perm, order}) 需要一个对象参数");
  MenuReg m;
  // The label is trimmed, then cut to its first 24 runes; an empty result is refused.
  m.Label = std::string(firstRunes(trimSpace(strOf(o->get("label"))), 24));
  if (m.Label.empty()) return fail("adminMenu 需要 label");
  m.Path = normRelPath(strOf(o->get("path")));
  m.Perm = std::string(trimSpace(strOf(o->get("perm"))));
  m.Order = intOf(o->get("order"));
  rt.regs->Menus.push_back(std::move(m));
  return Value();
}

Result<Value> adminPage(Runtime& rt, JS::CallArgs& args) {
  if (auto s = requireApp(rt); !s) return std::unexpected(s.error());
  if (args.length() < 2) return fail("nyx.adminPage(path, handler, opts?) 参数不足");
  auto fn = bindFn(rt, args[1], "adminpage");
  if (!fn) return std::unexpected(fn.error());
  auto p = argAt(rt, args, 0), o = argAt(rt, args, 2);
  if (!p || !o) return fail("读取参数失败");
  // The fields in order are the normalized path, the bound function name and the permission, which
  // is set below from the options.
  PageReg r{normRelPath(strOf(*p)), *fn, ""};
  if (o->isMap()) r.Perm = std::string(trimSpace(strOf(o->get("perm"))));
  rt.regs->Pages.push_back(std::move(r));
  return Value();
}

// nyx.slot and nyx.on share their shape: a name and a handler appended to
// the list of that name.
template <auto Member, const char* Usage, const char* EmptyName, const char* Kind>
Result<Value> namedHandler(Runtime& rt, JS::CallArgs& args) {
  // Member points at a name-keyed list in Registrations, so registering the same name twice
  // appends a second handler after the first.
  if (auto s = requireApp(rt); !s) return std::unexpected(s.error());
  if (args.length() < 2) return fail(Usage);
  auto n = argAt(rt, args, 0);
  if (!n) return n;
  std::string name(trimSpace(strOf(*n)));
  if (name.empty()) return fail(EmptyName);
  auto fn = bindFn(rt, args[1], Kind);
  if (!fn) return std::unexpected(fn.error());
  (rt.regs->*Member)[name].push_back(*fn);
  return Value();
}
// These are named char arrays with static storage so that they can be passed as template
// arguments.
constexpr char kSlotUsage[] = "nyx.slot(name, handler) 参数不足", kSlotEmpty[] = "slot 名称不能为空",
               kSlotKind[] = "slot";
constexpr char kOnUsage[] = "nyx.on(event, handler) 参数不足", kOnEmpty[] = "事件名不能为空", kOnKind[] = "event";

Result<Value> emit(Runtime& rt, JS::CallArgs& args) {
  // There is no requireApp call here, so emit also works after loading. Argument 0 is read before
  // the length check because a missing argument reads as empty and fails the same test.
  auto n = argAt(rt, args, 0);
  if (!n) return n;
  std::string name = strOf(*n);
  if (args.length() == 0 || name.empty()) return fail("nyx.emit(event, payload?) 需要事件名");
  auto p = argAt(rt, args, 1);
  if (!p) return p;
  // A payload that is not an object is sent as an empty map. The depth is one past the runtime's
  // own, so events raised from event handlers count toward kMaxEventDepth.
  Emit(name, p->isMap() ? p->asMap() : Map{}, rt.eventDepth + 1);
  return Value();
}

Result<Value> filter(Runtime& rt, JS::CallArgs& args) {
  if (auto s = requireApp(rt); !s) return std::unexpected(s.error());
  if (args.length() < 2) return fail("nyx.filter(name, handler) 或 nyx.filter(name, priority, handler) 参数不足");
  auto n = argAt(rt, args, 0);
  if (!n) return n;
  std::string name(trimSpace(strOf(*n)));
  if (name.empty()) return fail("过滤器名不能为空");
  FilterReg f;
  unsigned handlerAt = 1;
  // An options object may follow the handler: (name, handler, options) or
  // (name, priority, handler, options).
  auto isOptions = [&](unsigned i) { return args.length() > i && args[i].isObject() && !isFunction(args[i]); };
  // Traced forms: (name, fn) and (name, fn, {pure:true}) keep the handler at index 1, while (name,
  // 10, fn) and (name, 10, fn, {...}) read priority 10 and move the handler to index 2.
  const bool optionsAfterHandler = args.length() == 3 && isFunction(args[1]) && isOptions(2);
  if (args.length() == 2 || optionsAfterHandler) {
    // Only a two-argument call can reach this failure, because with three arguments this branch
    // already requires a function at index 1.
    if (!isFunction(args[1])) return fail("nyx.filter(name, priority, handler) 的 handler 必须是函数");
  } else {
    auto p = argAt(rt, args, 1);
    if (!p) return p;
    f.Priority = intOf(*p);
    handlerAt = 2;
  }
  // isOptions checks the bound, so a missing options argument leaves Pure at its default.
  if (isOptions(handlerAt + 1)) {
    auto o = argAt(rt, args, handlerAt + 1);
    if (!o) return o;
    f.Pure = boolOf(o->get("pure"));
  }
  auto fn = bindFn(rt, args[handlerAt], "filter");
  if (!fn) return std::unexpected(fn.error());
  f.Fn = *fn;
  rt.regs->Filters[name].push_back(std::move(f));
  return Value();
}

Result<Value> job(Runtime& rt, JS::CallArgs& args) {
  if (auto s = requireApp(rt); !s) return std::unexpected(s.error());
  if (args.length() < 3) return fail("nyx.job(name, every, handler) 参数不足");
  auto n = argAt(rt, args, 0), e = argAt(rt, args, 1);
  if (!n || !e) return fail("读取参数失败");
  auto every = parseEvery(strOf(*e));
  if (!every) return std::unexpected(every.error());
  auto fn = bindFn(rt, args[2], "job");
  if (!fn) return std::unexpected(fn.error());
  // The name is trimmed and cut to 40 runes. A blank name falls back to the bound function name,
  // such as __job_3, and jobs.cpp builds the job's lease key from it.
  JobReg j{std::string(firstRunes(trimSpace(strOf(*n)), 40)), *every, *fn};
  if (j.Name.empty()) j.Name = j.Fn;
  rt.regs->Jobs.push_back(std::move(j));
  return Value();
}

Result<Value> middleware(Runtime& rt, JS::CallArgs& args) {
  if (auto s = requireApp(rt); !s) return std::unexpected(s.error());
  if (args.length() < 2) return fail("nyx.middleware(phase, handler) 参数不足");
  auto p = argAt(rt, args, 0);
  if (!p) return p;
  std::string phase(trimSpace(strOf(*p)));
  // The phase is ASCII-lowercased before the check, so HTTP.Before is accepted as http.before.
  std::transform(phase.begin(), phase.end(), phase.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  if (phase != "http.before" && phase != "http.after")
    return fail("middleware phase 仅支持 \"http.before\" 或 \"http.after\"");
  auto fn = bindFn(rt, args[1], "mw");
  if (!fn) return std::unexpected(fn.error());
  // Middlewares are stored in registration order, each with its phase and the bound function name.
  rt.regs->Middlewares.push_back({phase, *fn});
  return Value();
}

Status installCore(Runtime& rt, JS::HandleObject nyx) {
  JSContext* cx = rt.cx();
  if (!defineText(cx, nyx, "version", kProgramVersion)) return fail("安装 nyx.version 失败");
  // The number in each entry becomes the function's length property in scripts.
  JS::RootedObject plugin(cx, defineObject(cx, nyx, "plugin",
                                           {{"config", native<pluginConfig>, 1}, {"configs", native<pluginConfigs>, 0}}));
  if (!plugin || !defineText(cx, plugin, "name", rt.spec().name) || !defineText(cx, plugin, "slug", rt.spec().slug) ||
      !defineText(cx, plugin, "dir", rt.spec().dir) || !defineText(cx, plugin, "version", rt.spec().version))
    return fail("安装 nyx.plugin 失败");
  if (!defineObject(cx, nyx, "log",
                    {{"info", native<logAt<LogLevel::Info>>, 0},
                     {"warn", native<logAt<LogLevel::Warn>>, 0},
                     {"error", native<logAt<LogLevel::Error>>, 0}}))
    return fail("安装 nyx.log 失败");
  if (!defineObject(cx, nyx, "json", {{"encode", native<jsonEncode>, 1}, {"decode", native<jsonDecode>, 1}}))
    return fail("安装 nyx.json 失败");
  return {};
}

Status installView(Runtime& rt, JS::HandleObject nyx) {
  JSContext* cx = rt.cx();
  // This function-local static table is built once and shared by every runtime that installs it.
  static const Member registrations[] = {
      {"route", native<route>, 3},
      {"adminMenu", native<adminMenu>, 1},
      {"adminPage", native<adminPage>, 2},
      {"slot", native<namedHandler<&Registrations::Slots, kSlotUsage, kSlotEmpty, kSlotKind>>, 2},
      {"on", native<namedHandler<&Registrations::Events, kOnUsage, kOnEmpty, kOnKind>>, 2},
      {"emit", native<emit>, 1},
      {"filter", native<filter>, 2},
      {"job", native<job>, 3},
      {"middleware", native<middleware>, 2},
  };
  for (auto& m : registrations)
    if (!JS_DefineFunction(cx, nyx, m.name, m.fn, m.nargs, JSPROP_ENUMERATE)) return fail("安装 nyx 注册函数失败");
  return installViewObject(rt, nyx);
}

// http, mail and media reach outside the process; cache and crypto stay
// inside it. One step of the order, two files.
Status installNet(Runtime& rt, JS::HandleObject nyx) {
  // A failure in the outside step skips the cache and crypto step.
  if (auto s = installOutside(rt, nyx); !s) return s;
  return installCacheCrypto(rt, nyx);
}

}  // namespace

Status installAPI(Runtime& rt) {
  JSContext* cx = rt.cx();
  JS::RootedObject nyx(cx, JS_NewPlainObject(cx));
  if (!nyx) return fail("创建 nyx 对象失败");
  // The steps run in this order, and the first failure stops the rest. nyx is defined on the
  // global only after every step succeeds, so a failed install does not define it.
  for (auto install : {installCore, installDB, installSite, installView, installNet})
    if (auto s = install(rt, nyx); !s) return s;
  JS::RootedObject g(cx, rt.global());
  if (!JS_DefineProperty(cx, g, "nyx", nyx, JSPROP_ENUMERATE)) return fail("安装 nyx 失败");
  return {};
}

}  // namespace mq::apps
