#include "web/pipeline.h"

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "core/access_log.h"
#include "core/log.h"
#include "core/random.h"
#include "web/changes.h"
#include "web/errors_page.h"
#include "web/install.h"
#include "web/plugin_seams.h"

namespace mq::web {
namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

Outcome<bool> banned(Ctx& c, std::string_view type, std::string_view value) {
  if (value.empty() || !c.hasDB()) return false;
  auto row = c.db().queryRow("SELECT COUNT(1) AS n FROM bans WHERE btype=? AND bvalue=?", type, value);
  if (!row) return dbFault(row.error(), "封禁检查失败");
  return *row && (**row).getInt("n") > 0;
}

Map middlewareInput(Ctx& c) {
  Map query;
  for (const auto& [k, vs] : c.req.queryValues()) {
    if (!vs.empty() && !vs.front().empty()) query.emplace(k, Value(vs.front()));
  }
  return Map{{"method", Value(c.req.method())},
             {"path", Value(c.req.path())},
             {"query", Value(std::move(query))},
             {"ip", Value(c.ip())},
             {"fingerprint", Value(c.fingerprint())}};
}

void answerFromMiddleware(const plugin::MiddlewareResult& r, http::Response& res) {
  for (const auto& [k, v] : r.Headers) res.headers().set(k, v);
  // A status no HTTP response can carry is answered like 200.
  int status = (r.Status < 100 || r.Status > 999) ? 200 : r.Status;
  if (!r.Redirect.empty()) {
    res.redirect(302, r.Redirect);
  } else if (r.JSON) {
    res.json(status, toJSONLine(*r.JSON));
  } else {
    res.setStatus(status);
    res.setBody(r.Body);
  }
}

// The publishing paths: the only ones the address ban refuses.
bool publishingPath(std::string_view path) {
  return path == "/compose" || path == "/api/v1/posts" || path == "/api/v1/comments";
}

// Pipeline refusals are plain text; its inside failures answer in the form
// the path's callers read (JSON for the API and the compose form).
Answer failureFormat(std::string_view path) {
  return startsWith(path, "/api/") || path == "/compose" ? Answer::Json : Answer::Page;
}

// Steps 5–6: CSRF token and check, address ban. Returns false when the
// request has been answered.
bool admit(Ctx& c, bool installed) {
  http::Request& req = c.req;
  std::string token = req.cookie(kCSRFCookie);
  if (token.size() != 32) {
    token = RandomHex(16);
    c.res.setCookie(http::Cookie{.name = std::string(kCSRFCookie),
                                 .value = token,
                                 .path = "/",
                                 .maxAge = kCSRFMaxAge,
                                 .httpOnly = true,
                                 .sameSite = http::SameSite::Lax});
  }
  req.attributes()["csrf"] = token;
  c.setCSRF(token);

  const std::string& m = req.method();
  if (m != "POST" && m != "PUT" && m != "DELETE") return true;
  if (installed) {
    auto key = c.apiKey();
    if (!key) return answer(c.res, key.error(), failureFormat(req.path()), &c), false;
    if (!*key) {
      std::string sent(req.header("X-CSRF-Token"));
      if (sent.empty()) sent = req.postFormValue("_csrf");
      if (sent != token) return answer(c.res, refuse(403, "CSRF 校验失败，请刷新页面重试").error(), Answer::Text), false;
    }
  }
  if (publishingPath(req.path())) {
    auto b = isAddressBanned(c);
    if (!b) return answer(c.res, b.error(), failureFormat(req.path()), &c), false;
    if (*b) return answer(c.res, refuse(403, "您的网络环境已被封禁，无法发布内容").error(), Answer::Text), false;
  }
  return true;
}

// GET /healthz: 200 "ok" when the database answers "SELECT 1" within
// kHealthLimit, else 503. One check runs at a time; callers arriving
// meanwhile share its outcome, so a hung database holds one thread, not one
// per probe.
constexpr auto kHealthLimit = std::chrono::seconds(2);

void answerHealth(http::Response& res, const Services& svc) {
  static std::mutex mu;
  static std::shared_future<bool> inFlight;
  std::shared_future<bool> check;
  {
    std::lock_guard lock(mu);
    if (!inFlight.valid() || inFlight.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      std::packaged_task<bool()> task([db = svc.database] {
        if (!db) return false;
        auto began = OutageTracker::Clock::now();
        auto r = db->query("SELECT 1");
        // The probe's outcome counts like a request's: it may open or close
        // an outage in the log, never add a line of its own.
        if (r) databaseOutage().answered(began);
        else databaseOutage().failed("健康检查: " + r.error().message());
        return r.has_value();
      });
      inFlight = task.get_future().share();
      std::thread(std::move(task)).detach();
    }
    check = inFlight;
  }
  bool ok = check.wait_for(kHealthLimit) == std::future_status::ready && check.get();
  res.headers().set("Cache-Control", "no-store");
  if (!ok) res.headers().set("Retry-After", std::to_string(kRetryAfterSeconds));
  res.text(ok ? 200 : 503, ok ? "ok\n" : "unavailable\n");
}

}  // namespace

std::string CSRFToken(const http::Request& req) { return req.attribute("csrf"); }

Outcome<bool> isAddressBanned(Ctx& c) { return banned(c, "ip", c.ip()); }
Outcome<bool> isFingerprintBanned(Ctx& c) { return banned(c, "fingerprint", c.fingerprint()); }

http::Handler Use(http::Handler next) {
  return [next = std::move(next)](http::Request& req, http::Response& res) {
    auto start = std::chrono::steady_clock::now();
    const std::string& path = req.path();

    res.headers().set("X-Content-Type-Options", "nosniff");
    res.headers().set("X-Frame-Options", "SAMEORIGIN");
    res.headers().set("Referrer-Policy", "strict-origin-when-cross-origin");

    // Another instance sharing the data folder may have finished the wizard
    // since this one started (checked at most once a second).
    if (!services()->installed) (void)JoinInstalledSite();
    Ctx c(req, res, services());
    CtxScope scope(c);
    // For load balancers and monitors: before the gate, without a log line.
    if (path == "/healthz" && (req.method() == "GET" || req.method() == "HEAD")) return answerHealth(res, c.svc());
    bool installed = c.svc().installed;
    if (installed) {
      if (path == "/install") return res.redirect(302, "/");
    } else if (path != "/install" && path != "/theme.css" && path != "/favicon.svg" &&
               !startsWith(path, "/static/") && !startsWith(path, "/uploads/")) {
      return res.redirect(302, "/install");
    }

    const bool files = startsWith(path, "/static/") || startsWith(path, "/uploads/");
    // Another instance's change acknowledged before this request began
    // (settings, plugins, apps, content) is seen by it.
    if (installed && !files) catchUpWithOthers(c);

    bool apps = plugin::HasApps();
    if (apps && !files) {
      if (auto r = plugin::RunMiddlewareBefore(middlewareInput(c))) return answerFromMiddleware(*r, res);
    }

    if (admit(c, installed)) {
      next(req, res);
      frameErrorPage(c);
    }

    auto elapsed = std::chrono::steady_clock::now() - start;
    if (apps) {
      Map in{{"method", Value(req.method())},
             {"path", Value(path)},
             {"status", Value(res.status())},
             {"ip", Value(c.ip())},
             {"fingerprint", Value(c.fingerprint())},
             {"duration_ms",
              Value(static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()))}};
      plugin::RunMiddlewareAfter(in);
    }
    long long ms = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    ms = (ms + 500) / 1000;
    logAccess("{} {} {} {}", req.method(), path, req.remoteAddr(), compactDuration(ms));
  };
}

}  // namespace mq::web
