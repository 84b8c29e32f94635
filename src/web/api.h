#pragma once
// The open JSON API under /api/v1 (also the page script's data source) and
// the captcha endpoint. Reading, liking, commenting and reporting are open;
// publishing and uploading need a signed-in user or an API key.
#include <optional>

#include "db/models.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"

namespace mq::web {

// Body limit of POST /api/v1/upload: 75 MiB.
inline constexpr http::RouteOptions kUploadLimits{78643200ull, 33554432ull};

struct ApiAuth {
  std::optional<User> user;
  bool allowed = false;
};
// Allowed with an active API key (the user, if any, rides along) or a
// signed-in user.
ApiAuth apiAuth(const http::Request& req);

void CaptchaJSON(http::Request& req, http::Response& res);
void APIListPosts(http::Request& req, http::Response& res);
void APIGetPost(http::Request& req, http::Response& res);
void APICreatePost(http::Request& req, http::Response& res);
void APIUpload(http::Request& req, http::Response& res);
void APILike(http::Request& req, http::Response& res);
void APIComment(http::Request& req, http::Response& res);
void APITopics(http::Request& req, http::Response& res);
void APIReport(http::Request& req, http::Response& res);

}  // namespace mq::web
