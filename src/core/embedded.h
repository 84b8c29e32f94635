#pragma once
// Files of web/static and web/templates compiled into the executable.
// Paths are relative to web/, e.g. "static/app.css", "templates/layout.html".
#include <optional>
#include <span>
#include <string_view>

namespace mq::embedded {

struct File {
  std::string_view path;
  std::string_view data;
};

// Every embedded file, sorted by path. The data lives for the whole process.
std::span<const File> all();

// The file at exactly this path, or nothing.
std::optional<std::string_view> find(std::string_view path);

}  // namespace mq::embedded
