/*
 * Value holds a variant whose nine alternatives are in the same order as Kind, so kind() and
 * kindName() read the variant index directly. Accessors return a fallback or a shared empty
 * container when the kind differs, so callers need no checks first. writeJSON recurses through
 * lists, maps and record fields and sends every string and key through escapeJSONString. parseJSON
 * first bounds nesting with nestsTooDeep, then lets fromJSON convert nlohmann's tree.
 */
#include "core/value.h"

#include "core/utf8.h"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "core/utf8.h"

namespace mq {
namespace {

// These static empties let asString, asList and asMap return references even when the kind
// differs; they last for the whole program.
const std::string kEmptyString;
const List kEmptyList;
const Map kEmptyMap;

std::string formatDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Shortest representation that reads back to the same double.
  std::string s = fmt::format("{}", d);
  // Large or small magnitudes come out as 1e+21 style; keep them.
  return s;
}

void escapeJSONString(std::string& out, std::string_view s) {
  out += '"';
  // Copy runs of bytes that need no escape in one go; most text is such a run.
  size_t run = 0;
  auto flush = [&](size_t upto) {
    if (upto > run) out.append(s.data() + run, upto - run);
  };
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      // Escaping <, > and & keeps the output from forming tags or entities when it is embedded in
      // HTML.
      case '<': esc = "\\u003c"; break;
      case '>': esc = "\\u003e"; break;
      case '&': esc = "\\u0026"; break;
      default: break;
    }
    if (esc) {
      flush(i);
      out += esc;
      run = i + 1;
    } else if (c < 0x20) {
      flush(i);
      out += fmt::format("\\u{:04x}", c);
      run = i + 1;
    } else if (c >= 0x80) {
      size_t next = i;
      const char32_t r = decodeRuneStrict(s, next);
      if (r == kMalformedRune) {
        // Malformed bytes would make the whole document invalid JSON for a
        // strict reader: each becomes U+FFFD.
        flush(i);
        out += "\xEF\xBF\xBD";
        run = next;
      } else if (r == 0x2028 || r == 0x2029) {
        // U+2028 and U+2029 break JavaScript string literals.
        flush(i);
        out += r == 0x2028 ? "\\u2028" : "\\u2029";
        run = next;
      }
      // A valid multibyte rune other than U+2028 or U+2029 stays in the current run; i moves to
      // its last byte so that the loop's ++i lands on the next sequence.
      i = next - 1;
    }
  }
  flush(s.size());
  out += '"';
}

void writeJSON(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += v.asBool() ? "true" : "false"; break;
    case Value::Kind::Int: out += std::to_string(v.asInt()); break;
    case Value::Kind::Double: {
      double d = v.asDouble();
      // JSON has no NaN or infinity, so non-finite doubles are written as null.
      if (!std::isfinite(d)) {
        out += "null";
      } else if (d == std::trunc(d) && std::fabs(d) < 1e21) {
        out += fmt::format("{:.0f}", d);
      } else {
        out += fmt::format("{}", d);
      }
      break;
    }
    case Value::Kind::String:
    case Value::Kind::Html: escapeJSONString(out, v.asString()); break;
    case Value::Kind::List: {
      out += '[';
      bool first = true;
      for (const auto& e : v.asList()) {
        if (!first) out += ',';
        first = false;
        writeJSON(out, e);
      }
      out += ']';
      break;
    }
    case Value::Kind::Map:
    case Value::Kind::Record: {
      // A record is written as an object of its fields alone; its type and methods are left out.
      const Map& m = v.isMap() ? v.asMap() : v.asRecord()->fields;
      out += '{';
      bool first = true;
      // std::map iterates in sorted key order, so equal maps always produce the same text.
      for (const auto& [k, e] : m) {
        if (!first) out += ',';
        first = false;
        escapeJSONString(out, k);
        out += ':';
        writeJSON(out, e);
      }
      out += '}';
      break;
    }
  }
}

// Converting a document (and later freeing the value) recurses once per
// level, so nesting is bounded before parsing. The scan is exact for valid
// JSON; invalid text fails in the parser anyway.
constexpr size_t kMaxJSONDepth = 512;

// Counts opening brackets outside strings; a backslash skips the next byte so an escaped quote
// does not end the string, and stray closers never take depth below zero. A run of 513 '[' returns
// true at the 513th.
bool nestsTooDeep(std::string_view text) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJSONDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

Value fromJSON(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return Value();
    case nlohmann::json::value_t::boolean: return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return Value(static_cast<long long>(j.get<int64_t>()));
    case nlohmann::json::value_t::number_unsigned: {
      uint64_t u = j.get<uint64_t>();
      // Unsigned values above INT64_MAX, such as 18446744073709551615, become doubles and lose
      // precision.
      if (u <= static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<long long>(u));
      return Value(static_cast<double>(u));
    }
    case nlohmann::json::value_t::number_float: return Value(j.get<double>());
    case nlohmann::json::value_t::string: return Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      List l;
      l.reserve(j.size());
      for (const auto& e : j) l.push_back(fromJSON(e));
      return Value(std::move(l));
    }
    case nlohmann::json::value_t::object: {
      Map m;
      for (auto it = j.begin(); it != j.end(); ++it) m.emplace(it.key(), fromJSON(it.value()));
      return Value(std::move(m));
    }
    default: return Value();
  }
}

}  // namespace

bool Value::asBool(bool fallback) const {
  if (auto p = std::get_if<bool>(&v_)) return *p;
  return fallback;
}

int64_t Value::asInt(int64_t fallback) const {
  if (auto p = std::get_if<int64_t>(&v_)) return *p;
  if (auto p = std::get_if<double>(&v_)) {
    // The 9.2e18 bound keeps the cast inside the int64 range; fractions truncate toward zero, so
    // 2.9 gives 2 and -2.9 gives -2.
    if (std::isfinite(*p) && std::fabs(*p) < 9.2e18) return static_cast<int64_t>(*p);
  }
  return fallback;
}

double Value::asDouble(double fallback) const {
  if (auto p = std::get_if<double>(&v_)) return *p;
  if (auto p = std::get_if<int64_t>(&v_)) return static_cast<double>(*p);
  return fallback;
}

const std::string& Value::asString() const {
  if (auto p = std::get_if<std::string>(&v_)) return *p;
  if (auto p = std::get_if<Html>(&v_)) return p->text;
  return kEmptyString;
}

const List& Value::asList() const {
  if (auto p = std::get_if<std::shared_ptr<const List>>(&v_)) return **p;
  return kEmptyList;
}

const Map& Value::asMap() const {
  if (auto p = std::get_if<std::shared_ptr<const Map>>(&v_)) return **p;
  return kEmptyMap;
}

const Record* Value::asRecord() const {
  if (auto p = std::get_if<std::shared_ptr<const Record>>(&v_)) return p->get();
  return nullptr;
}

bool Value::truthy() const {
  switch (kind()) {
    case Kind::Null: return false;
    case Kind::Bool: return asBool();
    case Kind::Int: return asInt() != 0;
    case Kind::Double: return asDouble() != 0;
    case Kind::String:
    case Kind::Html: return !asString().empty();
    case Kind::List: return !asList().empty();
    case Kind::Map: return !asMap().empty();
    case Kind::Record: return true;
  }
  return false;
}

const Value& Value::get(std::string_view key) const {
  // Missing keys and values that are neither map nor record return this static null, which
  // outlives any caller.
  static const Value kNull;
  const Map* m = nullptr;
  if (isMap()) m = &asMap();
  else if (auto r = asRecord()) m = &r->fields;
  if (!m) return kNull;
  auto it = m->find(key);
  return it == m->end() ? kNull : it->second;
}

std::string Value::toText() const {
  switch (kind()) {
    case Kind::Null: return "<no value>";
    case Kind::Bool: return asBool() ? "true" : "false";
    case Kind::Int: return std::to_string(asInt());
    case Kind::Double: return formatDouble(asDouble());
    case Kind::String:
    case Kind::Html: return asString();
    case Kind::List: {
      std::string s = "[";
      bool first = true;
      for (const auto& e : asList()) {
        if (!first) s += ' ';
        first = false;
        s += e.toText();
      }
      return s + "]";
    }
    case Kind::Map:
    case Kind::Record: {
      const Map& m = isMap() ? asMap() : asRecord()->fields;
      // Maps print as "map[k:v]" and records as "{k:v}", so a map {a:1, b:"x"} prints "map[a:1
      // b:x]".
      std::string s = isMap() ? "map[" : "{";
      bool first = true;
      for (const auto& [k, e] : m) {
        if (!first) s += ' ';
        first = false;
        s += k + ":" + e.toText();
      }
      return s + (isMap() ? "]" : "}");
    }
  }
  return {};
}

bool Value::operator==(const Value& o) const {
  // Numbers compare across kinds, so 1 equals 1.0; two ints compare exactly, with no rounding
  // through double.
  if (isNumber() && o.isNumber()) {
    if (isInt() && o.isInt()) return asInt() == o.asInt();
    return asDouble() == o.asDouble();
  }
  if (kind() != o.kind()) return false;
  switch (kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return asBool() == o.asBool();
    case Kind::String:
    case Kind::Html: return asString() == o.asString();
    case Kind::List: return asList() == o.asList();
    case Kind::Map: return asMap() == o.asMap();
    // Records are equal only when they are the same shared object, not when their fields match.
    case Kind::Record: return asRecord() == o.asRecord();
    default: return false;
  }
}

std::string_view Value::kindName() const {
  // Indexed by the variant index, so the order must match the variant's alternatives.
  static constexpr std::string_view names[] = {"nil", "bool", "int", "float64", "string", "html", "list", "map", "record"};
  return names[v_.index()];
}

std::string toJSON(const Value& v) {
  std::string out;
  out.reserve(256);
  writeJSON(out, v);
  return out;
}

void appendJSONString(std::string& out, std::string_view s) { escapeJSONString(out, s); }

std::string toJSONLine(const Value& v) {
  std::string out = toJSON(v);
  out += '\n';
  return out;
}

Result<Value> parseJSON(std::string_view text) {
  // Depth is checked before parsing, so deeply nested text never reaches the recursive fromJSON.
  if (nestsTooDeep(text)) return fail(fmt::format("JSON 解析失败: 嵌套超过 {} 层", kMaxJSONDepth));
  try {
    // parse throws on invalid text, and the exception message becomes the Result's error.
    return fromJSON(nlohmann::json::parse(text.begin(), text.end()));
  } catch (const std::exception& e) {
    return fail(std::string("JSON 解析失败: ") + e.what());
  }
}

}  // namespace mq
