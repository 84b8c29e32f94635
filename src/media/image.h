#pragma once
// Picture normalisation: whatever picture a visitor sends (JPEG, PNG, GIF
// or WebP, recognised by its content, never by its name) is decoded, bounded
// to 1600 pixels on its longer side and re-encoded as lossless WebP. Only
// pixels survive: EXIF, GPS, colour profiles and every other metadata are
// dropped, and the EXIF orientation is not applied. Of an animated GIF only
// the first frame is kept.
//
// Decoding refuses, before any pixel memory is allocated, a picture whose
// header declares more than kMaxDecodePixels pixels or a side longer than
// kMaxDecodeSide: a few kilobytes could otherwise claim gigabytes. The
// limits hold for every buffer a decode allocates: the picture of each
// format, a GIF frame (a GIF's logical screen is never allocated), libjpeg's
// own work memory, and a lossless WebP's internal copy (which counts twice).
//
// Threading: any thread may call in. At most decodeSlots() pictures (one per
// core) are decoded, scaled and encoded at once; further callers wait for a
// slot, so memory stays bounded by decodeSlots() × the largest picture.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "media/resample.h"

namespace mq::media {

// Longest side of a stored picture.
inline constexpr int kMaxStoredSide = 1600;
// Decompression-bomb limits. 100 megapixels is beyond any phone or
// consumer camera (and a 10 MiB upload); 30000 pixels per side also bounds
// the scaler's weight tables for absurdly thin pictures.
inline constexpr int64_t kMaxDecodePixels = 100'000'000;
inline constexpr int kMaxDecodeSide = 30000;
// libwebp lossless preset used for stored pictures. Level 0 keeps a
// 12-megapixel photo's whole normalisation well inside 0.6 s on one core;
// level 1 costs about three times the encoding time for some 15 % less size
// (see bench/RESULTS-media.md).
inline constexpr int kWebPLosslessLevel = 0;

enum class ImageFormat { Unknown, JPEG, PNG, GIF, WebP };

// The format announced by the first bytes.
ImageFormat sniffFormat(std::string_view bytes);

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// The stored size of a width × height picture: unchanged when both sides are
// within maxSide, otherwise scaled by f = min(maxSide/w, maxSide/h) with each
// side truncated (4000×3000 → 1600×1200, 3000×2000 → 1600×1066). A side is
// never truncated below 1 pixel.
Size fitWithin(int width, int height, int maxSide = kMaxStoredSide);

// Whether a width × height picture is within the decoding limits: both
// sides positive and at most kMaxDecodeSide, at most kMaxDecodePixels in
// all. Errors: "图片尺寸无效: w×h", "图片尺寸过大: w×h".
Status checkPictureSize(int64_t width, int64_t height);

// The number of decoding slots: the machine's core count (at least 1).
int decodeSlots();
// Callers waiting for a slot now.
int decodeSlotWaiters();
// Holds one decoding slot for its lifetime, waiting for one to come free.
// decodeImage and ImageToWebP take one each; never hold one around them.
class DecodeSlot {
 public:
  DecodeSlot();
  ~DecodeSlot();
  DecodeSlot(const DecodeSlot&) = delete;
  DecodeSlot& operator=(const DecodeSlot&) = delete;
};

struct Decoded {
  Picture picture;   // non-premultiplied RGBA
  Size original;     // the size the file declares
};

// Decodes by content; when that fails, tries once more as GIF. On failure
// the error reads "图片解码失败: <first decoder's error>". Of a GIF the
// picture is the first frame alone, at its own size.
// With reduceFor > 0 a large JPEG may be decoded at a reduced DCT scale, never
// below twice the size fitWithin(original, reduceFor) asks for, so
// `picture` can be smaller than `original`. Other formats decode at full size.
Result<Decoded> decodeImage(std::string_view bytes, int reduceFor = 0);

// Lossless WebP (simple VP8L format, no metadata chunks) with libwebp's
// lossless preset `level` (0 fastest … 9 smallest). Errors: "WebP 编码失败: …".
Result<std::string> encodeLosslessWebP(const Picture& picture, int level = kWebPLosslessLevel);

// The whole normalisation: decode, bound to kMaxStoredSide with Catmull-Rom,
// encode as lossless WebP. Errors come from decodeImage or the encoder.
Result<std::string> ImageToWebP(std::string_view bytes);

}  // namespace mq::media
