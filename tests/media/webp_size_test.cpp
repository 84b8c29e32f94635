/*
 * Checks webpSize, which reads a picture's width and height from the start of a WebP file, and
 * storedPictureSize, which does the same for a file named by an /uploads/ URL. Lossless, lossy and
 * extended files come from libwebp and the test fixtures, and malformed or foreign headers must
 * yield no size. The stored-picture test also checks that only URLs resolving inside the upload
 * directory are read, and that a size is remembered once it has been read.
 */
#include "media/webp_size.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "fixtures.h"
#include "media/upload.h"

namespace mq::media {
namespace {

namespace fs = std::filesystem;
using testing::encodeWebPLossless;
using testing::makePicture;
using testing::RGBA;

std::string lossy(int w, int h, bool alpha) {
  auto p = makePicture(w, h, [&](int x, int y) {
    // Red and green grow with x and y so the picture is not flat; alpha is x when asked for,
    // otherwise opaque.
    return RGBA{static_cast<uint8_t>(x * 7), static_cast<uint8_t>(y * 5), 90, static_cast<uint8_t>(alpha ? x : 255)};
  });
  uint8_t* buf = nullptr;
  // Quality 75 and a stride of w × 4 bytes per row; the encoder allocates buf, which is copied
  // into the string and then released with WebPFree.
  size_t n = WebPEncodeRGBA(p.rgba.data(), w, h, w * 4, 75, &buf);
  std::string out(reinterpret_cast<char*>(buf), n);
  WebPFree(buf);
  return out;
}

// Every WebP flavour the encoders produce, with sizes that use the high bits
// of each field (lossless sides are stored minus one in 14 bits).
TEST(WebPSize, ReadsLosslessLossyAndExtendedHeaders) {
  auto flat = [](int, int) { return RGBA{10, 20, 30, 255}; };
  std::string vp8l = encodeWebPLossless(makePicture(1600, 1066, flat));
  std::string vp8 = lossy(333, 17, false);
  std::string vp8x = lossy(70, 300, true);  // alpha makes libwebp write VP8X + ALPH
  // Offset 12 holds the first chunk's tag; asserting it proves each of the three header layouts is
  // really exercised.
  ASSERT_EQ(vp8l.substr(12, 4), "VP8L");
  ASSERT_EQ(vp8.substr(12, 4), "VP8 ");
  ASSERT_EQ(vp8x.substr(12, 4), "VP8X");
  // Only the first kWebPHeaderBytes bytes are passed, so the size must come from that prefix
  // alone.
  EXPECT_EQ(webpSize(vp8l.substr(0, kWebPHeaderBytes)), (Size{1600, 1066}));
  EXPECT_EQ(webpSize(vp8.substr(0, kWebPHeaderBytes)), (Size{333, 17}));
  EXPECT_EQ(webpSize(vp8x.substr(0, kWebPHeaderBytes)), (Size{70, 300}));
  // A 1 × 1 picture stores both sides as zero, the smallest value after the minus-one offset.
  EXPECT_EQ(webpSize(encodeWebPLossless(makePicture(1, 1, flat))), (Size{1, 1}));
}

TEST(WebPSize, RefusesWhatIsNotAWholeWebPHeader) {
  std::string vp8 = lossy(40, 30, false);
  // Inputs: empty, a bare RIFF tag, the first 29 bytes of a lossy file, a valid file behind a PNG
  // signature, and a RIFF container of another type padded to 36 bytes.
  for (std::string bad : {std::string(), std::string("RIFF"), vp8.substr(0, 29), std::string("\x89PNG\r\n\x1a\n") + vp8,
                          std::string("RIFF\0\0\0\0WAVEfmt ", 16) + std::string(20, '\0')}) {
    EXPECT_FALSE(webpSize(bad)) << bad.size();
  }
  std::string broken = vp8;
  broken[23] = 0;  // the key frame's start code
  // The chunk tag alone is not trusted; the frame's own marker is checked as well.
  EXPECT_FALSE(webpSize(broken));
}

class StoredPictureSize : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mq-webpsize-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    // The day folder exists before the upload directory is set, so tests only need to put files.
    fs::create_directories(base_ / "up" / "20260101");
    setUploadDir((base_ / "up").string());
  }
  void TearDown() override {
    setUploadDir("");
    fs::remove_all(base_);
  }
  void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
  fs::path base_;
};

TEST_F(StoredPictureSize, ReadsUploadsOnlyAndRemembersThem) {
  std::string webp = lossy(120, 80, false);
  put(base_ / "up" / "20260101" / "a.webp", webp);
  put(base_ / "secret.webp", webp);  // outside the upload directory
  EXPECT_EQ(storedPictureSize("/uploads/20260101/a.webp"), (Size{120, 80}));
  // Stored files never change, so the size is remembered.
  fs::remove(base_ / "up" / "20260101" / "a.webp");
  EXPECT_EQ(storedPictureSize("/uploads/20260101/a.webp"), (Size{120, 80}));

  // Rejected: paths that climb out, a doubled slash, a ./ segment, a full URL with scheme and
  // host, another site prefix, the bare root, and a file that does not exist.
  for (std::string_view url : {"/uploads/../secret.webp", "/uploads/20260101/../../secret.webp", "/uploads//secret.webp",
                               "/uploads/./20260101/a.webp", "https://example.com/uploads/20260101/a.webp",
                               "/static/a.webp", "/uploads/", "/uploads/20260101/missing.webp"}) {
    EXPECT_FALSE(storedPictureSize(url)) << url;
  }
  put(base_ / "up" / "20260101" / "text.webp", "not a picture at all, but long enough to be read");
  // A .webp name with non-WebP content gives no size.
  EXPECT_FALSE(storedPictureSize("/uploads/20260101/text.webp"));
}

}  // namespace
}  // namespace mq::media
