/*
 * Carries requests, events, middlewares, filters and slots from the service into app handlers.
 * Each entry point reads the current Snapshot and skips apps that are not open. It runs the
 * handler on the app's worker through Do with the app's call budget and records the outcome with
 * noteSuccess or noteFailure. Route and admin page requests build a ctx value that the handler
 * sees as rt.cur for the call; hooks run with rt.cur cleared. Events go to detached threads,
 * capped process-wide by gEventTasks.
 */
#include "apps/dispatch.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <thread>

#include "apps/coerce.h"
#include "apps/registry.h"
#include "core/clock.h"
#include "apps/runtime.h"
#include "core/log.h"
#include "core/utf8.h"
#include "http/forms.h"
#include "http/headers.h"
#include "http/static_files.h"

namespace mq::apps {
namespace {

// Larger JSON bodies are left unparsed and reach the handler as null.
constexpr size_t kMaxJSONBody = 1048576;
constexpr const char* kNotFound = "404 page not found\n";

std::atomic<int> gEventTasks{0};
// Per thread: FilterMisses reports only the calling thread's misses. These are hooks skipped
// because their app was not open, and calls that failed.
thread_local uint64_t tFilterMisses = 0;

bool hasKey(const Value& v, std::string_view key) { return v.asMap().find(key) != v.asMap().end(); }

// Calls `fn` of the app outside any request; a handler that changed its
// first argument in place and returned nothing yields the changed value.
Result<Value> callHook(const App& app, const std::string& fn, List args, int eventDepth = 0) {
  return app.worker->Do(app.spec->budget(), [fn, args = std::move(args), eventDepth](Runtime& rt) -> Result<Value> {
    // A hook runs outside any request, so the ctx of an earlier request is cleared. eventDepth
    // applies to this call alone and is reset to 0 afterwards.
    rt.cur.reset();
    rt.eventDepth = eventDepth;
    Value after;
    auto r = rt.callFn(fn, args, &after);
    rt.eventDepth = 0;
    // Example: a handler that sets arg.title and returns undefined yields the changed argument.
    if (r && r->isNull() && !after.isNull()) return after;
    return r;
  });
}

// Runs a hook and counts its outcome; nullopt when it failed.
std::optional<Value> runCounted(const App& app, const std::string& fn, List args, int eventDepth = 0) {
  auto r = callHook(app, fn, std::move(args), eventDepth);
  if (!r) {
    noteFailure(app, r.error());
    return std::nullopt;
  }
  noteSuccess(app);
  return std::move(*r);
}

// Hooks run in snapshot order. A non-null result replaces the value; a failed or null result keeps
// it. Example: "a" through a hook returning "b" and then a failing hook ends as "b".
Value runChain(const std::vector<FilterHook>& hooks, Value current, const Map* context) {
  for (auto& h : hooks) {
    if (!h.app->open()) {
      ++tFilterMisses;
      continue;
    }
    List args;
    args.reserve(2);
    args.push_back(current);
    if (context) args.push_back(Value(*context));
    auto r = runCounted(*h.app, h.fn, std::move(args));
    if (!r) ++tFilterMisses;
    if (r && !r->isNull()) current = std::move(*r);
  }
  return current;
}

// A batch through the chain with one worker call per app: the app's
// handler runs for every item in turn on its worker, so a page of cards
// costs one hand-off per app instead of one per card. The budget grows with
// the batch (the calls would have run one after another anyway). An item
// whose handler fails keeps its value; the app's outcome is counted once.
List runChainBatch(const std::vector<FilterHook>& hooks, List values, const std::vector<Map>* contexts) {
  for (auto& h : hooks) {
    if (!h.app->open()) {
      ++tFilterMisses;
      continue;
    }
    const App& app = *h.app;
    // Example: a 1500 ms budget and 20 items give 30 s; an empty batch still gets one budget.
    const auto budget = app.spec->budget() * static_cast<int64_t>(std::max<size_t>(1, values.size()));
    // Copies: a call cut off at its deadline may still be unwinding on the
    // worker after Do has returned.
    List ctx;
    if (contexts) ctx.assign(contexts->begin(), contexts->end());
    auto r = app.worker->Do(budget, [fn = h.fn, in = values, ctx = std::move(ctx)](Runtime& rt) -> Result<Value> {
      rt.cur.reset();
      List out;
      out.reserve(in.size());
      std::string firstError;
      for (size_t i = 0; i < in.size(); ++i) {
        List args{in[i]};
        if (!ctx.empty()) args.push_back(ctx[i]);
        Value after;
        auto one = rt.callFn(fn, args, &after);
        if (!one) {
          // A call told to stop ends the batch; the others keep going.
          if (const CallGate& g = rt.gate(); g.running.load() != 0 && g.kill.load() == g.running.load())
            return std::unexpected(one.error());
          if (firstError.empty()) firstError = one.error().message();
          out.push_back(in[i]);
          continue;
        }
        // Per item: a non-null result wins, else the argument as the handler changed it, else the
        // input.
        out.push_back(one->isNull() ? (after.isNull() ? in[i] : std::move(after)) : std::move(*one));
      }
      // Failures are folded into the result rather than returned, so the items that succeeded
      // still come back; only the first message is kept.
      if (!firstError.empty()) return Value(Map{{"error", Value(firstError)}, {"out", Value(std::move(out))}});
      return Value(Map{{"out", Value(std::move(out))}});
    });
    if (!r) {
      ++tFilterMisses;
      noteFailure(app, r.error());
      continue;
    }
    if (const Value& err = r->get("error"); err.isString()) {
      ++tFilterMisses;
      noteFailure(app, Error(err.asString()));
    } else {
      noteSuccess(app);
    }
    List out = r->get("out").asList();
    // A reply of another length is ignored, and the values from before this hook go on.
    if (out.size() == values.size()) values = std::move(out);
  }
  return values;
}

// An empty hook list counts as none, so HasFilter is false for it.
const std::vector<FilterHook>* filterHooks(const Snapshot& s, std::string_view name) {
  auto it = s.filters.find(name);
  return it == s.filters.end() || it->second.empty() ? nullptr : &it->second;
}

// Tab is allowed; CR, LF, other control bytes and DEL are refused, so a header value or redirect
// cannot add lines to the response.
bool hasControl(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  return false;
}

// Missing or out-of-range values give 200: null, 0, "abc" and 1000 all give 200, while "404" gives
// 404.
int statusOf(const Value& v) {
  int64_t s = intOf(v);
  return s < 100 || s > 999 ? 200 : static_cast<int>(s);
}

// Only the first value of a repeated key is kept: ?a=1&a=2 gives a = "1".
Map firstValues(const http::Values& values) {
  Map out;
  for (auto& [k, vs] : values)
    if (!vs.empty()) out[k] = Value(vs.front());
  return out;
}

// JSON is parsed only for a non-empty application/json body of at most kMaxJSONBody bytes, and a
// parse failure leaves it null. Multipart requests get an empty form.
Value buildCtx(const RequestInfo& info, Map params) {
  const http::Request& req = *info.req;
  Value json;
  if (http::mediaType(req.header("Content-Type")) == "application/json" && !req.body().empty() &&
      req.body().size() <= kMaxJSONBody) {
    if (auto parsed = parseJSON(req.body())) json = std::move(*parsed);
  }
  Map r{{"method", Value(req.method())},
        {"path", Value(req.path())},
        {"query", Value(firstValues(req.queryValues()))},
        {"form", Value(req.isMultipart() ? Map{} : firstValues(req.postForm()))},
        {"json", json},
        {"ip", Value(info.ip)},
        {"fingerprint", Value(info.fingerprint)}};
  return Value(Map{{"req", Value(std::move(r))},
                   {"params", Value(std::move(params))},
                   {"userId", Value(static_cast<long long>(info.userId))},
                   {"adminId", Value(static_cast<long long>(info.adminId))},
                   {"isAdmin", Value(info.adminId > 0)},
                   {"csrf", Value(info.csrf)}});
}

void failAnswer(bool json, int status, std::string_view msg, http::Response& res) {
  if (json) res.json(status, toJSONLine(Value(Map{{"ok", Value(false)}, {"msg", Value(msg)}})));
  else res.text(status, std::string(msg) + "\n");
}

// A result that is not a map gives an empty 200, or {"ok":true} for JSON routes. Otherwise headers
// are applied first; then a redirect (303) wins, then a json key, then template, then body.
// Example: {status: 404, body: "x"} answers 404 as HTML unless the headers set a type.
void writeResult(const RequestInfo& info, const App& app, bool json, const Value& result, http::Response& res) {
  if (!result.isMap()) {
    if (json) res.json(200, toJSONLine(Value(Map{{"ok", Value(true)}})));
    else {
      res.setStatus(200);
      res.setBody("");
    }
    return;
  }
  const Value& headers = result.get("headers");
  for (auto& [name, v] : headers.asMap()) {
    std::string value = strOf(v);
    // Bad headers are dropped one at a time with a warning; the answer still goes out.
    if (!isHttpToken(name) || hasControl(value)) {
      logWarn("插件 {} 返回了无效的响应头 {}", app.slug(), name);
      continue;
    }
    res.headers().set(canonicalHeader(name), value);
  }
  std::string redirect = strOf(result.get("redirect"));
  if (!redirect.empty()) {
    if (hasControl(redirect)) return failAnswer(json, 500, "插件执行失败", res);
    return res.redirect(303, redirect);
  }
  int status = statusOf(result.get("status"));
  // The key's presence decides, so {json: null} still answers with JSON null.
  if (hasKey(result, "json")) return res.json(status, toJSONLine(result.get("json")));
  std::string tmpl = strOf(result.get("template"));
  if (!tmpl.empty()) {
    if (!info.render) return res.text(503, "模板能力未就绪\n");
    // Templates come only from the app's own folder; a name with ".." or a leading "/" is refused.
    if (tmpl.find("..") != std::string::npos || tmpl.front() == '/') return res.text(400, "非法模板名\n");
    auto html = info.render(app.spec->dir, tmpl, result.get("data"));
    if (!html) {
      logError("插件 {} 模板 {} 渲染失败: {}", app.slug(), tmpl, html.error().message());
      noteFailure(app, html.error());
      return res.text(500, "模板渲染失败\n");
    }
    res.headers().set("Content-Type", "text/html; charset=utf-8");
    res.setStatus(status);
    res.setBody(std::move(*html));
    return;
  }
  std::string body = strOf(result.get("body"));
  res.setStatus(status);
  if (!body.empty() && !res.headers().has("Content-Type")) res.headers().set("Content-Type", "text/html; charset=utf-8");
  res.setBody(std::move(body));
}

// ctx is copied into the task and set as rt.cur only for this call, then cleared, so host
// functions see the request while the handler runs.
void serveHandler(const RequestInfo& info, const App& app, const std::string& fn, bool json, Map params,
                  http::Response& res) {
  if (!app.open()) return res.text(503, "插件未运行\n");
  Value ctx = buildCtx(info, std::move(params));
  auto r = app.worker->Do(app.spec->budget(), [fn, ctx](Runtime& rt) -> Result<Value> {
    rt.cur = ctx;
    auto out = rt.callFn(fn, {&ctx, 1});
    rt.cur.reset();
    return out;
  });
  if (!r) {
    noteFailure(app, r.error());
    // Failures are also written to the host's log rows, with no elapsed time.
    if (Host host = currentHost(); host.logRow)
      host.logRow(app.slug(), "route:" + fn, "执行失败: " + r.error().message(), {});
    return failAnswer(json, 500, "插件执行失败", res);
  }
  noteSuccess(app);
  writeResult(info, app, json, *r, res);
}

// rest is what follows "/assets/", and a ".." anywhere gives 404. Only an existing regular file
// under the app's assets folder is handed to serveStatic, so folders and missing files get the
// same plain 404.
void servePluginAsset(const RequestInfo& info, const App& app, std::string_view rest, http::Response& res) {
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty() || rest.find("..") != std::string_view::npos) return res.text(404, kNotFound);
  std::filesystem::path root = std::filesystem::path(app.spec->dir) / "assets";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(root / std::string(rest), ec)) return res.text(404, kNotFound);
  http::serveStatic(*info.req, res, http::StaticSource::directory(root), rest);
}

}  // namespace

// Examples: "/blog/a/b/" gives {"blog", "/a/b"}, "blog" gives {"blog", "/"}, and "" gives {"",
// "/"}.
std::pair<std::string, std::string> splitSlugPath(std::string_view rest) {
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return {"", "/"};
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return {std::string(rest), "/"};
  std::string path = "/" + std::string(rest.substr(slash + 1));
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return {std::string(rest.substr(0, slash)), path};
}

bool routeMatches(std::string_view routePath, std::string_view path) {
  if (routePath == path) return true;
  return routePath.size() >= 3 && routePath.ends_with("/*") &&
         path.starts_with(routePath.substr(0, routePath.size() - 2));
}

void ServeAppRoute(const RequestInfo& info, std::string_view rest, http::Response& res) {
  auto [slug, path] = splitSlugPath(rest);
  AppRef app = slug.empty() ? nullptr : AppBySlug(slug);
  if (!app) return res.text(404, kNotFound);
  // 8 is the length of "/assets/"; because paths carry no trailing slash, "/assets" alone goes on
  // to the routes.
  if (path.starts_with("/assets/")) return servePluginAsset(info, *app, path.substr(8), res);
  const RouteReg* found = nullptr;
  // The first route in registration order whose method and path match wins.
  for (auto& r : app->regs.Routes) {
    bool method = r.Method == "*" || equalFold(r.Method, info.req->method());
    if (method && routeMatches(r.Path, path)) {
      found = &r;
      break;
    }
  }
  if (!found) return res.text(404, kNotFound);
  std::string auth = found->Auth;
  if (auth == "user" && info.userId <= 0) {
    std::string next = info.req->path();
    if (!info.req->rawQuery().empty()) next += "?" + info.req->rawQuery();
    return res.redirect(302, "/login?next=" + http::queryEscape(next));
  }
  // A route with a permission also requires an admin; without an adminPerm callback, every
  // permission check fails.
  if ((auth == "admin" || !found->Perm.empty()) && info.adminId <= 0) return res.text(403, "需要管理员身份\n");
  if (!found->Perm.empty() && !(info.adminPerm && info.adminPerm(found->Perm))) return res.text(403, "没有操作权限\n");
  serveHandler(info, *app, found->Fn, found->JSON, {}, res);
}

void ServeAdminPage(const RequestInfo& info, std::string_view rest, http::Response& res) {
  if (info.adminId <= 0) return res.redirect(302, "/admin/login");
  auto [slug, path] = splitSlugPath(rest);
  AppRef app = slug.empty() ? nullptr : AppBySlug(slug);
  auto fn = app ? AdminPageFn(slug, path) : std::nullopt;
  if (!app || !fn) return res.text(404, kNotFound);
  // The page's permission defaults to "plugins" and is replaced by the matching page's own when
  // that is not blank.
  std::string perm = "plugins";
  for (auto& p : app->regs.Pages)
    if (p.Path == path) {
      if (!trimSpace(p.Perm).empty()) perm = p.Perm;
      break;
    }
  if (!info.adminPerm || !info.adminPerm(perm)) return res.text(403, "没有操作权限\n");
  // Admin pages get params {admin: "1"} and never answer in the JSON form.
  serveHandler(info, *app, *fn, false, Map{{"admin", Value("1")}}, res);
}

// Hooks run in order until one returns a map with a true abort, and later hooks are skipped;
// failed hooks and other results are passed over.
std::optional<MiddlewareResult> RunMiddlewareBefore(const Map& info) {
  auto s = CurrentSnapshot();
  auto it = s->middlewares.find("http.before");
  if (it == s->middlewares.end()) return std::nullopt;
  for (auto& h : it->second) {
    if (!h.app->open()) continue;
    auto r = runCounted(*h.app, h.fn, List{Value(info)});
    if (!r || !r->isMap() || !boolOf(r->get("abort"))) continue;
    MiddlewareResult out;
    out.Abort = true;
    int64_t status = intOf(r->get("status"));
    // 0 or missing gives 200; other values are clamped to -1..1000, so 5000 becomes 1000.
    out.Status = status == 0 ? 200 : static_cast<int>(std::clamp<int64_t>(status, -1, 1000));
    out.Body = strOf(r->get("body"));
    if (hasKey(*r, "json")) out.JSON = r->get("json");
    out.Redirect = strOf(r->get("redirect"));
    if (hasControl(out.Redirect)) out.Redirect.clear();
    for (auto& [k, v] : r->get("headers").asMap()) {
      std::string value = strOf(v);
      if (isHttpToken(k) && !hasControl(value)) out.Headers.emplace_back(canonicalHeader(k), std::move(value));
    }
    return out;
  }
  return std::nullopt;
}

// Every open app's hook runs in turn; results are ignored and only outcomes are counted.
void RunMiddlewareAfter(const Map& info) {
  auto s = CurrentSnapshot();
  auto it = s->middlewares.find("http.after");
  if (it == s->middlewares.end()) return;
  for (auto& h : it->second)
    if (h.app->open()) runCounted(*h.app, h.fn, List{Value(info)});
}

void Emit(std::string_view event, const Map& payload, int depth) {
  auto s = CurrentSnapshot();
  auto it = s->events.find(event);
  if (it == s->events.end()) return;
  // The depth limit is checked only when the event has listeners. The payload gains event and time
  // keys, overwriting any of the same name.
  if (depth > kMaxEventDepth) {
    logWarn("事件 {} 的连锁触发超过 {} 层，已丢弃", event, kMaxEventDepth);
    return;
  }
  Map withMeta = payload;
  withMeta["event"] = Value(event);
  withMeta["time"] = Value(Now());
  Value data(std::move(withMeta));
  for (auto& h : it->second) {
    if (!h.app->open()) continue;
    // The slot is reserved before the check and given back when refused, so concurrent emits never
    // run more than kMaxEventTasks tasks at once.
    if (gEventTasks.fetch_add(1) >= kMaxEventTasks) {
      gEventTasks.fetch_sub(1);
      logWarn("插件 {} 的事件 {} 过多，已丢弃", h.app->slug(), event);
      continue;
    }
    // The thread works on its own copies of the hook and the data.
    std::thread([h, data, depth] {
      runCounted(*h.app, h.fn, List{data}, depth);
      gEventTasks.fetch_sub(1);
    }).detach();
  }
}

bool HasFilter(std::string_view name) { return filterHooks(*CurrentSnapshot(), name) != nullptr; }

// Returns the snapshot's version only when every hook of the named filters is pure; a name without
// hooks does not block it.
std::optional<uint64_t> PureFiltersVersion(std::initializer_list<std::string_view> names) {
  auto s = CurrentSnapshot();
  for (auto name : names)
    if (auto hooks = filterHooks(*s, name))
      for (auto& h : *hooks)
        if (!h.pure) return std::nullopt;
  return s->version;
}

uint64_t FilterMisses() { return tFilterMisses; }

std::string ApplyFilterStr(std::string_view name, std::string text) {
  auto s = CurrentSnapshot();
  auto hooks = filterHooks(*s, name);
  if (!hooks) return text;
  Value out = runChain(*hooks, Value(text), nullptr);
  // A chain that ends in a non-string keeps the original text, so a final result of 5 changes
  // nothing.
  return out.isString() ? out.asString() : text;
}

Value ApplyFilterValue(std::string_view name, Value v, const Map* context) {
  auto s = CurrentSnapshot();
  auto hooks = filterHooks(*s, name);
  if (!hooks) return v;
  return runChain(*hooks, std::move(v), context);
}

bool ApplyFilterBool(std::string_view name, bool flag, const Map& context) {
  auto s = CurrentSnapshot();
  auto hooks = filterHooks(*s, name);
  if (!hooks) return flag;
  Value out = runChain(*hooks, Value(flag), &context);
  return out.isBool() ? out.asBool() : flag;
}

List ApplyFilterValues(std::string_view name, List values, const std::vector<Map>* contexts) {
  // An empty list, or contexts whose count differs from the values, is returned unchanged without
  // calling any hook.
  if (values.empty() || (contexts && contexts->size() != values.size())) return values;
  auto s = CurrentSnapshot();
  auto hooks = filterHooks(*s, name);
  if (!hooks) return values;
  return runChainBatch(*hooks, std::move(values), contexts);
}

std::vector<bool> ApplyFilterBools(std::string_view name, const std::vector<bool>& flags,
                                   const std::vector<Map>& contexts) {
  if (flags.empty() || contexts.size() != flags.size()) return flags;
  auto s = CurrentSnapshot();
  auto hooks = filterHooks(*s, name);
  if (!hooks) return flags;
  List values(flags.begin(), flags.end());
  List out = runChainBatch(*hooks, std::move(values), &contexts);
  std::vector<bool> result = flags;
  for (size_t i = 0; i < out.size(); ++i)
    if (out[i].isBool()) result[i] = out[i].asBool();
  return result;
}

std::string SlotHTML(std::string_view slot, const Value& dataIn) {
  auto s = CurrentSnapshot();
  auto it = s->slots.find(slot);
  if (it == s->slots.end()) return "";
  std::string out;
  Value data = dataIn;
  // Handlers run in snapshot order and their HTML is concatenated; a failing handler adds nothing
  // and leaves data as it was.
  for (auto& h : it->second) {
    if (!h.app->open()) continue;
    // The handler's own result is the HTML; the data it changed in place
    // goes on to the next handler.
    std::string fn = h.fn;
    auto r = h.app->worker->Do(h.app->spec->budget(), [fn, data](Runtime& rt) -> Result<Value> {
      rt.cur.reset();
      Value after;
      auto html = rt.callFn(fn, {&data, 1}, &after, Runtime::After::Always);
      if (!html) return html;
      return Value(List{*html, after});
    });
    if (!r) {
      noteFailure(*h.app, r.error());
      continue;
    }
    noteSuccess(*h.app);
    const List& pair = r->asList();
    // A null return adds no HTML, and null data from the handler keeps the previous data.
    if (pair.size() == 2) {
      if (!pair[0].isNull()) out += strOf(pair[0]);
      if (!pair[1].isNull()) data = pair[1];
    }
  }
  return out;
}

}  // namespace mq::apps
