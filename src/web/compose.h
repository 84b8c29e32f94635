#pragma once
// Publishing: the compose page and its submission, the nickname guard
// shared with the open API, and find-or-create of topics.
#include <string>
#include <vector>

#include "http/request.h"
#include "http/response.h"
#include "http/router.h"

namespace mq::web {

// Body limits of POST /compose: 330 MiB in all, 32 MiB held in memory.
inline constexpr http::RouteOptions kComposeLimits{346030080ull, 33554432ull};

struct GuardOutcome {
  int isAdmin = 0;
  std::vector<std::string> badges;
  int status = 0;       // 0 when allowed
  std::string message;  // empty when allowed
};
// Reserved nicknames need back-office credentials; failures count against
// the client address (five in ten minutes block it).
GuardOutcome guardCompose(const std::string& nickname, const std::string& adminUser, const std::string& adminPass,
                          const std::string& clientIP);

// The id of the topic with this name, created when missing; 0 on failure.
int64_t ensureTopic(const std::string& name);

void ComposePage(http::Request& req, http::Response& res);
void ComposeSubmit(http::Request& req, http::Response& res);

}  // namespace mq::web
