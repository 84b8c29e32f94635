// The JSON reader and writer: whatever parses is written as valid UTF-8,
// and writing is a fixed point (parse(write(v)) writes the same text).
#include <cstdlib>

#include "core/utf8.h"
#include "core/value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = mq::parseJSON({reinterpret_cast<const char*>(data), size});
  if (!v) return 0;
  std::string text = mq::toJSON(*v);
  for (size_t i = 0; i < text.size();) {
    size_t at = i;
    if (mq::decodeRune(text, i) == U'\uFFFD' && i == at + 1) abort();  // malformed byte
  }
  auto again = mq::parseJSON(text);
  if (!again || mq::toJSON(*again) != text) abort();
  (void)v->toText();
  return 0;
}
