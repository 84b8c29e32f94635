#pragma once
// Small helpers shared by the template tests.
#include <string>

#include "core/value.h"
#include "tmpl/template.h"

namespace mqtest {

// Parses `text` as file "t" and executes template "t"; the output or the
// error message prefixed with "ERR: ".
inline std::string render(const std::string& text, const mq::Value& data = {}, const mq::tmpl::FuncMap& funcs = {}) {
  mq::tmpl::TemplateSet set(funcs);
  if (auto st = set.parse("t", text); !st) return "ERR: " + st.error().message();
  std::string out;
  if (auto st = set.execute("t", data, out); !st) return "ERR: " + st.error().message();
  return out;
}

inline mq::Value json(const char* text) {
  auto v = mq::parseJSON(text);
  return v ? *v : mq::Value();
}

}  // namespace mqtest
