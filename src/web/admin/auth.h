#pragma once
// Back-office sign-in and sign-out.
//
// Failures count per client address ("login:" + address) in the attempt
// table: after five failures within ten minutes of the last one the
// address is refused ("失败次数过多，请 10 分钟后再试") until ten minutes after
// the fifth; a refused attempt is not counted and does not move the window;
// a success clears the count. The session cookie nyx_admin lasts 12 hours.
#include <cstdint>
#include <string>

#include "web/attempts.h"
#include "web/context.h"

namespace mq::web::admin {

inline constexpr int64_t kAdminSessionTTL = 12 * 3600;
inline constexpr std::string_view kTooManyTries = "失败次数过多，请 10 分钟后再试";
inline constexpr std::string_view kBadCredentials = "用户名或密码错误";

// One sign-in attempt with the form's `username` (trimmed) and `password`
// against `tries` at `now`: the administrator's id, or the message the
// sign-in page shows. A database error is a fault.
struct SignInResult {
  int64_t adminId = 0;
  std::string err;
};
Outcome<SignInResult> adminSignIn(Ctx& c, AttemptTable& tries, AttemptTable::Clock::time_point now);

Done AdminLoginPage(Ctx& c);    // GET /admin/login
Done AdminLoginSubmit(Ctx& c);  // POST /admin/login
Done AdminLogout(Ctx& c);       // GET /admin/logout

}  // namespace mq::web::admin
