/*
 * Signs administrators in and out with a signed session cookie. adminSignIn checks the caller's
 * address against an attempt table, looks up the trimmed username and runs checkPasswordTimed even
 * when no row was found, using an empty hash in that case. A failure is counted in the table and a
 * success resets it. AdminLoginSubmit supplies the process-wide table and the current time, shows
 * the login page with the message on failure, and otherwise sets the cookie and redirects. Logout
 * overwrites the cookie with an empty value and a negative max age.
 */
#include "web/admin/auth.h"

#include "core/identity.h"
#include "core/utf8.h"
#include "web/admin/common.h"
#include "web/admin_auth.h"
#include "web/render.h"

namespace mq::web::admin {
namespace {

constexpr std::string_view kLoginPage = "pg_admin_login";

Done loginPage(Ctx& c, std::string_view err) {
  return Render(c, "admin_layout.html", kLoginPage, Map{{"err", Value(err)}});
}

void setAdminCookie(Ctx& c, std::string value, int64_t maxAge) {
  // httpOnly keeps the session out of page scripts; SameSite Lax keeps browsers from sending it on
  // cross-site subrequests and cross-site POSTs.
  c.res.setCookie(http::Cookie{.name = std::string(kAdminCookie),
                               .value = std::move(value),
                               .path = "/",
                               .maxAge = maxAge,
                               .httpOnly = true,
                               .sameSite = http::SameSite::Lax});
}

}  // namespace

Outcome<SignInResult> adminSignIn(Ctx& c, AttemptTable& tries, AttemptTable::Clock::time_point now) {
  const std::string key = "login:" + c.ip();
  // Checked before any database work, so a refused attempt neither queries nor adds to the count.
  if (tries.blocked(key, now)) return SignInResult{.adminId = 0, .err = std::string(kTooManyTries)};
  std::string username(trimSpace(c.req.formValue("username")));
  std::string password = c.req.formValue("password");
  auto row = c.db().queryRow("SELECT id, password FROM admins WHERE " + sameName(c.db()), username);
  if (!row) return dbFault(row.error(), "管理员登录查询失败");
  // A missing user gives an empty hash, so the password check still runs on that path.
  std::string hash = *row ? (**row).getText("password") : std::string();
  // An empty username or password is counted as a failure like a wrong password.
  if (username.empty() || password.empty() || !checkPasswordTimed(hash, password)) {
    tries.fail(key, now);
    return SignInResult{.adminId = 0, .err = std::string(kBadCredentials)};
  }
  tries.reset(key);
  return SignInResult{.adminId = (**row).getInt("id"), .err = {}};
}

Done AdminLoginPage(Ctx& c) {
  auto admin = c.admin();
  if (!admin) return std::unexpected(admin.error());
  // An administrator who is already signed in skips the form.
  if (*admin) return redirectTo("/admin");
  // Shows an `err` message carried in the query string.
  return loginPage(c, c.req.query("err"));
}

Done AdminLoginSubmit(Ctx& c) {
  auto r = adminSignIn(c, adminTries(), AttemptTable::Clock::now());
  if (!r) return std::unexpected(r.error());
  if (!r->err.empty()) {
    Done d = loginPage(c, r->err);
    // The page is the answer either way; the status tells scripts apart.
    if (d && r->err == kTooManyTries) c.res.setStatus(429);
    return d;
  }
  // The cookie's max age and the signed session's lifetime are the same value, so both lapse
  // together.
  setAdminCookie(c, signSession(c.svc(), kAdminCookie, r->adminId, kAdminSessionTTL), kAdminSessionTTL);
  c.res.redirect(303, "/admin");
  return {};
}

Done AdminLogout(Ctx& c) {
  setAdminCookie(c, "", -1);
  c.res.redirect(303, "/admin/login");
  return {};
}

}  // namespace mq::web::admin
