#pragma once
// The pixel size of stored pictures, so that pages can give every <img> its
// width and height and nothing moves while pictures load.
//
// Stored pictures are WebP files (see upload.h); their size sits in the first
// 30 bytes of the file, so it is read from there on first use instead of being
// kept in the database. Results are cached per URL for the process (bounded;
// stored files never change, so an entry never goes stale). Safe to call
// from any number of threads.
#include <optional>
#include <string_view>

#include "media/image.h"

namespace mq::media {

// Bytes of a WebP file that webpSize needs at most.
inline constexpr size_t kWebPHeaderBytes = 30;

// The canvas size declared by a WebP file's first bytes (simple lossy "VP8 ",
// lossless "VP8L" or extended "VP8X"); nothing when the bytes are not a
// WebP header or are cut short.
std::optional<Size> webpSize(std::string_view header);

// The size of the stored picture behind an upload URL ("/uploads/<day>/<name>.webp",
// looked up under uploadDir()). Nothing for any other URL (outside pictures a
// plugin links to, paths with "." or ".." segments), a missing file, or a
// file that is not WebP.
std::optional<Size> storedPictureSize(std::string_view url);

}  // namespace mq::media
