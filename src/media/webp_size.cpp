#include "media/webp_size.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "media/upload.h"

namespace mq::media {
namespace {

uint32_t le(std::string_view b, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}

// An upload URL's path below the upload directory, or empty when the URL is
// not one (or could step outside the directory).
std::string relativeUploadPath(std::string_view url) {
  constexpr std::string_view kPrefix = "/uploads/";
  if (!url.starts_with(kPrefix)) return {};
  std::string_view rest = url.substr(kPrefix.size());
  if (rest.empty() || rest.find_first_of("?#\\") != std::string_view::npos || rest.find('\0') != std::string_view::npos)
    return {};
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view seg = rest.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return {};
    start = end + 1;
  }
  return std::string(rest);
}

std::optional<Size> readStoredSize(const std::string& rel) {
  std::string path = uploadDir() + "/" + rel;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  char buf[kWebPHeaderBytes];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return webpSize(std::string_view(buf, static_cast<size_t>(n)));
}

// Pages show the newest posts most, so a few thousand entries cover the
// pictures in circulation; when full the cache starts over rather than
// tracking use.
constexpr size_t kCacheEntries = 4096;

struct Cache {
  std::mutex mu;
  std::unordered_map<std::string, std::optional<Size>> entries;
};

Cache& cache() {
  static Cache c;
  return c;
}

}  // namespace

std::optional<Size> webpSize(std::string_view b) {
  if (b.size() < 16 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WEBP") return std::nullopt;
  std::string_view chunk = b.substr(12, 4);
  if (chunk == "VP8L") {
    if (b.size() < 25 || static_cast<unsigned char>(b[20]) != 0x2f) return std::nullopt;
    uint32_t bits = le(b, 21, 4);
    return Size{static_cast<int>((bits & 0x3fff) + 1), static_cast<int>(((bits >> 14) & 0x3fff) + 1)};
  }
  if (chunk == "VP8 ") {
    if (b.size() < 30 || b.substr(23, 3) != "\x9d\x01\x2a") return std::nullopt;
    int w = static_cast<int>(le(b, 26, 2) & 0x3fff), h = static_cast<int>(le(b, 28, 2) & 0x3fff);
    if (w == 0 || h == 0) return std::nullopt;
    return Size{w, h};
  }
  if (chunk == "VP8X") {
    if (b.size() < 30) return std::nullopt;
    return Size{static_cast<int>(le(b, 24, 3) + 1), static_cast<int>(le(b, 27, 3) + 1)};
  }
  return std::nullopt;
}

std::optional<Size> storedPictureSize(std::string_view url) {
  std::string rel = relativeUploadPath(url);
  if (rel.empty()) return std::nullopt;
  Cache& c = cache();
  {
    std::lock_guard lock(c.mu);
    if (auto it = c.entries.find(rel); it != c.entries.end()) return it->second;
  }
  // Read outside the lock: two threads may both read a new file once.
  auto size = readStoredSize(rel);
  // A missing file is not remembered: it may be a picture still being saved.
  if (!size) return size;
  std::lock_guard lock(c.mu);
  if (c.entries.size() >= kCacheEntries) c.entries.clear();
  c.entries.emplace(std::move(rel), size);
  return size;
}

}  // namespace mq::media
