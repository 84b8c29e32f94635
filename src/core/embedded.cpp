/*
 * Finds an embedded file by binary search over all(), which relies on its path order; only an
 * exact path match returns data.
 */
#include "core/embedded.h"

#include <algorithm>

namespace mq::embedded {

std::optional<std::string_view> find(std::string_view path) {
  auto files = all();
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const File& f, std::string_view p) { return f.path < p; });
  if (it == files.end() || it->path != path) return std::nullopt;
  return it->data;
}

}  // namespace mq::embedded
