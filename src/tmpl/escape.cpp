// The contextual escaper. It follows the HTML, script and style grammar
// through the text of each template (the Go html/template model), and at
// each printing action appends the escaping steps for the context reached
// there. A template called from a context other than plain HTML text is
// escaped as a separate copy named "<name>$htmltemplate_<context>".
//
// Limits of this model (shared with html/template): contexts are tracked
// from the template text only, never from values; a recursive template is
// assumed to end in the context it starts in.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/ascii.h"
#include "tmpl/ast.h"

namespace mq::tmpl::detail {
namespace {

// Grammar states the scanner moves through. Their order must match kStateNames, because str()
// indexes that table by the enum's integer value.
enum class State : uint8_t {
  Text, Tag, AttrName, AfterName, BeforeValue, HTMLCmt, RCDATA, Attr, URL, Srcset,
  JS, JSDqStr, JSSqStr, JSTmplLit, JSRegexp, JSBlockCmt, JSLineCmt, JSHTMLOpenCmt, JSHTMLCloseCmt,
  CSS, CSSDqStr, CSSSqStr, CSSDqURL, CSSSqURL, CSSURL, CSSBlockCmt, CSSLineCmt, Error
};
// How the current attribute value ends. None means the scan is not inside an attribute value. The
// order must match kDelimNames.
enum class Delim : uint8_t { None, DoubleQuote, SingleQuote, SpaceOrTagEnd };
// How far a URL has been read. Unknown never comes from scanning; only join produces it, when two
// branches disagree, and a value printed there is then refused.
enum class UrlPart : uint8_t { None, PreQuery, QueryOrFrag, Unknown };
// Whether a '/' that comes next starts a regular expression or is a division. Unknown comes only
// from join, and tJS turns a '/' met in it into an error.
enum class JsCtx : uint8_t { Regexp, DivOp, Unknown };
// Kind of the attribute being read. It picks the state its value starts in. ScriptType is set only
// for "type" on a script element, so that contextAfterText can check the value.
enum class AttrKind : uint8_t { None, Script, ScriptType, Style, URL, Srcset };
// Element whose raw content follows its start tag. Script and style content is scanned as script
// and style; textarea and title content is scanned as RCDATA.
enum class Element : uint8_t { None, Script, Style, Textarea, Title };

// Indexed by int(State) in str(). A new State needs its name at the same position here.
constexpr std::string_view kStateNames[] = {
    "stateText", "stateTag", "stateAttrName", "stateAfterName", "stateBeforeValue", "stateHTMLCmt", "stateRCDATA",
    "stateAttr", "stateURL", "stateSrcset", "stateJS", "stateJSDqStr", "stateJSSqStr", "stateJSTmplLit",
    "stateJSRegexp", "stateJSBlockCmt", "stateJSLineCmt", "stateJSHTMLOpenCmt", "stateJSHTMLCloseCmt", "stateCSS", "stateCSSDqStr", "stateCSSSqStr",
    "stateCSSDqURL", "stateCSSSqURL", "stateCSSURL", "stateCSSBlockCmt", "stateCSSLineCmt", "stateError"};
constexpr std::string_view kDelimNames[] = {"delimNone", "delimDoubleQuote", "delimSingleQuote", "delimSpaceOrTagEnd"};
constexpr std::string_view kUrlNames[] = {"urlPartNone", "urlPartPreQuery", "urlPartQueryOrFrag", "urlPartUnknown"};
constexpr std::string_view kJsNames[] = {"jsCtxRegexp", "jsCtxDivOp", "jsCtxUnknown"};
constexpr std::string_view kAttrNames[] = {"attrNone", "attrScript", "attrScriptType", "attrStyle", "attrURL", "attrSrcset"};
constexpr std::string_view kElemNames[] = {"elementNone", "elementScript", "elementStyle", "elementTextarea", "elementTitle"};

// Whole scanner state between two scanned pieces. It is passed by value through every transition,
// and its equality decides both template copy names and branch joins.
struct Context {
  State state = State::Text;
  Delim delim = Delim::None;
  UrlPart urlPart = UrlPart::None;
  JsCtx jsCtx = JsCtx::Regexp;
  AttrKind attr = AttrKind::None;
  Element element = Element::None;
  // Script inside template literals: one entry per open "${", counting the
  // braces opened since it, so that the "}" closing it is recognised.
  std::vector<int> jsBraceDepth;
  std::string err;  // with State::Error

  // err is left out, so any two error contexts with equal other fields compare equal whatever
  // their messages.
  bool operator==(const Context& o) const {
    return state == o.state && delim == o.delim && urlPart == o.urlPart && jsCtx == o.jsCtx && attr == o.attr &&
           element == o.element && jsBraceDepth == o.jsBraceDepth;
  }
  // True only for the default context: Text, no delimiter, no URL part, Regexp, no attribute, no
  // element and no open "${". Templates escaped from it keep their own name.
  bool isStart() const { return *this == Context{}; }
  // Name suffix of a template copy escaped for this context.
  std::string mangle() const {
    // str() does not show the brace stack, so it is added here. For example, a stack {0, 2}
    // appends "_0_2", which keeps copies that differ only in open "${" levels apart.
    std::string m = str();
    for (int d : jsBraceDepth) m += fmt::format("_{}", d);
    return m;
  }
  std::string str() const {
    return fmt::format("{{{} {} {} {} {} {}}}", kStateNames[int(state)], kDelimNames[int(delim)],
                       kUrlNames[int(urlPart)], kJsNames[int(jsCtx)], kAttrNames[int(attr)], kElemNames[int(element)]);
  }
};

// All other fields keep their defaults. Callers test state == State::Error and read err for the
// message.
Context errorCtx(std::string msg) {
  Context c;
  c.state = State::Error;
  c.err = std::move(msg);
  return c;
}

// Comment states. text() drops their contents from the output, and a value printed inside one gets
// only the Comment step.
bool isComment(State s) {
  return s == State::HTMLCmt || s == State::JSBlockCmt || s == State::JSLineCmt || s == State::JSHTMLOpenCmt ||
         s == State::JSHTMLCloseCmt || s == State::CSSBlockCmt || s == State::CSSLineCmt;
}

// String, template and regular-expression literals of a script: text there
// that would end or re-open the script element is written with \x3C.
bool isInScriptLiteral(State s) {
  return s == State::JSDqStr || s == State::JSSqStr || s == State::JSTmplLit || s == State::JSRegexp;
}

bool asciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool asciiAlnum(char c) { return asciiAlpha(c) || (c >= '0' && c <= '9'); }
// HTML white space as the scanner uses it: space, tab, LF, FF and CR, with no vertical tab. All
// three helpers test ASCII only.
bool htmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }


// Expects a lower-case name, as tTag passes. A "data-" prefix or a namespace prefix is stripped
// first, so "data-href" and "xlink:href" give URL, and any "xmlns:" name gives URL at once. A name
// containing "src", "uri" or "url" anywhere, such as "imgsrc", also counts as URL.
AttrKind attrKindOf(std::string name) {
  if (name.starts_with("data-")) {
    name = name.substr(5);
  } else if (auto colon = name.find(':'); colon != std::string::npos) {
    if (name.substr(0, colon) == "xmlns") return AttrKind::URL;
    name = name.substr(colon + 1);
  }
  if (name == "style") return AttrKind::Style;
  if (name == "srcset") return AttrKind::Srcset;
  // Any name starting with "on", including one left after stripping "data-", is treated as an
  // event handler script.
  if (name.starts_with("on")) return AttrKind::Script;
  static constexpr std::string_view urlAttrs[] = {"action", "archive", "background", "cite", "classid", "codebase", "data",
                                                  "formaction", "href", "icon", "longdesc", "manifest", "poster",
                                                  "profile", "src", "usemap", "xmlns"};
  for (auto a : urlAttrs) {
    if (name == a) return AttrKind::URL;
  }
  if (name.find("src") != std::string::npos || name.find("uri") != std::string::npos ||
      name.find("url") != std::string::npos) {
    return AttrKind::URL;
  }
  return AttrKind::None;
}

// State entered after the '>' of a start tag for that element. Elements without raw content go
// back to Text.
State elementContent(Element e) {
  switch (e) {
    case Element::Script: return State::JS;
    case Element::Style: return State::CSS;
    case Element::Textarea:
    case Element::Title: return State::RCDATA;
    default: return State::Text;
  }
}

// State at the first character of an attribute value of that kind. Plain and ScriptType attributes
// use Attr, which the scanner never looks into.
State attrStart(AttrKind a) {
  switch (a) {
    case AttrKind::Script: return State::JS;
    case AttrKind::Style: return State::CSS;
    case AttrKind::URL: return State::URL;
    case AttrKind::Srcset: return State::Srcset;
    default: return State::Attr;
  }
}

// Tag name that indexTagEnd searches for. contextAfterText calls it only for an element other than
// None, so the empty result is not searched for there.
std::string_view elementTag(Element e) {
  switch (e) {
    case Element::Script: return "script";
    case Element::Style: return "style";
    case Element::Textarea: return "textarea";
    case Element::Title: return "title";
    default: return "";
  }
}

using Step = std::pair<Context, size_t>;

// --- HTML ---------------------------------------------------------------

std::pair<size_t, Element> eatTagName(std::string_view s, size_t i) {
  // Returns the end of the tag name and the element it names. A name must start with a letter, and
  // ':' or '-' count only when an alphanumeric follows. For example, "<script>" read from index 1
  // gives {7, Script}. A non-letter at i gives {i, None}, which callers read as "no tag here".
  if (i == s.size() || !asciiAlpha(s[i])) return {i, Element::None};
  size_t j = i + 1;
  while (j < s.size()) {
    char x = s[j];
    if (asciiAlnum(x)) {
      ++j;
      continue;
    }
    if ((x == ':' || x == '-') && j + 1 < s.size() && asciiAlnum(s[j + 1])) {
      j += 2;
      continue;
    }
    break;
  }
  std::string name = asciiLower(s.substr(i, j - i));
  Element e = Element::None;
  if (name == "script") e = Element::Script;
  else if (name == "style") e = Element::Style;
  else if (name == "textarea") e = Element::Textarea;
  else if (name == "title") e = Element::Title;
  return {j, e};
}

// Looks for a '<' that opens a comment, start tag or end tag and stops right after it. Attributes
// are left to tTag. A '<' starting neither, as in "a < b", is passed over, and the search resumes
// after it.
Step tText(const Context& c, std::string_view s) {
  size_t k = 0;
  for (;;) {
    size_t i = s.find('<', k);
    // A '<' as the last character of the piece cannot be classified yet, so it is consumed as text
    // and the context stays Text.
    if (i == std::string_view::npos || i + 1 == s.size()) return {c, s.size()};
    if (s.substr(i, 4) == "<!--") {
      // Entering an HTML comment drops the element, so text after "-->" is plain Text.
      Context n;
      n.state = State::HTMLCmt;
      return {n, i + 4};
    }
    ++i;
    bool end = false;
    if (s[i] == '/') {
      if (i + 1 == s.size()) return {c, s.size()};
      end = true;
      ++i;
    }
    auto [j, e] = eatTagName(s, i);
    if (j != i) {
      Context n;
      n.state = State::Tag;
      // An end tag closes the element, so after its '>' the content is plain Text again.
      n.element = end ? Element::None : e;
      return {n, j};
    }
    k = j;
  }
}

// Reads one step inside a tag: white space, then either '>' or an attribute name. The '>' leads
// into the element's content state with the element kept. A quote or '<' inside a name is an
// error.
Step tTag(const Context& c, std::string_view s) {
  size_t i = 0;
  while (i < s.size() && htmlSpace(s[i])) ++i;
  if (i == s.size()) return {c, s.size()};
  if (s[i] == '>') {
    Context n;
    n.state = elementContent(c.element);
    n.element = c.element;
    return {n, i + 1};
  }
  size_t j = i;
  for (; j < s.size(); ++j) {
    char x = s[j];
    if (htmlSpace(x) || x == '=' || x == '>') break;
    if (x == '\'' || x == '"' || x == '<') {
      return {errorCtx(fmt::format("{:?} in attribute name: {:?}", std::string(1, x), std::string(s.substr(i, 32)))), s.size()};
    }
  }
  if (i == j) return {errorCtx(fmt::format("expected space, attr name, or end of tag, but got {:?}", std::string(s.substr(i)))), s.size()};
  std::string name = asciiLower(s.substr(i, j - i));
  Context n;
  n.element = c.element;
  // "type" on a script element is marked so that its value can later decide, through isJSType,
  // whether the body is script.
  n.attr = (c.element == Element::Script && name == "type") ? AttrKind::ScriptType : attrKindOf(name);
  // A name that reaches the end of the piece may go on after a printed value, so the state stays
  // AttrName.
  n.state = j == s.size() ? State::AttrName : State::AfterName;
  return {n, j};
}

// Continues a name started in an earlier piece. n starts as a copy of c, so the attribute kind
// stays the one chosen from the first part of the name.
Step tAttrName(const Context& c, std::string_view s) {
  size_t j = 0;
  for (; j < s.size(); ++j) {
    char x = s[j];
    if (htmlSpace(x) || x == '=' || x == '>') break;
    if (x == '\'' || x == '"' || x == '<') return {errorCtx(fmt::format("{:?} in attribute name", std::string(1, x))), s.size()};
  }
  Context n = c;
  if (j != s.size()) n.state = State::AfterName;
  return {n, j};
}

Step tAfterName(const Context& c, std::string_view s) {
  size_t i = 0;
  while (i < s.size() && htmlSpace(s[i])) ++i;
  Context n = c;
  // A piece that is all white space leaves the context unchanged for the next piece.
  if (i == s.size()) return {n, s.size()};
  if (s[i] != '=') {
    // A valueless attribute or the end of the tag.
    n.state = State::Tag;
    return {n, i};
  }
  n.state = State::BeforeValue;
  return {n, i + 1};
}

// Consumes an opening quote if there is one; otherwise the value is unquoted and ends at white
// space or '>'. Example: `"x` moves to the value's start state with DoubleQuote after consuming
// one character.
Step tBeforeValue(const Context& c, std::string_view s) {
  size_t i = 0;
  while (i < s.size() && htmlSpace(s[i])) ++i;
  if (i == s.size()) return {c, s.size()};
  Context n = c;
  n.delim = Delim::SpaceOrTagEnd;
  if (s[i] == '\'') n.delim = Delim::SingleQuote, ++i;
  else if (s[i] == '"') n.delim = Delim::DoubleQuote, ++i;
  n.state = attrStart(c.attr);
  return {n, i};
}

// After "-->" the scan returns to the start context, not to any element's content.
Step tHTMLCmt(const Context& c, std::string_view s) {
  size_t i = s.find("-->");
  if (i != std::string_view::npos) return {Context{}, i + 3};
  return {c, s.size()};
}

// Always consumes the whole piece. A '#' or '?' anywhere moves to QueryOrFrag, and later pieces
// never move it back. Non-space text moves None to PreQuery. Example: "/s?q=" gives QueryOrFrag,
// so a value printed after it is URL-escaped.
Step tURL(const Context& c, std::string_view s) {
  Context n = c;
  if (s.find_first_of("#?") != std::string_view::npos) {
    n.urlPart = UrlPart::QueryOrFrag;
  } else if (s.find_first_not_of(" \t\n\f\r") != std::string_view::npos && c.urlPart == UrlPart::None) {
    n.urlPart = UrlPart::PreQuery;
  }
  return {n, s.size()};
}

// --- Script ---------------------------------------------------------------

bool jsIdentPart(char c) { return asciiAlnum(c) || c == '_' || c == '$'; }

// Strips trailing script white space, U+2028 and U+2029 included.
std::string_view trimJSSpace(std::string_view s) {
  // U+2028 and U+2029 are matched as their three-byte encodings at the end of the view.
  for (;;) {
    if (!s.empty() && htmlSpace(s.back())) {
      s.remove_suffix(1);
    } else if (s.size() >= 3 && (s.ends_with("\u2028") || s.ends_with("\u2029"))) {
      s.remove_suffix(3);
    } else {
      return s;
    }
  }
}

// Classifies the last token before a possible '/'. Examples: "a +" ends in one '+', an operator,
// so Regexp. "x++" ends in two, a postfix, so DivOp. "1." is a number, so DivOp, but "x." is
// Regexp. "return" is Regexp, and "foo" or ")" are DivOp. Empty text keeps the preceding value.
JsCtx nextJSCtx(std::string_view s, JsCtx preceding) {
  s = trimJSSpace(s);
  if (s.empty()) return preceding;
  char c = s.back();
  size_t n = s.size();
  switch (c) {
    case '+':
    case '-': {
      size_t start = n - 1;
      while (start > 0 && s[start - 1] == c) --start;
      // An odd run of '+' or '-' ends in an operator that still needs an operand; an even run ends
      // in postfix increments.
      return ((n - start) & 1) ? JsCtx::Regexp : JsCtx::DivOp;
    }
    case '.': return (n != 1 && s[n - 2] >= '0' && s[n - 2] <= '9') ? JsCtx::DivOp : JsCtx::Regexp;
    case ',': case '<': case '>': case '=': case '*': case '%': case '&': case '|': case '^': case '?':
    case '!': case '~': case '(': case '[': case ':': case ';': case '{': case '}':
      return JsCtx::Regexp;
    default: {
      size_t j = n;
      while (j > 0 && jsIdentPart(s[j - 1])) --j;
      static constexpr std::string_view kw[] = {"break", "case", "continue", "delete", "do", "else", "finally",
                                                "in", "instanceof", "return", "throw", "try", "typeof", "void"};
      std::string_view word = s.substr(j);
      for (auto k : kw) {
        if (word == k) return JsCtx::Regexp;
      }
      return JsCtx::DivOp;
    }
  }
}

Step tJS(const Context& c, std::string_view s) {
  Context n = c;
  // Handles one special character per call. The text before it only updates jsCtx, and the
  // returned count i + 1 consumes that character and any extra ones that i was advanced over.
  size_t i = s.find_first_of("\"'`/{}<-#");
  if (i == std::string_view::npos) {
    n.jsCtx = nextJSCtx(s, c.jsCtx);
    return {n, s.size()};
  }
  n.jsCtx = nextJSCtx(s.substr(0, i), c.jsCtx);
  switch (s[i]) {
    case '"': n.state = State::JSDqStr, n.jsCtx = JsCtx::Regexp; break;
    case '\'': n.state = State::JSSqStr, n.jsCtx = JsCtx::Regexp; break;
    case '`': n.state = State::JSTmplLit, n.jsCtx = JsCtx::Regexp; break;
    case '/':
      if (i + 1 < s.size() && s[i + 1] == '/') {
        n.state = State::JSLineCmt;
        ++i;
      } else if (i + 1 < s.size() && s[i + 1] == '*') {
        n.state = State::JSBlockCmt;
        ++i;
      } else if (n.jsCtx == JsCtx::Regexp) {
        n.state = State::JSRegexp;
      } else if (n.jsCtx == JsCtx::DivOp) {
        // A division was consumed, so the next token is an operand, where a '/' would start a
        // regexp.
        n.jsCtx = JsCtx::Regexp;
      } else {
        // jsCtx is Unknown only after a join of branches that disagreed, so the meaning of '/'
        // cannot be decided.
        return {errorCtx(fmt::format("'/' could start a division or regexp: {:?}", std::string(s.substr(i, 32)))), s.size()};
      }
      break;
    // Scripts keep HTML-like comments for old pages: "<!--" and "-->" start
    // a comment up to the line end, and so does a "#!" hashbang line. Like
    // html/template, any occurrence in script code counts; the comment is
    // removed from the output, so the browser never sees text the escaper
    // skipped.
    case '<':
      // i moves to the last character of the opener, so i + 1 consumes all of it; the same holds
      // for the two cases below.
      if (s.substr(i, 4) == "<!--") n.state = State::JSHTMLOpenCmt, i += 3;
      break;
    case '-':
      if (s.substr(i, 3) == "-->") n.state = State::JSHTMLCloseCmt, i += 2;
      break;
    case '#':
      if (s.substr(i, 2) == "#!") n.state = State::JSLineCmt, i += 1;
      break;
    case '{':
      // Braces matter only inside "${ … }" of a template literal.
      if (!n.jsBraceDepth.empty()) ++n.jsBraceDepth.back();
      break;
    // Example: in "`${ {a:1} }`", "${" pushes 0, '{' raises it to 1, the first '}' lowers it to 0,
    // and the second '}' reaches -1. That entry is popped and the scan is back in the template
    // literal.
    case '}':
      if (n.jsBraceDepth.empty()) break;
      if (--n.jsBraceDepth.back() >= 0) break;
      n.jsBraceDepth.pop_back();
      n.state = State::JSTmplLit;
      break;
  }
  return {n, i + 1};
}

// Inside `…`: a "${" opens script until its matching "}".
Step tJSTmplLit(const Context& c, std::string_view s) {
  // A backslash skips the character after it. A '$' not followed by '{' is ordinary text. A
  // backtick closes the literal, after which a '/' would be a division.
  for (size_t k = 0;;) {
    size_t i = s.find_first_of("`\\$", k);
    if (i == std::string_view::npos) return {c, s.size()};
    switch (s[i]) {
      case '\\':
        ++i;
        // An escape cannot continue past the piece, for example into a printed value, so a
        // trailing backslash is an error.
        if (i == s.size()) return {errorCtx(fmt::format("unfinished escape sequence in JS string: {:?}", std::string(s))), s.size()};
        break;
      case '$':
        if (i + 1 < s.size() && s[i + 1] == '{') {
          Context n = c;
          n.jsBraceDepth.push_back(0);
          n.state = State::JS;
          return {n, i + 2};
        }
        break;
      default: {
        Context n = c;
        n.state = State::JS;
        n.jsCtx = JsCtx::DivOp;
        return {n, i + 1};
      }
    }
    k = i + 1;
  }
}

// Scans double-quoted strings, single-quoted strings and regular expressions with one loop; only
// the special characters differ by state. '[' and ']' are special only for regexps, so inCharset
// stays false inside strings. The closing quote or '/' returns to JS with DivOp.
Step tJSDelimited(const Context& c, std::string_view s) {
  std::string_view specials = "\\\"";
  if (c.state == State::JSSqStr) specials = "\\'";
  else if (c.state == State::JSRegexp) specials = "\\/[]";
  size_t k = 0;
  bool inCharset = false;
  for (;;) {
    size_t i = s.find_first_of(specials, k);
    if (i == std::string_view::npos) break;
    switch (s[i]) {
      case '\\':
        ++i;
        if (i == s.size()) return {errorCtx(fmt::format("unfinished escape sequence in JS string: {:?}", std::string(s))), s.size()};
        break;
      case '[': inCharset = true; break;
      case ']': inCharset = false; break;
      case '/':
        // The '/' of a "</script" in a regular expression does not end it:
        // the text is written with \x3C instead.
        if (i > 0 && asciiEqualFold(s.substr(i - 1, 8), "</script")) {
          ++i;
          break;
        }
        [[fallthrough]];
      default:
        if (!inCharset) {
          Context n = c;
          n.state = State::JS;
          n.jsCtx = JsCtx::DivOp;
          return {n, i + 1};
        }
    }
    k = i + 1;
  }
  // A regexp character class cannot stay open past the end of the piece.
  if (inCharset) return {errorCtx(fmt::format("unfinished JS regexp charset: {:?}", std::string(s))), s.size()};
  return {c, s.size()};
}

Step tBlockCmt(const Context& c, std::string_view s) {
  size_t i = s.find("*/");
  if (i == std::string_view::npos) return {c, s.size()};
  Context n = c;
  n.state = c.state == State::JSBlockCmt ? State::JS : State::CSS;
  return {n, i + 2};
}

Step tLineCmt(const Context& c, std::string_view s) {
  // The line break ends the comment but stays in the output. Scripts also
  // end lines at U+2028 and U+2029.
  bool css = c.state == State::CSSLineCmt;
  size_t i = s.find_first_of(css ? "\n\f\r" : "\n\r");
  // find returns npos when nothing is found, and npos is the largest size_t, so std::min keeps the
  // earliest terminator found or npos.
  if (!css) i = std::min({i, s.find("\u2028"), s.find("\u2029")});
  if (i == std::string_view::npos) return {c, s.size()};
  Context n = c;
  n.state = css ? State::CSS : State::JS;
  // Returns the position of the line break, not past it, so the break is scanned as code and
  // text() keeps it. The HTML-like script comments also end here and return to JS.
  return {n, i};
}

// --- Style ------------------------------------------------------------------

Step tCSS(const Context& c, std::string_view s) {
  // Looks for the start of a url(…), a string or a comment. Each transition clears urlPart, so a
  // URL state always begins with no URL part read.
  size_t k = 0;
  for (;;) {
    size_t i = s.find_first_of("(\"'/", k);
    if (i == std::string_view::npos) return {c, s.size()};
    Context n = c;
    n.urlPart = UrlPart::None;
    switch (s[i]) {
      case '(': {
        std::string_view p = s.substr(0, i);
        while (!p.empty() && htmlSpace(p.back())) p.remove_suffix(1);
        // "url" before '(' must not be the tail of a longer identifier. Spaces before the '(' are
        // allowed. Example: "background: url( 'x" enters CSSSqURL and consumes through the quote,
        // while "myurl(" stays CSS.
        if (p.size() >= 3 && asciiEqualFold(p.substr(p.size() - 3), "url") &&
            (p.size() == 3 || !(asciiAlnum(p[p.size() - 4]) || p[p.size() - 4] == '-' || p[p.size() - 4] == '_'))) {
          size_t j = i + 1;
          while (j < s.size() && htmlSpace(s[j])) ++j;
          if (j < s.size() && s[j] == '"') n.state = State::CSSDqURL, ++j;
          else if (j < s.size() && s[j] == '\'') n.state = State::CSSSqURL, ++j;
          else n.state = State::CSSURL;
          return {n, j};
        }
        break;
      }
      case '/':
        if (i + 1 < s.size()) {
          if (s[i + 1] == '/') {
            n.state = State::CSSLineCmt;
            return {n, i + 2};
          }
          if (s[i + 1] == '*') {
            n.state = State::CSSBlockCmt;
            return {n, i + 2};
          }
        }
        break;
      case '"': n.state = State::CSSDqStr; return {n, i + 1};
      case '\'': n.state = State::CSSSqStr; return {n, i + 1};
    }
    k = i + 1;
  }
}

// Scans CSS strings and the three forms of url(…). An unquoted URL ends at white space or ')'.
// Text up to each escape is run through tURL, so '?' and '#' update urlPart even inside plain CSS
// strings. The end character returns to CSS with urlPart cleared.
Step tCSSStr(const Context& c, std::string_view s) {
  std::string_view endAndEsc;
  switch (c.state) {
    case State::CSSDqStr:
    case State::CSSDqURL: endAndEsc = "\\\""; break;
    case State::CSSSqStr:
    case State::CSSSqURL: endAndEsc = "\\'"; break;
    default: endAndEsc = "\\\t\n\f\r )"; break;
  }
  Context cur = c;
  size_t k = 0;
  for (;;) {
    size_t i = s.find_first_of(endAndEsc, k);
    if (i == std::string_view::npos) {
      auto [n, nread] = tURL(cur, s.substr(k));
      return {n, k + nread};
    }
    if (s[i] == '\\') {
      ++i;
      if (i == s.size()) return {errorCtx(fmt::format("unfinished escape sequence in CSS string: {:?}", std::string(s))), s.size()};
    } else {
      Context n = cur;
      n.state = State::CSS;
      n.urlPart = UrlPart::None;
      return {n, i + 1};
    }
    cur = tURL(cur, s.substr(k, i + 1 - k)).first;
    k = i + 1;
  }
}

// Runs the scanner for c's state on s and returns the new context and how many characters were
// consumed. RCDATA, Attr and Srcset take the whole piece unchanged, because their ends are found
// by contextAfterText: the closing tag or the delimiter. An error context absorbs everything.
Step transition(const Context& c, std::string_view s) {
  switch (c.state) {
    case State::Text: return tText(c, s);
    case State::Tag: return tTag(c, s);
    case State::AttrName: return tAttrName(c, s);
    case State::AfterName: return tAfterName(c, s);
    case State::BeforeValue: return tBeforeValue(c, s);
    case State::HTMLCmt: return tHTMLCmt(c, s);
    case State::RCDATA:
    case State::Attr:
    case State::Srcset: return {c, s.size()};
    case State::URL: return tURL(c, s);
    case State::JS: return tJS(c, s);
    case State::JSDqStr:
    case State::JSSqStr:
    case State::JSRegexp: return tJSDelimited(c, s);
    case State::JSTmplLit: return tJSTmplLit(c, s);
    case State::JSBlockCmt:
    case State::CSSBlockCmt: return tBlockCmt(c, s);
    case State::JSLineCmt:
    case State::JSHTMLOpenCmt:
    case State::JSHTMLCloseCmt:
    case State::CSSLineCmt: return tLineCmt(c, s);
    case State::CSS: return tCSS(c, s);
    case State::CSSDqStr:
    case State::CSSSqStr:
    case State::CSSDqURL:
    case State::CSSSqURL:
    case State::CSSURL: return tCSSStr(c, s);
    case State::Error: return {c, s.size()};
  }
  return {c, s.size()};
}

// Position of "</tag" followed by a tag-ending character, or npos.
size_t indexTagEnd(std::string_view s, std::string_view tag) {
  // The tag name must be followed by white space, '>' or '/', so "</scripts" is skipped. Matching
  // ignores letter case. A "</script" at the very end of the piece is not reported.
  size_t from = 0;
  for (;;) {
    size_t i = s.find("</", from);
    if (i == std::string_view::npos) return i;
    size_t t = i + 2;
    if (t + tag.size() <= s.size() && asciiEqualFold(s.substr(t, tag.size()), tag)) {
      size_t after = t + tag.size();
      if (after < s.size() && (htmlSpace(s[after]) || s[after] == '>' || s[after] == '/')) return i;
    }
    from = i + 2;
  }
}

// Decodes the few character references that matter for following an
// attribute value's grammar (onclick="f(&quot;x&quot;)").
std::string unescapeEntities(std::string_view s) {
  // Only the listed references are decoded, and any other '&' is copied as is. Example:
  // "f(&quot;x&quot;)" becomes `f("x")`.
  if (s.find('&') == std::string_view::npos) return std::string(s);
  static constexpr std::pair<std::string_view, char> refs[] = {
      {"&quot;", '"'}, {"&#34;", '"'}, {"&#x22;", '"'}, {"&apos;", '\''}, {"&#39;", '\''}, {"&#x27;", '\''},
      {"&amp;", '&'},  {"&lt;", '<'},  {"&gt;", '>'}};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    bool hit = false;
    if (s[i] == '&') {
      for (auto [ref, ch] : refs) {
        if (s.substr(i, ref.size()) == ref) {
          out += ch;
          i += ref.size();
          hit = true;
          break;
        }
      }
    }
    if (!hit) out += s[i++];
  }
  return out;
}

// Lower-cases the value, cuts it at ';' and trims it before comparing. Example: "text/javascript;
// charset=utf-8" matches, and an empty type counts as script. A non-script type makes
// contextAfterText drop the script element, so the body is scanned as Text.
bool isJSType(std::string_view t) {
  std::string m = asciiLower(t);
  if (auto semi = m.find(';'); semi != std::string::npos) m.resize(semi);
  while (!m.empty() && htmlSpace(m.back())) m.pop_back();
  while (!m.empty() && htmlSpace(m.front())) m.erase(0, 1);
  static constexpr std::string_view types[] = {"", "application/ecmascript", "application/javascript", "application/json",
                                               "application/ld+json", "application/x-ecmascript",
                                               "application/x-javascript", "module", "text/ecmascript",
                                               "text/javascript", "text/jscript", "text/livescript",
                                               "text/x-ecmascript", "text/x-javascript"};
  for (auto x : types) {
    if (m == x) return true;
  }
  return m.starts_with("text/javascript1.");
}

// Returns the context after the next part of s and its length. Outside attribute values, scanning
// is cut at the element's closing tag. Inside a value, the delimiter is found first.
Step contextAfterText(const Context& c, std::string_view s) {
  if (c.delim == Delim::None) {
    size_t i = s.size();
    // An end tag inside a script's literal or comment does not end the
    // script as far as the escaper is concerned: in a literal it is written
    // with \x3C, and comments are removed from the output.
    bool scriptText = c.element == Element::Script && (isInScriptLiteral(c.state) || isComment(c.state));
    if (c.element != Element::None && !scriptText) {
      size_t e = indexTagEnd(s, elementTag(c.element));
      if (e != std::string_view::npos) {
        // The closing tag is first: consume nothing and fall back to Text, so that tText then
        // reads the end tag itself. The state change keeps text() from seeing this as a lack of
        // progress.
        if (e == 0) return {Context{}, 0};
        i = e;
      }
    }
    return transition(c, s.substr(0, i));
  }
  std::string_view ends = c.delim == Delim::DoubleQuote ? "\"" : c.delim == Delim::SingleQuote ? "'" : " \t\n\f\r>";
  size_t i = s.find_first_of(ends);
  if (i == std::string_view::npos) i = s.size();
  if (c.delim == Delim::SpaceOrTagEnd) {
    // These characters are not allowed in an unquoted value, and finding one is an error.
    size_t j = s.substr(0, i).find_first_of("\"'<=`");
    if (j != std::string_view::npos) {
      return {errorCtx(fmt::format("{:?} in unquoted attr: {:?}", std::string(1, s[j]), std::string(s.substr(0, i)))), s.size()};
    }
  }
  if (i == s.size()) {
    // The value goes on past this text: follow its grammar on the decoded text.
    std::string u = unescapeEntities(s);
    Context cur = c;
    std::string_view rest = u;
    // The value's own grammar is run step by step over the whole decoded piece, stopping at the
    // first error.
    while (!rest.empty()) {
      auto [n, k] = transition(cur, rest);
      if (n.state == State::Error) return {n, s.size()};
      cur = n;
      rest.remove_prefix(k);
    }
    return {cur, s.size()};
  }
  Element element = c.element;
  // The value of a script's "type" is checked here, when the value ends; if it is not a script
  // type, the script body is treated as plain text.
  if (c.state == State::Attr && c.element == Element::Script && c.attr == AttrKind::ScriptType && !isJSType(s.substr(0, i))) {
    element = Element::None;
  }
  if (c.delim != Delim::SpaceOrTagEnd) ++i;  // the closing quote
  Context n;
  n.state = State::Tag;
  n.element = element;
  return {n, i};
}

// Moves a context in which no value has begun into the state a printed value lands in. Inside a
// tag the value is an attribute name. After "=" it is an unquoted value of the attribute's kind,
// with the kind then cleared. After a name, it continues as another attribute name. action and
// join both rely on this.
Context nudge(const Context& c) {
  Context n = c;
  switch (c.state) {
    case State::Tag: n.state = State::AttrName; break;
    case State::BeforeValue:
      n.state = attrStart(c.attr);
      n.delim = Delim::SpaceOrTagEnd;
      n.attr = AttrKind::None;
      break;
    case State::AfterName:
      n.state = State::AttrName;
      n.attr = AttrKind::None;
      break;
    default: break;
  }
  return n;
}

// Context after two branches. If they differ only in urlPart or only in jsCtx, that field becomes
// Unknown. Example: one branch ends in `href="/x?` and the other in `href="/y`, giving urlPart
// Unknown, and a later value there is refused. Otherwise both sides are nudged and joined again
// once. what names the construct in messages.
Context join(const Context& a, const Context& b, std::string_view what) {
  if (a.state == State::Error) return a;
  if (b.state == State::Error) return b;
  if (a == b) return a;
  Context c = a;
  c.urlPart = b.urlPart;
  if (c == b) {
    c.urlPart = UrlPart::Unknown;
    return c;
  }
  c = a;
  c.jsCtx = b.jsCtx;
  if (c == b) {
    c.jsCtx = JsCtx::Unknown;
    return c;
  }
  Context na = nudge(a), nb = nudge(b);
  if (!(na == a && nb == b)) {
    // nudge of an already nudged context returns it unchanged, so this recursion goes at most one
    // level deep.
    Context e = join(na, nb, what);
    if (e.state != State::Error) return e;
  }
  return errorCtx(fmt::format("{} branches end in different contexts: {}, {}", what, a.str(), b.str()));
}

// When `lit` (script literal text) holds "<!--", "<script" or "</script"
// in any letter case, appends `before` and then `lit` with those '<'
// written as \x3C, and returns true; otherwise appends nothing.
bool escapeScriptTags(std::string_view lit, std::string_view before, std::string& b) {
  // The character after '<' must begin "!--" exactly, or "script" or "/script" in any case.
  // Example: `a</script>` is written as `a\x3C/script>`. before holds the unwritten text preceding
  // lit, so output order is kept.
  auto special = [&](size_t j) {
    std::string_view rest = lit.substr(j + 1);
    return rest.starts_with("!--") || asciiEqualFold(rest.substr(0, 6), "script") || asciiEqualFold(rest.substr(0, 7), "/script");
  };
  size_t j = lit.find('<');
  while (j != std::string_view::npos && !special(j)) j = lit.find('<', j + 1);
  if (j == std::string_view::npos) return false;
  b.append(before);
  size_t from = 0;
  for (; j != std::string_view::npos; j = lit.find('<', j + 1)) {
    if (!special(j)) continue;
    b.append(lit.substr(from, j - from));
    b += "\\x3C";
    from = j + 1;
  }
  b.append(lit.substr(from));
  return true;
}

// Escapes templates by context, writing copies into prog_.trees while parsed_ is only read. out_
// maps each finished copy name to its end context. assumed_ and recursed_ handle self-calls, and
// done_ allows copies to be removed again.
class Escaper {
 public:
  Escaper(const std::map<std::string, Tree, std::less<>>& parsed, Program& prog) : parsed_(parsed), prog_(prog) {}

  // Escapes template `name` for start context c (a derived copy unless c is
  // the start context); returns the context it ends in.
  Result<Context> tree(const Context& c, const std::string& name, const Tree* caller, size_t callPos) {
    // Each pair of template and start context is escaped at most once, and later calls reuse the
    // recorded end context.
    std::string mangled = c.isStart() ? name : name + "$htmltemplate_" + c.mangle();
    if (auto it = out_.find(mangled); it != out_.end()) return it->second;
    if (auto it = assumed_.find(mangled); it != assumed_.end()) {
      // A recursive call: go on with the assumed end context; the body's
      // real end context is checked against it once the body is done.
      recursed_.insert(mangled);
      return it->second;
    }
    auto src = parsed_.find(name);
    if (src == parsed_.end()) {
      return fail(fmt::format("html/template:{}: no such template {:?}",
                              caller ? caller->src->where(callPos, false) : name, name));
    }
    // Counts this template's nesting for as long as it is being escaped, and reports an error past
    // kMaxExecDepth.
    Deeper deeper(depth_);
    if (!deeper.ok()) return errAt(src->second, 0, fmt::format("exceeded maximum template depth ({})", kMaxExecDepth));
    // Assume first that the template ends in the context it starts in, then
    // in the context that assumption gave; when neither holds its output
    // context cannot be known and it is refused.
    auto first = attempt(c, c, mangled, src->second);
    if (!first) return std::unexpected(first.error());
    // The first assumption held, so the copy is kept.
    if (first->second) return first->first;
    auto second = attempt(c, first->first, mangled, src->second);
    if (second && second->second) return second->first;
    // If the second attempt fails or its assumption does not hold, this message is reported
    // instead of any error from that attempt. The position is the first root node, or 0 for an
    // empty template.
    return errAt(src->second, src->second.root.empty() ? 0 : src->second.root.front().pos,
                 fmt::format("cannot compute output context for template {}", name));
  }

 private:
  std::unexpected<Error> errAt(const Tree& t, size_t pos, std::string_view msg) {
    return fail(fmt::format("html/template:{}: {}", t.src->where(pos, false), msg));
  }

  // Scoped nesting counter. Copying is deleted so that one scope cannot change the count twice.
  class Deeper {
   public:
    explicit Deeper(int& depth) : depth_(depth) { ++depth_; }
    ~Deeper() { --depth_; }
    Deeper(const Deeper&) = delete;
    Deeper& operator=(const Deeper&) = delete;
    bool ok() const { return depth_ <= kMaxExecDepth; }

   private:
    int& depth_;
  };

  // Escapes a copy of `src` for start context c, taking `assume` as its end
  // context wherever it calls itself. Returns the end context and whether
  // the assumption held; copies derived under a wrong assumption are
  // dropped again.
  Result<std::pair<Context, bool>> attempt(const Context& c, const Context& assume, const std::string& mangled,
                                           const Tree& src) {
    // Marks how many copies were finished before this attempt, so that copies derived during it,
    // including those of called templates, can be rolled back.
    size_t mark = done_.size();
    assumed_[mangled] = assume;
    // The source tree stays unchanged; escaping rewrites the copy's nodes in place (text, esc,
    // dropLastCmd, call names).
    Tree copy = src;
    copy.name = mangled;
    auto r = list(c, copy.root, copy);
    assumed_.erase(mangled);
    bool recursed = recursed_.erase(mangled) > 0;
    // The attempt failed, or the template called itself and really ended somewhere other than
    // assumed. Everything it derived is removed from out_ and the program.
    if (!r || (recursed && !(*r == assume))) {
      for (size_t k = mark; k < done_.size(); ++k) {
        out_.erase(done_[k]);
        prog_.trees.erase(done_[k]);
      }
      done_.resize(mark);
      if (!r) return std::unexpected(r.error());
      return std::pair{*r, false};
    }
    // Stored in the program only after success, together with the memo entry and its place in
    // done_.
    out_[mangled] = *r;
    prog_.trees[mangled] = std::move(copy);
    done_.push_back(mangled);
    return std::pair{*r, true};
  }

  // Threads the context through the nodes in order and stops at the first error.
  Result<Context> list(Context c, std::vector<Node>& nodes, Tree& t) {
    for (auto& n : nodes) {
      auto r = node(c, n, t);
      if (!r) return r;
      c = std::move(*r);
    }
    return c;
  }

  Result<Context> node(const Context& c, Node& n, Tree& t) {
    switch (n.kind) {
      case NodeKind::Text: return text(c, n, t);
      case NodeKind::Action: return action(c, n, t);
      case NodeKind::If: return branch(c, n, t, "{{if}}");
      case NodeKind::With: return branch(c, n, t, "{{with}}");
      case NodeKind::Range: return branch(c, n, t, "{{range}}");
      case NodeKind::Template: {
        // A range body is escaped twice, the second time on a copy whose
        // calls already name a derived template.
        std::string callee = n.text.substr(0, n.text.find("$htmltemplate_"));
        auto r = tree(c, callee, &t, n.pos);
        if (!r) return r;
        // The call is pointed at the copy made for the caller's context, or at the template itself
        // from the start context.
        n.text = c.isStart() ? callee : callee + "$htmltemplate_" + c.mangle();
        return r;
      }
      case NodeKind::Break:
      case NodeKind::Continue:
        // Records where each break or continue leaves the innermost open range, to be joined with
        // the end of its body. Outside any range nothing is recorded.
        if (!loopExits_.empty()) loopExits_.back().push_back(c);
        return c;
    }
    return c;
  }

  // Escapes if, with and range. The body and the else list both start from c, and their end
  // contexts are joined. Range needs the extra checks below, and its exit list is popped on every
  // path.
  Result<Context> branch(const Context& c, Node& n, Tree& t, std::string_view what) {
    Deeper deeper(depth_);
    if (!deeper.ok()) return errAt(t, n.pos, fmt::format("exceeded maximum template depth ({})", kMaxExecDepth));
    bool isRange = n.kind == NodeKind::Range;
    if (isRange) loopExits_.emplace_back();
    auto c0 = list(c, n.list, t);
    if (!c0) {
      if (isRange) loopExits_.pop_back();
      return c0;
    }
    Context body = *c0;
    if (isRange) {
      // The body can run again from where it ended: it must end there too.
      std::vector<Node> again = n.list;
      auto c1 = list(body, again, t);
      if (!c1) {
        loopExits_.pop_back();
        return c1;
      }
      body = join(body, *c1, what);
      // Each break or continue context must also agree with the loop's end context.
      for (const auto& exitCtx : loopExits_.back()) body = join(body, exitCtx, what);
      loopExits_.pop_back();
      if (body.state == State::Error) return errAt(t, n.pos, "on range loop re-entry: " + body.err);
    }
    auto c2 = list(c, n.elseList, t);
    if (!c2) return c2;
    Context joined = join(body, *c2, what);
    if (joined.state == State::Error) return errAt(t, n.pos, joined.err);
    return joined;
  }

  Result<Context> action(const Context& c0, Node& n, Tree& t) {
    // A declaration leaves c0 unchanged and gets no escaping steps.
    if (!n.pipe->decl.empty()) return c0;  // declarations print nothing
    Context c = nudge(c0);
    // The predefined html and urlquery may only end a pipeline, where the
    // escaping step they are equivalent to is then done by them (once)
    // instead; anywhere else they would escape for the wrong place.
    std::string_view predefined;
    const auto& cmds = n.pipe->cmds;
    for (size_t k = 0; k < cmds.size(); ++k) {
      const Arg& a = cmds[k].args[0];
      if (a.kind != ArgKind::Func || !a.chain.empty() || (a.name != "html" && a.name != "urlquery")) continue;
      // html and urlquery are allowed only as the final command, and html is never allowed in an
      // unquoted attribute value.
      if (k + 1 < cmds.size() || (c.state == State::Attr && c.delim == Delim::SpaceOrTagEnd && a.name == "html")) {
        return errAt(t, a.pos, fmt::format("predefined escaper {:?} disallowed in template", a.name));
      }
      predefined = a.name;
    }
    std::vector<Esc> s;
    // Chooses the escaping steps for the value's context. Example: in `<a href="{{.}}">` the steps
    // are UrlFilter, UrlNorm and then Attr for the quotes. In `href="/s?q={{.}}"` they are
    // UrlEscape and Attr.
    switch (c.state) {
      case State::URL:
      case State::CSSDqStr:
      case State::CSSSqStr:
      case State::CSSDqURL:
      case State::CSSSqURL:
      case State::CSSURL: {
        bool cssStr = c.state == State::CSSDqStr || c.state == State::CSSSqStr;
        switch (c.urlPart) {
          case UrlPart::None: s.push_back(Esc::UrlFilter); [[fallthrough]];
          // Inside a CSS string, the URL part is escaped as a CSS string rather than normalized as
          // a URL.
          case UrlPart::PreQuery: s.push_back(cssStr ? Esc::CssStr : Esc::UrlNorm); break;
          case UrlPart::QueryOrFrag: s.push_back(Esc::UrlEscape); break;
          case UrlPart::Unknown:
            return errAt(t, n.pos, fmt::format("{{{{{}}}}} appears in an ambiguous context within a URL",
                                               t.src->text.substr(n.pipe->pos, n.pipe->end - n.pipe->pos)));
        }
        break;
      }
      case State::JS:
        s.push_back(Esc::JsVal);
        // After a printed value, a '/' in the script is a division.
        c.jsCtx = JsCtx::DivOp;
        break;
      case State::JSDqStr:
      case State::JSSqStr: s.push_back(Esc::JsStr); break;
      case State::JSTmplLit: s.push_back(Esc::JsTmpl); break;
      case State::JSRegexp: s.push_back(Esc::JsRegexp); break;
      case State::CSS: s.push_back(Esc::CssValue); break;
      case State::Text: s.push_back(Esc::Html); break;
      case State::RCDATA: s.push_back(Esc::Rcdata); break;
      // No content step; the delimiter step added below does all the escaping.
      case State::Attr: break;
      case State::AttrName:
      case State::Tag:
        // A value printed in a tag is (part of) an attribute name, and the text after it continues
        // that name.
        c.state = State::AttrName;
        s.push_back(Esc::AttrName);
        break;
      case State::Srcset: s.push_back(Esc::Srcset); break;
      default:
        if (isComment(c.state)) {
          s.push_back(Esc::Comment);
          break;
        }
        return errAt(t, n.pos, fmt::format("unhandled context {}", c.str()));
    }
    // A value inside a comment gets only the comment step, even when the comment lies inside an
    // attribute value.
    if (!(s.size() == 1 && s[0] == Esc::Comment)) {
      if (c.delim == Delim::SpaceOrTagEnd) s.push_back(Esc::AttrNospace);
      else if (c.delim != Delim::None) s.push_back(Esc::Attr);
    }
    n.dropLastCmd = false;
    // Steps equal to the pipeline's final html or urlquery are replaced by that function's step,
    // with dropLastCmd set only when a replacement was made. Example: `<p>{{.|html}}` gives HtmlFn
    // instead of Html.
    if (!predefined.empty()) {
      bool html = predefined == "html";
      for (auto& e : s) {
        bool same = html ? (e == Esc::Html || e == Esc::Attr || e == Esc::Rcdata) : (e == Esc::UrlEscape || e == Esc::UrlNorm);
        if (same) {
          e = html ? Esc::HtmlFn : Esc::UrlQueryFn;
          n.dropLastCmd = true;
        }
      }
    }
    n.esc = std::move(s);
    return c;
  }

  // Rewrites a text node for its context. It writes a stray '<' in text as "&lt;", drops comments,
  // and writes \x3C in script literals. b is built only from the first change on, with written
  // marking how much of s is already in b, and n.text is replaced only if something changed.
  Result<Context> text(const Context& c0, Node& n, Tree& t) {
    std::string_view s = n.text;
    std::string b;
    size_t written = 0, i = 0;
    Context c = c0;
    while (i != s.size()) {
      auto [c1, nread] = contextAfterText(c, s.substr(i));
      size_t i1 = i + nread;
      if (c.state == State::Text || c.state == State::RCDATA) {
        size_t end = i1;
        // The piece left Text or RCDATA, so its last '<' opened a tag or comment and is kept. Any
        // '<' before it is literal. Example: in "a < b <p", only the first '<' becomes "&lt;".
        if (c1.state != c.state) {
          for (size_t j = end; j-- > i;) {
            if (s[j] == '<') {
              end = j;
              break;
            }
          }
        }
        for (size_t j = i; j < end; ++j) {
          // A '<' that starts no tag is written as text.
          if (s[j] == '<' && !asciiEqualFold(s.substr(j, 9), "<!doctype")) {
            b.append(s.substr(written, j - written));
            b += "&lt;";
            written = j + 1;
          }
        }
      } else if (isComment(c.state) && c.delim == Delim::None) {
        if (c.state == State::JSBlockCmt) {
          // A script block comment becomes a newline if it held a line break, otherwise a space,
          // so the code on either side stays apart. A CSS block comment becomes a space. Line
          // comments leave nothing, but their ending newline is kept.
          b += s.substr(written, i1 - written).find_first_of("\n\r") != std::string_view::npos ? '\n' : ' ';
        } else if (c.state == State::CSSBlockCmt) {
          b += ' ';
        }
        written = i1;
      }
      if (c.state != c1.state && isComment(c1.state) && c1.delim == Delim::None) {
        // Keep what precedes the comment, drop the comment.
        size_t opener = 2;  // "//", "/*", "#!"
        if (c1.state == State::HTMLCmt || c1.state == State::JSHTMLOpenCmt) opener = 4;
        else if (c1.state == State::JSHTMLCloseCmt) opener = 3;
        size_t cs = i1 - opener;
        b.append(s.substr(written, cs - written));
        written = i1;
      }
      // Literal text that holds script tags is copied now with \x3C, after the pending text before
      // it.
      if (isInScriptLiteral(c.state) && escapeScriptTags(s.substr(i, i1 - i), s.substr(written, i - written), b)) {
        written = i1;
      }
      if (c1.state == State::Error) return errAt(t, n.pos, c1.err);
      // Neither position nor state changed, so the loop would never end.
      if (i == i1 && c.state == c1.state) return errAt(t, n.pos, "internal error: no progress in text");
      c = std::move(c1);
      i = i1;
    }
    if (written != 0) {
      // Text left inside an unclosed comment is dropped; any other text left over is copied.
      if (!isComment(c.state) || c.delim != Delim::None) b.append(s.substr(written));
      n.text = std::move(b);
    }
    return c;
  }

  const std::map<std::string, Tree, std::less<>>& parsed_;
  Program& prog_;
  // Finished copy names with the context each ends in; used to reuse results and to roll them
  // back.
  std::map<std::string, Context> out_;
  std::map<std::string, Context> assumed_;  // templates being escaped: their assumed end context
  std::set<std::string> recursed_;          // those of them that called themselves
  std::vector<std::string> done_;           // escaped copies, in the order they were finished
  int depth_ = 0;                           // nesting of calls and blocks being escaped
  // One list per open range: the contexts at its break and continue actions.
  std::vector<std::vector<Context>> loopExits_;
};

}  // namespace

// Expects a lower-case name. Returns true when the name gets no URL, script, style or srcset
// treatment.
bool isPlainAttrName(std::string_view lowerName) { return attrKindOf(std::string(lowerName)) == AttrKind::None; }

// Escapes every parsed template from the start context. Templates already reached through a call
// are taken from the memo. An error is recorded by name without stopping the others, and a
// template that ends in any state other than Text is listed in endErrors.
std::shared_ptr<const Program> escapeAll(const std::map<std::string, Tree, std::less<>>& parsed) {
  auto prog = std::make_shared<Program>();
  Escaper e(parsed, *prog);
  for (const auto& [name, tr] : parsed) {
    auto r = e.tree(Context{}, name, nullptr, 0);
    if (!r) {
      prog->errors[name] = r.error().message();
    } else if (r->state != State::Text) {
      prog->endErrors[name] = fmt::format("html/template:{}: ends in a non-text context: {}", name, r->str());
    }
  }
  return prog;
}

}  // namespace mq::tmpl::detail
