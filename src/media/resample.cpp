#include "media/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace mq::media {
namespace {

// Four float lanes: one RGBA pixel per register. GCC's vector extensions
// keep the inner loops in SSE at -O2 without relying on auto-vectorisation.
using f4 = float __attribute__((vector_size(16)));
using i4 = int32_t __attribute__((vector_size(16)));
using u8x4 = uint8_t __attribute__((vector_size(4)));

constexpr double kSupport = 2.0;

double catmullRom(double t) {
  if (t < 0) t = -t;
  if (t < 1) return (1.5 * t - 2.5) * t * t + 1;
  if (t < 2) return ((-0.5 * t + 2.5) * t - 4) * t + 2;
  return 0;
}

// The taps of one axis: for every destination index a run of consecutive
// source indices and their normalised weights.
struct Axis {
  std::vector<int> start;
  std::vector<int> count;
  std::vector<int> offset;
  std::vector<float> weights;
  int maxCount = 0;
};

Axis makeAxis(int dst, int src) {
  Axis a;
  a.start.resize(dst);
  a.count.resize(dst);
  a.offset.resize(dst);
  const double scale = static_cast<double>(src) / dst;
  double halfWidth = kSupport, argScale = 1.0;
  if (scale > 1) {  // shrinking: widen the kernel so every source pixel is seen
    halfWidth *= scale;
    argScale = 1 / scale;
  }
  std::vector<double> w;
  for (int x = 0; x < dst; ++x) {
    const double center = (x + 0.5) * scale - 0.5;
    const int lo = std::max(0, static_cast<int>(std::floor(center - halfWidth)));
    const int hi = std::min(src, static_cast<int>(std::ceil(center + halfWidth)) + 1);
    // Keep the run from the first to the last non-zero weight; zeros in
    // between stay so the run is contiguous.
    int first = -1, last = -1;
    w.clear();
    for (int c = lo; c < hi; ++c) {
      const double t = std::abs(center - c) * argScale;
      const double k = t < kSupport ? catmullRom(t) : 0.0;
      w.push_back(k);
      if (k != 0) {
        if (first < 0) first = c;
        last = c;
      }
    }
    double total = 0;
    if (first >= 0)
      for (int c = first; c <= last; ++c) total += w[c - lo];
    a.offset[x] = static_cast<int>(a.weights.size());
    if (first < 0 || total == 0) {  // cannot happen for sane sizes; fall back to nearest
      a.start[x] = std::clamp(static_cast<int>(std::lround(center)), 0, src - 1);
      a.count[x] = 1;
      a.weights.push_back(1.0f);
    } else {
      a.start[x] = first;
      a.count[x] = last - first + 1;
      for (int c = first; c <= last; ++c) a.weights.push_back(static_cast<float>(w[c - lo] / total));
    }
    a.maxCount = std::max(a.maxCount, a.count[x]);
  }
  return a;
}

inline f4 loadPixel(const uint8_t* p) {
  u8x4 v;
  std::memcpy(&v, p, 4);
  return __builtin_convertvector(v, f4);
}

inline f4 clampf(f4 v, f4 lo, f4 hi) {
  v = v < lo ? lo : v;
  return v > hi ? hi : v;
}

inline void storePixel(uint8_t* p, f4 v) {
  const f4 zero = {0, 0, 0, 0}, max = {255, 255, 255, 255}, half = {0.5f, 0.5f, 0.5f, 0.5f};
  const i4 q = __builtin_convertvector(clampf(v, zero, max) + half, i4);
  const u8x4 b = __builtin_convertvector(q, u8x4);
  std::memcpy(p, &b, 4);
}

bool isOpaque(const Picture& p) {
  const uint8_t* d = p.rgba.data();
  const size_t n = p.rgba.size();
  uint8_t all = 255;
  for (size_t i = 3; i < n; i += 4) all &= d[i];
  return all == 255;
}

// One source row → one row of `h.count.size()` filtered pixels.
void filterRow(const uint8_t* row, int srcWidth, bool premultiply, f4* scratch, const Axis& h, f4* out) {
  constexpr float inv255 = 1.0f / 255.0f;
  if (premultiply) {
    for (int x = 0; x < srcWidth; ++x) {
      const f4 v = loadPixel(row + 4 * x);
      const float a = v[3] * inv255;
      scratch[x] = v * f4{a, a, a, 1.0f};
    }
  } else {
    for (int x = 0; x < srcWidth; ++x) scratch[x] = loadPixel(row + 4 * x);
  }
  const int dw = static_cast<int>(h.count.size());
  const float* weights = h.weights.data();
  for (int x = 0; x < dw; ++x) {
    const f4* s = scratch + h.start[x];
    const float* w = weights + h.offset[x];
    const int n = h.count[x];
    f4 acc = {0, 0, 0, 0};
    for (int k = 0; k < n; ++k) acc += s[k] * w[k];
    out[x] = acc;
  }
}

}  // namespace

Picture resizeCatmullRom(const Picture& src, int dstWidth, int dstHeight) {
  Picture dst;
  dst.width = dstWidth;
  dst.height = dstHeight;
  dst.rgba.resize(static_cast<size_t>(dstWidth) * dstHeight * 4);
  if (src.width <= 0 || src.height <= 0 || dstWidth <= 0 || dstHeight <= 0) return dst;

  const Axis h = makeAxis(dstWidth, src.width);
  const Axis v = makeAxis(dstHeight, src.height);
  const bool premultiply = !isOpaque(src);

  // Ring of horizontally filtered rows: source row r lives in slot r % ring.
  // Both ends of the vertical windows only move forward, so a window never
  // needs a row that has already been overwritten.
  const int ring = v.maxCount;
  std::vector<f4> rows(static_cast<size_t>(ring) * dstWidth);
  std::vector<f4> scratch(src.width);
  std::vector<f4> acc(dstWidth);
  const size_t srcStride = static_cast<size_t>(src.width) * 4;
  int nextRow = 0;

  for (int y = 0; y < dstHeight; ++y) {
    const int first = v.start[y], n = v.count[y];
    for (; nextRow < first + n; ++nextRow) {
      if (nextRow < first) continue;  // rows below every remaining window
      filterRow(src.rgba.data() + srcStride * nextRow, src.width, premultiply, scratch.data(), h,
                rows.data() + static_cast<size_t>(nextRow % ring) * dstWidth);
    }
    const float* w = v.weights.data() + v.offset[y];
    {
      const f4* r = rows.data() + static_cast<size_t>(first % ring) * dstWidth;
      const float w0 = w[0];
      for (int x = 0; x < dstWidth; ++x) acc[x] = r[x] * w0;
    }
    for (int k = 1; k < n; ++k) {
      const f4* r = rows.data() + static_cast<size_t>((first + k) % ring) * dstWidth;
      const float wk = w[k];
      for (int x = 0; x < dstWidth; ++x) acc[x] += r[x] * wk;
    }
    uint8_t* out = dst.rgba.data() + static_cast<size_t>(y) * dstWidth * 4;
    if (!premultiply) {
      for (int x = 0; x < dstWidth; ++x) storePixel(out + 4 * x, acc[x]);
    } else {
      for (int x = 0; x < dstWidth; ++x) {
        f4 p = acc[x];
        const float a = std::clamp(p[3], 0.0f, 255.0f);
        if (a < 0.5f) {  // rounds to fully transparent: no colour to keep
          std::memset(out + 4 * x, 0, 4);
          continue;
        }
        // Overshoot of the cubic can push colour above alpha; clamp before
        // un-premultiplying so the colour stays within 0..255.
        const f4 lim = {a, a, a, a};
        p = clampf(p, f4{0, 0, 0, 0}, lim) * (255.0f / a);
        p[3] = a;
        storePixel(out + 4 * x, p);
      }
    }
  }
  return dst;
}

}  // namespace mq::media
