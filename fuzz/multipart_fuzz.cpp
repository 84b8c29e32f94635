// The multipart reader fed the same body whole and in 1-, 3- and 7-byte
// pieces: outcome, error text, fields and file contents must not depend on
// how the bytes arrive. Framing: byte 0 sets the boundary length (1-16),
// byte 1 the in-memory budget (spilling files past it), then boundary and
// body.
#include <cstdlib>

#include "http/multipart.h"

using namespace mq::http;

namespace {

std::string describe(const mq::Result<MultipartForm>& r) {
  if (!r) return "error: " + r.error().message();
  std::string s;
  for (const auto& [name, vals] : r->values)
    for (const auto& v : vals) s += "v " + name + "=" + v + "\n";
  for (const auto& [name, files] : r->files)
    for (const auto& f : files) {
      auto content = f.readAll();
      if (!content || content->size() != f.size) abort();
      s += "f " + name + " " + f.filename + " " + f.contentType + " " + *content + "\n";
    }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t blen = 1 + data[0] % 16;
  if (size < 2 + blen) return 0;
  std::string_view boundary(reinterpret_cast<const char*>(data) + 2, blen);
  std::string_view body(reinterpret_cast<const char*>(data) + 2 + blen, size - 2 - blen);
  MultipartLimits limits{.maxMemory = data[1] * 8ull, .maxPartHeaderBytes = 1024, .maxParts = 64};
  std::string whole = describe(parseMultipart(body, boundary, limits));
  for (size_t step : {1, 3, 7}) {
    MultipartParser p{std::string(boundary), limits};
    mq::Status st;
    for (size_t i = 0; i < body.size() && st; i += step) st = p.feed(body.substr(i, step));
    if (st) st = p.finish();
    auto form = st ? mq::Result<MultipartForm>(p.take()) : std::unexpected(st.error());
    if (describe(form) != whole) abort();
  }
  return 0;
}
