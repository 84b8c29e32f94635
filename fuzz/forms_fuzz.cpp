// URL-encoded text: parsing a query or form body, and escaping round trips.
// Whatever parseQuery keeps must survive encodeValues → parseQuery, and
// both escapers must invert under unescape.
#include <cstdlib>

#include "http/forms.h"

using namespace mq::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Values values;
  (void)parseQuery(text, values);
  Values again;
  if (!parseQuery(encodeValues(values), again)) abort();
  if (again != values) abort();
  auto q = unescape(queryEscape(text), true);
  auto p = unescape(pathEscape(text), false);
  if (!q || *q != text || !p || *p != text) abort();
  (void)unescape(text, true);
  return 0;
}
