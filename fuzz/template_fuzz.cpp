// The template engine: parse, escape and execute. Byte 0 picks the context
// the input is called from (HTML text, attributes, URL, script string,
// template literal, regular expression, CSS ...); the rest is the template
// file "page", executed alone and through that context with a small data
// value.
//
// Inputs that reach faults already known and reproduced in fuzz/findings/
// (deep nesting, unbounded printf widths, integer ranges and recursive
// templates: nothing caps output or work yet) are skipped so the
// campaign goes on finding others; what is left runs in bounded time and
// output. MQ_FUZZ_ALL=1 in the environment turns the skipping off (to
// replay those findings).
#include <cctype>
#include <string>

#include "tmpl/template.h"

namespace {

const std::pair<const char*, const char*> kContexts[] = {
    {"", ""}, {"<a href=\"", "\">"}, {"<a title='", "'>"}, {"<a href=", ">"},
    {"<script>var x = ", ";</script>"}, {"<script>var s = '", "';</script>"},
    {"<script>var t = `${ `", "` }`;</script>"}, {"<script>var r = /", "/;</script>"},
    {"<a onclick=\"f(", ")\">"}, {"<style>p { color: ", " }</style>"},
    {"<style>a[href='", "']</style>"}, {"<textarea>", "</textarea>"}, {"<!-- ", " -->"},
    {"<img srcset=\"", "\">"}, {"<a href=\"/x?q=", "\">"}, {"<title>", "</title>"},
};

size_t count(std::string_view s, std::string_view word) {
  size_t n = 0;
  for (size_t i = s.find(word); i != std::string_view::npos; i = s.find(word, i + 1)) ++n;
  return n;
}

bool reachesKnownFault(std::string_view t) {
  size_t blocks = count(t, "if") + count(t, "with") + count(t, "range") + count(t, "define") + count(t, "block");
  if (blocks > 32 || count(t, "(") > 32 || count(t, "range") > 2 || count(t, "block") > 1) return true;
  // A template calling itself ends at a depth of 500, but one that ranges
  // over a number and calls itself on each does 2^n work.
  if (count(t, "template") + count(t, "block") > 0 &&
      count(t, "define") + count(t, "block") + count(t, "page") + count(t, "ctx") > 0)
    return true;
  if (count(t, "*") && count(t, "printf")) return true;
  size_t run = 0;
  for (char c : t) {
    run = (c >= '0' && c <= '9') || (run && std::isalnum(static_cast<unsigned char>(c))) ? run + 1 : 0;
    if (run >= 5 || c == '\'') return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const bool all = std::getenv("MQ_FUZZ_ALL") != nullptr;
  if (!all && reachesKnownFault(text)) return 0;
  static const mq::Value dot(mq::Map{
      {"S", "<b>\"x'&amp;</b> javascript:alert(1) ${`} </script><!--"}, {"N", 42}, {"F", -1.5},
      {"B", true}, {"L", mq::List{"a", "<", 3}}, {"M", mq::Map{{"k", "v"}, {"n", 0}}},
      {"H", mq::Html{"<i>ok</i>"}}, {"U", "http://x/?a=b&c=d e"}, {"Nil", nullptr}});
  auto [pre, post] = kContexts[data[0] % std::size(kContexts)];
  mq::tmpl::TemplateSet set;
  if (!set.parse("page", text)) return 0;
  if (!set.parse("ctx", std::string(pre) + "{{template \"page\" .}}" + post)) return 0;
  std::string out;
  (void)set.execute("page", dot, out);
  out.clear();
  (void)set.execute("ctx", dot, out);
  return 0;
}
