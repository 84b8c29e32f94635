// The `nyx` member view: template files of the app's own folder rendered
// with the site's template language, and the escaping helpers.
#include "apps/coerce.h"
#include "apps/nyx_support.h"
#include "core/utf8.h"
#include "tmpl/site.h"
#include "tmpl/template.h"

namespace mq::apps {
namespace {

Result<Value> viewTemplate(Runtime& rt, JS::CallArgs& args) {
  Host host = currentHost();
  // The renderer is checked before the arguments, so with no renderer even a call without a name
  // reports the missing capability.
  if (!host.render) return fail("当前环境未装配模板渲染能力");
  if (args.length() == 0) return fail("nyx.view.template(name, data?) 需要模板名");
  auto n = argAt(rt, args, 0);
  if (!n) return n;
  std::string name(trimSpace(strOf(*n)));
  // The name is trimmed, then refused when empty, when it contains ".." anywhere or when it starts
  // with '/': "parts/head.html" passes, while "a/../b" and "/x" fail.
  if (name.empty() || name.find("..") != std::string::npos || name.front() == '/') return fail("非法的模板名");
  Value data = Value(Map{});
  if (args.length() > 1) {
    auto d = argAt(rt, args, 1);
    if (!d) return d;
    data = std::move(*d);
  }
  // Data defaults to an empty map, and the template is resolved against the app's own folder,
  // rt.spec().dir.
  auto html = host.render(rt.spec().dir, name, data);
  if (!html) return std::unexpected(html.error());
  return Value(std::move(*html));
}

Result<Value> viewEscape(Runtime& rt, JS::CallArgs& args) {
  // Neither helper checks a permission; the argument is coerced to text first.
  auto t = argAt(rt, args, 0);
  if (!t) return t;
  return Value(tmpl::escapeHTML(strOf(*t)));
}

Result<Value> viewNl2br(Runtime& rt, JS::CallArgs& args) {
  auto t = argAt(rt, args, 0);
  if (!t) return t;
  return Value(tmpl::nl2br(strOf(*t)).text);
}

}  // namespace

Status installViewObject(Runtime& rt, JS::HandleObject nyx) {
  if (!defineObject(rt.cx(), nyx, "view",
                    {{"template", native<viewTemplate>, 2},
                     {"escape", native<viewEscape>, 1},
                     {"nl2br", native<viewNl2br>, 1}}))
    return fail("内存不足");
  return {};
}

}  // namespace mq::apps
