// The escaping steps the escaper inserts into printing actions. Each takes
// the text produced so far and appends its escaped form; the first step of
// an action also sees the value itself (trusted HTML, JSON for scripts).
#include <fmt/format.h>

#include "core/ascii.h"
#include "core/utf8.h"
#include "tmpl/ast.h"

namespace mq::tmpl::detail {
namespace {

constexpr std::string_view kFailsafe = "ZgotmplZ";

}  // namespace

void htmlEscapeInto(std::string& out, std::string_view s) {
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char* rep = nullptr;
    switch (s[i]) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&#34;"; break;
      case '\'': rep = "&#39;"; break;
      case '\0': rep = "\xEF\xBF\xBD"; break;
      default: continue;
    }
    out.append(s.substr(start, i - start));
    out += rep;
    start = i + 1;
  }
  out.append(s.substr(start));
}

namespace {

// Unquoted attribute values also end at white space, '=' and '`'. Unicode
// non-characters (U+FDD0–U+FDEF, U+FFF0–U+FFFF), and malformed bytes read as
// U+FFFD, are written as character references, which browsers do not treat
// as part of the attribute syntax.
void htmlNospaceEscapeInto(std::string& out, std::string_view s) {
  if (s.empty()) {
    // An empty unquoted value would let the next attribute become this
    // one's value.
    out += kFailsafe;
    return;
  }
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      size_t start = i;
      char32_t r = decodeRune(s, i);
      if ((r >= 0xFDD0 && r <= 0xFDEF) || (r >= 0xFFF0 && r <= 0xFFFF)) out += fmt::format("&#x{:x};", static_cast<uint32_t>(r));
      else out.append(s.substr(start, i - start));
      continue;
    }
    ++i;
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "&#xfffd;"; break;
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\v': out += "&#11;"; break;
      case '\f': out += "&#12;"; break;
      case '\r': out += "&#13;"; break;
      case ' ': out += "&#32;"; break;
      case '=': out += "&#61;"; break;
      case '`': out += "&#96;"; break;
      case '+': out += "&#43;"; break;
      default: out += c;
    }
  }
}

bool isAlnumByte(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Whether a URL is http(s), mailto or has no scheme at all.
bool urlSchemeSafe(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return true;
  if (s.find_first_of("/?#") < colon) return true;  // the colon is not in a scheme
  std::string scheme = asciiLower(s.substr(0, colon));
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// Percent-encodes bytes that do not belong in a URL. With norm, reserved
// characters and existing escapes are kept (the value is a URL); without,
// everything but unreserved characters is encoded (the value is one
// query component).
void urlProcessInto(std::string& out, std::string_view s, bool norm) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '!': case '#': case '$': case '&': case '*': case '+': case ',': case '/': case ':': case ';':
      case '=': case '?': case '@': case '[': case ']':
        if (norm) {
          out += ch;
          continue;
        }
        break;
      case '-': case '.': case '_': case '~': out += ch; continue;
      case '%':
        if (norm) {
          out += ch;
          continue;
        }
        break;
      default:
        if (isAlnumByte(ch)) {
          out += ch;
          continue;
        }
    }
    out += fmt::format("%{:02x}", c);
  }
}

enum class JsLit { Str, TmplLit, Regexp };

// Escapes text for the inside of a script string, template or regular
// expression literal, with html/template's tables: control characters as
// \uXXXX (\t \n \f \r by name), characters special to HTML as \uXXXX so the
// result also fits in an attribute, the literal's own delimiters and
// specials with a backslash, and U+2028/U+2029 (line ends in script) as
// \u2028/\u2029. Everything else, malformed bytes included, passes as is.
void jsLitEscapeInto(std::string& out, std::string_view s, JsLit lit) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20) {
      switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default: out += fmt::format("\\u{:04x}", c);
      }
      continue;
    }
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    bool hex = false, backslash = false;
    switch (c) {
      case '"': case '&': case '\'': case '+': case '<': case '>': hex = true; break;
      case '\\': case '/': backslash = true; break;
      case '`': hex = lit != JsLit::Regexp; break;
      case '$': case '{': case '}':
        hex = lit == JsLit::TmplLit;
        backslash = lit == JsLit::Regexp;
        break;
      case '(': case ')': case '*': case '-': case '.': case '?': case '[': case ']': case '^': case '|':
        backslash = lit == JsLit::Regexp;
        break;
      default: break;
    }
    if (hex) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      if (backslash) out += '\\';
      out += static_cast<char>(c);
    }
  }
}

// A value in script: its JSON form, padded with spaces where it could
// otherwise run into a neighbouring token (x={{.n}}in → x= 5 in).
void jsValEscapeInto(std::string& out, const Value& v) {
  std::string j = toJSON(v);
  auto identLike = [](char c) { return isAlnumByte(c) || c == '_' || c == '$'; };
  bool pad = !j.empty() && (identLike(j.front()) || identLike(j.back()));
  if (pad) out += ' ';
  // toJSON leaves '/' alone; "</script" is already broken by \u003c.
  out += j;
  if (pad) out += ' ';
}

bool cssSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

void cssStrEscapeInto(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    const char* rep = nullptr;
    switch (c) {
      case '\0': rep = "\\0"; break;
      case '\t': rep = "\\9"; break;
      case '\n': rep = "\\a"; break;
      case '\f': rep = "\\c"; break;
      case '\r': rep = "\\d"; break;
      case '"': rep = "\\22"; break;
      case '&': rep = "\\26"; break;
      case '\'': rep = "\\27"; break;
      case '(': rep = "\\28"; break;
      case ')': rep = "\\29"; break;
      case '+': rep = "\\2b"; break;
      case '/': rep = "\\2f"; break;
      case ':': rep = "\\3a"; break;
      case ';': rep = "\\3b"; break;
      case '<': rep = "\\3c"; break;
      case '>': rep = "\\3e"; break;
      case '\\': rep = "\\\\"; break;
      case '{': rep = "\\7b"; break;
      case '}': rep = "\\7d"; break;
      default: out += c; continue;
    }
    out += rep;
    // A hex escape ends at the first non-hex character and swallows one
    // white space after it: close it with a space where the next character
    // is a hex digit or white space, and at the end of the value (whatever
    // the template writes next could continue it).
    if (c == '\\') continue;
    if (i + 1 == s.size() || std::isxdigit(static_cast<unsigned char>(s[i + 1])) || cssSpace(s[i + 1])) out += ' ';
  }
}

// Only plain CSS values pass: no quotes, brackets, comments, escapes,
// at-rules or script-bearing keywords.
void cssValueFilterInto(std::string& out, std::string_view s) {
  std::string id;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '\0': case '"': case '\'': case '(': case ')': case '/': case ';': case '@': case '[': case '\\':
      case ']': case '`': case '{': case '}': case '<': case '>': case '!':
        out += kFailsafe;
        return;
      case '-':
        if (i != 0 && s[i - 1] == '-') {
          out += kFailsafe;
          return;
        }
        break;
      default:
        if (isAlnumByte(c) || c == '_' || c == '-') id += asciiLower(c);
    }
  }
  if (id.find("expression") != std::string::npos || id.find("mozbinding") != std::string::npos) {
    out += kFailsafe;
    return;
  }
  out += s;
}

void attrNameFilterInto(std::string& out, std::string_view s) {
  std::string lower;
  for (char c : s) {
    char l = asciiLower(c);
    if (!((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9'))) {
      out += kFailsafe;
      return;
    }
    lower += l;
  }
  if (lower.empty() || !isPlainAttrName(lower)) {
    out += kFailsafe;
    return;
  }
  out += lower;
}

void srcsetEscapeInto(std::string& out, std::string_view s) {
  size_t start = 0;
  bool first = true;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    std::string_view part = s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    size_t b = part.find_first_not_of(" \t\n\f\r");
    std::string_view trimmed = b == std::string_view::npos ? std::string_view{} : part.substr(b);
    size_t sp = trimmed.find_first_of(" \t\n\f\r");
    std::string_view url = trimmed.substr(0, sp);
    std::string_view desc = sp == std::string_view::npos ? std::string_view{} : trimmed.substr(sp);
    bool descOk = desc.find_first_not_of(" \t\n\f\r0123456789.xw") == std::string_view::npos;
    if (!first) out += ',';
    first = false;
    if (!urlSchemeSafe(url) || !descOk) {
      out += "#ZgotmplZ";
    } else {
      if (b != std::string_view::npos && b > 0) out += ' ';
      urlProcessInto(out, url, true);
      // Descriptors hold only digits, '.', 'x', 'w' and spaces; spaces are
      // encoded for attribute safety by the next step.
      out += desc;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
}

void applyOne(Esc step, const Value* v, std::string_view s, std::string& out) {
  switch (step) {
    case Esc::Html:
      if (v && v->isHtml()) {
        out += v->asString();
        return;
      }
      htmlEscapeInto(out, s);
      return;
    case Esc::Rcdata:
    case Esc::Attr: htmlEscapeInto(out, s); return;
    case Esc::AttrNospace: htmlNospaceEscapeInto(out, s); return;
    case Esc::UrlFilter:
      if (urlSchemeSafe(s)) out += s;
      else out += "#ZgotmplZ";
      return;
    case Esc::UrlNorm: urlProcessInto(out, s, true); return;
    case Esc::UrlEscape: urlProcessInto(out, s, false); return;
    case Esc::Srcset: srcsetEscapeInto(out, s); return;
    case Esc::JsVal:
      if (v) jsValEscapeInto(out, *v);
      else jsValEscapeInto(out, Value(std::string(s)));
      return;
    case Esc::JsStr: jsLitEscapeInto(out, s, JsLit::Str); return;
    case Esc::JsTmpl: jsLitEscapeInto(out, s, JsLit::TmplLit); return;
    case Esc::JsRegexp:
      if (s.empty()) {
        out += "(?:)";
        return;
      }
      jsLitEscapeInto(out, s, JsLit::Regexp);
      return;
    case Esc::CssValue: cssValueFilterInto(out, s); return;
    case Esc::CssStr: cssStrEscapeInto(out, s); return;
    case Esc::AttrName: attrNameFilterInto(out, s); return;
    case Esc::Comment: return;
    case Esc::HtmlFn:
    case Esc::UrlQueryFn: {
      // As a function, nothing prints as "<nil>".
      if (v && v->isNull()) s = "<nil>";
      if (step == Esc::HtmlFn) htmlEscapeInto(out, s);
      else queryEscapeInto(out, s);
      return;
    }
  }
}

}  // namespace

std::string stringify(const Value& v) { return v.isNull() ? std::string() : v.toText(); }

void applyEscapers(const std::vector<Esc>& steps, const Value& v, std::string& out) {
  if (steps.empty()) {
    if (!v.isNull()) out += v.toText();
    return;
  }
  // Strings and trusted HTML are used in place; other kinds are printed once.
  std::string printed;
  std::string_view text;
  if (v.isString() || v.isHtml()) {
    text = v.asString();
  } else if (!v.isNull()) {
    printed = v.toText();
    text = printed;
  }
  if (steps.size() == 1) {
    applyOne(steps[0], &v, text, out);
    return;
  }
  std::string cur, nextBuf;
  applyOne(steps[0], &v, text, cur);
  for (size_t k = 1; k + 1 < steps.size(); ++k) {
    nextBuf.clear();
    applyOne(steps[k], nullptr, cur, nextBuf);
    std::swap(cur, nextBuf);
  }
  applyOne(steps.back(), nullptr, cur, out);
}

}  // namespace mq::tmpl::detail

namespace mq::tmpl {

std::string escapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  detail::htmlEscapeInto(out, text);
  return out;
}

}  // namespace mq::tmpl
