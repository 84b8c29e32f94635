/*
 * Stores header fields as an ordered list of name/value pairs. Every lookup is a linear, ASCII
 * case-insensitive scan, so duplicate names and their order are kept as added.
 */
#include "http/headers.h"

#include <algorithm>

#include "core/ascii.h"

namespace mq::http {

void Headers::set(std::string_view name, std::string_view value) {
  // Keep the first field's position so a replaced header stays where it was.
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return asciiEqualFold(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  // Only the value changes, so the first field keeps its original name spelling. Later fields with
  // the same name are then removed.
  it->second.assign(value);
  auto next = std::next(it);
  fields_.erase(std::remove_if(next, fields_.end(), [&](const Field& f) { return asciiEqualFold(f.first, name); }),
                fields_.end());
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

std::string_view Headers::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (asciiEqualFold(f.first, name)) return f.second;
  return {};
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (asciiEqualFold(f.first, name)) out.emplace_back(f.second);
  return out;
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return asciiEqualFold(f.first, name); });
}

void Headers::del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return asciiEqualFold(f.first, name); }),
                fields_.end());
}

std::string mediaType(std::string_view ct) {
  // Only the text before the first ';' counts. With no ';', the whole value is trimmed and
  // lower-cased.
  return asciiLower(trimASCIISpace(ct.substr(0, ct.find(';'))));
}

}  // namespace mq::http
