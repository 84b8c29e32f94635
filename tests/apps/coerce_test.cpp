/*
 * Table tests for the coercion helpers: text, integer and truth of each Value kind, normalising
 * relative paths, parsing job periods with their 10 s floor and exact error texts, and printing
 * periods back.
 */
#include "apps/coerce.h"

#include <gtest/gtest.h>

using namespace mq;
using namespace mq::apps;
using namespace std::chrono_literals;

TEST(Coerce, TextIntegerAndTruthOfEveryKind) {
  struct Case {
    Value v;
    std::string str;
    int64_t i;
    bool b;
  } cases[] = {
      {Value(), "", 0, false},
      {Value(true), "1", 0, true},
      {Value(false), "0", 0, false},
      {Value(3), "3", 3, true},
      {Value(2.5), "2.5", 2, true},
      {Value(1e-7), "0.0000001", 0, true},
      {Value(-3.9), "-3.9", -3, true},
      {Value(1e21), "1000000000000000000000", 9223372036854775807, true},
      {Value(" 42 "), " 42 ", 42, false},
      {Value("+7"), "+7", 7, false},
      {Value("4x"), "4x", 0, false},
      {Value("TRUE"), "TRUE", 0, true},
      {Value("yes"), "yes", 0, false},
      {Value("1"), "1", 1, true},
      {Value(Map{}), "map[]", 0, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.str);
    EXPECT_EQ(strOf(c.v), c.str);
    EXPECT_EQ(intOf(c.v), c.i);
    EXPECT_EQ(boolOf(c.v), c.b);
  }
}

TEST(Coerce, RelativePathsAreNormalised) {
  // Backslashes become slashes, runs of slashes collapse, trailing slashes and spaces go, and any
  // ".." anywhere, even inside "a..b", gives "/".
  std::pair<const char*, const char*> cases[] = {
      {"", "/"},           {"  ", "/"},          {"api\\list/", "/api/list"}, {"a//b///", "/a/b"},
      {"/a/../b", "/"},    {"a..b", "/"},        {"///", "/"},                {" /x ", "/x"},
      {"/api/*", "/api/*"},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(normRelPath(in), want) << in;
}

TEST(Coerce, JobPeriods) {
  EXPECT_EQ(*parseEvery("10s"), 10s);
  EXPECT_EQ(*parseEvery(" 1h30m "), 90min);
  EXPECT_EQ(*parseEvery("1.5h"), 90min);
  EXPECT_EQ(*parseEvery("10000ms"), 10s);
  EXPECT_EQ(*parseEvery("0.5m"), 30s);
  // Any value below 10 s, negative or zero included, fails with the floor message rather than a
  // parse error.
  for (const char* tooShort : {"5s", "9.999s", "-1h", "0"})
    EXPECT_EQ(parseEvery(tooShort).error().message(), "任务周期不能小于 10s") << tooShort;
  for (const char* bad : {"1 h", "", "10", "s", "1x", ".s", "1e3s"})
    EXPECT_EQ(parseEvery(bad).error().message(),
              "无法解析周期 " + quoted(bad) + "（示例：30s / 10m / 1h / 24h）")
        << bad;
  // quoted() escapes the bad input, so a quote and a newline show up as \" and \n inside the
  // message.
  EXPECT_EQ(parseEvery("a\"b\n").error().message(), "无法解析周期 \"a\\\"b\\n\"（示例：30s / 10m / 1h / 24h）");
}

TEST(Coerce, PeriodText) {
  // Whole hours still print their zero minutes and seconds, e.g. 1h as "1h0m0s", while 90 s prints
  // as "1m30s".
  EXPECT_EQ(periodText(10s), "10s");
  EXPECT_EQ(periodText(90s), "1m30s");
  EXPECT_EQ(periodText(1h), "1h0m0s");
  EXPECT_EQ(periodText(24h), "24h0m0s");
}
