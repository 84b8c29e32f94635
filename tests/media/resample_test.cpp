#include "media/resample.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "media/fixtures.h"

namespace mq::media {
namespace {

using testing::makePicture;
using testing::pixelAt;
using testing::RGBA;

TEST(Resample, ConstantPictureStaysConstantUpToTheEdges) {
  struct Case { int sw, sh, dw, dh; RGBA colour; int tolerance; };
  const Case cases[] = {
      {37, 23, 5, 7, {10, 200, 30, 255}, 0},    // shrink, odd factors
      {5, 4, 13, 9, {10, 200, 30, 255}, 0},     // enlarge
      {400, 1, 7, 1, {250, 3, 128, 255}, 0},    // one row, strong shrink
      {64, 64, 31, 17, {200, 100, 50, 128}, 1}, // translucent: premultiplied round trip
  };
  for (const auto& c : cases) {
    const Picture src = makePicture(c.sw, c.sh, [&](int, int) { return c.colour; });
    const Picture out = resizeCatmullRom(src, c.dw, c.dh);
    ASSERT_EQ(out.width, c.dw);
    ASSERT_EQ(out.height, c.dh);
    for (int y = 0; y < c.dh; ++y)
      for (int x = 0; x < c.dw; ++x) {
        const RGBA p = pixelAt(out, x, y);
        for (int k = 0; k < 4; ++k)
          ASSERT_LE(std::abs(p[k] - c.colour[k]), c.tolerance)
              << c.sw << "x" << c.sh << "->" << c.dw << "x" << c.dh << " at " << x << "," << y << " channel " << k;
      }
  }
}

TEST(Resample, SameSizeIsAnExactCopy) {
  std::mt19937 rng(7);
  const Picture src = makePicture(23, 11, [&](int, int) {
    return RGBA{static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), 255};
  });
  EXPECT_EQ(resizeCatmullRom(src, 23, 11).rgba, src.rgba);
}

TEST(Resample, GradientStaysMonotonicAndSpansItsRange) {
  const Picture src = makePicture(1000, 6, [](int x, int) {
    const auto v = static_cast<uint8_t>(x * 255 / 999);
    return RGBA{v, v, v, 255};
  });
  for (int dw : {397, 100, 3}) {
    const Picture out = resizeCatmullRom(src, dw, 2);
    for (int y = 0; y < 2; ++y) {
      for (int x = 1; x < dw; ++x) ASSERT_LE(pixelAt(out, x - 1, y)[0], pixelAt(out, x, y)[0]) << dw << " at " << x;
      EXPECT_LT(pixelAt(out, 0, y)[0], 255 / dw + 3);
      EXPECT_GT(pixelAt(out, dw - 1, y)[0], 255 - 255 / dw - 3);
    }
  }
}

// When shrinking 8×, every source column must count: a one-pixel line every
// 8 columns becomes an even grey of about 255/8. A kernel whose support was
// not widened with the factor would sample only some of the lines, giving
// stripes or nothing at all.
TEST(Resample, ShrinkingSeesEverySourcePixel) {
  const Picture src = makePicture(800, 16, [](int x, int) {
    const uint8_t v = x % 8 == 3 ? 255 : 0;
    return RGBA{v, v, v, 255};
  });
  const Picture out = resizeCatmullRom(src, 100, 2);
  for (int x = 3; x < 97; ++x) EXPECT_NEAR(pixelAt(out, x, 0)[0], 32, 2) << x;
}

// Transparent pixels may carry any colour; it must not leak into the
// visible ones (filtering premultiplied), and the visible colour must not
// darken towards the edge.
TEST(Resample, AlphaEdgeKeepsColourAndFadesMonotonically) {
  const Picture src = makePicture(300, 30, [](int x, int) {
    return x < 150 ? RGBA{255, 0, 0, 255} : RGBA{0, 255, 0, 0};
  });
  const Picture out = resizeCatmullRom(src, 37, 5);
  for (int y = 0; y < out.height; ++y) {
    int lastAlpha = 256;
    for (int x = 0; x < out.width; ++x) {
      const RGBA p = pixelAt(out, x, y);
      if (p[3] > 0) {
        EXPECT_EQ(p[0], 255) << x;
        EXPECT_EQ(p[1], 0) << x;
        EXPECT_EQ(p[2], 0) << x;
      } else {
        EXPECT_EQ(p, (RGBA{0, 0, 0, 0})) << x;
      }
      EXPECT_LE(p[3], lastAlpha) << x;
      lastAlpha = p[3];
    }
    EXPECT_EQ(pixelAt(out, 0, y)[3], 255);
    EXPECT_EQ(pixelAt(out, out.width - 1, y)[3], 0);
  }
}

}  // namespace
}  // namespace mq::media
