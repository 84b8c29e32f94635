#pragma once
// Multi-valued HTTP header fields with case-insensitive names, kept in the
// order they were added (the order they are sent in).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mq::http {

// The media type of a Content-Type value, lower-cased, parameters dropped
// ("Multipart/Form-Data; boundary=x" → "multipart/form-data").
std::string mediaType(std::string_view contentType);

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // Replaces every value of `name` with this one.
  void set(std::string_view name, std::string_view value);
  // Adds one more value of `name` after the existing ones.
  void add(std::string_view name, std::string_view value);
  // The first value of `name`, or empty text.
  std::string_view get(std::string_view name) const;
  // Every value of `name` in order.
  std::vector<std::string_view> values(std::string_view name) const;
  bool has(std::string_view name) const;
  // Removes every value of `name`.
  void del(std::string_view name);
  void clear() { fields_.clear(); }

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace mq::http
