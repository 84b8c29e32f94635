#pragma once
// The template engine: the Go text/template language with html/template's
// contextual autoescaping, the form in which pages, themes and plugin views
// are written.
//
// A TemplateSet holds named templates. parse() reads one file: its top-level
// text becomes the template named after the file, and every
// {{define "x"}}…{{end}} (or {{block}}) becomes template "x". A later
// definition of a name replaces the earlier one, except that a template whose
// body is only white space never replaces a non-empty one (so a file holding
// nothing but defines does not blank the template named after an earlier
// file of the same name).
//
// Escaping: when the set is finalised, each template is walked once in the
// HTML context it is written in and every printing action gets the escaping
// steps that fit its place (HTML text, attribute, URL, script, style ...). A
// template called with {{template}} from another context gets its own
// escaped copy. Escaping problems (an action in an ambiguous URL part,
// branches ending in different contexts, broken markup ...) are recorded on
// the template and returned when it is executed. Values of the trusted kind
// mq::Html are written unescaped into HTML text and escaped anywhere else;
// null prints as nothing.
//
// The predefined html and urlquery may only end a printed pipeline; there
// they take the place of the escaping step they are equivalent to (so
// nothing is escaped twice), and anywhere else the template is refused. A
// template that calls itself must end in a context the escaper can compute
// (it tries the start context, then the context that attempt ends in);
// otherwise it is refused.
//
// Limits (templates from plugins are not trusted): nesting of parenthesised
// pipelines, control blocks ({{else if}} chains included) and {{block}}
// bodies deeper than 100 levels is a parse error naming the line; running
// or escaping deeper than 1000 levels of blocks, template calls and
// parenthesised pipelines together (nested pageContent included) is an
// error; one execution writes at most 32 MiB and no function may return a
// longer text; one execution runs at most a million range iterations and
// a hundred thousand template calls;
// printf widths and precisions, literal or from '*', are capped at 10000.
//
// Deliberate differences from Go's html/template: trusted HTML is escaped
// in full inside attributes and RCDATA (Go strips its tags first); a missing
// map key is null, which prints as nothing (Go gives the zero value of the
// map's element type, such as 0 for a map of ints); ints and floats compare by value (eq 2
// 2.0 is true; Go refuses to compare them); backslash escapes in CSS values
// are refused rather than decoded; the limits above are lower than Go's.
// Like Go, "<!--", "-->" and "#!" anywhere in script code start a comment up
// to the line end, which is removed from the output.
//
// Threads: parse(), addFuncs() and finalize() must not run concurrently with
// anything else on the same set. Once finalised (execute() finalises lazily
// under a lock if needed), execute() may run from any number of threads.
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/value.h"

namespace mq::tmpl {

// A template function: takes the evaluated arguments, returns a value or an
// error (which stops execution and is reported with the call's position).
using Func = std::function<Result<Value>(std::span<const Value> args)>;
using FuncMap = std::map<std::string, Func, std::less<>>;

// Wraps a function as a value that templates can invoke with
// {{call .f arg…}}. It is a Record of type "func" whose method "call" is f.
Value makeCallable(Func f);

// HTML-escapes text the way the engine does in HTML text: & < > " ' become
// character references and NUL becomes U+FFFD.
std::string escapeHTML(std::string_view text);

class TemplateSet {
 public:
  // A set with the built-in functions (and, or, not, len, index, slice, eq,
  // ne, lt, le, gt, ge, print, printf, println, html, js, urlquery, call).
  TemplateSet();
  explicit TemplateSet(const FuncMap& funcs);
  ~TemplateSet();
  TemplateSet(const TemplateSet&) = delete;
  TemplateSet& operator=(const TemplateSet&) = delete;

  // Adds or replaces functions. Function names are resolved while parsing,
  // so register them before parse().
  void addFuncs(const FuncMap& funcs);

  // Parses one file. On a syntax error the set is left unchanged and the
  // error reads like "template: front.html:12: function \"foo\" not defined".
  Status parse(std::string_view fileName, std::string_view text);

  // Whether a template of this name is defined.
  bool has(std::string_view name) const;
  // Names of the defined templates, sorted.
  std::vector<std::string> names() const;

  // Runs the escaper over every template. Idempotent; parse() re-arms it.
  void finalize();

  // Executes template `name` with `data` as both `.` and `$`, appending to
  // `out`. On error, what was written before the failure stays in `out`; the
  // error names the template, the position and the failing expression, e.g.
  // "template: pg_index:3:5: executing \"pg_index\" at <.x.y>: …".
  Status execute(std::string_view name, const Value& data, std::string& out) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mq::tmpl
