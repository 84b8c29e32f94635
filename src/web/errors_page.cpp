#include "web/errors_page.h"

#include <string>

#include "core/ascii.h"
#include "http/headers.h"
#include "web/render.h"

namespace mq::web {
namespace {

// A "q=0" parameter (any number of zero decimals) refuses the type.
bool refusedByQuality(std::string_view params) {
  size_t at = 0;
  while (at < params.size()) {
    size_t end = params.find(';', at);
    if (end == std::string_view::npos) end = params.size();
    std::string_view p = trimASCIISpace(params.substr(at, end - at));
    if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
      std::string_view v = p.substr(2);
      if (v.empty() || v[0] != '0') return false;
      for (char c : v.substr(1))
        if (c != '.' && c != '0') return false;
      return true;
    }
    at = end + 1;
  }
  return false;
}

}  // namespace

bool acceptsHTML(std::string_view accept) {
  size_t at = 0;
  while (at < accept.size()) {
    size_t end = accept.find(',', at);
    if (end == std::string_view::npos) end = accept.size();
    std::string_view item = accept.substr(at, end - at);
    size_t semi = item.find(';');
    if (http::mediaType(item) == "text/html")
      return semi == std::string_view::npos || !refusedByQuality(item.substr(semi + 1));
    at = end + 1;
  }
  return false;
}

void frameErrorPage(Ctx& c) {
  const http::Request& req = c.req;
  http::Response& res = c.res;
  int status = res.status();
  if (status != 404 && status != 405) return;
  if (res.file() || http::mediaType(res.headers().get("Content-Type")) != "text/plain") return;
  if (c.isXHR() || !acceptsHTML(req.header("Accept"))) return;

  std::string said(trimASCIISpace(res.body()));
  Map data;
  data["status"] = Value(static_cast<int64_t>(status));
  if (status == 405) {
    data["title"] = Value("不支持该请求方式");
    data["message"] = Value("这个地址不接受这种请求，请返回首页继续浏览");
  } else {
    data["title"] = Value("页面不存在");
    // A handler's own words ("帖子不存在") say more than the router's generic line.
    data["message"] = Value(said.empty() || said == "404 page not found" ? std::string("你访问的页面不存在或已被删除")
                                                                          : said);
  }
  data["pageTitle"] = data["title"];
  std::string plainBody = res.body();
  res.setBody({});
  if (!Render(c, "layout.html", "pg_error", std::move(data))) {
    // The frame needs the database (who is signed in); without it the
    // plain text still tells the reader what happened.
    res.setBody(std::move(plainBody));
    res.headers().set("Content-Type", "text/plain; charset=utf-8");
  }
  res.setStatus(status);
}

}  // namespace mq::web
