// The JSON reader and writer: whatever parses is written as valid UTF-8,
// and reading back what was written settles at once: the text written for
// parse(write(v)) is written again unchanged. (Only one round may change
// it: -0.0 is written "-0", which reads back as the integer 0.)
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
  if (!again) abort();
  text = mq::toJSON(*again);
  auto third = mq::parseJSON(text);
  if (!third || mq::toJSON(*third) != text) abort();
  (void)v->toText();
  return 0;
}
