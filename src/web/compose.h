#pragma once
// Publishing from the site: the compose page and its form submission, and
// the administrator-nickname guard shared with the open API. The post
// itself is checked and written by publish.h.
#include <string>
#include <vector>

#include "http/router.h"
#include "web/context.h"

namespace mq::web {

// Body limits of POST /compose: 330 MiB in all, 32 MiB held in memory.
inline constexpr http::RouteOptions kComposeLimits{346030080ull, 33554432ull};

struct GuardOutcome {
  int isAdmin = 0;
  std::vector<std::string> badges;
};
// Reserved nicknames (the setting, declarative plugin guards, the app
// filter "filter.compose.guard") need back-office credentials. Refusals:
// 429 "验证失败次数过多，请 10 分钟后再试" while the client address is
// blocked in adminTries(); 403 with the guard's message on wrong
// credentials (counted against the address).
Outcome<GuardOutcome> guardCompose(Ctx& c, const std::string& nickname, const std::string& adminUser,
                                   const std::string& adminPass);

Done ComposePage(Ctx& c);
Done ComposeSubmit(Ctx& c);

}  // namespace mq::web
