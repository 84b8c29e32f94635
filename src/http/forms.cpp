/*
 * Percent-decodes query or form text into a sorted map from name to values, and encodes such maps
 * back. Query values and single path segments get separate escaping rules, and every escape is
 * written in upper-case hex.
 */
#include "http/forms.h"

namespace mq::http {

namespace {

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

const char kHex[] = "0123456789ABCDEF";

// Writes one byte as %XX, high nibble first, so 0x2F becomes %2F.
void appendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

std::string firstValue(const Values& values, std::string_view name) {
  auto it = values.find(name);
  if (it == values.end() || it->second.empty()) return {};
  return it->second.front();
}

Result<std::string> unescape(std::string_view text, bool plusAsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Two bytes must follow the '%'. In a%4, i is 1 and 1+2 reaches the size 3, so the tail %4
      // is reported.
      if (i + 2 >= text.size()) return fail("URL 转义无效: \"" + std::string(text.substr(i)) + "\"");
      int a = hexVal(text[i + 1]), b = hexVal(text[i + 2]);
      if (a < 0 || b < 0) return fail("URL 转义无效: \"" + std::string(text.substr(i, 3)) + "\"");
      out += static_cast<char>(a * 16 + b);
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

Status parseQuery(std::string_view text, Values& out) {
  Status first;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    // A pair holding ';' is skipped rather than split. Only the first error of any kind is kept in
    // first, and parsing goes on.
    if (pair.find(';') != std::string_view::npos) {
      if (first) first = fail("查询参数中含有无效的分号分隔符");
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    // A pair without '=' has an empty value. So a=1&&b gives a:[1] and b:[""], and the empty
    // middle pair is skipped.
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    auto key = unescape(k, true);
    if (!key) {
      if (first) first = std::unexpected(key.error());
      continue;
    }
    auto val = unescape(v, true);
    if (!val) {
      if (first) first = std::unexpected(val.error());
      continue;
    }
    // operator[] appends to any values already in out for the decoded key.
    out[*key].push_back(std::move(*val));
  }
  return first;
}

std::string queryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (unreserved(c)) out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else appendEscaped(out, c);
  }
  return out;
}

std::string pathEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // Unlike queryEscape, a space becomes %20 and '/' is escaped, so the text stays one segment. A
    // few sub-delimiters pass through unescaped.
    if (unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@')
      out += static_cast<char>(c);
    else
      appendEscaped(out, c);
  }
  return out;
}

std::string encodeValues(const Values& values) {
  std::string out;
  for (const auto& [k, vs] : values) {
    for (const auto& v : vs) {
      // The '&' goes before every pair except the first. A name with no values writes nothing.
      if (!out.empty()) out += '&';
      out += queryEscape(k);
      out += '=';
      out += queryEscape(v);
    }
  }
  return out;
}

}  // namespace mq::http
