#pragma once
// Internal: the parsed form of templates, shared by the parser, the escaper
// and the executor. Trees are plain values so the escaper can copy a
// template and annotate the copy for another context; pipelines are
// immutable and shared between copies.
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/value.h"
#include "tmpl/template.h"

namespace mq::tmpl::detail {

struct Pipe;

// Execution limits (see template.h): nesting of blocks, template calls and
// parenthesised pipelines; bytes one execution may write (and the largest
// text a function may return); range iterations and template calls per
// execution.
constexpr int kMaxExecDepth = 1000;
constexpr size_t kMaxOutput = size_t{32} << 20;
constexpr uint64_t kMaxIterations = 1'000'000;
constexpr uint64_t kMaxCalls = 100'000;

enum class ArgKind { Dot, Nil, Literal, Field, Variable, Func, Pipe };

// One operand of a command. Field/Variable/Pipe may carry a field chain.
struct Arg {
  ArgKind kind = ArgKind::Nil;
  size_t pos = 0, end = 0;  // source span, for error messages
  Value literal;
  int slot = -1;                      // Variable: index in the variable stack
  std::vector<std::string> chain;     // .a.b
  std::string name;                   // Func: its name
  std::shared_ptr<const Func> fn;     // Func: resolved at parse time
  int special = 0;                    // Func: 1 = and, 2 = or (short-circuit)
  std::shared_ptr<const Pipe> pipe;   // Pipe: the parenthesised pipeline
};

struct Cmd {
  size_t pos = 0, end = 0;
  std::vector<Arg> args;
};

struct Pipe {
  size_t pos = 0, end = 0;
  bool isAssign = false;         // $x = … rather than $x := …
  std::vector<int> decl;         // slots declared or assigned
  std::vector<Cmd> cmds;
};

// Escaping steps inserted by the escaper at the end of a pipeline.
enum class Esc : uint8_t {
  Html,        // HTML text
  Rcdata,      // <title>, <textarea>: trusted HTML escaped too
  Attr,        // quoted attribute value
  AttrNospace, // unquoted attribute value
  UrlFilter,   // unsafe scheme → #ZgotmplZ
  UrlNorm,     // percent-encode what does not belong in a URL
  UrlEscape,   // query part: percent-encode reserved characters too
  Srcset,
  JsVal,       // script value: JSON literal
  JsStr,       // inside '…' or "…"
  JsTmpl,      // inside `…`
  JsRegexp,
  CssValue,    // style value filter
  CssStr,      // inside a CSS string
  AttrName,    // attribute name filter
  Comment,     // inside a comment: nothing
  HtmlFn,      // the predefined html, standing in for Html, Attr or Rcdata
  UrlQueryFn,  // the predefined urlquery, standing in for UrlEscape or UrlNorm
};

enum class NodeKind { Text, Action, If, Range, With, Template, Break, Continue };

struct Node {
  NodeKind kind = NodeKind::Text;
  size_t pos = 0;
  std::string text;                 // Text: the text; Template: the callee name
  std::shared_ptr<const Pipe> pipe; // Action/If/Range/With/Template (may be null for Template)
  std::vector<Node> list, elseList;
  std::vector<Esc> esc;             // Action: escaping steps
  // Action: the pipeline's last command is a predefined html or urlquery
  // whose work one of the escaping steps does; the pipeline runs without it
  // ({{html a b}} alone runs as the text of a and b).
  bool dropLastCmd = false;
};

// Where a template came from; shared by every copy made from it.
struct Source {
  std::string fileName;
  std::string text;
  // "file:line:col" for a byte offset; col counts bytes from 0.
  std::string where(size_t pos, bool withCol) const;
};

struct Tree {
  std::string name;
  std::shared_ptr<const Source> src;
  std::vector<Node> root;
  int maxVars = 1;  // size hint for the variable stack
};

// Function table as seen by the parser.
using FuncTable = std::map<std::string, std::shared_ptr<const Func>, std::less<>>;

// Parses one file into trees: the file's own top-level content under
// `fileName` plus one tree per define/block.
Result<std::vector<Tree>> parseFile(std::string_view fileName, std::string_view text, const FuncTable& funcs);

// True when the body holds only white-space text.
bool isEmptyTree(const std::vector<Node>& nodes);

// The built-in functions other than and/or (which the executor handles).
FuncMap builtinFuncs();

// Applies escaping steps to a value, appending the result.
void applyEscapers(const std::vector<Esc>& steps, const Value& v, std::string& out);

// Whether an attribute's value is plain text (not a URL, script or style).
bool isPlainAttrName(std::string_view lowerName);

// Text of a value as printed (null → ""), and as print/printf show it.
std::string stringify(const Value& v);

// The text the print-like built-ins (html, js, urlquery) make of their
// arguments: one string as it is, anything else as print shows it.
std::string evalArgs(std::span<const Value> args);

// The predefined html and urlquery applied to text.
void htmlEscapeInto(std::string& out, std::string_view s);
void queryEscapeInto(std::string& out, std::string_view s);

// Escaped program: every template of a set escaped, plus derived copies.
struct Program {
  std::map<std::string, Tree, std::less<>> trees;
  std::map<std::string, std::string, std::less<>> errors;     // escaping errors by template
  std::map<std::string, std::string, std::less<>> endErrors;  // "ends in a non-text context"
};

// The set executing on this thread (innermost), or null.
const TemplateSet* executingSet();

// Builds the escaped program from the parsed templates.
std::shared_ptr<const Program> escapeAll(const std::map<std::string, Tree, std::less<>>& parsed);

}  // namespace mq::tmpl::detail
