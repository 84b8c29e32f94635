/*
 * Builds test pictures in memory and encodes them into JPEG, PNG, GIF and lossless WebP byte
 * strings with libjpeg, libpng, giflib and libwebp, and decodes WebP back for inspection. Pictures
 * built here are tightly packed 8-bit RGBA, row after row, and makePicture and pixelAt share that
 * layout. The raw encoders (PngSpec, encodeJpegRaw, GifFrame) take samples already in the target
 * format, so tests can reach colour types, depths and frame layouts that the RGBA path cannot.
 */
#pragma once
// Picture fixtures made on the fly with the same libraries the decoder uses,
// so every test states its picture (size, pattern, format) where it is used.
#include <sys/resource.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <gif_lib.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include "media/resample.h"

namespace mq::media::testing {

using RGBA = std::array<uint8_t, 4>;

// Calls pixel once per pixel in row-major order, top row first, so a stateful generator such as a
// random engine always produces the same picture.
template <class F>
Picture makePicture(int w, int h, F pixel) {
  Picture p;
  p.width = w;
  p.height = h;
  p.rgba.resize(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const RGBA c = pixel(x, y);
      // Pixel (x, y) starts at byte (y × w + x) × 4, computed in size_t; for w = 4, pixel (1, 2)
      // starts at byte 36.
      std::memcpy(&p.rgba[(static_cast<size_t>(y) * w + x) * 4], c.data(), 4);
    }
  return p;
}

inline RGBA pixelAt(const Picture& p, int x, int y) {
  RGBA c;
  std::memcpy(c.data(), &p.rgba[(static_cast<size_t>(y) * p.width + x) * 4], 4);
  return c;
}

// A smooth diagonal gradient: photo-like enough for the codecs.
inline Picture gradient(int w, int h) {
  return makePicture(w, h, [&](int x, int y) {
    // Red rises from 0 at x = 0 to 255 at x = w − 1 (for w = 200, x = 199 gives 199 × 255 / 199 =
    // 255), and green does the same down the rows; max(1, …) keeps a one-pixel side from dividing
    // by zero.
    return RGBA{static_cast<uint8_t>(x * 255 / std::max(1, w - 1)), static_cast<uint8_t>(y * 255 / std::max(1, h - 1)),
                static_cast<uint8_t>((x + y) % 256), 255};
  });
}

inline std::string encodeJpeg(const Picture& p, int quality = 90) {
  jpeg_compress_struct c;
  jpeg_error_mgr e;
  c.err = jpeg_std_error(&e);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = static_cast<JDIMENSION>(p.width);
  c.image_height = static_cast<JDIMENSION>(p.height);
  c.input_components = 4;
  // in_color_space must be set before jpeg_set_defaults, which picks its defaults from it;
  // JCS_EXT_RGBA is a libjpeg-turbo extension, and JPEG stores no alpha.
  c.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(&p.rgba[static_cast<size_t>(c.next_scanline) * p.width * 4]);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string out(reinterpret_cast<char*>(buf), size);
  // The buffer came from jpeg_mem_dest and is released only after its bytes have been copied into
  // out.
  std::free(buf);
  return out;
}

inline void appendPng(png_structp png, png_bytep data, size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), n);
}

inline std::string encodePng(const Picture& p) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, appendPng, nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(p.width), static_cast<png_uint_32>(p.height), 8,
               PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < p.height; ++y)
    png_write_row(png, const_cast<png_bytep>(&p.rgba[static_cast<size_t>(y) * p.width * 4]));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// A PNG of any colour type and depth from raw rows (already packed the way
// PNG stores them), optionally with a palette, a tRNS chunk and Adam7.
struct PngSpec {
  // colorType and bitDepth must be a pair that libpng accepts, and rows must hold exactly height
  // rows of the packed size for that pair, because encodePngRaw derives the row length from
  // rows.size().
  int width = 0, height = 0, colorType = PNG_COLOR_TYPE_RGB, bitDepth = 8;
  bool interlace = false;
  std::vector<uint8_t> rows{};  // height × rowbytes
  std::vector<png_color> palette{};
  std::vector<uint8_t> trnsAlpha{};  // palette images
  png_color_16 trnsColour{};        // grey/RGB images, when hasTrnsColour
  bool hasTrnsColour = false;
};

inline std::string encodePngRaw(const PngSpec& s) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, appendPng, nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(s.width), static_cast<png_uint_32>(s.height), s.bitDepth,
               s.colorType, s.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!s.palette.empty()) png_set_PLTE(png, info, s.palette.data(), static_cast<int>(s.palette.size()));
  if (!s.trnsAlpha.empty())
    png_set_tRNS(png, info, s.trnsAlpha.data(), static_cast<int>(s.trnsAlpha.size()), nullptr);
  if (s.hasTrnsColour) png_set_tRNS(png, info, nullptr, 0, &s.trnsColour);
  png_write_info(png, info);
  // For the 1-bit 4 × 2 test image, rows holds 2 bytes, so each row is 2 / 2 = 1 byte.
  const size_t rowBytes = s.rows.size() / static_cast<size_t>(s.height);
  std::vector<png_bytep> rows(static_cast<size_t>(s.height));
  for (int y = 0; y < s.height; ++y) rows[y] = const_cast<png_bytep>(&s.rows[rowBytes * y]);
  // png_write_image runs the Adam7 passes itself when interlace is set, which a plain per-row loop
  // would not do.
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// A JPEG from raw samples in a colour space other than RGBA (grey: 1
// component; CMYK: 4, written with libjpeg's Adobe marker).
inline std::string encodeJpegRaw(int w, int h, J_COLOR_SPACE space, int components, const std::vector<uint8_t>& px) {
  jpeg_compress_struct c;
  jpeg_error_mgr e;
  c.err = jpeg_std_error(&e);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  // px holds w × h samples of components bytes each, row-major; for grey, components is 1 and each
  // row is w bytes.
  c.input_components = components;
  c.in_color_space = space;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(&px[static_cast<size_t>(c.next_scanline) * w * components]);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string out(reinterpret_cast<char*>(buf), size);
  std::free(buf);
  return out;
}

// One image of an encodeGif stream: its rectangle inside the logical screen, its colour indices,
// and transparent as a palette index or −1 for none.
struct GifFrame {
  int left = 0, top = 0, width = 0, height = 0;
  std::vector<GifColorType> localMap;  // empty: use the global map
  std::vector<uint8_t> indices;        // width × height
  int transparent = -1;
};

inline int appendGif(GifFileType* g, const GifByteType* data, int n) {
  static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  return n;
}

// Pads a copy of the colours to 256 entries with black, so every map written is 768 bytes; the
// image test's byte offset into the GIF depends on that fixed size.
inline ColorMapObject* makeMap(std::vector<GifColorType> colors) {
  colors.resize(256, GifColorType{0, 0, 0});
  return GifMakeMapObject(256, colors.data());
}

inline std::string encodeGif(int width, int height, const std::vector<GifColorType>& globalMap,
                             const std::vector<GifFrame>& frames) {
  std::string out;
  int err = 0;
  GifFileType* g = EGifOpen(&out, appendGif, &err);
  // Marks the stream as GIF89, which the graphic control extension written before each frame
  // needs.
  EGifSetGifVersion(g, true);
  ColorMapObject* global = globalMap.empty() ? nullptr : makeMap(globalMap);
  EGifPutScreenDesc(g, width, height, 8, 0, global);
  for (const auto& f : frames) {
    // Graphic control block: flags with bit 0 set when a transparent index is given, a delay of 10
    // stored little-endian, then the transparent index.
    const GifByteType gce[4] = {static_cast<GifByteType>(f.transparent >= 0 ? 1 : 0), 10, 0,
                                static_cast<GifByteType>(f.transparent >= 0 ? f.transparent : 0)};
    EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, 4, gce);
    ColorMapObject* local = f.localMap.empty() ? nullptr : makeMap(f.localMap);
    EGifPutImageDesc(g, f.left, f.top, f.width, f.height, false, local);
    for (int y = 0; y < f.height; ++y)
      EGifPutLine(g, const_cast<GifPixelType*>(&f.indices[static_cast<size_t>(y) * f.width]), f.width);
    if (local) GifFreeMapObject(local);
  }
  EGifCloseFile(g, &err);
  if (global) GifFreeMapObject(global);
  return out;
}

inline std::string encodeWebPLossless(const Picture& p) {
  uint8_t* buf = nullptr;
  const size_t n = WebPEncodeLosslessRGBA(p.rgba.data(), p.width, p.height, p.width * 4, &buf);
  std::string out(reinterpret_cast<char*>(buf), n);
  WebPFree(buf);
  return out;
}

// Decodes a WebP back for inspection (width 0 on failure).
inline Picture decodeWebP(const std::string& bytes) {
  Picture p;
  uint8_t* rgba = WebPDecodeRGBA(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &p.width, &p.height);
  if (!rgba) return Picture{};
  p.rgba.assign(rgba, rgba + static_cast<size_t>(p.width) * p.height * 4);
  WebPFree(rgba);
  return p;
}

inline uint32_t crc32(const uint8_t* data, size_t n) {
  uint32_t c = 0xffffffffu;
  for (size_t i = 0; i < n; ++i) {
    c ^= data[i];
    // 0u − (c & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // XORed in without a branch; with the all-ones start and the final inversion, this is the
    // CRC-32 that PNG chunks use.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// Peak resident memory of this process so far, in kilobytes.
inline long peakRssKB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // ru_maxrss is a high-water mark, so a difference between two calls shows only growth beyond the
  // highest level reached earlier in the process.
  return ru.ru_maxrss;
}

}  // namespace mq::media::testing
