/*
 * Tests the media decoding pipeline end to end: pictures are built and encoded with the fixtures,
 * passed to decodeImage or ImageToWebP, then read back with WebPGetInfo or decodeWebP and compared
 * pixel by pixel. The cases cover the stored-size rule, every input format and colour type, GIF
 * frame handling, malformed input, size limits checked from headers, and the limit on concurrent
 * decodes. Memory cases compare peak resident size before and after a conversion, and failure
 * cases check the error-message prefix and that a cause is attached.
 */
#include "media/image.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "media/fixtures.h"

namespace mq::media {
namespace {

using namespace testing;

// Reads only the WebP header; a header that libwebp cannot parse yields a default Size.
Size webpSize(const std::string& webp) {
  Size s;
  if (!WebPGetInfo(reinterpret_cast<const uint8_t*>(webp.data()), webp.size(), &s.width, &s.height)) return {};
  return s;
}

TEST(FitWithin, TruncatesTheShorterSide) {
  struct Case { int w, h; Size want; };
  // Expected values truncate rather than round: 3000 × 2000 gives 2000 × 1600 / 3000 = 1066.67,
  // stored as 1066, and 1601 × 10 gives 9.99, stored as 9; 20000 × 3 would truncate to 0 and is
  // held at 1, while 300 × 200 is already within bounds and stays unchanged.
  const Case cases[] = {
      {4000, 3000, {1600, 1200}}, {3000, 2000, {1600, 1066}}, {3000, 4000, {1200, 1600}},
      {4800, 1600, {1600, 533}},  {1600, 1600, {1600, 1600}}, {1601, 10, {1600, 9}},
      {300, 200, {300, 200}},     {20000, 3, {1600, 1}},  // never below one pixel
  };
  for (const auto& c : cases) EXPECT_EQ(fitWithin(c.w, c.h), c.want) << c.w << "x" << c.h;
}

TEST(ImageToWebP, LargePhotosAreBoundedTo1600) {
  struct Case { int w, h; Size want; };
  const Case cases[] = {{4000, 3000, {1600, 1200}}, {3000, 2000, {1600, 1066}}};
  for (const auto& c : cases) {
    auto webp = ImageToWebP(encodeJpeg(gradient(c.w, c.h)));
    ASSERT_TRUE(webp) << webp.error().message();
    EXPECT_EQ(webpSize(*webp), c.want) << c.w << "x" << c.h;
  }
}

// 6403 px wide is decoded at half DCT scale (3202 px, still twice the
// target); the stored size must follow the original dimensions regardless.
TEST(ImageToWebP, ReducedJpegDecodeKeepsTheSizeRuleAndTheColours) {
  const Picture src = makePicture(6403, 481, [](int x, int) {
    return RGBA{static_cast<uint8_t>(x * 255 / 6402), 90, 200, 255};
  });
  const std::string jpeg = encodeJpeg(src, 95);
  auto decoded = decodeImage(jpeg, kMaxStoredSide);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->original, (Size{6403, 481}));
  EXPECT_EQ(decoded->picture.width, 3202);  // 1/2 keeps ≥ 2 × 1600; 1/4 would not
  // Both halvings round up: 6403 / 2 = 3201.5 gives 3202, and 481 / 2 = 240.5 gives 241.
  EXPECT_EQ(decoded->picture.height, 241);
  auto webp = ImageToWebP(jpeg);
  ASSERT_TRUE(webp) << webp.error().message();
  const Picture out = decodeWebP(*webp);
  ASSERT_EQ(out.width, 1600);
  // The height follows the original 6403 × 481, not the 3202 × 241 decode: 481 × 1600 / 6403 =
  // 120.2, truncated to 120.
  ASSERT_EQ(out.height, 120);
  for (int x = 40; x < 1600; x += 40) {
    const RGBA p = pixelAt(out, x, 60);
    // Red was a ramp over the original width, so in the output it is expected at x × 255 / 1599; a
    // tolerance of 4 absorbs JPEG loss and resampling.
    EXPECT_NEAR(p[0], x * 255 / 1599, 4) << x;
    EXPECT_NEAR(p[1], 90, 4);
    EXPECT_NEAR(p[2], 200, 4);
  }
}

TEST(ImageToWebP, SmallPictureKeepsSizeAndPixelsInSimpleLosslessFormat) {
  // Alpha is opaque in the left half; in the right half (x + y) % 256 varies and is 0 on some
  // pixels, which the check below handles separately.
  const Picture src = makePicture(300, 200, [](int x, int y) {
    return RGBA{static_cast<uint8_t>(x), static_cast<uint8_t>(y), static_cast<uint8_t>(x ^ y),
                static_cast<uint8_t>(x < 150 ? 255 : (x + y) % 256)};
  });
  auto webp = ImageToWebP(encodePng(src));
  ASSERT_TRUE(webp) << webp.error().message();
  // Simple format: RIFF header straight into the lossless chunk, no VP8X
  // (which is where EXIF/XMP/ICC chunks would be announced).
  EXPECT_EQ(webp->substr(0, 4), "RIFF");
  // Bytes 4 to 7 hold the RIFF size, so the format tag and the first chunk name are read from
  // offset 8.
  EXPECT_EQ(webp->substr(8, 8), "WEBPVP8L");
  const Picture out = decodeWebP(*webp);
  ASSERT_EQ(out.width, 300);
  ASSERT_EQ(out.height, 200);
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 300; ++x) {
      const RGBA a = pixelAt(src, x, y), b = pixelAt(out, x, y);
      if (a[3] == 0) {
        ASSERT_EQ(b[3], 0);  // colour under full transparency is the encoder's to choose
      } else {
        ASSERT_EQ(a, b) << x << "," << y;
      }
    }
}

// Every format decodes by content to the same picture (JPEG within its loss).
TEST(DecodeImage, EachFormatByContent) {
  const Picture src = makePicture(64, 48, [](int x, int y) {
    return RGBA{static_cast<uint8_t>(x * 4), static_cast<uint8_t>(y * 5), 100, 255};
  });
  std::vector<GifColorType> palette;
  std::vector<uint8_t> indices;
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) {
      // Only the first 256 pixels get their own palette entry; once the palette is full,
      // palette.size() % 256 is 0, so every later pixel uses entry 0.
      indices.push_back(static_cast<uint8_t>(palette.size() % 256));
      if (palette.size() < 256) palette.push_back({static_cast<uint8_t>(x * 4), static_cast<uint8_t>(y * 5), 100});
    }
  // The GIF only has 256 colours: compare it with its own palette below.
  struct Case { const char* name; std::string bytes; int tolerance; };
  // Tolerances are per byte: JPEG may differ by 6, while PNG and lossless WebP must match exactly.
  const Case cases[] = {
      {"jpeg", encodeJpeg(src, 95), 6},
      {"png", encodePng(src), 0},
      {"webp", encodeWebPLossless(src), 0},
  };
  for (const auto& c : cases) {
    auto d = decodeImage(c.bytes);
    ASSERT_TRUE(d) << c.name << ": " << d.error().message();
    EXPECT_EQ(d->original, (Size{64, 48})) << c.name;
    ASSERT_EQ(d->picture.rgba.size(), src.rgba.size()) << c.name;
    for (size_t i = 0; i < src.rgba.size(); ++i)
      ASSERT_LE(std::abs(d->picture.rgba[i] - src.rgba[i]), c.tolerance) << c.name << " byte " << i;
  }
  auto gif = decodeImage(encodeGif(64, 48, palette, {GifFrame{0, 0, 64, 48, {}, indices, -1}}));
  ASSERT_TRUE(gif) << gif.error().message();
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) {
      const GifColorType& c = palette[indices[y * 64 + x]];
      ASSERT_EQ(pixelAt(gif->picture, x, y), (RGBA{c.Red, c.Green, c.Blue, 255})) << x << "," << y;
    }
}

// Every PNG colour type and depth, grey and CMYK JPEGs: all become 8-bit
// RGBA. Each picture is 4 × 2: left half one colour, right half another.
TEST(DecodeImage, ColourTypesBecomeRgba) {
  auto halves = [](std::vector<uint8_t> left, std::vector<uint8_t> right) {
    std::vector<uint8_t> rows;
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 4; ++x) rows.insert(rows.end(), x < 2 ? left.begin() : right.begin(), x < 2 ? left.end() : right.end());
    return rows;
  };
  PngSpec grey{.width = 4, .height = 2, .colorType = PNG_COLOR_TYPE_GRAY, .rows = halves({40}, {200})};
  PngSpec greyTrns = grey;
  greyTrns.hasTrnsColour = true;
  greyTrns.trnsColour.gray = 200;
  PngSpec greyAlpha{.width = 4, .height = 2, .colorType = PNG_COLOR_TYPE_GRAY_ALPHA, .rows = halves({40, 255}, {200, 0})};
  PngSpec palette{.width = 4, .height = 2, .colorType = PNG_COLOR_TYPE_PALETTE, .rows = halves({0}, {1}),
                  .palette = {{10, 20, 30}, {200, 100, 0}}, .trnsAlpha = {255, 0}};
  PngSpec deep{.width = 4, .height = 2, .colorType = PNG_COLOR_TYPE_RGB, .bitDepth = 16, .interlace = true,
               .rows = halves({0x28, 0x11, 0, 0, 0xff, 0xff}, {0xc8, 0, 0x64, 0, 0, 0})};
  // Each row byte 0x30 holds four 1-bit pixels in its top bits, 0 0 1 1, which decode as black,
  // black, white, white.
  PngSpec oneBit{.width = 4, .height = 2, .colorType = PNG_COLOR_TYPE_GRAY, .bitDepth = 1, .rows = {0x30, 0x30}};  // 0011
  // Inverted CMYK stores 255 for no ink: red is no cyan, full magenta, full yellow and no black,
  // written 255, 0, 0, 255; white is no ink at all.
  const std::vector<uint8_t> cmyk = halves({255, 0, 0, 255}, {255, 255, 255, 255});  // Adobe-inverted: red, white
  struct Case { const char* name; std::string bytes; RGBA left, right; int tolerance; };
  const Case cases[] = {
      {"png grey", encodePngRaw(grey), {40, 40, 40, 255}, {200, 200, 200, 255}, 0},
      {"png grey tRNS", encodePngRaw(greyTrns), {40, 40, 40, 255}, {200, 200, 200, 0}, 0},
      {"png grey+alpha", encodePngRaw(greyAlpha), {40, 40, 40, 255}, {200, 200, 200, 0}, 0},
      {"png palette tRNS", encodePngRaw(palette), {10, 20, 30, 255}, {200, 100, 0, 0}, 0},
      {"png rgb16 interlaced", encodePngRaw(deep), {0x28, 0, 0xff, 255}, {0xc8, 0x64, 0, 255}, 0},
      {"png grey 1-bit", encodePngRaw(oneBit), {0, 0, 0, 255}, {255, 255, 255, 255}, 0},
      {"jpeg grey", encodeJpegRaw(4, 2, JCS_GRAYSCALE, 1, halves({40}, {200})), {40, 40, 40, 255}, {200, 200, 200, 255}, 6},
      {"jpeg cmyk", encodeJpegRaw(4, 2, JCS_CMYK, 4, cmyk), {255, 0, 0, 255}, {255, 255, 255, 255}, 8},
  };
  for (const auto& c : cases) {
    auto d = decodeImage(c.bytes);
    ASSERT_TRUE(d) << c.name << ": " << d.error().message();
    ASSERT_EQ(d->original, (Size{4, 2})) << c.name;
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 4; ++x) {
        const RGBA want = x < 2 ? c.left : c.right, got = pixelAt(d->picture, x, y);
        for (int k = 0; k < 4; ++k)
          EXPECT_LE(std::abs(got[k] - want[k]), c.tolerance) << c.name << " at " << x << "," << y << " channel " << k;
      }
  }
}

TEST(DecodeImage, AnimatedGifGivesItsFirstFrame) {
  const std::vector<GifColorType> global = {{255, 0, 0}, {0, 0, 255}};
  const std::vector<uint8_t> red(20 * 10, 0), blue(20 * 10, 1);
  // Frame one is all index 0 (red) and frame two all index 1 (blue); a red output shows that the
  // second frame was neither drawn over the first nor chosen instead.
  auto webp = ImageToWebP(encodeGif(20, 10, global, {{0, 0, 20, 10, {}, red, -1}, {0, 0, 20, 10, {}, blue, -1}}));
  ASSERT_TRUE(webp) << webp.error().message();
  const Picture out = decodeWebP(*webp);
  ASSERT_EQ(out.width, 20);
  ASSERT_EQ(out.height, 10);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 20; ++x) ASSERT_EQ(pixelAt(out, x, y), (RGBA{255, 0, 0, 255}));
}

// A first frame smaller than the logical screen is the picture by itself
// (the screen's transparent margin is not drawn); it uses its local colour
// map over the global one, and its transparent index stays transparent.
TEST(DecodeImage, GifFrameLocalMapAndTransparency) {
  const std::vector<GifColorType> global = {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}};
  const std::vector<GifColorType> local = {{0, 200, 0}, {9, 9, 9}, {0, 0, 0}};
  std::vector<uint8_t> idx(4 * 3, 0);
  idx[0] = 2;  // top-left pixel of the frame: transparent index
  // A 4 × 3 frame at (5, 4) on a 10 × 8 screen; index 0 is green in the local map but 1, 1, 1 in
  // the global one.
  auto d = decodeImage(encodeGif(10, 8, global, {{5, 4, 4, 3, local, idx, 2}}));
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_EQ(d->picture.width, 4);
  ASSERT_EQ(d->picture.height, 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) {
      // A transparent pixel is expected with its colour zeroed as well as its alpha.
      const RGBA want = x == 0 && y == 0 ? RGBA{0, 0, 0, 0} : RGBA{0, 200, 0, 255};
      EXPECT_EQ(pixelAt(d->picture, x, y), want) << x << "," << y;
    }
}

TEST(DecodeImage, BrokenInputIsADecodingError) {
  const std::string jpeg = encodeJpeg(gradient(200, 150));
  const std::string png = encodePng(gradient(200, 150));
  struct Case { const char* name; std::string bytes; };
  const Case cases[] = {
      {"text", "这不是图片, just some text\n"},
      {"empty", ""},
      {"truncated jpeg", jpeg.substr(0, jpeg.size() / 2)},
      {"truncated png", png.substr(0, png.size() / 2)},
      {"jpeg header only", jpeg.substr(0, 200)},
      {"gif signature only", "GIF89a"},
      {"webp riff only", "RIFF\x10\0\0\0WEBPVP8L"},
  };
  for (const auto& c : cases) {
    auto d = ImageToWebP(c.bytes);
    ASSERT_FALSE(d) << c.name;
    EXPECT_TRUE(d.error().message().starts_with("图片解码失败: ")) << c.name << ": " << d.error().message();
    ASSERT_NE(d.error().cause(), nullptr);
  }
}

// Where encodeGif puts the first frame's width: after the header (6), the
// screen descriptor (7), the 256-colour global map (768), the graphic
// control extension (8) and the descriptor's separator and offsets (5).
constexpr size_t kGifFrameSizeAt = 6 + 7 + 768 + 8 + 5;

// A few hundred bytes declaring a 30000 × 30000 (or 16384 × 16384) canvas
// must be refused from the header, before 3.6 GB of pixels are allocated.
TEST(DecodeImage, DecompressionBombsAreRefusedBeforeAllocation) {
  auto patchJpeg = [] {
    std::string b = encodeJpeg(gradient(16, 16));
    // Baseline libjpeg output has an SOF0 marker, followed by a 2-byte length and a 1-byte
    // precision, then height and width.
    const size_t sof = b.find("\xff\xc0");
    for (size_t off : {sof + 5, sof + 7}) {  // height, then width, big-endian
      b[off] = static_cast<char>(30000 >> 8);
      b[off + 1] = static_cast<char>(30000 & 0xff);
    }
    return b;
  };
  auto patchPng = [] {
    std::string b = encodePng(gradient(16, 16));
    // After the 8-byte signature and IHDR's 4-byte length and 4-byte type, width sits at offset 16
    // and height at 20.
    for (size_t off : {16u, 20u}) {  // IHDR width, height
      const uint32_t v = 30000;
      b[off] = 0, b[off + 1] = 0, b[off + 2] = static_cast<char>(v >> 8), b[off + 3] = static_cast<char>(v & 0xff);
    }
    // The CRC covers IHDR's 4-byte type and 13 data bytes (17 bytes from offset 12) and is stored
    // at 29; recomputing it makes the decoder reject the size rather than a bad checksum.
    const uint32_t crc = crc32(reinterpret_cast<const uint8_t*>(b.data() + 12), 17);
    for (int k = 0; k < 4; ++k) b[29 + k] = static_cast<char>(crc >> (24 - 8 * k));
    return b;
  };
  auto patchGif = [] {
    std::string b = encodeGif(16, 16, {{1, 2, 3}}, {{0, 0, 16, 16, {}, std::vector<uint8_t>(256, 0), -1}});
    // Logical screen and frame width, height, little-endian.
    for (size_t off : {size_t{6}, size_t{8}, kGifFrameSizeAt, kGifFrameSizeAt + 2}) {
      // Both the screen and the frame are enlarged, so neither one alone can keep the allocation
      // small.
      b[off] = static_cast<char>(30000 & 0xff);
      b[off + 1] = static_cast<char>(30000 >> 8);
    }
    return b;
  };
  auto patchWebP = [] {
    std::string b = encodeWebPLossless(gradient(16, 16));
    // VP8L header after the 0x2f signature: 14 bits width-1, 14 bits height-1.
    uint32_t bits;
    // The RIFF header (12 bytes), the VP8L chunk header (8 bytes) and the signature byte put the
    // 32-bit bit header at offset 21.
    std::memcpy(&bits, b.data() + 21, 4);
    // Setting the low 28 bits makes width − 1 and height − 1 both 16383, which declares a 16384 ×
    // 16384 canvas.
    bits |= 0x0fffffffu;
    std::memcpy(b.data() + 21, &bits, 4);
    return b;
  };
  struct Case { const char* name; std::string bytes; };
  const Case cases[] = {{"jpeg", patchJpeg()}, {"png", patchPng()}, {"gif", patchGif()}, {"webp", patchWebP()}};
  for (const auto& c : cases) {
    ASSERT_LT(c.bytes.size(), 4096u) << c.name;
    const long before = peakRssKB();
    auto d = ImageToWebP(c.bytes);
    const long grown = peakRssKB() - before;
    ASSERT_FALSE(d) << c.name;
    EXPECT_TRUE(d.error().message().starts_with("图片解码失败: 图片尺寸过大")) << c.name << ": " << d.error().message();
    // 64 × 1024 KB is 64 MB, far below the gigabytes that the declared canvases would need.
    EXPECT_LT(grown, 64 * 1024) << c.name << ": peak memory grew by " << grown << " KB";
  }
}

TEST(DecodeImage, HugeGifScreenAroundATinyFrameCostsOnlyTheFrame) {
  std::string b = encodeGif(1, 1, {{10, 20, 30}}, {{0, 0, 1, 1, {}, {0}, -1}});
  for (size_t off : {6u, 8u}) {  // a 10000 × 10000 screen: 400 MB if drawn
    b[off] = static_cast<char>(10000 & 0xff);
    b[off + 1] = static_cast<char>(10000 >> 8);
  }
  ASSERT_LT(b.size(), 1024u);
  const long before = peakRssKB();
  // The screen sits exactly at the 100-megapixel total that checkPictureSize accepts below, so the
  // conversion is expected to succeed and produce the 1 × 1 frame.
  auto webp = ImageToWebP(b);
  const long grown = peakRssKB() - before;
  ASSERT_TRUE(webp) << webp.error().message();
  EXPECT_EQ(webpSize(*webp), (Size{1, 1}));
  EXPECT_EQ(pixelAt(decodeWebP(*webp), 0, 0), (RGBA{10, 20, 30, 255}));
  EXPECT_LT(grown, 64 * 1024) << "peak memory grew by " << grown << " KB";
}

TEST(DecodeImage, SizeLimitsAtTheirBoundaries) {
  struct Case { int64_t w, h; const char* error; };  // error: "" = accepted
  // 10000 × 10000 = 100,000,000 pixels is accepted and one more row or column is refused, so the
  // pixel-count limit is inclusive; zero and negative sides get the invalid-size message instead.
  const Case cases[] = {
      {kMaxDecodeSide, 1, ""},         {kMaxDecodeSide + 1, 1, "图片尺寸过大"},
      {1, kMaxDecodeSide + 1, "图片尺寸过大"}, {10000, 10000, ""},  // exactly 100 megapixels
      {10000, 10001, "图片尺寸过大"},  {10001, 10000, "图片尺寸过大"},
      {0, 5, "图片尺寸无效"},          {5, -1, "图片尺寸无效"},
  };
  for (const auto& c : cases) {
    Status st = checkPictureSize(c.w, c.h);
    if (*c.error == 0) {
      EXPECT_TRUE(st) << c.w << "x" << c.h;
    } else {
      ASSERT_FALSE(st) << c.w << "x" << c.h;
      EXPECT_TRUE(st.error().message().starts_with(c.error)) << st.error().message();
    }
  }
  // The side limit alone, through a real decoder: 30001 pixels are few.
  auto longest = ImageToWebP(encodePng(gradient(kMaxDecodeSide, 1)));
  ASSERT_TRUE(longest) << longest.error().message();
  // A kMaxDecodeSide × 1 strip is stored kMaxStoredSide wide and stays one pixel high, by
  // fitWithin's never-below-one rule.
  EXPECT_EQ(webpSize(*longest), (Size{kMaxStoredSide, 1}));
  auto tooLong = ImageToWebP(encodePng(gradient(kMaxDecodeSide + 1, 1)));
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(tooLong.error().message().starts_with("图片解码失败: 图片尺寸过大")) << tooLong.error().message();
}

// With every slot taken, a picture waits; one slot freed lets it through.
TEST(DecodeSlots, PicturesBeyondTheCoreCountWait) {
  ASSERT_GE(decodeSlots(), 1);
  const std::string png = encodePng(gradient(32, 32));
  std::vector<std::unique_ptr<DecodeSlot>> held;
  // Constructing decodeSlots() DecodeSlot objects on this thread occupies every slot before the
  // worker starts.
  for (int i = 0; i < decodeSlots(); ++i) held.push_back(std::make_unique<DecodeSlot>());
  std::atomic<bool> done{false};
  std::thread worker([&] {
    EXPECT_TRUE(ImageToWebP(png));
    done = true;
  });
  // Polls once per millisecond for up to about 10 s until the worker registers as a waiter, or
  // finishes, which would mean it was never blocked.
  for (int i = 0; i < 10000 && decodeSlotWaiters() == 0 && !done; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(decodeSlotWaiters(), 1);
  EXPECT_FALSE(done) << "a picture was decoded while every slot was taken";
  // Destroying one held slot frees it, which must let the waiting conversion run; join then waits
  // for that conversion to finish.
  held.pop_back();
  worker.join();
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace mq::media
