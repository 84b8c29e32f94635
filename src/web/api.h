#pragma once
// The open JSON API under /api/v1 (also the page script's data source) and
// the captcha endpoint. Reading, liking, commenting and reporting are open;
// publishing and uploading need a signed-in user or an API key. Every
// failure is answered as {"ok":false,"msg":…} (routes use Answer::Json).
#include "http/router.h"
#include "web/context.h"

namespace mq::web {

// Body limit of POST /api/v1/upload: 75 MiB.
inline constexpr http::RouteOptions kUploadLimits{78643200ull, 33554432ull};

Done CaptchaJSON(Ctx& c);
// "posts" is always a list ([] for an empty page).
Done APIListPosts(Ctx& c);
Done APIGetPost(Ctx& c);
// Members of the wrong type ("content": 5, "images": "abc") are 400 "JSON
// 格式错误". Upload paths must name stored files of their kind that no other
// post references ("图片或视频地址无效: <path>").
Done APICreatePost(Ctx& c);
Done APIUpload(Ctx& c);
Done APILike(Ctx& c);
Done APIComment(Ctx& c);
Done APITopics(Ctx& c);
Done APIReport(Ctx& c);

}  // namespace mq::web
