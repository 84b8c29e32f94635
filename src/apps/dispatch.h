#pragma once
// Live traffic into loaded apps: app routes under /x/<slug>/, app
// back-office pages under /admin/plugins/<slug>/, their asset files, HTTP
// middleware around requests, filter chains, page slots and events.
//
// Every call goes through the app's worker with the app's budget and its
// outcome is counted (registry.h). Filters, slots, events and middleware
// never fail the request: a failing handler is counted and skipped. Each
// operation reads the snapshot once; apps whose worker is closed are
// skipped. Values handed to a handler are converted copies; a handler that
// changes an object argument in place and returns nothing has its change
// taken as its result, as if the host's object had been shared.
//
// Threading: any thread except an app's own worker thread (nyx.emit from a
// script is the exception: it only starts background deliveries).
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/value.h"
#include "http/request.h"
#include "http/response.h"

namespace mq::apps {

// What an aborting before-middleware answers with.
struct MiddlewareResult {
  bool Abort = false;
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  std::optional<Value> JSON;
  std::string Redirect;
};

std::optional<MiddlewareResult> RunMiddlewareBefore(const Map& info);
void RunMiddlewareAfter(const Map& info);

// Raises an event to every app handler, each in a background task; returns
// at once. `depth` counts how many event deliveries led to this one; past
// kMaxEventDepth the event is dropped with a warning, so handlers that emit
// events cannot start an endless storm. At most kMaxEventTasks deliveries
// run at the same time; more are dropped with a warning.
inline constexpr int kMaxEventDepth = 8;
inline constexpr int kMaxEventTasks = 256;
void Emit(std::string_view event, const Map& payload, int depth = 0);

// Filter chains. A text chain keeps the text when a handler returns
// something else; a bool chain keeps the flag when the result is not a bool.
bool HasFilter(std::string_view name);
std::string ApplyFilterStr(std::string_view name, std::string text);
Value ApplyFilterValue(std::string_view name, Value v, const Map* context = nullptr);
bool ApplyFilterBool(std::string_view name, bool flag, const Map& context);
// The same chains over a batch (a page of cards, the posts of a page): one
// worker call per app for the whole batch, each item as if filtered alone
// (with contexts[i] as its second argument when given; sizes must match,
// otherwise the batch comes back unchanged). An item whose handler fails
// keeps its value.
List ApplyFilterValues(std::string_view name, List values, const std::vector<Map>* contexts = nullptr);
std::vector<bool> ApplyFilterBools(std::string_view name, const std::vector<bool>& flags,
                                   const std::vector<Map>& contexts);

// Whether what the named filter chains make may be kept and served again:
// the version of the current registrations (Snapshot::version) when every
// handler of every named chain was declared pure (a chain without handlers
// counts as pure), nullopt otherwise. Pure handlers see no visitor (filters
// get their arguments only), so a result kept under this version and the
// content it was made from is what they would answer again.
std::optional<uint64_t> PureFiltersVersion(std::initializer_list<std::string_view> names);
// How many filter handler calls failed or were skipped (closed app) on the
// calling thread so far: a result made while this moved lacks some app's
// change and must not be kept.
uint64_t FilterMisses();

// The HTML the app handlers of a slot append (inserted unescaped).
std::string SlotHTML(std::string_view slot, const Value& data);

// The request as the web layer sees it, for routes and pages.
struct RequestInfo {
  const http::Request* req = nullptr;
  std::string ip, fingerprint, csrf;
  int64_t userId = 0, adminId = 0;
  std::function<bool(std::string_view perm)> adminPerm;
  // Renders template `name` of the app folder with `data`; empty when the
  // template ability is not ready.
  std::function<Result<std::string>(const std::string& folder, const std::string& name, const Value& data)> render;
};

// `rest` is the URL path after "/x/" or "/admin/plugins/".
void ServeAppRoute(const RequestInfo& info, std::string_view rest, http::Response& res);
void ServeAdminPage(const RequestInfo& info, std::string_view rest, http::Response& res);

// "guestbook/api/list" → {"guestbook", "/api/list"}; "" → {"", "/"}.
std::pair<std::string, std::string> splitSlugPath(std::string_view rest);
// Whether a route path matches a request path ("/api/*" also matches
// "/api" and "/apix").
bool routeMatches(std::string_view routePath, std::string_view path);

}  // namespace mq::apps
