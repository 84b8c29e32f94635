#include "media/image.h"

#include <fmt/format.h>

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <atomic>
#include <semaphore>
#include <thread>

// jpeglib.h relies on FILE and size_t being declared already.
#include <jerror.h>
#include <jpeglib.h>
#include <png.h>
#include <gif_lib.h>
#include <webp/decode.h>
#include <webp/encode.h>

namespace mq::media {
namespace {

// libjpeg and libpng report fatal errors by longjmp. Every function below
// that calls setjmp holds only trivially destructible locals and calls no
// C++ code that owns resources, so a jump back skips no destructor; the
// owning C++ objects (pixel buffers, the library state guards) live in the
// callers.

// Every pixel buffer of a decode comes from here, so the size limits hold
// for whatever a header claims, whichever decoder asks.
Result<Picture> blankPicture(int64_t w, int64_t h) {
  if (auto ok = checkPictureSize(w, h); !ok) return std::unexpected(ok.error());
  Picture p;
  p.width = static_cast<int>(w);
  p.height = static_cast<int>(h);
  p.rgba.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  return p;
}

// Decoding slots: a decoded picture may hold up to kMaxDecodePixels * 4
// bytes, so the number of pictures in flight bounds the memory of them all.
// One per core also keeps the CPU-bound work from queuing behind itself.
constexpr int kMaxSlots = 256;

int slotCount() {
  static const int n = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, kMaxSlots);
  return n;
}

Result<Decoded> decodeWithSlotHeld(std::string_view bytes, int reduceFor);

std::counting_semaphore<kMaxSlots>& slots() {
  static std::counting_semaphore<kMaxSlots> sem(slotCount());
  return sem;
}

// ---------------------------------------------------------------- JPEG

struct JpegJob {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpegErrorExit(j_common_ptr c) {
  auto* job = static_cast<JpegJob*>(c->client_data);
  (*c->err->format_message)(c, job->message);
  std::longjmp(job->jump, 1);
}

// libjpeg pads a truncated stream with grey and only warns; a cut-off
// upload must be refused instead. Other warnings (stray bytes between
// markers and the like) are harmless and stay silent.
void jpegEmitMessage(j_common_ptr c, int level) {
  if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) jpegErrorExit(c);
}

bool jpegReadHeader(JpegJob* j, const unsigned char* data, unsigned long size) {
  if (setjmp(j->jump)) return false;
  jpeg_create_decompress(&j->cinfo);
  jpeg_mem_src(&j->cinfo, data, size);
  jpeg_read_header(&j->cinfo, TRUE);
  return true;
}

bool jpegStart(JpegJob* j) {
  if (setjmp(j->jump)) return false;
  jpeg_start_decompress(&j->cinfo);
  return true;
}

bool jpegReadRows(JpegJob* j, unsigned char* out, size_t stride) {
  if (setjmp(j->jump)) return false;
  const JDIMENSION height = j->cinfo.output_height;
  while (j->cinfo.output_scanline < height) {
    JSAMPROW rows[8];
    for (JDIMENSION i = 0; i < 8; ++i) rows[i] = out + stride * std::min(j->cinfo.output_scanline + i, height - 1);
    jpeg_read_scanlines(&j->cinfo, rows, 8);
  }
  jpeg_finish_decompress(&j->cinfo);
  return true;
}

class JpegDecoder {
 public:
  JpegDecoder() : job_(std::make_unique<JpegJob>()) {
    std::memset(job_.get(), 0, sizeof(JpegJob));
    job_->cinfo.err = jpeg_std_error(&job_->err);
    job_->err.error_exit = jpegErrorExit;
    job_->err.emit_message = jpegEmitMessage;
    job_->cinfo.client_data = job_.get();
  }
  // Caps libjpeg's own memory (a progressive file keeps every DCT
  // coefficient of the picture) at the size of the largest pixel buffer;
  // beyond it libjpeg fails instead of asking for more.
  void limitMemory() { job_->cinfo.mem->max_memory_to_use = kMaxDecodePixels * 4; }
  ~JpegDecoder() { jpeg_destroy_decompress(&job_->cinfo); }
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;
  JpegJob* job() { return job_.get(); }
  Error error() const { return Error(fmt::format("JPEG: {}", job_->message)); }

 private:
  std::unique_ptr<JpegJob> job_;
};

// The numerator (over 8) of the DCT scale for decoding an orig-sized JPEG
// that will end up target-sized: the smallest factor that keeps at least
// twice the target in both directions, so the Catmull-Rom pass that follows
// still has real detail to work with. Scaled IDCTs are no slower than the
// full-size one, and every pixel not produced is one the scaler skips.
int jpegScaleNumerator(Size orig, Size target) {
  for (int num = 1; num < 8; ++num) {
    const int64_t w = (static_cast<int64_t>(orig.width) * num + 7) / 8;
    const int64_t h = (static_cast<int64_t>(orig.height) * num + 7) / 8;
    if (w >= 2 * static_cast<int64_t>(target.width) && h >= 2 * static_cast<int64_t>(target.height)) return num;
  }
  return 8;
}

Result<Decoded> decodeJpeg(std::string_view bytes, int reduceFor) {
  JpegDecoder dec;
  JpegJob* j = dec.job();
  if (!jpegReadHeader(j, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())) return std::unexpected(dec.error());
  dec.limitMemory();
  const Size orig{static_cast<int>(std::min<JDIMENSION>(j->cinfo.image_width, 1u << 30)),
                  static_cast<int>(std::min<JDIMENSION>(j->cinfo.image_height, 1u << 30))};
  if (auto ok = checkPictureSize(orig.width, orig.height); !ok) return std::unexpected(ok.error());

  const bool cmyk = j->cinfo.jpeg_color_space == JCS_CMYK || j->cinfo.jpeg_color_space == JCS_YCCK;
  j->cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  if (reduceFor > 0) {
    const Size target = fitWithin(orig.width, orig.height, reduceFor);
    j->cinfo.scale_num = static_cast<unsigned>(jpegScaleNumerator(orig, target));
    j->cinfo.scale_denom = 8;
  }
  if (!jpegStart(j)) return std::unexpected(dec.error());
  if (j->cinfo.output_components != 4) return fail("JPEG: 不支持的颜色空间");

  auto blank = blankPicture(j->cinfo.output_width, j->cinfo.output_height);
  if (!blank) return std::unexpected(blank.error());
  Picture& pic = *blank;
  if (!jpegReadRows(j, pic.rgba.data(), static_cast<size_t>(pic.width) * 4)) return std::unexpected(dec.error());

  if (cmyk) {
    // Photoshop (the Adobe marker) stores CMYK inverted; others store it plain.
    const bool inverted = j->cinfo.saw_Adobe_marker;
    for (size_t i = 0; i < pic.rgba.size(); i += 4) {
      uint8_t* p = &pic.rgba[i];
      const int k = inverted ? p[3] : 255 - p[3];
      for (int c = 0; c < 3; ++c) {
        const int v = inverted ? p[c] : 255 - p[c];
        p[c] = static_cast<uint8_t>((v * k + 127) / 255);
      }
      p[3] = 255;
    }
  }
  return Decoded{std::move(pic), orig};
}

// ----------------------------------------------------------------- PNG

struct PngJob {
  png_structp png = nullptr;
  png_infop info = nullptr;
  const unsigned char* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  char message[256] = {};
};

void pngError(png_structp png, png_const_charp msg) {
  auto* j = static_cast<PngJob*>(png_get_error_ptr(png));
  std::snprintf(j->message, sizeof j->message, "%s", msg);
  png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

void pngRead(png_structp png, png_bytep out, size_t n) {
  auto* j = static_cast<PngJob*>(png_get_io_ptr(png));
  if (n > j->size - j->pos) png_error(png, "文件不完整");
  std::memcpy(out, j->data + j->pos, n);
  j->pos += n;
}

bool pngReadHeader(PngJob* j, png_uint_32* w, png_uint_32* h) {
  if (setjmp(png_jmpbuf(j->png))) return false;
  png_set_read_fn(j->png, j, pngRead);
  png_read_info(j->png, j->info);
  *w = png_get_image_width(j->png, j->info);
  *h = png_get_image_height(j->png, j->info);
  return true;
}

// Every colour type and depth becomes 8-bit RGBA.
bool pngSetTransforms(PngJob* j, size_t* rowBytes) {
  if (setjmp(png_jmpbuf(j->png))) return false;
  const int color = png_get_color_type(j->png, j->info);
  const int depth = png_get_bit_depth(j->png, j->info);
  const bool trns = png_get_valid(j->png, j->info, PNG_INFO_tRNS) != 0;
  png_set_expand(j->png);  // palette → RGB, small grey → 8 bits, tRNS → alpha
  if (depth == 16) png_set_strip_16(j->png);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(j->png);
  if (!(color & PNG_COLOR_MASK_ALPHA) && !trns) png_set_add_alpha(j->png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(j->png);
  png_read_update_info(j->png, j->info);
  *rowBytes = png_get_rowbytes(j->png, j->info);
  return true;
}

bool pngReadImage(PngJob* j, png_bytepp rows) {
  if (setjmp(png_jmpbuf(j->png))) return false;
  png_read_image(j->png, rows);
  return true;
}

class PngDecoder {
 public:
  PngDecoder(std::string_view bytes) {
    job_.data = reinterpret_cast<const unsigned char*>(bytes.data());
    job_.size = bytes.size();
    job_.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &job_, pngError, pngWarning);
    if (job_.png) job_.info = png_create_info_struct(job_.png);
  }
  ~PngDecoder() {
    if (job_.png) png_destroy_read_struct(&job_.png, job_.info ? &job_.info : nullptr, nullptr);
  }
  PngDecoder(const PngDecoder&) = delete;
  PngDecoder& operator=(const PngDecoder&) = delete;
  bool ready() const { return job_.png && job_.info; }
  PngJob* job() { return &job_; }
  Error error() const { return Error(fmt::format("PNG: {}", job_.message)); }

 private:
  PngJob job_;
};

Result<Decoded> decodePng(std::string_view bytes) {
  PngDecoder dec(bytes);
  if (!dec.ready()) return fail("PNG: 内存不足");
  PngJob* j = dec.job();
  png_uint_32 w = 0, h = 0;
  if (!pngReadHeader(j, &w, &h)) return std::unexpected(dec.error());
  if (auto ok = checkPictureSize(w, h); !ok) return std::unexpected(ok.error());
  size_t rowBytes = 0;
  if (!pngSetTransforms(j, &rowBytes)) return std::unexpected(dec.error());
  if (rowBytes != static_cast<size_t>(w) * 4) return fail("PNG: 不支持的像素格式");

  auto blank = blankPicture(w, h);
  if (!blank) return std::unexpected(blank.error());
  Picture& pic = *blank;
  std::vector<png_bytep> rows(h);
  for (png_uint_32 y = 0; y < h; ++y) rows[y] = pic.rgba.data() + rowBytes * y;
  if (!pngReadImage(j, rows.data())) return std::unexpected(dec.error());
  return Decoded{std::move(pic), Size{static_cast<int>(w), static_cast<int>(h)}};
}

// ----------------------------------------------------------------- GIF

struct GifSource {
  const unsigned char* data;
  size_t size;
  size_t pos;
};

int gifRead(GifFileType* g, GifByteType* out, int n) {
  auto* s = static_cast<GifSource*>(g->UserData);
  const size_t k = std::min(static_cast<size_t>(std::max(n, 0)), s->size - s->pos);
  std::memcpy(out, s->data + s->pos, k);
  s->pos += k;
  return static_cast<int>(k);
}

struct GifCloser {
  void operator()(GifFileType* g) const {
    int err = 0;
    DGifCloseFile(g, &err);
  }
};

Error gifError(int code) {
  const char* text = GifErrorString(code);
  return Error(fmt::format("GIF: {}", text ? text : "未知错误"));
}

// The first image of the file, on a canvas of its own size. The logical
// screen is not drawn: it is only a claim in the header (a 35-byte file can
// declare a 10000 × 10000 screen around a single pixel), and the picture a
// visitor sees is the frame's pixels.
Result<Decoded> gifFirstFrame(GifFileType* g, int transparent) {
  const GifImageDesc& d = g->Image;
  if (d.Width <= 0 || d.Height <= 0) return fail("GIF: 图像尺寸无效");
  const ColorMapObject* map = d.ColorMap ? d.ColorMap : g->SColorMap;
  if (!map || !map->Colors) return fail("GIF: 缺少调色板");

  auto blank = blankPicture(d.Width, d.Height);
  if (!blank) return std::unexpected(blank.error());
  Picture& pic = *blank;
  std::vector<GifPixelType> line(d.Width);
  auto drawRow = [&](int row) -> Status {
    if (DGifGetLine(g, line.data(), d.Width) == GIF_ERROR) return std::unexpected(gifError(g->Error));
    uint8_t* out = pic.rgba.data() + static_cast<size_t>(row) * pic.width * 4;
    for (int x = 0; x < d.Width; ++x, out += 4) {
      const int idx = line[x];
      if (idx == transparent || idx >= map->ColorCount) continue;  // stays transparent
      const GifColorType& c = map->Colors[idx];
      out[0] = c.Red;
      out[1] = c.Green;
      out[2] = c.Blue;
      out[3] = 255;
    }
    return {};
  };
  if (d.Interlace) {
    static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (int row = kStart[pass]; row < d.Height; row += kStep[pass])
        if (auto ok = drawRow(row); !ok) return std::unexpected(ok.error());
  } else {
    for (int row = 0; row < d.Height; ++row)
      if (auto ok = drawRow(row); !ok) return std::unexpected(ok.error());
  }
  const Size size{pic.width, pic.height};
  return Decoded{std::move(pic), size};
}

Result<Decoded> decodeGif(std::string_view bytes) {
  GifSource src{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0};
  int err = 0;
  std::unique_ptr<GifFileType, GifCloser> g(DGifOpen(&src, gifRead, &err));
  if (!g) return std::unexpected(gifError(err));
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(g.get(), &type) == GIF_ERROR) return std::unexpected(gifError(g->Error));
    switch (type) {
      case EXTENSION_RECORD_TYPE: {
        int code = 0;
        GifByteType* ext = nullptr;
        if (DGifGetExtension(g.get(), &code, &ext) == GIF_ERROR) return std::unexpected(gifError(g->Error));
        // Graphic control extension: flags, delay (2 bytes), transparent index.
        if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) transparent = (ext[1] & 1) ? ext[4] : -1;
        while (ext)
          if (DGifGetExtensionNext(g.get(), &ext) == GIF_ERROR) return std::unexpected(gifError(g->Error));
        break;
      }
      case IMAGE_DESC_RECORD_TYPE:
        if (DGifGetImageDesc(g.get()) == GIF_ERROR) return std::unexpected(gifError(g->Error));
        return gifFirstFrame(g.get(), transparent);
      case TERMINATE_RECORD_TYPE:
        return fail("GIF: 文件中没有图像");
      default:
        break;
    }
  }
}

// ---------------------------------------------------------------- WebP

Result<Decoded> decodeWebP(std::string_view bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  WebPBitstreamFeatures f;
  if (WebPGetFeatures(data, bytes.size(), &f) != VP8_STATUS_OK) return fail("WebP: 文件头无效");
  if (f.has_animation) return fail("WebP: 不支持动画");
  // A lossless stream is decoded through a whole-picture ARGB buffer of
  // libwebp's own, as large as ours: it counts twice against the cap.
  if (f.format == 2 && int64_t{f.width} * f.height * 2 > kMaxDecodePixels)
    return fail(fmt::format("图片尺寸过大: {}×{}", f.width, f.height));
  auto blank = blankPicture(f.width, f.height);
  if (!blank) return std::unexpected(blank.error());
  Picture& pic = *blank;
  if (!WebPDecodeRGBAInto(data, bytes.size(), pic.rgba.data(), pic.rgba.size(), pic.width * 4))
    return fail("WebP: 数据损坏");
  return Decoded{std::move(pic), Size{f.width, f.height}};
}

Result<Decoded> decodeBySniff(std::string_view bytes, int reduceFor) {
  switch (sniffFormat(bytes)) {
    case ImageFormat::JPEG: return decodeJpeg(bytes, reduceFor);
    case ImageFormat::PNG: return decodePng(bytes);
    case ImageFormat::GIF: return decodeGif(bytes);
    case ImageFormat::WebP: return decodeWebP(bytes);
    case ImageFormat::Unknown: break;
  }
  return fail("无法识别的图片格式");
}

struct PictureGuard {
  WebPPicture* p;
  ~PictureGuard() { WebPPictureFree(p); }
};
struct WriterGuard {
  WebPMemoryWriter* w;
  ~WriterGuard() { WebPMemoryWriterClear(w); }
};

}  // namespace

ImageFormat sniffFormat(std::string_view b) {
  if (b.size() >= 3 && b.substr(0, 3) == "\xff\xd8\xff") return ImageFormat::JPEG;
  if (b.size() >= 8 && b.substr(0, 8) == "\x89PNG\r\n\x1a\n") return ImageFormat::PNG;
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) return ImageFormat::GIF;
  if (b.size() >= 15 && b.substr(0, 4) == "RIFF" && b.substr(8, 7) == "WEBPVP8") return ImageFormat::WebP;
  return ImageFormat::Unknown;
}

Size fitWithin(int width, int height, int maxSide) {
  if (width <= maxSide && height <= maxSide) return {width, height};
  // f = min(maxSide/w, maxSide/h): the longer side becomes maxSide exactly and
  // the other is truncated. Integer arithmetic gives the exact quotient, so a
  // product that is mathematically whole is never one short.
  const int64_t m = maxSide;
  Size s;
  if (width >= height) {
    s.width = maxSide;
    s.height = static_cast<int>(int64_t{height} * m / width);
  } else {
    s.height = maxSide;
    s.width = static_cast<int>(int64_t{width} * m / height);
  }
  s.width = std::max(s.width, 1);
  s.height = std::max(s.height, 1);
  return s;
}

Status checkPictureSize(int64_t w, int64_t h) {
  if (w <= 0 || h <= 0) return fail(fmt::format("图片尺寸无效: {}×{}", w, h));
  if (w > kMaxDecodeSide || h > kMaxDecodeSide || w * h > kMaxDecodePixels)
    return fail(fmt::format("图片尺寸过大: {}×{}", w, h));
  return {};
}

namespace {
std::atomic<int> gSlotWaiters{0};
}

int decodeSlots() { return slotCount(); }
int decodeSlotWaiters() { return gSlotWaiters.load(std::memory_order_relaxed); }

DecodeSlot::DecodeSlot() {
  if (slots().try_acquire()) return;
  gSlotWaiters.fetch_add(1, std::memory_order_relaxed);
  slots().acquire();
  gSlotWaiters.fetch_sub(1, std::memory_order_relaxed);
}
DecodeSlot::~DecodeSlot() { slots().release(); }

Result<Decoded> decodeImage(std::string_view bytes, int reduceFor) {
  DecodeSlot slot;
  return decodeWithSlotHeld(bytes, reduceFor);
}

namespace {

Result<Decoded> decodeWithSlotHeld(std::string_view bytes, int reduceFor) {
  auto first = decodeBySniff(bytes, reduceFor);
  if (first) return first;
  if (sniffFormat(bytes) != ImageFormat::GIF)
    if (auto gif = decodeGif(bytes)) return gif;
  return fail("图片解码失败: " + first.error().message(), first.error());
}

}  // namespace

Result<std::string> encodeLosslessWebP(const Picture& picture, int level) {
  WebPConfig config;
  if (!WebPConfigInit(&config) || !WebPConfigLosslessPreset(&config, level)) return fail("WebP 编码失败: 参数无效");
  WebPPicture pic;
  if (!WebPPictureInit(&pic)) return fail("WebP 编码失败: 版本不匹配");
  PictureGuard pg{&pic};
  pic.use_argb = 1;
  pic.width = picture.width;
  pic.height = picture.height;
  if (!WebPPictureImportRGBA(&pic, picture.rgba.data(), picture.width * 4))
    return fail(fmt::format("WebP 编码失败: 错误码 {}", static_cast<int>(pic.error_code)));
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  WriterGuard wg{&writer};
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &writer;
  if (!WebPEncode(&config, &pic)) return fail(fmt::format("WebP 编码失败: 错误码 {}", static_cast<int>(pic.error_code)));
  return std::string(reinterpret_cast<const char*>(writer.mem), writer.size);
}

Result<std::string> ImageToWebP(std::string_view bytes) {
  // The slot covers scaling and encoding too: the decoded pixels live until
  // the encoder is done with them.
  DecodeSlot slot;
  auto decoded = decodeWithSlotHeld(bytes, kMaxStoredSide);
  if (!decoded) return std::unexpected(decoded.error());
  const Size target = fitWithin(decoded->original.width, decoded->original.height);
  const Picture& pic = decoded->picture;
  if (target.width == pic.width && target.height == pic.height) return encodeLosslessWebP(pic);
  return encodeLosslessWebP(resizeCatmullRom(pic, target.width, target.height));
}

}  // namespace mq::media
