// CPU cost of normalising a 12-megapixel photo to a 1600 px lossless WebP:
// decode, scale and encode timed separately (best of several runs), output
// sizes for several lossless levels, and the peak memory of one whole
// normalisation measured in a fresh child process.
//
//   media_bench [photo.jpg]      (without a path a 4000×3000 photo-like
//                                 JPEG of quality 90 is synthesised)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "media/image.h"
#include "media/resample.h"

using namespace mq::media;

namespace {

constexpr int kRuns = 5;

// CPU time of this thread: the figure that matters for "one core", and one
// that stays meaningful while other processes share the machine.
struct Clock {
  using time_point = double;
  static double now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
  }
};

double seconds(double a, double b) { return b - a; }

long peakRssKB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Smooth gradients and soft blobs plus sensor-like noise, so the JPEG and
// the lossless encoder see something like a photograph, not a flat test card.
std::string synthesisePhoto(int w, int h) {
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  std::mt19937 rng(12345);
  std::normal_distribution<float> noise(0.0f, 6.0f);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const float fx = static_cast<float>(x) / w, fy = static_cast<float>(y) / h;
      const float dx = fx - 0.6f, dy = fy - 0.4f;
      const float blob = 90.0f / (1.0f + 40.0f * (dx * dx + dy * dy));
      const float base[3] = {60 + 120 * fx + blob, 80 + 90 * fy + 0.5f * blob, 150 - 100 * fx * fy};
      for (int c = 0; c < 3; ++c) {
        const float v = base[c] + noise(rng);
        rgb[(static_cast<size_t>(y) * w + x) * 3 + c] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    }
  jpeg_compress_struct c;
  jpeg_error_mgr e;
  c.err = jpeg_std_error(&e);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = &rgb[static_cast<size_t>(c.next_scanline) * w * 3];
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string out(reinterpret_cast<char*>(buf), size);
  std::free(buf);
  return out;
}

std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Plain libjpeg-turbo decode at scale num/8, for the DCT-scaling study.
double decodeAtScale(const std::string& jpeg, int num, int* ow, int* oh) {
  const auto t0 = Clock::now();
  jpeg_decompress_struct c;
  jpeg_error_mgr e;
  c.err = jpeg_std_error(&e);
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
  jpeg_read_header(&c, TRUE);
  c.out_color_space = JCS_EXT_RGBA;
  c.scale_num = static_cast<unsigned>(num);
  c.scale_denom = 8;
  jpeg_start_decompress(&c);
  std::vector<uint8_t> px(static_cast<size_t>(c.output_width) * c.output_height * 4);
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = &px[static_cast<size_t>(c.output_scanline) * c.output_width * 4];
    jpeg_read_scanlines(&c, &row, 1);
  }
  *ow = static_cast<int>(c.output_width);
  *oh = static_cast<int>(c.output_height);
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  return seconds(t0, Clock::now());
}

// Child mode: one whole ImageToWebP of the file, printing the peak
// resident memory it added over the process with the input loaded.
int measureChild(const char* path) {
  const std::string jpeg = readFile(path);
  const long before = peakRssKB();
  auto webp = ImageToWebP(jpeg);
  const long after = peakRssKB();
  if (!webp) {
    std::fprintf(stderr, "%s\n", webp.error().message().c_str());
    return 1;
  }
  std::printf("%ld %ld\n", before, after);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--measure-child") return measureChild(argv[2]);

  std::string jpeg;
  std::string source;
  if (argc > 1) {
    jpeg = readFile(argv[1]);
    source = argv[1];
  } else {
    jpeg = synthesisePhoto(4000, 3000);
    source = "synthesised 4000x3000 photo-like JPEG, quality 90";
  }
  std::printf("input: %s, %zu bytes\n", source.c_str(), jpeg.size());

  // --- DCT scaling study (plain libjpeg-turbo, full pipeline not involved).
  std::printf("\nlibjpeg-turbo decode at DCT scale (best of %d):\n", kRuns);
  for (int num : {8, 7, 6, 4}) {
    double best = 1e9;
    int w = 0, h = 0;
    for (int r = 0; r < kRuns; ++r) best = std::min(best, decodeAtScale(jpeg, num, &w, &h));
    std::printf("  %d/8 -> %dx%d: %.3f s\n", num, w, h, best);
  }

  // --- The pipeline's own stages.
  double tDecode = 1e9, tScale = 1e9;
  Decoded decoded;
  for (int r = 0; r < kRuns; ++r) {
    const auto t0 = Clock::now();
    auto d = decodeImage(jpeg, kMaxStoredSide);
    const auto t1 = Clock::now();
    if (!d) {
      std::fprintf(stderr, "%s\n", d.error().message().c_str());
      return 1;
    }
    tDecode = std::min(tDecode, seconds(t0, t1));
    decoded = std::move(*d);
  }
  const Size target = fitWithin(decoded.original.width, decoded.original.height);
  Picture scaled;
  for (int r = 0; r < kRuns; ++r) {
    const auto t0 = Clock::now();
    scaled = resizeCatmullRom(decoded.picture, target.width, target.height);
    tScale = std::min(tScale, seconds(t0, Clock::now()));
  }
  std::printf("\npipeline stages (best of %d):\n", kRuns);
  std::printf("  decode %dx%d (stored as %dx%d): %.3f s\n", decoded.original.width, decoded.original.height,
              decoded.picture.width, decoded.picture.height, tDecode);
  std::printf("  Catmull-Rom %dx%d -> %dx%d: %.3f s\n", decoded.picture.width, decoded.picture.height, scaled.width,
              scaled.height, tScale);
  for (int level : {0, 1, 2}) {
    double tEncode = 1e9;
    size_t size = 0;
    for (int r = 0; r < kRuns; ++r) {
      const auto t0 = Clock::now();
      auto webp = encodeLosslessWebP(scaled, level);
      tEncode = std::min(tEncode, seconds(t0, Clock::now()));
      if (!webp) {
        std::fprintf(stderr, "%s\n", webp.error().message().c_str());
        return 1;
      }
      size = webp->size();
    }
    std::printf("  lossless level %d: encode %.3f s, %zu bytes; decode+scale+encode %.3f s%s\n", level, tEncode,
                size, tDecode + tScale + tEncode, level == kWebPLosslessLevel ? "  <- chosen" : "");
  }

  // --- End to end, as callers see it.
  double tTotal = 1e9;
  for (int r = 0; r < kRuns; ++r) {
    const auto t0 = Clock::now();
    auto webp = ImageToWebP(jpeg);
    tTotal = std::min(tTotal, seconds(t0, Clock::now()));
    if (!webp) return 1;
  }
  std::printf("\nImageToWebP end to end (level %d): %.3f s\n", kWebPLosslessLevel, tTotal);

  // --- Peak memory in a fresh process, so earlier allocations here do not hide it.
  char tmpl[] = "/tmp/mq-media-bench-XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd < 0) return 1;
  if (write(fd, jpeg.data(), jpeg.size()) != static_cast<ssize_t>(jpeg.size())) return 1;
  close(fd);
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
  const std::string cmd = std::string(self) + " --measure-child " + tmpl;
  FILE* p = popen(cmd.c_str(), "r");
  long before = 0, after = 0;
  if (!p || std::fscanf(p, "%ld %ld", &before, &after) != 2) {
    std::fprintf(stderr, "memory measurement failed\n");
  }
  if (p) pclose(p);
  unlink(tmpl);
  const double frameMB = decoded.original.width * 4.0 * decoded.original.height / (1024 * 1024);
  const double peakMB = (after - before) / 1024.0;
  std::printf("peak memory added by one ImageToWebP: %.1f MB (decoded full frame %.1f MB RGBA -> %.2fx)\n", peakMB,
              frameMB, peakMB / frameMB);
  return 0;
}
