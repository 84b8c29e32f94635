#pragma once
// URL-encoded text: query strings, application/x-www-form-urlencoded bodies
// and percent-escaping of path segments.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace mq::http {

// Parameter name → its values in the order they appeared.
using Values = std::map<std::string, std::vector<std::string>, std::less<>>;

// The first value of `name`, or empty text.
std::string firstValue(const Values& values, std::string_view name);

// Decodes %XX escapes; with plusAsSpace ('+' → ' ') for query/form text.
// A '%' not followed by two hexadecimal digits is an error.
Result<std::string> unescape(std::string_view text, bool plusAsSpace);

// Parses "a=1&b=x+y&a=2" into `out` (appending). Pairs are separated by '&';
// a pair without '=' has an empty value; empty pairs are skipped. A pair
// containing ';' or a bad escape is skipped and the first such error is
// returned after the rest has been parsed, so callers can choose to ignore it.
Status parseQuery(std::string_view text, Values& out);

// Escapes text for use as a query value ("a b&c" → "a+b%26c").
std::string queryEscape(std::string_view text);
// Escapes text for use as one path segment ("a b/c" → "a%20b%2Fc").
std::string pathEscape(std::string_view text);
// Encodes values as "a=1&b=2" with the names in sorted order.
std::string encodeValues(const Values& values);

}  // namespace mq::http
