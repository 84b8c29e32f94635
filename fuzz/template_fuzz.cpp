// The template engine: parse, escape and execute. Byte 0 picks the context
// the input is called from (HTML text, attributes, URL, script string,
// template literal, regular expression, CSS ...); the rest is the template
// file "page", executed through that context with a small data value.
//
// The engine bounds nesting depth, execution depth, output, printf widths
// and range iterations, so every input must end in bounded time and
// memory; fuzz/findings/README.md lists the inputs that once did not.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const mq::Value dot(mq::Map{
      {"S", "<b>\"x'&amp;</b> javascript:alert(1) ${`} </script><!--"}, {"N", 42}, {"F", -1.5},
      {"B", true}, {"L", mq::List{"a", "<", 3}}, {"M", mq::Map{{"k", "v"}, {"n", 0}}},
      {"H", mq::Html{"<i>ok</i>"}}, {"U", "http://x/?a=b&c=d e"}, {"Nil", nullptr}});
  auto [pre, post] = kContexts[data[0] % std::size(kContexts)];
  mq::tmpl::TemplateSet set;
  if (!set.parse("page", text)) return 0;
  if (!set.parse("ctx", std::string(pre) + "{{template \"page\" .}}" + post)) return 0;
  // Context 0 runs "page" as it is; one execution is enough, since the
  // limits allow one execution about a second of sanitized work.
  std::string out;
  (void)set.execute("ctx", dot, out);
  return 0;
}
