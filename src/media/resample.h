#pragma once
// Picture scaling with the Catmull-Rom cubic (B = 0, C = 0.5).
//
// The filter is separable and applied in two passes, horizontal then
// vertical, streamed over the rows so that the only extra memory is one
// float row of the source and a ring of a few horizontally filtered rows.
// When shrinking, the kernel's support (radius 2) is widened by the shrink
// factor so every source pixel contributes; near the borders the taps that
// would fall outside the picture are dropped and the remaining weights
// renormalised, so a constant picture stays constant up to its edges.
//
// Colour is filtered in premultiplied-alpha space when the picture has any
// translucent pixel (otherwise the colour hidden under transparent pixels
// would bleed into visible edges), then un-premultiplied again: the result
// is always 8-bit non-premultiplied RGBA. Opaque pictures skip both steps.
#include <cstdint>
#include <vector>

namespace mq::media {

// 8-bit RGBA, non-premultiplied, rows packed (stride = width * 4).
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

// Scales `src` to dstWidth × dstHeight (both ≥ 1; the source must be
// non-empty). Works for shrinking and enlarging; an unchanged size gives
// an exact copy.
Picture resizeCatmullRom(const Picture& src, int dstWidth, int dstHeight);

}  // namespace mq::media
