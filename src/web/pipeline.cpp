#include "web/pipeline.h"

#include <chrono>

#include "core/clock.h"
#include "core/config.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/random.h"
#include "db/database.h"
#include "web/errors_page.h"
#include "web/plugin_seams.h"

namespace mq::web {
namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool countsRow(std::string_view sql, std::string_view arg) {
  auto db = db::current();
  if (!db) return false;
  auto row = db->queryRow(sql, arg);
  if (!row || !*row) return false;
  return (**row).getInt(0) > 0;
}

void plainError(http::Response& res, int status, std::string_view msg) {
  res.text(status, std::string(msg) + "\n");
}

Map middlewareInput(const http::Request& req) {
  Map query;
  for (const auto& [k, vs] : req.queryValues()) {
    if (!vs.empty() && !vs.front().empty()) query.emplace(k, Value(vs.front()));
  }
  return Map{{"method", Value(req.method())},
             {"path", Value(req.path())},
             {"query", Value(std::move(query))},
             {"ip", Value(ClientIP(req))},
             {"fingerprint", Value(FingerprintOf(req))}};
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

}  // namespace

std::string ClientIP(const http::Request& req) {
  return clientIPFrom(req.remoteAddr(), req.header("X-Forwarded-For"), req.header("X-Real-IP"));
}

std::string FingerprintOf(const http::Request& req) {
  std::string fp(req.header("X-Fingerprint"));
  if (fp.empty()) fp = req.formValue("fingerprint");
  if (fp.size() > 128) fp.resize(128);
  return fp;
}

std::string CSRFToken(const http::Request& req) { return req.attribute("csrf"); }

bool isBanned(std::string_view ip) { return countsRow("SELECT COUNT(1) FROM bans WHERE btype='ip' AND bvalue=?", ip); }

bool IsFingerprintBanned(std::string_view fp) {
  if (fp.empty()) return false;
  return countsRow("SELECT COUNT(1) FROM bans WHERE btype='fingerprint' AND bvalue=?", fp);
}

bool exemptCSRF(const http::Request& req) {
  std::string_view key = req.header("X-API-Key");
  if (key.empty()) return false;
  return countsRow("SELECT COUNT(1) FROM apikeys WHERE api_key=? AND status=1", key);
}

bool HasAPIKey(const http::Request& req) {
  if (!exemptCSRF(req)) return false;
  if (auto db = db::current()) {
    (void)db->exec("UPDATE apikeys SET last_used=? WHERE api_key=?", Now(), std::string(req.header("X-API-Key")));
  }
  return true;
}

http::Handler Use(http::Handler next) {
  return [next = std::move(next)](http::Request& req, http::Response& res) {
    auto start = std::chrono::steady_clock::now();
    const std::string& path = req.path();

    res.headers().set("X-Content-Type-Options", "nosniff");
    res.headers().set("X-Frame-Options", "SAMEORIGIN");
    res.headers().set("Referrer-Policy", "strict-origin-when-cross-origin");

    if (isInstalled()) {
      if (path == "/install") return res.redirect(302, "/");
    } else if (path != "/install" && path != "/theme.css" && path != "/favicon.svg" &&
               !startsWith(path, "/static/") && !startsWith(path, "/uploads/")) {
      return res.redirect(302, "/install");
    }

    bool apps = plugin::HasApps();
    if (apps && !startsWith(path, "/static/") && !startsWith(path, "/uploads/")) {
      if (auto r = plugin::RunMiddlewareBefore(middlewareInput(req))) return answerFromMiddleware(*r, res);
    }

    std::string token = req.cookie(kCSRFCookie);
    if (token.size() != 32) {
      token = RandomHex(16);
      res.setCookie(http::Cookie{.name = std::string(kCSRFCookie),
                                 .value = token,
                                 .path = "/",
                                 .maxAge = kCSRFMaxAge,
                                 .httpOnly = true,
                                 .sameSite = http::SameSite::Lax});
    }
    req.attributes()["csrf"] = token;

    const std::string& m = req.method();
    if (m == "POST" || m == "PUT" || m == "DELETE") {
      if (isInstalled() && !exemptCSRF(req)) {
        std::string sent(req.header("X-CSRF-Token"));
        if (sent.empty()) sent = req.postFormValue("_csrf");
        if (sent != token) return plainError(res, 403, "CSRF 校验失败，请刷新页面重试");
      }
      if ((path == "/compose" || path == "/api/v1/posts" || path == "/api/v1/comments") && isBanned(ClientIP(req))) {
        return plainError(res, 403, "您的网络环境已被封禁，无法发布内容");
      }
    }

    next(req, res);
    frameErrorPage(req, res);

    auto elapsed = std::chrono::steady_clock::now() - start;
    if (apps) {
      Map in{{"method", Value(req.method())},
             {"path", Value(path)},
             {"status", Value(res.status())},
             {"ip", Value(ClientIP(req))},
             {"fingerprint", Value(FingerprintOf(req))},
             {"duration_ms",
              Value(static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()))}};
      plugin::RunMiddlewareAfter(in);
    }
    long long ms = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    ms = (ms + 500) / 1000;
    logInfo("{} {} {} {}", req.method(), path, req.remoteAddr(), compactDuration(ms));
  };
}

}  // namespace mq::web
