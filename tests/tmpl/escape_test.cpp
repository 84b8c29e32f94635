// Contextual escaping: what each place in a page does to the same values.
#include <gtest/gtest.h>

#include "helpers.h"

using mqtest::render;

namespace {

// Builds the values every escaping case renders against. Each key targets one escaper: "s" mixes
// all five HTML-special characters, "js" is a URL the URL filters must replace, and "h" is an
// mq::Html value that passes through unchanged only in plain HTML text. A fresh Value is built on
// each call, so no case can see another's input.
mq::Value data() {
  mq::Map m;
  m["s"] = "<a href='x'>&\"";
  m["js"] = "javascript:alert(1)";
  m["mail"] = "mailto:a@b.cn";
  // The space shows URL normalisation: inside an href it becomes %20, while the scheme, "?" and
  // "=" are kept, as the "safe urls" case expects.
  m["u"] = "http://e.com/a b?c=d";
  // In a query part the escaper encodes this as %26 %3d %20, but the urlquery builtin gives %26
  // %3D +. The "query part" and "urlquery in a query" cases compare the two forms.
  m["q"] = "a&b=c d";
  m["t"] = "a b=c";
  m["n"] = 42;
  m["f"] = 1.5;
  m["obj"] = mq::Map{{"a", "</script>"}, {"b", mq::List{1, true}}};
  m["h"] = mq::Html{"<b>x</b>"};
  m["red"] = "red";
  m["evil_css"] = "expression(alert(1))";
  m["attr"] = "onclick";
  // In an unquoted attribute the empty string renders as ZgotmplZ, as the "unquoted attribute"
  // case expects for id.
  m["empty"] = "";
  m["tl"] = "`${x}\"";
  m["ctl"] = "\b=`\x7f\\";
  // Control whitespace around parentheses. In a CSS string, an escape followed by a hex digit is
  // closed with a space, e.g. "(" then "a" becomes "\28 a", so the digit is not read as part of
  // the escape.
  m["ws"] = "\t(a)\n";
  m["odd"] = "a\xEF\xB7\x90" "b\xFF" "c";  // U+FDD0, then a malformed byte
  // A recursive node shape (v plus kids) walked by the recursive-template cases. In script, each
  // {{.v}} renders with spaces around it, which gives "[ 1 , 2 , 3 ]".
  m["tree"] = mq::Map{{"v", 1}, {"kids", mq::List{mq::Map{{"v", 2}}, mq::Map{{"v", 3}}}}};
  return mq::Value(std::move(m));
}

// One table row. The name, after sanitising, becomes the gtest parameter name; the text is the
// template source; want is the exact expected output.
struct Case {
  const char* name;
  const char* text;
  const char* want;
};

// Expected strings are compared byte for byte. Even the spaces that script context puts around
// numbers (" 42 ") and the dropping of comments are part of what each row checks.
const Case kCases[] = {
    {"text", "<p>{{.s}}</p>", "<p>&lt;a href=&#39;x&#39;&gt;&amp;&#34;</p>"},
    {"numbers and null in text", "<p>{{.n}} {{.f}} [{{.missing}}]</p>", "<p>42 1.5 []</p>"},
    {"trusted html in text", "<div>{{.h}}</div>", "<div><b>x</b></div>"},
    {"trusted html in rcdata", "<title>{{.h}}</title><textarea>{{.s}}</textarea>",
     "<title>&lt;b&gt;x&lt;/b&gt;</title><textarea>&lt;a href=&#39;x&#39;&gt;&amp;&#34;</textarea>"},
    {"quoted attribute", "<a title=\"{{.s}}\" data-x='{{.t}}'>", "<a title=\"&lt;a href=&#39;x&#39;&gt;&amp;&#34;\" data-x='a b=c'>"},
    {"trusted html in attribute", "<a title=\"{{.h}}\">", "<a title=\"&lt;b&gt;x&lt;/b&gt;\">"},
    {"unquoted attribute", "<a title={{.t}} id={{.empty}}>", "<a title=a&#32;b&#61;c id=ZgotmplZ>"},
    {"javascript url", "<a href=\"{{.js}}\">x</a><img src='{{.js}}'>", "<a href=\"#ZgotmplZ\">x</a><img src='#ZgotmplZ'>"},
    {"safe urls", "<a href=\"{{.mail}}\"></a><a href=\"{{.u}}\"></a><form action=\"/p/{{.n}}\">",
     "<a href=\"mailto:a@b.cn\"></a><a href=\"http://e.com/a%20b?c=d\"></a><form action=\"/p/42\">"},
    {"url attribute list", "<video poster=\"{{.js}}\"><blockquote cite=\"{{.js}}\"><img srcset=\"{{.js}}\">",
     "<video poster=\"#ZgotmplZ\"><blockquote cite=\"#ZgotmplZ\"><img srcset=\"#ZgotmplZ\">"},
    {"query part", "<a href=\"/s?q={{.q}}&amp;n={{.n}}#{{.t}}\">", "<a href=\"/s?q=a%26b%3dc%20d&amp;n=42#a%20b%3dc\">"},
    {"script values", "<script>var n = {{.n}}; var o = {{.obj}}; var s = {{.t}}; var z = {{.missing}};</script>",
     "<script>var n =  42 ; var o = {\"a\":\"\\u003c/script\\u003e\",\"b\":[1,true]}; var s = \"a b=c\"; var z =  null ;</script>"},
    {"script strings", "<script>var a = \"{{.s}}\", b = '{{.t}}';</script>",
     "<script>var a = \"\\u003ca href=\\u0027x\\u0027\\u003e\\u0026\\u0022\", b = 'a b=c';</script>"},
    {"trusted html in script", "<script>var h = {{.h}};</script>", "<script>var h = \"\\u003cb\\u003ex\\u003c/b\\u003e\";</script>"},
    {"event handler", "<button onclick=\"f({{.t}}, '{{.s}}')\">",
     "<button onclick=\"f(&#34;a b=c&#34;, '\\u003ca href=\\u0027x\\u0027\\u003e\\u0026\\u0022')\">"},
    {"style attribute", "<p style=\"color: {{.red}}\"></p><p style=\"color: {{.evil_css}}\"></p>",
     "<p style=\"color: red\"></p><p style=\"color: ZgotmplZ\"></p>"},
    {"style element and url", "<style>p { color: {{.red}}; background: url({{.js}}) } a { background: url('{{.u}}') }</style>",
     "<style>p { color: red; background: url(#ZgotmplZ) } a { background: url('http://e.com/a%20b?c=d') }</style>"},
    {"css string", "<style>p:before { content: \"{{.s}}\" }</style>",
     "<style>p:before { content: \"\\3c a href=\\27x\\27\\3e\\26\\22 \" }</style>"},
    {"html comments dropped", "a<!-- secret {{.s}} -->b<!--x-->c", "abc"},
    {"script comments dropped", "<script>var a = 1; // note {{.s}}\nvar b = 2; /* x */ var c;</script>",
     "<script>var a = 1; \nvar b = 2;   var c;</script>"},
    {"attribute name filter", "<input {{.attr}}=\"x\"><input {{.red}}>", "<input ZgotmplZ=\"x\"><input red>"},
    {"stray less-than", "a < b {{.n}}", "a &lt; b 42"},
    {"context after script and attributes", "<script>var x = {{.n}};</script><a href=\"/x\" title=\"{{.t}}\">{{.s}}</a>",
     "<script>var x =  42 ;</script><a href=\"/x\" title=\"a b=c\">&lt;a href=&#39;x&#39;&gt;&amp;&#34;</a>"},
    {"non-script type", "<script type=\"text/template\"><b>{{.s}}</b></script>",
     "<script type=\"text/template\"><b>&lt;a href=&#39;x&#39;&gt;&amp;&#34;</b></script>"},
    {"conditional attribute", "<input {{if .n}}checked{{end}} value=\"{{.t}}\">", "<input checked value=\"a b=c\">"},
    {"same template in two contexts",
     "{{define \"v\"}}{{.}}{{end}}<a href=\"{{template \"v\" .js}}\">{{template \"v\" .s}}</a><script>x={{template \"v\" .n}}</script>",
     "<a href=\"#ZgotmplZ\">&lt;a href=&#39;x&#39;&gt;&amp;&#34;</a><script>x= 42 </script>"},
    {"html builtin is not escaped twice", "<p>{{.s | html}}</p>", "<p>&lt;a href=&#39;x&#39;&gt;&amp;&#34;</p>"},

    // Script text.
    {"template literal inside ${ }", "<script>var a = `${ `{{.tl}}` }`, b = `${ {k: 1}.k } {{.tl}}`, c = {{.n}};</script>",
     "<script>var a = `${ `\\u0060\\u0024\\u007bx\\u007d\\u0022` }`, b = `${ {k: 1}.k } \\u0060\\u0024\\u007bx\\u007d\\u0022`, c =  42 ;</script>"},
    {"html-like comments in script", "<script>a = 1 <!-- {{.s}}\nb = {{.n}}\n-->c {{.s}}\n</script><p>{{.t}}</p>",
     "<script>a = 1 \nb =  42 \n\n</script><p>a b=c</p>"},
    {"context after an html-like comment", "<script><!-- it's\nvar s = '{{.t}}';</script>", "<script>\nvar s = 'a b=c';</script>"},
    {"hashbang comment", "<script>#!/usr/bin/env node {{.s}}\nx = {{.n}}</script>", "<script>\nx =  42 </script>"},
    {"tags inside script literals",
     "<script>var a = \"</script><!--\", b = '<SCRIPT>', c = `</Script ${1}`, r = /a<script/i, q = /</script>/;</script><p>{{.t}}</p>",
     "<script>var a = \"\\x3C/script>\\x3C!--\", b = '\\x3CSCRIPT>', c = `\\x3C/Script ${1}`, r = /a\\x3Cscript/i, q = /\\x3C/script>/;"
     "</script><p>a b=c</p>"},
    {"js string and regexp escapers", "<script>var s = '{{.ctl}}', r = /{{.ctl}}/;</script>",
     "<script>var s = '\\u0008=\\u0060\x7f\\\\', r = /\\u0008=`\x7f\\\\/;</script>"},
    {"recursive template in script", "<script>var x = [{{template \"l\" .tree}}];</script>{{define \"l\"}}{{.v}}{{range .kids}},{{template \"l\" .}}{{end}}{{end}}",
     "<script>var x = [ 1 , 2 , 3 ];</script>"},
    {"template called from a range in script", "<script>{{range .tree.kids}}f({{template \"v\" .v}});{{end}}</script>{{define \"v\"}}{{.}}{{end}}",
     "<script>f( 2 );f( 3 );</script>"},

    // Predefined escapers stand in for the step they equal.
    {"html in an attribute", "<a title=\"{{.s | html}}\">", "<a title=\"&lt;a href=&#39;x&#39;&gt;&amp;&#34;\">"},
    {"urlquery in a query", "<a href=\"/s?q={{.q | urlquery}}\">", "<a href=\"/s?q=a%26b%3Dc+d\">"},
    {"html after script value in an attribute", "<button onclick='f({{.obj | html}})'>",
     "<button onclick='f({&#34;a&#34;:&#34;\\u003c/script\\u003e&#34;,&#34;b&#34;:[1,true]})'>"},
    {"html with several arguments", "<p>{{html .t .n}}</p>", "<p>a b=c42</p>"},

    // Other escapers.
    {"css hex escapes are closed", "<style>p:before { content: \"{{.ws}}\" }</style>",
     "<style>p:before { content: \"\\9\\28 a\\29 \\a \" }</style>"},
    {"unquoted attribute non-characters", "<a title={{.odd}}>", "<a title=a&#xfdd0;b&#xfffd;c>"},
};

// Empty parameterised fixture; each kCases row becomes one test instance.
class Escaping : public testing::TestWithParam<Case> {};

// render parses and executes the text as template "t". A parse or execution failure comes back as
// "ERR: …" and simply fails to match want.
TEST_P(Escaping, PerContext) { EXPECT_EQ(render(GetParam().text, data()), GetParam().want); }

// gtest accepts only letters, digits and '_' in parameter names, and the names must be unique.
// Every other byte is mapped to '_', e.g. "css hex escapes are closed" becomes
// "css_hex_escapes_are_closed".
INSTANTIATE_TEST_SUITE_P(Table, Escaping, testing::ValuesIn(kCases), [](const auto& info) {
  std::string n = info.param.name;
  for (auto& ch : n) {
    // The cast keeps bytes of multi-byte UTF-8 characters from reaching isalnum as negative
    // values, which is undefined behaviour.
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return n;
});

// Templates whose structure cannot be escaped safely are refused when run.
TEST(EscapingErrors, AmbiguousTemplatesAreRefused) {
  // Pairs a template that must be refused with a substring its error message must contain. Only a
  // substring is checked, so the template name and line prefix may vary.
  struct E {
    const char* text;
    const char* part;
  };
  // The predefined-escaper rows contrast with the table above. {{.s | html}} is accepted, but html
  // followed by print is refused because html is not the last stage. {{. | html}} is also refused
  // in an unquoted class attribute, although the quoted title case accepts it.
  const E cases[] = {
      {"{{if .n}}<a href=\"{{else}}<b>{{end}}x", "{{if}} branches end in different contexts"},
      {"<a href=\"{{if .n}}/a?{{else}}/b{{end}}{{.t}}\">", "appears in an ambiguous context within a URL"},
      {"{{range .l}}<a title=\"{{end}}", "on range loop re-entry"},
      {"<a title=x\"y>", "in unquoted attr"},
      {"<a href=\"{{.t}}", "ends in a non-text context"},
      {"<p>{{template \"missing\"}}</p>", "no such template \"missing\""},
      {"Hello, {{. | html | print}}!", "predefined escaper \"html\" disallowed"},
      {"Hello, {{. | urlquery | html}}!", "predefined escaper \"urlquery\" disallowed"},
      {"<div class={{. | html}}>", "predefined escaper \"html\" disallowed"},
      // Each level prepends to a script string the level below writes: no
      // fixed context ends the template.
      {"<script>[{{template \"rev\" .}}]</script>{{define \"rev\"}}{{if .Tail}}{{template \"rev\" .Tail}}{{end}}{{.Head}}\",{{end}}",
       "cannot compute output context for template rev"},
  };
  // Both checks must hold: the render failed at all (the "ERR: " prefix that render adds) and it
  // failed for the expected reason.
  for (const auto& c : cases) {
    std::string got = render(c.text, data());
    EXPECT_TRUE(got.starts_with("ERR: ")) << c.text << " → " << got;
    EXPECT_NE(got.find(c.part), std::string::npos) << c.text << " → " << got;
  }
}

// parse succeeds even though "bad" cannot be escaped, because the refusal comes only when "bad" is
// executed. The "good" template defined in the same file must still execute normally afterwards.
TEST(EscapingErrors, OneBrokenTemplateLeavesTheOthersWorking) {
  mq::tmpl::TemplateSet set;
  ASSERT_TRUE(set.parse("a.html", "{{define \"bad\"}}{{if .x}}<a href=\"{{end}}{{end}}{{define \"good\"}}ok{{end}}"));
  std::string out;
  EXPECT_FALSE(set.execute("bad", {}, out));
  ASSERT_TRUE(set.execute("good", {}, out));
  EXPECT_EQ(out, "ok");
}

}  // namespace
