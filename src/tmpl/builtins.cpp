// Built-in template functions with Go's behaviour: comparisons, len,
// index, slice, the print family (with a printf that understands the usual
// verbs, flags, widths and precisions), html, js, urlquery and call.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/utf8.h"
#include "tmpl/ast.h"

namespace mq::tmpl {

// Wraps a Func as a Record of type "func" whose "call" method forwards its arguments. The call
// builtin looks for exactly this type and method name.
Value makeCallable(Func f) {
  Record r;
  r.type = "func";
  r.methods.emplace("call", [f = std::move(f)](std::span<const Value> a) { return f(a); });
  return Value(std::move(r));
}

namespace detail {
namespace {

std::unexpected<Error> err(std::string msg) { return fail(std::move(msg)); }

// Exact-arity check used by not, len, ne and the ordering functions. The error names the function
// and both counts.
Status wantArgs(std::string_view name, std::span<const Value> a, size_t n) {
  if (a.size() != n) return err(fmt::format("wrong number of args for {}: want {} got {}", name, n, a.size()));
  return {};
}

// Text as print shows it: null as <nil>.
std::string printText(const Value& v) { return v.isNull() ? "<nil>" : v.toText(); }

// Collapses value kinds into the classes that comparisons care about. Int and Double share Number,
// String and Html share String, and every other kind falls into Other.
enum class Basic { Null, Bool, Number, String, Other };
Basic basic(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return Basic::Null;
    case Value::Kind::Bool: return Basic::Bool;
    case Value::Kind::Int:
    case Value::Kind::Double: return Basic::Number;
    case Value::Kind::String:
    case Value::Kind::Html: return Basic::String;
    default: return Basic::Other;
  }
}

// Other on either side is an error. Null equals only null and is not an error against other kinds.
// Mixed classes, such as a string against a number, fail. Numbers compare as integers only when
// both are Int, so 2 and 2.0 are equal by comparing doubles.
Result<bool> equal(const Value& a, const Value& b) {
  Basic ka = basic(a), kb = basic(b);
  if (ka == Basic::Other || kb == Basic::Other) return err(fmt::format("non-comparable type {}", (ka == Basic::Other ? a : b).kindName()));
  if (ka == Basic::Null || kb == Basic::Null) return ka == kb;
  if (ka != kb) return err("incompatible types for comparison");
  switch (ka) {
    case Basic::Bool: return a.asBool() == b.asBool();
    case Basic::String: return a.asString() == b.asString();
    default:
      if (a.isInt() && b.isInt()) return a.asInt() == b.asInt();
      return a.asDouble() == b.asDouble();
  }
}

// Only numbers and strings can be ordered, and both operands must be the same class. Strings
// compare byte by byte.
Result<bool> less(const Value& a, const Value& b) {
  Basic ka = basic(a), kb = basic(b);
  if ((ka != Basic::Number && ka != Basic::String) || (kb != Basic::Number && kb != Basic::String)) {
    return err("invalid type for comparison");
  }
  if (ka != kb) return err("incompatible types for comparison");
  if (ka == Basic::String) return a.asString() < b.asString();
  if (a.isInt() && b.isInt()) return a.asInt() < b.asInt();
  return a.asDouble() < b.asDouble();
}

// eq a b c is true when a equals any later argument. The loop stops at the first match, so an
// incomparable argument after a match is never checked.
Result<Value> eqFn(std::span<const Value> a) {
  if (a.size() < 2) return err("missing argument for comparison");
  for (size_t k = 1; k < a.size(); ++k) {
    auto r = equal(a[0], a[k]);
    if (!r) return std::unexpected(r.error());
    if (*r) return Value(true);
  }
  return Value(false);
}

// The index must be an Int in [0, cap]. cap itself passes because slice bounds may equal the
// length; index rejects that case separately.
Result<int64_t> indexArg(const Value& v, size_t cap) {
  if (!v.isInt()) return err(fmt::format("cannot index slice/array with type {}", v.kindName()));
  int64_t i = v.asInt();
  if (i < 0 || static_cast<uint64_t>(i) > cap) return err(fmt::format("index out of range: {}", i));
  return i;
}

// Go's strconv.Quote, keeping printable non-ASCII text as is.
std::string goQuote(std::string_view s) {
  // Works byte by byte: named escapes for the usual control characters, \xNN for other control
  // bytes and DEL, and every other byte (including UTF-8 sequences) copied unchanged.
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\x{:02x}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Whether Go would write the text as a raw string: valid UTF-8 without a
// backquote, a byte-order mark or control characters other than tab.
bool canBackquote(std::string_view s) {
  // decodeRune advances i. A multibyte rune is accepted unless it is a byte-order mark. A one-byte
  // step is rejected for U+FFFD (an undecodable byte), controls other than tab, backquote and DEL.
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    char32_t r = decodeRune(s, i);
    if (i - start > 1) {
      if (r == 0xFEFF) return false;
      continue;
    }
    if (r == 0xFFFD || (r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
  }
  return true;
}

// Writes the bad-verb marker, e.g. %d applied to text x gives %!d(kind=x), with kindName supplying
// the kind.
std::string badVerb(char verb, const Value& v) {
  return fmt::format("%!{}({}={})", verb, v.kindName(), printText(v));
}

// Flags, width and precision of one verb; -1 means the width or precision was not given.
struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1, prec = -1;
};

std::string formatInt(int64_t v, char verb, const Spec& sp) {
  // Works on the magnitude, so the most negative int64 negates without overflow; the sign is added
  // back at the end.
  uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string digits;
  switch (verb) {
    case 'x': digits = fmt::format("{:x}", mag); if (sp.sharp) digits = "0x" + digits; break;
    case 'X': digits = fmt::format("{:X}", mag); if (sp.sharp) digits = "0X" + digits; break;
    case 'o': digits = fmt::format("{:o}", mag); if (sp.sharp) digits = "0" + digits; break;
    case 'b': digits = fmt::format("{:b}", mag); break;
    default: digits = fmt::format("{}", mag);
  }
  // Precision is a minimum digit count: %.5d of 42 gives 00042.
  if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec) digits.insert(0, static_cast<size_t>(sp.prec) - digits.size(), '0');
  std::string sign = v < 0 ? "-" : sp.plus ? "+" : sp.space ? " " : "";
  // Zero padding applies only without the - flag and without a precision, and it goes between sign
  // and digits: %05d of -42 gives -0042.
  if (sp.zero && !sp.minus && sp.prec < 0 && sp.width > 0) {
    int pad = sp.width - static_cast<int>(sign.size() + digits.size());
    if (pad > 0) digits.insert(0, static_cast<size_t>(pad), '0');
  }
  return sign + digits;
}

std::string formatFloat(double d, char verb, const Spec& sp) {
  std::string s;
  int prec = sp.prec;
  switch (verb) {
    case 'f':
    // Without a precision, f and e use 6 digits, while g and G use fmt's shortest form.
    case 'F': s = fmt::format("{:.{}f}", d, prec < 0 ? 6 : prec); break;
    case 'e': s = fmt::format("{:.{}e}", d, prec < 0 ? 6 : prec); break;
    case 'E': s = fmt::format("{:.{}E}", d, prec < 0 ? 6 : prec); break;
    case 'G': s = prec < 0 ? fmt::format("{:G}", d) : fmt::format("{:.{}G}", d, prec); break;
    default: s = prec < 0 ? fmt::format("{}", d) : fmt::format("{:.{}g}", d, prec); break;
  }
  // Infinity and NaN replace whatever fmt printed, with the sign written as +Inf or -Inf.
  if (std::isinf(d)) s = d > 0 ? "+Inf" : "-Inf";
  if (std::isnan(d)) s = "NaN";
  // A + or space flag adds a sign only when none is there yet.
  if (sp.plus && !s.empty() && s[0] != '-' && s[0] != '+') s.insert(0, "+");
  else if (sp.space && !s.empty() && s[0] != '-') s.insert(0, " ");
  // Zeros go after any sign: %08.2f of -3.5 gives -0003.50. Infinities and NaN are never
  // zero-padded.
  if (sp.zero && !sp.minus && sp.width > 0 && std::isfinite(d)) {
    size_t signLen = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    int pad = sp.width - static_cast<int>(s.size());
    if (pad > 0) s.insert(signLen, static_cast<size_t>(pad), '0');
  }
  return s;
}

std::string formatOne(char verb, const Value& v, const Spec& sp) {
  switch (verb) {
    case 'v': {
      // %v prints doubles as %g, with no precision and no #, and ints as %d. Everything else
      // appears as print shows it, with null as <nil>.
      if (v.isDouble()) return formatFloat(v.asDouble(), 'g', Spec{sp.minus, sp.plus, false, sp.space, sp.zero, sp.width, -1});
      if (v.isInt()) return formatInt(v.asInt(), 'd', sp);
      return printText(v);
    }
    case 's': {
      // For text, the precision limits the output to that many runes, not bytes.
      if (v.isString() || v.isHtml()) return sp.prec >= 0 ? std::string(firstRunes(v.asString(), static_cast<size_t>(sp.prec))) : v.asString();
      // Numbers, bools and null are bad operands for %s; lists, maps and records use their text
      // form.
      if (v.isNumber() || v.isBool() || v.isNull()) return badVerb(verb, v);
      return v.toText();
    }
    case 'q':
      if (v.isString() || v.isHtml()) {
        // %#q: a raw `…` string where the text allows one.
        if (sp.sharp && canBackquote(v.asString())) return "`" + v.asString() + "`";
        return goQuote(v.asString());
      }
      if (v.isInt()) {
        std::string r;
        // %q of an int quotes it as a character, e.g. 65 gives 'A'.
        appendRune(r, static_cast<uint32_t>(v.asInt()));
        return "'" + r + "'";
      }
      return badVerb(verb, v);
    case 'd':
    case 'o':
    case 'b':
      if (v.isInt()) return formatInt(v.asInt(), verb, sp);
      return badVerb(verb, v);
    case 'x':
    case 'X':
      if (v.isInt()) return formatInt(v.asInt(), verb, sp);
      if (v.isString() || v.isHtml()) {
        std::string r;
        // %x of text hex-dumps each byte: "hi" gives 6869.
        for (unsigned char c : v.asString()) r += verb == 'x' ? fmt::format("{:02x}", c) : fmt::format("{:02X}", c);
        return r;
      }
      return badVerb(verb, v);
    case 'c':
      if (v.isInt()) {
        std::string r;
        appendRune(r, static_cast<uint32_t>(v.asInt()));
        return r;
      }
      return badVerb(verb, v);
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
      // Whole numbers are accepted too, so "%.2f" works on counts.
      if (v.isNumber()) return formatFloat(v.asDouble(), verb, sp);
      return badVerb(verb, v);
    case 't':
      if (v.isBool()) return v.asBool() ? "true" : "false";
      return badVerb(verb, v);
    case 'T': return std::string(v.kindName());
    default: return fmt::format("%!{}({}={})", verb, v.kindName(), printText(v));
  }
}

// Upper bound for any width or precision, literal or taken from an argument.
constexpr int kMaxWidth = 10000;

// Walks the format once, copying literal text and using the arguments in order. For each verb it
// parses flags, then width, then .precision, then the verb letter. Problems are written into the
// output as %!… markers, so the call itself never fails.
std::string goSprintf(std::string_view f, std::span<const Value> args) {
  std::string out;
  size_t argi = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // A lone % at the end of the format ends the output with %!(NOVERB).
    if (++i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '-') sp.minus = true;
      else if (fl == '+') sp.plus = true;
      else if (fl == '#') sp.sharp = true;
      else if (fl == ' ') sp.space = true;
      else if (fl == '0') sp.zero = true;
      else break;
    }
    // Widths and precisions, literal or taken from an int argument with
    // '*', are capped so that one verb cannot ask for gigabytes. A negative
    // '*' width pads on the right, as in Go.
    auto number = [&](int& target, bool isWidth) {
      if (i < f.size() && f[i] == '*') {
        ++i;
        // A missing or non-Int * argument writes a BADWIDTH or BADPREC marker. An argument that is
        // present but wrong is still consumed.
        if (argi >= args.size() || !args[argi].isInt()) {
          if (argi < args.size()) ++argi;
          out += isWidth ? "%!(BADWIDTH)" : "%!(BADPREC)";
          return;
        }
        int64_t v = args[argi++].asInt();
        if (v < 0) {
          if (!isWidth) return;  // a negative precision means none
          sp.minus = true;
        }
        uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        target = static_cast<int>(std::min<uint64_t>(mag, kMaxWidth));
        return;
      }
      int n = -1;
      for (; i < f.size() && f[i] >= '0' && f[i] <= '9'; ++i) {
        // The running value stops growing at kMaxWidth + 1, so a long run of digits cannot
        // overflow int before the final cap.
        n = std::min((n < 0 ? 0 : n * 10) + (f[i] - '0'), kMaxWidth + 1);
      }
      target = std::min(n, kMaxWidth);
    };
    number(sp.width, true);
    if (i < f.size() && f[i] == '.') {
      ++i;
      bool fromArg = i < f.size() && f[i] == '*';
      number(sp.prec, false);
      // fromArg separates "%.*d" with a negative argument, which means no precision, from "%.d",
      // which means precision 0.
      if (sp.prec < 0 && !fromArg) sp.prec = 0;  // "%.f" is precision 0
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i];
    // %% prints % and consumes no argument.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    std::string s = formatOne(verb, args[argi++], sp);
    // Width is measured in runes, so non-ASCII text pads by characters: %-6s of "ab" gives "ab"
    // followed by four spaces.
    int pad = sp.width - static_cast<int>(runeCount(s));
    if (pad > 0) {
      if (sp.minus) s.append(static_cast<size_t>(pad), ' ');
      else s.insert(0, static_cast<size_t>(pad), ' ');
    }
    out += s;
  }
  // Arguments left unused are listed at the end, as %!(EXTRA kind=value, …).
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += fmt::format("{}={}", args[k].kindName(), printText(args[k]));
    }
    out += ")";
  }
  return out;
}

// print adds a space only between two neighbours that are both non-strings, so print 1 2 gives "1
// 2" but print "a" 1 gives "a1". println always separates and ends with a newline.
std::string sprint(std::span<const Value> a, bool ln) {
  std::string out;
  for (size_t k = 0; k < a.size(); ++k) {
    if (k > 0 && (ln || (!a[k - 1].isString() && !a[k].isString()))) out += ' ';
    out += printText(a[k]);
  }
  if (ln) out += '\n';
  return out;
}

std::string jsEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '"': out += "\\\""; break;
      case '<': out += "\\u003C"; break;
      case '>': out += "\\u003E"; break;
      case '&': out += "\\u0026"; break;
      case '=': out += "\\u003D"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04X}", c);
        else out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

// A single string or Html argument is used as it is; anything else is joined the way print joins
// it.
std::string evalArgs(std::span<const Value> a) {
  if (a.size() == 1 && (a[0].isString() || a[0].isHtml())) return a[0].asString();
  return sprint(a, false);
}

// Keeps unreserved ASCII, writes a space as +, and percent-encodes every other byte in uppercase
// hex: "a b&c" gives a+b%26c.
void queryEscapeInto(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
}

FuncMap builtinFuncs() {
  FuncMap m;
  m["not"] = [](std::span<const Value> a) -> Result<Value> {
    if (auto st = wantArgs("not", a, 1); !st) return std::unexpected(st.error());
    return Value(!a[0].truthy());
  };
  m["len"] = [](std::span<const Value> a) -> Result<Value> {
    if (auto st = wantArgs("len", a, 1); !st) return std::unexpected(st.error());
    const Value& v = a[0];
    switch (v.kind()) {
      case Value::Kind::String:
      // len of text counts bytes, not runes.
      case Value::Kind::Html: return Value(static_cast<long long>(v.asString().size()));
      case Value::Kind::List: return Value(static_cast<long long>(v.asList().size()));
      case Value::Kind::Map: return Value(static_cast<long long>(v.asMap().size()));
      default: return err(fmt::format("len of type {}", v.kindName()));
    }
  };
  m["index"] = [](std::span<const Value> a) -> Result<Value> {
    if (a.empty()) return err("wrong number of args for index: want at least 1 got 0");
    // Each further argument indexes the previous result, so index x 0 1 reads element 1 of element
    // 0. Lists and text need an Int below the length; maps need a string key, looked up with get.
    Value item = a[0];
    for (size_t k = 1; k < a.size(); ++k) {
      const Value& key = a[k];
      switch (item.kind()) {
        case Value::Kind::List: {
          auto i = indexArg(key, item.asList().size());
          if (!i) return std::unexpected(i.error());
          if (static_cast<size_t>(*i) == item.asList().size()) return err(fmt::format("index out of range: {}", *i));
          item = item.asList()[static_cast<size_t>(*i)];
          break;
        }
        case Value::Kind::String:
        case Value::Kind::Html: {
          auto i = indexArg(key, item.asString().size());
          if (!i) return std::unexpected(i.error());
          if (static_cast<size_t>(*i) == item.asString().size()) return err(fmt::format("index out of range: {}", *i));
          // Indexing text yields the byte as an Int, e.g. index "A" 0 gives 65.
          item = Value(static_cast<long long>(static_cast<unsigned char>(item.asString()[static_cast<size_t>(*i)])));
          break;
        }
        case Value::Kind::Map:
          if (!key.isString()) return err(fmt::format("value has type {}; should be string", key.kindName()));
          item = item.get(key.asString());
          break;
        case Value::Kind::Null: return err("index of untyped nil");
        default: return err(fmt::format("can't index item of type {}", item.kindName()));
      }
    }
    return item;
  };
  m["slice"] = [](std::span<const Value> a) -> Result<Value> {
    if (a.empty()) return err("wrong number of args for slice: want at least 1 got 0");
    // At most three indexes are allowed; any that are missing default to 0 and the length.
    if (a.size() > 4) return err(fmt::format("too many slice indexes: {}", a.size() - 1));
    const Value& item = a[0];
    if (item.isNull()) return err("slice of untyped nil");
    size_t cap;
    if (item.isString() || item.isHtml()) {
      if (a.size() == 4) return err("cannot 3-index slice a string");
      cap = item.asString().size();
    } else if (item.isList()) {
      cap = item.asList().size();
    } else {
      return err(fmt::format("can't slice item of type {}", item.kindName()));
    }
    // idx holds low, high and max. max is compared with high only when three indexes are given and
    // never changes the result: slice "hello" 1 3 gives "el".
    size_t idx[3] = {0, cap, cap};
    for (size_t k = 1; k < a.size(); ++k) {
      auto i = indexArg(a[k], cap);
      if (!i) return std::unexpected(i.error());
      idx[k - 1] = static_cast<size_t>(*i);
    }
    if (idx[0] > idx[1]) return err(fmt::format("invalid slice index: {} > {}", idx[0], idx[1]));
    if (a.size() == 4 && idx[1] > idx[2]) return err(fmt::format("invalid slice index: {} > {}", idx[1], idx[2]));
    if (item.isList()) {
      const List& l = item.asList();
      return Value(List(l.begin() + static_cast<std::ptrdiff_t>(idx[0]), l.begin() + static_cast<std::ptrdiff_t>(idx[1])));
    }
    return Value(item.asString().substr(idx[0], idx[1] - idx[0]));
  };
  m["eq"] = eqFn;
  m["ne"] = [](std::span<const Value> a) -> Result<Value> {
    if (auto st = wantArgs("ne", a, 2); !st) return std::unexpected(st.error());
    auto r = equal(a[0], a[1]);
    if (!r) return std::unexpected(r.error());
    return Value(!*r);
  };
  // Builds lt, le, gt and ge from less plus equal, with which selecting the combination; ge is
  // simply not-less. Both operands must pass less's checks, so ordering against null fails.
  auto order = [](std::string_view name, int which) {
    return [name, which](std::span<const Value> a) -> Result<Value> {
      if (auto st = wantArgs(name, a, 2); !st) return std::unexpected(st.error());
      auto lt = less(a[0], a[1]);
      if (!lt) return std::unexpected(lt.error());
      switch (which) {
        case 0: return Value(*lt);
        case 1: {
          auto eq = equal(a[0], a[1]);
          if (!eq) return std::unexpected(eq.error());
          return Value(*lt || *eq);
        }
        case 2: {
          auto eq = equal(a[0], a[1]);
          if (!eq) return std::unexpected(eq.error());
          return Value(!*lt && !*eq);
        }
        default: return Value(!*lt);
      }
    };
  };
  m["lt"] = order("lt", 0);
  m["le"] = order("le", 1);
  m["gt"] = order("gt", 2);
  m["ge"] = order("ge", 3);
  m["print"] = [](std::span<const Value> a) -> Result<Value> { return Value(sprint(a, false)); };
  m["println"] = [](std::span<const Value> a) -> Result<Value> { return Value(sprint(a, true)); };
  m["printf"] = [](std::span<const Value> a) -> Result<Value> {
    if (a.empty()) return err("wrong number of args for printf: want at least 1 got 0");
    if (!a[0].isString() && !a[0].isHtml()) return err(fmt::format("printf format has type {}; should be string", a[0].kindName()));
    return Value(goSprintf(a[0].asString(), a.subspan(1)));
  };
  // At the end of a printed pipeline the escaper usually replaces html and
  // urlquery by its own equivalent step (see escape.cpp); elsewhere they
  // are plain functions returning text.
  m["html"] = [](std::span<const Value> a) -> Result<Value> {
    std::string out;
    htmlEscapeInto(out, evalArgs(a));
    return Value(std::move(out));
  };
  m["js"] = [](std::span<const Value> a) -> Result<Value> { return Value(jsEscape(evalArgs(a))); };
  m["urlquery"] = [](std::span<const Value> a) -> Result<Value> {
    std::string out;
    queryEscapeInto(out, evalArgs(a));
    return Value(std::move(out));
  };
  // Runs a callable made by makeCallable. The first argument must be a Record of type "func" with
  // a call method, which receives the remaining arguments.
  m["call"] = [](std::span<const Value> a) -> Result<Value> {
    if (a.empty()) return err("wrong number of args for call: want at least 1 got 0");
    if (a[0].isNull()) return err("call of nil");
    const Record* r = a[0].asRecord();
    if (!r || r->type != "func") return err(fmt::format("non-function of type {}", a[0].kindName()));
    auto m = r->methods.find("call");
    if (m == r->methods.end()) return err("non-function of type func");
    return m->second(a.subspan(1));
  };
  return m;
}

}  // namespace detail
}  // namespace mq::tmpl
