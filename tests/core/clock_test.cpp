#include "core/clock.h"

#include <gtest/gtest.h>

namespace mq {
namespace {

// Each text with what the strict stored form and the looser imported forms
// make of it (-1: refused).
TEST(Clock, TimeTextForms) {
  struct Case {
    const char* text;
    int64_t rfc3339;
    int64_t loose;
  } cases[] = {
      {"2026-12-14T13:06:57Z", 1797253617, 1797253617},
      {"2026-12-14t13:06:57z", 1797253617, 1797253617},
      {"2026-12-14T21:06:57+08:00", 1797253617, 1797253617},
      {"2026-12-14T13:06:57.999Z", 1797253617, 1797253617},
      {"2026-12-14T13:06:57", -1, 1797253617},
      {"2026-12-14 13:06:57", -1, 1797253617},
      {"2026-12-14", -1, 1797206400},
      {"2024-02-29T00:00:00Z", 1709164800, 1709164800},
      // Days and times that do not exist are refused, not rolled over.
      {"2023-02-29T00:00:00Z", -1, -1},
      {"2026-13-01T00:00:00Z", -1, -1},
      {"2026-04-31", -1, -1},
      {"2026-12-14T24:00:00Z", -1, -1},
      {"2026-12-14T13:60:00Z", -1, -1},
      {"2026-12-14T13:06:57+24:00", -1, -1},
      // Shapes that are not times at all.
      {"", -1, -1},
      {"2026-12-14Z", -1, -1},
      {"2026-12-14T13:06:57.Z", -1, -1},
      {"2026-12-14T13:06:57 junk", -1, -1},
      {"+2026-12-14T13:06:57Z", -1, -1},
      {"2026-1-14", -1, -1},
  };
  for (const Case& c : cases) {
    int64_t t = 0;
    EXPECT_EQ(parseRFC3339(c.text, t) ? t : -1, c.rfc3339) << c.text;
    EXPECT_EQ(parseTimeText(c.text, t) ? t : -1, c.loose) << c.text;
  }
  int64_t back = 0;
  ASSERT_TRUE(parseRFC3339(formatRFC3339(1797253617), back));
  EXPECT_EQ(back, 1797253617);
}

}  // namespace
}  // namespace mq
