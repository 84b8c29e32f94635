// The template language: actions, control structures, variables, calls,
// literals and built-in functions, checked against Go's behaviour. Plain
// text and numbers are used so HTML escaping does not get in the way.
#include <gtest/gtest.h>

#include <regex>

#include "helpers.h"

using mqtest::json;
using mqtest::render;

namespace {

// One language case. data is JSON read by json(), which yields an empty Value for malformed text,
// so a typo in data shows up as missing fields rather than as a test error.
struct Case {
  const char* name;
  const char* text;
  const char* data;  // JSON
  const char* want;  // output, or "ERR: " + a part of the message
};

// Builds a Record of type "Admin" with field Name and method HasPerm. HasPerm is true only for
// "posts" and fails unless given exactly one argument; the records test depends on both its output
// and its error message.
mq::Value adminRecord() {
  mq::Record r;
  r.type = "Admin";
  r.fields["Name"] = "root";
  r.methods["HasPerm"] = [](std::span<const mq::Value> a) -> mq::Result<mq::Value> {
    if (a.size() != 1) return mq::fail("HasPerm 需要一个参数");
    return mq::Value(a[0].asString() == "posts");
  };
  return mq::Value(std::move(r));
}

// Worked rows: or returns the first truthy operand ("dflt"), or the last operand when none is
// truthy (""); range 3 yields 0, 1, 2; 017 and 0o17 are octal 15; 'a' is 97; len "héllo" counts
// bytes, giving 6; eq 2 2.0 compares numbers across int and float.
const Case kCases[] = {
    {"field chain", "{{.a.b}}", R"({"a":{"b":"x"}})", "x"},
    {"missing key prints nothing", "[{{.nope}}][{{.a.nope.deeper}}]", R"({"a":{}})", "[][]"},
    {"trim markers", "a  \n{{- .x -}}\n  b", R"({"x":1})", "a1b"},
    {"trim keeps minus numbers", "{{-3}}", "{}", "-3"},
    {"comments", "a{{/* c */}}b {{- /* d */ -}} c", "{}", "abc"},
    {"else if", "{{range .n}}{{if eq . 1}}one{{else if eq . 2}}two{{else}}many{{end}},{{end}}", R"({"n":[1,2,5]})", "one,two,many,"},
    {"with else", "{{with .u}}{{.name}}{{else}}anon{{end}}|{{with .v}}{{.name}}{{end}}", R"({"v":{"name":"li"}})", "anon|li"},
    {"else with", "{{with .a}}A{{else with .b}}{{.}}{{else}}none{{end}}", R"({"b":"B"})", "B"},
    {"range index and value", "{{range $i, $v := .l}}{{$i}}={{$v}};{{end}}", R"({"l":["a","b"]})", "0=a;1=b;"},
    {"range map in key order", "{{range $k, $v := .m}}{{$k}}{{$v}}{{end}}|{{range .m}}{{.}}{{end}}", R"({"m":{"b":2,"a":1}})", "a1b2|12"},
    {"range one variable", "{{range $v := .l}}{{$v}}{{end}}", R"({"l":[7,8]})", "78"},
    {"range else", "{{range .l}}x{{else}}empty{{end}}{{range .missing}}y{{else}}!{{end}}", R"({"l":[]})", "empty!"},
    {"break and continue", "{{range .l}}{{if eq . 2}}{{continue}}{{end}}{{if eq . 4}}{{break}}{{end}}{{.}}{{end}}", R"({"l":[1,2,3,4,5]})", "13"},
    {"range assigns an outer variable", "{{$v := 0}}{{range $v = .l}}{{end}}{{$v}} {{$w := 1}}{{$w}}", R"({"l":[7,8]})", "8 1"},
    {"range over int", "{{range 3}}{{.}}{{end}}", "{}", "012"},
    {"assignment reaches the outer variable", "{{$x := 1}}{{if true}}{{$x = 2}}{{$y := 3}}{{$y}}{{end}}{{$x}}", "{}", "32"},
    {"shadowing ends with the block", "{{$x := 1}}{{with 5}}{{$x := .}}{{$x}}{{end}}{{$x}}", "{}", "51"},
    {"root inside range", "{{range .l}}{{$.name}}{{.}}{{end}}", R"({"l":[1,2],"name":"n"})", "n1n2"},
    {"if declares for both branches", "{{if $v := .x}}{{$v}}{{else}}no{{$v}}{{end}}", R"({"x":0})", "no0"},
    {"define and template", "{{define \"item\"}}[{{.}}]{{end}}{{template \"item\" \"x\"}}{{template \"item\"}}", "{}", "[x][]"},
    {"block default body", "{{block \"b\" .}}default {{.}}{{end}}", "3", "default 3"},
    {"pipe is the last argument", "{{.s | printf \"%s!\"}} {{\"a\" | printf \"%s-%s\" \"b\"}}", R"({"s":"hi"})", "hi! b-a"},
    {"parenthesised chains", "{{(index .l 1).name}} {{(.m).k}}", R"({"l":[{},{"name":"n"}],"m":{"k":"v"}})", "n v"},
    {"number literals", "{{0x1F}} {{017}} {{0o17}} {{1_000}} {{1.5}} {{1e3}} {{'a'}} {{-0x10}}", "{}", "31 15 15 1000 1.5 1000 97 -16"},
    {"string literals", "{{\"a\\tb\\u4e2d\\x41\"}}|{{`raw\\n`}}", "{}", "a\tb中A|raw\\n"},
    {"bools", "{{true}} {{false}} {{not 0}} {{not \"x\"}}", "{}", "true false true false"},
    {"or returns the deciding operand", "{{or .missing \"\" \"dflt\" \"later\"}} {{or 0 \"\"}}", "{}", "dflt "},
    {"and returns the deciding operand", "{{and 1 0 .x}} {{and 1 \"last\"}}", "{}", "0 last"},
    {"and short-circuits", "{{and false (index .l 99)}}{{or true (index .l 99)}}", R"({"l":[]})", "falsetrue"},
    {"len", "{{len .l}} {{len \"héllo\"}} {{len .m}}", R"({"l":[1,2,3],"m":{"a":1}})", "3 6 1"},
    {"index several keys", "{{index .m \"a\" 1}} {{index .l 0 \"k\"}} [{{index .m \"zz\"}}]", R"({"m":{"a":[5,6]},"l":[{"k":"v"}]})", "6 v []"},
    {"slice", "{{slice \"abcdef\" 1 3}} {{slice .l 1}} {{slice .l}}", R"({"l":[1,2,3]})", "bc [2 3] [1 2 3]"},
    {"comparisons", "{{lt 1 2.5}} {{eq \"a\" \"b\" \"a\"}} {{ge \"b\" \"a\"}} {{ne 1 1}} {{le 2 2}} {{gt 1.5 1}} {{eq 2 2.0}}", "{}",
     "true true true false true true true"},
    {"eq with nothing", "{{eq .missing \"x\"}} {{eq .missing nil}}", "{}", "false true"},
    {"print family", "{{print \"a\" 1 2 \"b\"}}|{{println \"a\" 1}}|{{print .missing}}", "{}", "a1 2b|a 1\n|&lt;nil&gt;"},
    {"printf verbs", "{{printf \"%5d|%-4s|%.2f|%x|%X|%05.1f|%v|%t|%c|%o|%3.1s|%%|%+d\" 42 \"ab\" 3.14159 255 \"hi\" 2.5 .l true 20013 8 \"xyz\" 7}}",
     R"({"l":[1,"a"]})", "   42|ab  |3.14|ff|6869|002.5|[1 a]|true|中|10|  x|%|+7"},
    {"printf %q and mistakes", "{{printf \"%q %d %s\" \"a\" \"x\"}}", "{}", "&#34;a&#34; %!d(string=x) %!s(MISSING)"},
    {"printf extra", "{{printf \"a\" 1}}", "{}", "a%!(EXTRA int=1)"},
    {"printf %#q", "{{printf \"%#q|%#q\" \"a b\" \"x`y\"}}", "{}", "`a b`|&#34;x`y&#34;"},
    {"printf widths from arguments", "{{printf \"%*d|%-*d|%.*s|%*d\" -3 1 2 5 -1 \"abc\" \"x\" 7}}", "{}", "1  |5 |abc|%!(BADWIDTH)7"},
    {"hex float literals", "{{0x1.ep+2}} {{-0x_1p-2}} {{1_0.5}} {{0X1P4}}", "{}", "7.5 -0.25 10.5 16"},
    {"slice with three indexes", "{{slice .l 0 1 2}} {{slice .l 1 1 3}}", R"({"l":[1,2,3]})", "[1] []"},
    {"builtin escapers", "{{js \"a'b<\"}} {{urlquery \"a b&c\"}} {{html \"<i>\"}}", "{}", "a\\&#39;b\\u003C a+b%26c &lt;i&gt;"},
    {"js-style whitespace control", "<ul>\n  {{- range .l}}\n  <li>{{.}}</li>\n  {{- end}}\n</ul>", R"({"l":[1,2]})",
     "<ul>\n  <li>1</li>\n  <li>2</li>\n</ul>"},
};

// Empty parameterised fixture over kCases.
class Language : public testing::TestWithParam<Case> {};

// A want starting with "ERR: " is matched as a substring of the output; any other want is compared
// exactly.
TEST_P(Language, Renders) {
  const Case& c = GetParam();
  std::string got = render(c.text, json(c.data));
  std::string want = c.want;
  // substr(5) drops the "ERR: " prefix from want. The output keeps its own prefix, so find locates
  // the message part anywhere after it.
  if (want.starts_with("ERR: ")) {
    EXPECT_NE(got.find(want.substr(5)), std::string::npos) << got;
  } else {
    EXPECT_EQ(got, want);
  }
}

// Same name sanitising as the escaping table: each non-alphanumeric byte becomes '_'.
INSTANTIATE_TEST_SUITE_P(Table, Language, testing::ValuesIn(kCases), [](const auto& info) {
  std::string n = info.param.name;
  for (auto& ch : n) {
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return n;
});

// Checks that a method gets its explicit arguments followed by the piped value, so "posts" |
// .admin.HasPerm calls HasPerm("posts"). Likewise 3 | call .add 4 calls add(4, 3), giving 7.
TEST(LanguageRecords, MethodsFieldsAndCallables) {
  mq::Map data;
  data["admin"] = adminRecord();
  // Sums asInt() of every argument as int64_t; for {{call .add 2 3}} that is 5.
  data["add"] = mq::tmpl::makeCallable([](std::span<const mq::Value> a) -> mq::Result<mq::Value> {
    int64_t s = 0;
    for (const auto& v : a) s += v.asInt();
    return mq::Value(static_cast<long long>(s));
  });
  mq::Value d(std::move(data));
  EXPECT_EQ(render("{{if .admin.HasPerm \"posts\"}}yes{{end}}{{if .admin.HasPerm \"x\"}}no{{end}} {{.admin.Name}}", d), "yes root");
  EXPECT_EQ(render("{{\"posts\" | .admin.HasPerm}}", d), "true");
  EXPECT_EQ(render("{{call .add 2 3}} {{3 | call .add 4}}", d), "5 7");
  // With no arguments, HasPerm's own failure message is wrapped as "error calling HasPerm: …".
  std::string err = render("{{.admin.HasPerm}}", d);
  EXPECT_NE(err.find("error calling HasPerm: HasPerm 需要一个参数"), std::string::npos) << err;
  err = render("{{.admin.Missing}}", d);
  EXPECT_NE(err.find("can't evaluate field Missing in type Admin"), std::string::npos) << err;
  // call refuses a Record because it is not a callable.
  err = render("{{call .admin}}", d);
  EXPECT_NE(err.find("non-function"), std::string::npos) << err;
}

// Caller functions reach the TemplateSet through render's third argument.
TEST(LanguageFuncs, CallerFunctionsAndErrors) {
  mq::tmpl::FuncMap funcs;
  funcs["twice"] = [](std::span<const mq::Value> a) -> mq::Result<mq::Value> {
    if (a.size() != 1) return mq::fail("need one");
    return mq::Value(a[0].asString() + a[0].asString());
  };
  // Ignores its arguments and returns a map, so three.n, a pipe from three.n, and (three).n all
  // read n = 3.
  funcs["three"] = [](std::span<const mq::Value>) -> mq::Result<mq::Value> { return mq::Value(mq::Map{{"n", 3}}); };
  EXPECT_EQ(render("{{twice \"ab\"}} {{\"c\" | twice}}", {}, funcs), "abab cc");
  // A field chain on a function's result: the function runs without arguments.
  EXPECT_EQ(render("{{three.n}} {{three.n | printf \"%d!\"}} {{(three).n}}", {}, funcs), "3 3! 3");
  // Function names are checked when parsing, not when running.
  EXPECT_EQ(render("{{if false}}{{twice}}{{end}}", {}, {}), "ERR: template: t:1: function \"twice\" not defined");
}

// One error case. The whole message is compared, including the "ERR: " that render prepends.
struct ErrCase {
  const char* text;
  const char* data;
  const char* want;  // exact message
};

// Parse and execution errors name the file or template, the line (and for
// execution the column and expression) and the fault.
const ErrCase kErrors[] = {
    {"a\n\n{{foo}}", "{}", "template: t:3: function \"foo\" not defined"},
    {"line1\n{{if .x}}", "{}", "template: t:2: unexpected EOF"},
    {"{{end}}", "{}", "template: t:1: unexpected {{end}}"},
    {"{{$x}}", "{}", "template: t:1: undefined variable \"$x\""},
    {"{{if true}}{{$y := 1}}{{end}}{{$y}}", "{}", "template: t:1: undefined variable \"$y\""},
    {"{{break}}", "{}", "template: t:1: {{break}} outside {{range}}"},
    {"x\n{{.x", "{}", "template: t:2: unclosed action"},
    {"{{\"abc}}", "{}", "template: t:1: unterminated quoted string"},
    {"{{.x | 3}}", "{}", "template: t:1: non executable command in pipeline stage 2"},
    {"{{nil}}", "{}", "template: t:1: nil is not a command"},
    {"{{0x}}", "{}", "template: t:1: bad number syntax: \"0x\""},
    {"a\n  {{index .l 5}}", R"({"l":[1]})",
     "template: t:2:4: executing \"t\" at <index .l 5>: error calling index: index out of range: 5"},
    {"{{.s.x}}", R"({"s":"str"})", "template: t:1:2: executing \"t\" at <.s.x>: can't evaluate field x in type string"},
    {"{{lt 1 \"a\"}}", "{}", "template: t:1:2: executing \"t\" at <lt 1 \"a\">: error calling lt: incompatible types for comparison"},
    {"{{eq .l 1}}", R"({"l":[]})", "template: t:1:2: executing \"t\" at <eq .l 1>: error calling eq: non-comparable type list"},
    {"{{len 3}}", "{}", "template: t:1:2: executing \"t\" at <len 3>: error calling len: len of type int"},
    {"{{.m.a 1}}", R"({"m":{}})", "template: t:1:2: executing \"t\" at <.m.a>: a is not a method but has arguments"},
    {"{{range .s}}{{end}}", R"({"s":"x"})", "template: t:1:8: executing \"t\" at <.s>: range can't iterate over x"},
    {"{{1 2}}", "{}", "template: t:1:2: executing \"t\" at <1 2>: can't give argument to non-function 1"},
    {"{{1__0}}", "{}", "template: t:1: bad number syntax: \"1__0\""},
    {"{{0x1.8}}", "{}", "template: t:1: bad number syntax: \"0x1.8\""},
    {"{{slice .l 1 2 1}}", R"({"l":[1,2,3]})",
     "template: t:1:2: executing \"t\" at <slice .l 1 2 1>: error calling slice: invalid slice index: 2 > 1"},
    {"{{call .f}}", "{}", "template: t:1:2: executing \"t\" at <call .f>: error calling call: call of nil"},
};

TEST(LanguageErrors, NameTemplateLineAndFault) {
  for (const auto& e : kErrors) {
    EXPECT_EQ(render(e.text, json(e.data)), std::string("ERR: ") + e.want) << e.text;
  }
}

TEST(LanguageErrors, FailureInCalledTemplateNamesIt) {
  mq::tmpl::TemplateSet set;
  ASSERT_TRUE(set.parse("front.html", "{{define \"pg_index\"}}ok\n{{.x.y}}{{end}}"));
  ASSERT_TRUE(set.parse("layout.html", "<main>{{template \"pg_index\" .}}</main>"));
  std::string out;
  auto st = set.execute("layout.html", json(R"({"x":5})"), out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "template: front.html:2:2: executing \"pg_index\" at <.x.y>: can't evaluate field y in type int");
  EXPECT_EQ(out, "<main>ok\n");  // what was written before the failure stays
  out.clear();
  // Executing a name that was never defined fails with the "html/template:" prefix, not
  // "template:".
  st = set.execute("nope", {}, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "html/template: \"nope\" is undefined");
}

// plugin.html's later pg_index replaces the one from front.html. Re-parsing front.html with only a
// definition changes pg_x to "y" but keeps front.html's body "top". So pg_index renders "new y".
TEST(LanguageSets, LaterDefinitionsWinAndParseErrorsChangeNothing) {
  mq::tmpl::TemplateSet set;
  ASSERT_TRUE(set.parse("front.html", "top{{define \"pg_index\"}}old{{end}}{{define \"pg_x\"}}x{{end}}"));
  ASSERT_TRUE(set.parse("plugin.html", "{{define \"pg_index\"}}new {{template \"pg_x\"}}{{end}}"));
  // A file holding only definitions does not blank an earlier template of its name.
  ASSERT_TRUE(set.parse("front.html", "\n{{define \"pg_x\"}}y{{end}}\n"));
  // The bare {{if}} makes this parse fail. Neither the pg_index defined earlier in this file nor
  // the name bad.html may enter the set.
  EXPECT_FALSE(set.parse("bad.html", "{{define \"pg_index\"}}broken{{end}}{{if}}"));
  std::string out;
  ASSERT_TRUE(set.execute("pg_index", {}, out));
  EXPECT_EQ(out, "new y");
  out.clear();
  ASSERT_TRUE(set.execute("front.html", {}, out));
  EXPECT_EQ(out, "top");
  EXPECT_TRUE(set.has("pg_x"));
  EXPECT_FALSE(set.has("bad.html"));
}

// Unconditional self-calls must stop at the depth limit with an error. Recursion that ends at
// leaves renders normally.
TEST(LanguageSets, RecursionIsBounded) {
  // substr(0, 200) keeps the potentially long output out of the failure message.
  std::string got = render("{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\"}}");
  EXPECT_NE(got.find("exceeded maximum template depth"), std::string::npos) << got.substr(0, 200);
  // Real recursion over data works.
  EXPECT_EQ(render("{{define \"n\"}}({{.v}}{{range .kids}}{{template \"n\" .}}{{end}}){{end}}{{template \"n\" .}}",
                   json(R"({"v":1,"kids":[{"v":2,"kids":[{"v":3}]},{"v":4}]})")),
            "(1(2(3))(4))");
}

// Returns s concatenated n times ("" for n = 0); used to build deeply nested templates.
std::string repeat(std::string_view s, size_t n) {
  std::string r;
  for (size_t k = 0; k < n; ++k) r += s;
  return r;
}

// Templates from plugins are hostile: nesting, recursion, widths, output
// and loops are bounded, and going past a bound is an error, never a crash
// or an unbounded allocation.
TEST(LanguageLimits, NestingIsRefusedWithTheLine) {
  // The fields are std::string because the texts are built at run time with repeat.
  struct C {
    std::string text;
    std::string want;  // output, or "ERR: " + a part of the message
  };
  const C cases[] = {
      {"{{" + repeat("(", 100) + "1" + repeat(")", 100) + "}}", "1"},
      {"{{" + repeat("(", 101) + "1" + repeat(")", 101) + "}}", "ERR: template: t:1: nesting too deep"},
      {"{{" + repeat("(", 8000) + "1" + repeat(")", 8000) + "}}", "ERR: template: t:1: nesting too deep"},
      {repeat("{{with 1}}", 100) + "x" + repeat("{{end}}", 100), "x"},
      {"a\n" + repeat("{{if 1}}", 101) + "x" + repeat("{{end}}", 101), "ERR: template: t:2: nesting too deep"},
      {"a\n\n" + repeat("{{if 1}}{{else if 1}}", 60), "ERR: template: t:3: nesting too deep"},
      {repeat("{{with .}}", 7300) + repeat("{{end}}", 7300), "ERR: nesting too deep"},
      {repeat("{{block \"b\" .}}", 101) + repeat("{{end}}", 101), "ERR: nesting too deep"},
      // Blocks and template calls count together when running.
      {"{{define \"r\"}}" + repeat("{{if 1}}", 50) + "{{template \"r\"}}" + repeat("{{end}}", 50) + "{{end}}{{template \"r\"}}",
       "ERR: exceeded maximum template depth (1000)"},
  };
  // Error rows need the "ERR: " prefix and the message part. substr(0, 60) keeps the huge
  // generated texts out of failure messages.
  for (const auto& c : cases) {
    std::string got = render(c.text);
    if (c.want.starts_with("ERR: ")) {
      EXPECT_TRUE(got.starts_with("ERR: ")) << c.text.substr(0, 60);
      EXPECT_NE(got.find(c.want.substr(5)), std::string::npos) << c.text.substr(0, 60) << " → " << got.substr(0, 200);
    } else {
      EXPECT_EQ(got, c.want) << c.text.substr(0, 60);
    }
  }
}

// A width of 2e9 is clamped, so the output is exactly 10000 bytes. A negative width given by
// argument behaves like the '-' flag with the same cap. Precision is capped too, leaving at most
// "1." plus digits. A width literal too large for an int is also clamped to 10000, and a huge %s
// precision just yields the whole "ab".
TEST(LanguageLimits, PrintfWidthsAreCapped) {
  EXPECT_EQ(render("{{printf \"%*d\" 2000000000 1}}").size(), 10000u);
  EXPECT_EQ(render("{{printf \"%-*d\" -2000000000 1}}").size(), 10000u);
  EXPECT_LE(render("{{printf \"%.*f\" 2000000000 1.5}}").size(), 10002u);  // "1." and the digits
  EXPECT_EQ(render("{{printf \"%99999999999d\" 1}}").size(), 10000u);
  EXPECT_EQ(render("{{printf \"%.99999999999999999999s|\" \"ab\"}}"), "ab|");
}

// The output limit is 33554432 bytes (2^25), and 40 copies of 1 MiB (1 << 20) reach 41943040
// bytes. Doubling 16 bytes goes past 2^25 after 22 rounds, so print itself refuses. 10000 × 1000 =
// 10^7 range iterations exceed the cap of 1000000.
TEST(LanguageLimits, OutputAndLoopsAreBounded) {
  mq::Map d{{"s", std::string(1 << 20, 'x')}};
  std::string got = render("{{range 40}}{{$.s}}{{end}}", mq::Value(d));
  EXPECT_TRUE(got.starts_with("ERR: template: t:1:") && got.find("output larger than 33554432 bytes") != std::string::npos)
      << got.substr(0, 200);
  got = render("{{$x := \"0123456789abcdef\"}}{{range 30}}{{$x = print $x $x}}{{end}}");
  EXPECT_NE(got.find("error calling print: result larger than 33554432 bytes"), std::string::npos) << got.substr(0, 200);
  got = render("{{range 10000}}{{range 1000}}{{end}}{{end}}");
  EXPECT_NE(got.find("more than 1000000 range iterations"), std::string::npos) << got.substr(0, 200);
  // Templates calling themselves many times per level: 2^40 calls within
  // the depth limit, through a range or without one.
  for (const char* t : {"{{define \"x\"}}{{range .}}{{template \"x\" .}}{{end}}{{end}}{{template \"x\" 40}}",
                        "{{define \"x\"}}{{if .}}{{template \"x\" (slice . 1)}}{{template \"x\" (slice . 1)}}{{end}}{{end}}"
                        "{{template \"x\" \"0123456789012345678901234567890123456789\"}}"}) {
    // Both templates branch at every level, so the call counter, not the depth limit, must stop
    // them, at 100000 calls.
    got = render(t);
    EXPECT_NE(got.find("more than 100000 template calls in one execution"), std::string::npos) << t << ": " << got.substr(0, 200);
  }
}

}  // namespace

namespace {

// Every prefix of a template using most of the language, and every
// single-byte deletion, must parse to a result or an error — never crash.
TEST(LanguageRobustness, CutAndDamagedTemplatesFailCleanly) {
  // Covers define/template, an HTML comment, trim markers, range with two variables, and/or/lt/eq,
  // break, continue, a printf pipe, with, a script string and regexp, style, a comment action and
  // a raw string, so cuts land in every parser and escaper state.
  const std::string full =
      "{{define \"r\"}}<li title=\"{{.}}\">{{.}}</li>{{end}}<!-- c --><ul>{{- range $i, $v := .l -}}"
      "{{if and $v (lt $i 2)}}{{template \"r\" $v}}{{else if eq $i 3}}{{break}}{{else}}{{continue}}{{end}}"
      "{{end}}</ul><a href=\"/x?q={{.q | printf \"%s\"}}\" onclick='f({{.l}})'>{{with .m}}{{.k}}{{end}}</a>"
      "<script>var s = \"{{.q}}\", r = /a{{.q}}/;</script><style>p{color:{{.q}}}</style>{{/* end */}}{{`raw`}}";
  mq::Value d = json(R"({"l":[1,2,3,4],"q":"x y","m":{"k":"v"}})");
  // The undamaged text must render, so every variant below is damage to a working template rather
  // than to one already broken.
  ASSERT_FALSE(render(full, d).starts_with("ERR")) << render(full, d);
  // A failure is a template error naming the template (and the line, where
  // the parser found it), never a crash or some other kind of error.
  const std::regex error(R"(^ERR: (html/)?template: ?t(:\d+)*: \S)");
  auto check = [&](const std::string& text) {
    std::string got = render(text, d);
    if (got.starts_with("ERR")) {
      EXPECT_TRUE(std::regex_search(got, error)) << text << "\n" << got;
    }
  };
  // Every prefix from empty to the full text, then every single-byte deletion: 2 × size + 1
  // renders in all, each checked only when it fails.
  for (size_t n = 0; n <= full.size(); ++n) check(full.substr(0, n));
  for (size_t n = 0; n < full.size(); ++n) check(full.substr(0, n) + full.substr(n + 1));
}

}  // namespace
