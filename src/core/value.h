#pragma once
// The one dynamic value of the program: page data for templates, JSON
// documents and values crossing into plugin scripts all use it.
//
// Kinds: null, bool, int (int64), double, string, html (text trusted to be
// safe HTML, emitted unescaped in HTML text), list, map (keys sorted) and
// record (a named type with fields and methods, e.g. User, Admin, Post).
// Lists, maps and records are immutable once built and shared by pointer,
// so copying a Value is cheap.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

namespace mq {

class Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;

// Text that is safe to insert into HTML as is.
struct Html {
  std::string text;
  bool operator==(const Html&) const = default;
};

using Method = std::function<Result<Value>(std::span<const Value> args)>;

struct Record {
  std::string type;  // e.g. "User"
  Map fields;        // exported fields, e.g. "ID", "Username"
  std::map<std::string, Method, std::less<>> methods;
};

class Value {
 public:
  enum class Kind { Null, Bool, Int, Double, String, Html, List, Map, Record };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<int64_t>(i)) {}
  Value(long i) : v_(static_cast<int64_t>(i)) {}
  Value(long long i) : v_(static_cast<int64_t>(i)) {}
  Value(unsigned i) : v_(static_cast<int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Html h) : v_(std::move(h)) {}
  Value(List l) : v_(std::make_shared<const List>(std::move(l))) {}
  Value(Map m) : v_(std::make_shared<const Map>(std::move(m))) {}
  Value(Record r) : v_(std::make_shared<const Record>(std::move(r))) {}
  Value(std::shared_ptr<const Record> r) : v_(std::move(r)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNull() const { return kind() == Kind::Null; }
  bool isBool() const { return kind() == Kind::Bool; }
  bool isInt() const { return kind() == Kind::Int; }
  bool isDouble() const { return kind() == Kind::Double; }
  bool isNumber() const { return isInt() || isDouble(); }
  bool isString() const { return kind() == Kind::String; }
  bool isHtml() const { return kind() == Kind::Html; }
  bool isList() const { return kind() == Kind::List; }
  bool isMap() const { return kind() == Kind::Map; }
  bool isRecord() const { return kind() == Kind::Record; }

  // Typed access; the fallback is returned when the kind differs.
  bool asBool(bool fallback = false) const;
  int64_t asInt(int64_t fallback = 0) const;       // also from a double (truncated)
  double asDouble(double fallback = 0) const;      // also from an int
  const std::string& asString() const;             // string or html text; "" otherwise
  const List& asList() const;                      // empty list otherwise
  const Map& asMap() const;                        // empty map otherwise
  const Record* asRecord() const;                  // nullptr otherwise

  // Truth as templates see it: false for null, false, 0, 0.0, "" and empty
  // lists and maps; true otherwise (records are always true).
  bool truthy() const;

  // A map's member or a record's field; null when absent. The reference
  // lives as long as this value's map or record.
  const Value& get(std::string_view key) const;

  // The text a template prints for this value: numbers in shortest form,
  // null as "<no value>", lists as "[a b]", maps as "map[k:v]".
  std::string toText() const;

  bool operator==(const Value& o) const;

  // Name of the kind, for error messages ("string", "int", "map" ...).
  std::string_view kindName() const;

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, Html, std::shared_ptr<const List>,
               std::shared_ptr<const Map>, std::shared_ptr<const Record>>
      v_;
};

// JSON writing: keys in sorted order, '<', '>' and '&' written as \u003c,
// \u003e and \u0026, records written as objects of their fields, html as its
// text. Doubles that are whole numbers are written without a fraction.
// The output is always valid UTF-8: malformed bytes in strings and keys are
// written as U+FFFD.
std::string toJSON(const Value& v);
// The same followed by a line break, as JSON answers are written.
std::string toJSONLine(const Value& v);
// JSON reading: objects become maps, integers that fit int64 become ints.
// Arrays and objects nested deeper than 512 levels are refused.
Result<Value> parseJSON(std::string_view text);

}  // namespace mq
