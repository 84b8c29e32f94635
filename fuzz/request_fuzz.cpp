// Raw request bytes through Beast's parser and the server's glue: target,
// headers, the route's body limits, multipart or form body, then routing.
// Framing: the first byte picks the read size, the rest is the request.
#include <fmt/format.h>

#include "http/router.h"
#include "http_feed.h"

using namespace mq::http;

// Built once on first use as a function-local static and shared by every input. The compose route
// allows 64 KiB of body but keeps only 512 bytes in memory, so larger multipart files spill; the
// posts route caps bodies at 2048 bytes.
static const Router& router() {
  static Router r = [] {
    Router r;
    // Touches form values, a cookie, path values and every "images" file, so each parsed part of
    // the request is read during serve.
    auto touch = [](Request& q, Response& s) {
      s.write(q.formValue("content") + q.cookie("sid") + q.pathValue("id") + q.pathValue("rest"));
      for (const auto& f : q.files("images")) (void)f.readAll();
    };
    (void)r.handle("POST /compose", touch, {.maxBodyBytes = 64 << 10, .maxMemoryBytes = 512});
    (void)r.handle("POST /api/v1/posts", touch, {.maxBodyBytes = 2048});
    (void)r.handle("GET /p/{id}", touch);
    (void)r.handle("/static/{rest...}", touch, {.nonBlocking = true});
    (void)r.handle("GET /{$}", touch);
    (void)r.handle("/login", touch);
    return r;
  }();
  return r;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // data[0] is the read size; 0 means one delivery of size bytes. Example: 7 gives 7-byte reads.
  mq::fuzz::RequestFeed feed({reinterpret_cast<const char*>(data) + 1, size - 1}, data[0] ? data[0] : size);
  if (feed.head() != mq::fuzz::Feed::Done) return 0;
  auto& msg = feed.parser().get();
  Request req;
  if (!req.setTarget(std::string(msg.method_string()), std::string(msg.target()))) return 0;
  for (const auto& f : msg) req.mutableHeaders().add(f.name_string(), f.value());
  // Looked up before the body is read, so the route's body and memory limits govern the read as
  // they do in the server.
  RouteOptions ro = router().options(req.method(), req.escapedPath());
  // Only a declared Content-Length is judged here (3000 bytes to /api/v1/posts exceeds 2048); a
  // chunked body has none and is counted in the callback instead.
  if (auto cl = feed.parser().content_length(); cl && *cl > ro.maxBodyBytes) {
    req.setBodyProblem(BodyProblem::TooLarge, mq::Error("too large"));
  } else if (!feed.parser().is_done()) {
    std::string_view ct = req.header("Content-Type");
    std::unique_ptr<MultipartParser> mp;
    if (mediaType(ct) == "multipart/form-data") {
      auto boundary = multipartBoundary(ct);
      if (!boundary) return 0;
      mp = std::make_unique<MultipartParser>(*boundary, MultipartLimits{.maxMemory = ro.maxMemoryBytes});
    }
    std::string body;
    uint64_t total = 0;
    mq::Status st;
    auto r = feed.body([&](std::string_view piece) {
      // The decoded total is compared with the limit; returning false makes body() answer Stopped,
      // which ends the input.
      if ((total += piece.size()) > ro.maxBodyBytes) return false;
      if (mp) st = mp->feed(piece);
      else body.append(piece);
      // A plain body leaves st at its initial value, so reading stops here only after a multipart
      // feed has failed.
      return st.has_value();
    });
    if (r != mq::fuzz::Feed::Done) return 0;
    // finish must succeed before take, since it judges the closing boundary.
    if (mp && !(st = mp->finish())) return 0;
    if (mp) req.setMultipart(mp->take());
    else req.setBody(std::move(body));
  }
  Response res;
  router().serve(req, res);
  return 0;
}
