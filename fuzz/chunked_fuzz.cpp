// Chunked transfer decoding as the server reads it: the input is the body
// after a fixed head. Decoded whole and in 1- and 7-byte reads, the result
// (outcome and decoded bytes) must be the same, and never longer than the
// input.
#include <cstdlib>
#include <string>

#include "http_feed.h"

namespace {

std::pair<mq::fuzz::Feed, std::string> decode(std::string_view request, size_t step) {
  mq::fuzz::RequestFeed feed(request, step);
  std::string body;
  mq::fuzz::Feed r = feed.head();
  if (r == mq::fuzz::Feed::Done)
    r = feed.body([&](std::string_view piece) { return body.append(piece), true; });
  return {r, body};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string request = "POST /api/v1/posts HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  request.append(reinterpret_cast<const char*>(data), size);
  auto whole = decode(request, request.size());
  if (whole.second.size() > size) abort();
  for (size_t step : {1, 7})
    if (decode(request, step) != whole) abort();
  return 0;
}
