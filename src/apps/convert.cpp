/*
 * Implements both directions of the script/host value conversion on a SpiderMonkey context. toHost
 * drives ToHost, which recurses through convert and object. It carries the chain of objects
 * currently open, for cycle detection, and one element count for the whole value. toScript
 * recurses through toScriptAt and objectOf with only a depth guard. stringText, newString and
 * keyOf carry text across as UTF-8 in both directions.
 */
#include "apps/convert.h"

#include <cmath>

#include "core/utf8.h"

namespace mq::apps {
namespace {

constexpr double kMaxSafe = 9007199254740992.0;  // 2^53

struct ToHost {
  JSContext* cx;
  // Holds only the ancestors of the value being converted: an object reached twice through
  // different members is converted twice, and only one that contains itself fails.
  JS::RootedVector<JSObject*> path;  // objects being converted, for cycles
  // Array elements and object members counted over the whole value; it never exceeds kMaxElements.
  size_t elements = 0;

  explicit ToHost(JSContext* c) : cx(c), path(c) {}

  Result<Value> number(double d) {
    // Example: 3.0 becomes int 3 and -0.0 becomes int 0, while 2^53+2, 0.5, the infinities and NaN
    // stay doubles.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= kMaxSafe) return Value(static_cast<long long>(d));
    return Value(d);
  }

  Result<Value> convert(JS::HandleValue v, int depth) {
    if (v.isNullOrUndefined()) return Value();
    if (v.isBoolean()) return Value(v.toBoolean());
    if (v.isInt32()) return Value(v.toInt32());
    if (v.isDouble()) return number(v.toDouble());
    if (v.isString()) {
      auto s = stringText(cx, v.toString());
      if (!s) return std::unexpected(s.error());
      return Value(std::move(*s));
    }
    if (v.isBigInt()) return number(JS::BigIntToNumber(v.toBigInt()));
    if (!v.isObject()) return Value();  // symbols
    JS::RootedObject obj(cx, &v.toObject());
    if (JS::IsCallable(obj)) return Value();
    // Depth is checked before the cycle scan, so the scan walks at most kMaxDepth ancestors.
    if (depth >= kMaxDepth) return fail("值嵌套过深");
    for (size_t i = 0; i < path.length(); ++i)
      if (path[i] == obj) return fail("值中存在循环引用");
    if (!path.append(obj)) return fail("内存不足");
    auto r = object(obj, depth);
    // Popped once the subtree is done, so a later sibling holding the same object is not taken for
    // a cycle.
    path.popBack();
    return r;
  }

  Result<Value> object(JS::HandleObject obj, int depth) {
    bool isArray = false;
    if (!JS::IsArrayObject(cx, obj, &isArray)) return fail("读取脚本值失败");
    if (isArray) {
      uint32_t len = 0;
      if (!JS::GetArrayLength(cx, obj, &len)) return fail("读取脚本值失败");
      // Written as a subtraction so len plus the count cannot overflow, and checked before
      // reserve, so a huge length allocates nothing. Example: after 99,995 elements, an array of 6
      // fails.
      if (len > kMaxElements - elements) return fail("值中元素过多");
      elements += len;
      List list;
      list.reserve(len);
      JS::RootedValue item(cx);
      for (uint32_t i = 0; i < len; ++i) {
        if (!JS_GetElement(cx, obj, i, &item)) return fail("读取脚本值失败");
        auto e = convert(item, depth + 1);
        if (!e) return e;
        list.push_back(std::move(*e));
      }
      return Value(std::move(list));
    }
    JS::Rooted<JS::IdVector> ids(cx, JS::IdVector(cx));
    if (!JS_Enumerate(cx, obj, &ids)) return fail("读取脚本值失败");
    if (ids.length() > kMaxElements - elements) return fail("值中元素过多");
    elements += ids.length();
    Map map;
    JS::RootedValue key(cx), item(cx);
    JS::RootedId id(cx);
    for (size_t i = 0; i < ids.length(); ++i) {
      id = ids[i];
      if (!JS_IdToValue(cx, id, &key) || !JS_GetPropertyById(cx, obj, id, &item)) return fail("读取脚本值失败");
      // Keys are turned into strings, so an index key 0 becomes "0"; a later key whose text equals
      // an earlier one replaces its value.
      JS::RootedString ks(cx, JS::ToString(cx, key));
      if (!ks) return fail("读取脚本值失败");
      auto name = stringText(cx, ks);
      if (!name) return std::unexpected(name.error());
      auto e = convert(item, depth + 1);
      if (!e) return e;
      map.insert_or_assign(std::move(*name), std::move(*e));
    }
    return Value(std::move(map));
  }
};

bool toScriptAt(JSContext* cx, const Value& v, JS::MutableHandleValue out, int depth);

// Printable ASCII: the same bytes in Latin-1, UTF-8 and a C string.
bool plainASCII(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c >= 0x7f) return false;
  return true;
}

// Each field's value is converted before its key is defined. plainASCII also excludes NUL, so
// k.c_str() never cuts a key short.
bool objectOf(JSContext* cx, const Map& fields, JS::MutableHandleValue out, int depth) {
  JS::RootedObject obj(cx, JS_NewPlainObject(cx));
  if (!obj) return false;
  JS::RootedValue item(cx);
  JS::RootedId id(cx);
  for (auto& [k, val] : fields) {
    if (!toScriptAt(cx, val, &item, depth + 1)) return false;
    // Names such as "content" or "post_id" are atomized straight from
    // their bytes; others go through a script string first.
    bool defined = plainASCII(k) ? JS_DefineProperty(cx, obj, k.c_str(), item, JSPROP_ENUMERATE)
                                 : keyOf(cx, k, &id) && JS_DefinePropertyById(cx, obj, id, item, JSPROP_ENUMERATE);
    if (!defined) return false;
  }
  out.setObject(*obj);
  return true;
}

bool toScriptAt(JSContext* cx, const Value& v, JS::MutableHandleValue out, int depth) {
  // Host values may nest eight times deeper than script values; the report leaves a pending
  // exception for the caller.
  if (depth > kMaxDepth * 8) {
    JS_ReportErrorUTF8(cx, "值嵌套过深");
    return false;
  }
  switch (v.kind()) {
    case Value::Kind::Null: out.setNull(); return true;
    case Value::Kind::Bool: out.setBoolean(v.asBool()); return true;
    case Value::Kind::Int: out.setNumber(static_cast<double>(v.asInt())); return true;
    case Value::Kind::Double: out.setNumber(v.asDouble()); return true;
    case Value::Kind::String:
    case Value::Kind::Html: {
      JSString* s = newString(cx, v.asString());
      if (!s) return false;
      out.setString(s);
      return true;
    }
    case Value::Kind::List: {
      const List& l = v.asList();
      JS::RootedObject arr(cx, JS::NewArrayObject(cx, l.size()));
      if (!arr) return false;
      JS::RootedValue item(cx);
      for (size_t i = 0; i < l.size(); ++i)
        if (!toScriptAt(cx, l[i], &item, depth + 1) || !JS_SetElement(cx, arr, static_cast<uint32_t>(i), item))
          return false;
      out.setObject(*arr);
      return true;
    }
    case Value::Kind::Map: return objectOf(cx, v.asMap(), out, depth);
    case Value::Kind::Record: return objectOf(cx, v.asRecord()->fields, out, depth);
  }
  // Kinds not listed above become undefined.
  out.setUndefined();
  return true;
}

}  // namespace

Result<std::string> stringText(JSContext* cx, JSString* s) {
  size_t len = JS_GetStringLength(s);
  if (len > kMaxStringUnits) return fail("字符串过长");
  // A UTF-16 unit yields at most 3 UTF-8 bytes (a surrogate pair gives 4 for 2 units), so len*3
  // always fits. The string is then cut to the bytes written.
  std::string out(len * 3, '\0');
  auto r = JS_EncodeStringToUTF8BufferPartial(cx, s, mozilla::Span<char>(out.data(), out.size()));
  if (r.isNothing()) return fail("内存不足");
  out.resize(mozilla::Get<1>(*r));
  return out;
}

JSString* newString(JSContext* cx, std::string_view utf8) {
  bool ascii = true;
  for (unsigned char c : utf8) ascii = ascii && c < 0x80;
  // Pure ASCII reads the same as Latin-1, so those bytes are copied directly; malformed UTF-8 is
  // first repaired by toValidUTF8.
  if (ascii) return JS_NewStringCopyN(cx, utf8.data(), utf8.size());
  if (isValidUTF8(utf8)) return JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(utf8.data(), utf8.size()));
  std::string clean = toValidUTF8(utf8);
  return JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(clean.data(), clean.size()));
}

bool keyOf(JSContext* cx, std::string_view utf8, JS::MutableHandleId id) {
  JS::RootedString s(cx, newString(cx, utf8));
  // Fails if the string could not be created.
  return s && JS_StringToId(cx, s, id);
}

Result<Value> toHost(JSContext* cx, JS::HandleValue v) {
  ToHost t(cx);
  return t.convert(v, 0);
}

bool toScript(JSContext* cx, const Value& v, JS::MutableHandleValue out) { return toScriptAt(cx, v, out, 0); }

}  // namespace mq::apps
