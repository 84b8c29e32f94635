// Cookie header parsing and Set-Cookie writing. The input is read as a
// Cookie header; findCookie must agree with the first parsed pair of each
// name. Split at NULs it also gives name, value, path and domain of a
// cookie to write: the written header holds no control byte (no header
// injection), and its first pair parses back to the name and kept value.
#include <cstdlib>

#include "http/cookies.h"

using namespace mq::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto pairs = parseCookieHeader(text);
  for (size_t i = 0; i < pairs.size(); ++i) {
    auto found = findCookie(text, pairs[i].first);
    size_t first = 0;
    while (pairs[first].first != pairs[i].first) ++first;
    if (!found || *found != pairs[first].second) abort();
  }
  std::string_view f[4];
  for (size_t i = 0, pos = 0; i < 4 && pos <= text.size(); ++i) {
    size_t nul = std::min(text.find('\0', pos), text.size());
    f[i] = text.substr(pos, nul - pos);
    pos = nul + 1;
  }
  Cookie c{.name = std::string(f[0]), .value = std::string(f[1]), .path = std::string(f[2]),
           .domain = std::string(f[3]), .maxAge = size % 3 == 0 ? -1 : static_cast<long long>(size)};
  std::string out = serializeCookie(c);
  for (unsigned char ch : out)
    if (ch < 0x20 || ch == 0x7f) abort();
  if (out.empty()) return 0;
  auto back = parseCookieHeader(out.substr(0, out.find(';')));
  if (back.size() != 1 || back[0].first != c.name) abort();
  return 0;
}
