#include "core/value.h"

#include <gtest/gtest.h>

namespace mq {

TEST(ValueJSON, SortedKeysAndHtmlSafeEscapes) {
  Map m{{"b", Value(1)}, {"a", Value("<x&y>")}, {"c", Value(List{Value(true), Value(), Value(2.0)})}};
  EXPECT_EQ(toJSON(Value(m)), R"({"a":"\u003cx\u0026y\u003e","b":1,"c":[true,null,2]})");
  EXPECT_EQ(toJSONLine(Value(List{})), "[]\n");
  // Escapes between plain runs, at both ends, and for every special kind.
  EXPECT_EQ(toJSON(Value("\"a\\b\x01" "c\u2029d\n表<")), R"("\"a\\b\u0001c\u2029d\n表\u003c")");
}

TEST(ValueJSON, RoundTripKeepsIntegersAndUnicode) {
  auto v = parseJSON(R"({"n": 9007199254740993, "s": "表白\u2028", "f": 1.5, "l": [1, "x"]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->get("n").asInt(), 9007199254740993LL);
  EXPECT_TRUE(v->get("f").isDouble());
  EXPECT_EQ(toJSON(*v), "{\"f\":1.5,\"l\":[1,\"x\"],\"n\":9007199254740993,\"s\":\"表白\\u2028\"}");
  EXPECT_FALSE(parseJSON("{broken"));
}

// Converting and freeing a document recurses per level: a body of brackets
// must be refused, not overflow the stack; brackets inside strings and
// nesting up to the limit are fine.
TEST(ValueJSON, NestingIsBounded) {
  auto nested = [](size_t depth, const char* open, const char* inner, const char* close) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += open;
    s += inner;
    for (size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  auto deep = parseJSON(nested(200000, "[", "", "]"));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().message().find("嵌套超过 512 层"), std::string::npos);
  EXPECT_FALSE(parseJSON(nested(513, "{\"a\":", "1", "}")));
  EXPECT_TRUE(parseJSON(nested(512, "[", "", "]")));
  EXPECT_TRUE(parseJSON(nested(500, "[", "\"[[[[{{{{\\\"]]\"", "]")));
  EXPECT_TRUE(parseJSON("[\"" + std::string(100000, '[') + "\"]"));
}

// Malformed bytes in a string or a key must not make the document invalid
// for a strict reader; each becomes U+FFFD, valid text around it stays.
TEST(ValueJSON, MalformedUTF8IsWrittenAsReplacementCharacters) {
  const std::string bad = "a\xff\xfe" "b\xed\xa0\x80" "c\xe8\xa1";  // stray, surrogate, cut at the end
  const std::string json = toJSON(Value(Map{{bad, Value(List{Value(bad), Value("表\u2028")})}}));
  const std::string fixed = "a\uFFFD\uFFFDb\uFFFD\uFFFD\uFFFDc\uFFFD\uFFFD";
  EXPECT_EQ(json, "{\"" + fixed + "\":[\"" + fixed + "\",\"表\\u2028\"]}");
  auto back = parseJSON(json);  // nlohmann refuses invalid UTF-8
  ASSERT_TRUE(back) << back.error().message();
}

TEST(Value, TruthAndText) {
  struct Case { Value v; bool truth; std::string text; };
  std::vector<Case> cases = {
      {Value(), false, "<no value>"},   {Value(0), false, "0"},
      {Value(3), true, "3"},            {Value(0.0), false, "0"},
      {Value(""), false, ""},           {Value("a"), true, "a"},
      {Value(List{}), false, "[]"},     {Value(List{Value(1), Value("b")}), true, "[1 b]"},
      {Value(Map{{"k", Value(1)}}), true, "map[k:1]"},
      {Value(Html{"<b>"}), true, "<b>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.truthy(), c.truth) << c.text;
    EXPECT_EQ(c.v.toText(), c.text);
  }
}

}  // namespace mq
