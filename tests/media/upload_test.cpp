/*
 * Exercises the upload module's save and remove functions against a temporary upload directory
 * that each test creates. Pictures in any accepted format are re-encoded as lossless WebP. Videos
 * are streamed to disk under their lower-cased extension. Both come back as URLs of the form
 * /uploads/<eight-digit UTC day>/<sixteen hex digits><extension>, which fileOf checks and maps
 * back to a file. GeneratedStream feeds large or failing inputs without holding them in memory.
 * Refusals must leave no file behind, and for pictures not even the day folder; removal must touch
 * nothing outside the upload directory.
 */
#include "media/upload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/clock.h"
#include "media/fixtures.h"

namespace mq::media {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Day stamp in the same eight-digit form as the URL's folder; fileOf compares days as strings,
// which orders correctly because the width is fixed.
std::string todayUTC() { return formatUTCTime(unixNow(), "%Y%m%d"); }

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Reads the whole file; a missing file yields an empty string rather than an error.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& p, const std::string& data) {
  // Creates missing parent folders first, so fixtures can be placed at any depth.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Produces `size` bytes of a repeating pattern without holding them, and can
// fail (as a broken connection would) after `failAfter` bytes.
class GeneratedStream : public std::streambuf {
 public:
  // A negative failAfter never fails; size is the number of bytes served before end of file.
  GeneratedStream(int64_t size, int64_t failAfter = -1) : left_(size), failAfter_(failAfter) {}

 protected:
  int_type underflow() override {
    // The failure is checked only when the buffer runs dry, so it comes at the first refill at or
    // past failAfter. With failAfter 200000 and 8192-byte refills, 25 refills deliver 204800 bytes
    // and the 26th throws.
    if (failAfter_ >= 0 && served_ >= failAfter_) throw std::runtime_error("connection reset");
    if (left_ == 0) return traits_type::eof();
    const auto n = static_cast<size_t>(std::min<int64_t>(left_, sizeof buf_));
    // The byte at absolute offset k is 'a' + k % 26; adding served_ keeps the pattern continuous
    // across refills, which the video test samples.
    for (size_t i = 0; i < n; ++i) buf_[i] = static_cast<char>('a' + (served_ + static_cast<int64_t>(i)) % 26);
    left_ -= static_cast<int64_t>(n);
    served_ += static_cast<int64_t>(n);
    // Exposes exactly the n bytes just filled; the first one is returned as the peeked character,
    // as underflow requires.
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  char buf_[8192];
  int64_t left_;
  int64_t failAfter_;
  int64_t served_ = 0;
};

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mq-media-XXXXXX";
    // mkdtemp replaces the XXXXXX in place and creates the folder, so tmpl then holds the real
    // path.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    // The upload directory is a child of the temporary folder that does not exist yet, so a test
    // can check that nothing at all was created.
    dir_ = base_ / "up";
    setUploadDir(dir_.string());
    // Recorded before any save, so fileOf can bound each URL's day between the start of the test
    // and now.
    firstDay_ = todayUTC();
  }
  void TearDown() override {
    // Resets the module's directory before deleting the folder, so no later test writes into a
    // removed path.
    setUploadDir("");
    fs::remove_all(base_);
  }

  // The file behind a URL this module returned; checks the URL's form.
  fs::path fileOf(const std::string& url, const std::string& ext) {
    static const std::regex form(R"(^/uploads/(\d{8})/[0-9a-f]{16}(\.[a-z0-9]+)$)");
    std::smatch m;
    EXPECT_TRUE(std::regex_match(url, m, form)) << url;
    // A failed match leaves m empty, so the field checks run only for well-formed URLs; the
    // mismatch has already been reported.
    if (m.size() == 3) {
      // The UTC day of the save: a test running across midnight sees two.
      EXPECT_GE(m[1].str(), firstDay_) << url;
      EXPECT_LE(m[1].str(), todayUTC()) << url;
      EXPECT_EQ(m[2].str(), ext);
    }
    // Maps the URL onto the upload directory by dropping the /uploads/ prefix, even when the form
    // check failed.
    return dir_ / url.substr(std::string("/uploads/").size());
  }

  size_t filesUnder(const fs::path& p) {
    if (!fs::exists(p)) return 0;
    size_t n = 0;
    // is_regular_file adds 1 or 0, so folders are not counted.
    for (const auto& e : fs::recursive_directory_iterator(p)) n += e.is_regular_file();
    return n;
  }

  fs::path base_, dir_;
  std::string firstDay_;
};

TEST_F(UploadTest, PictureIsStoredAsWebPWhateverItsName) {
  const std::string png = encodePng(gradient(40, 30));
  fs::path folder;
  // Three names with different extensions, letter cases and extra dots all carry the same PNG
  // bytes, so the stored format follows the content, not the name.
  for (const char* name : {"photo.jpg", "SCREEN.PNG", "a.b.webp"}) {
    std::istringstream in(png);
    auto url = SaveImage(name, static_cast<int64_t>(png.size()), in);
    ASSERT_TRUE(url) << name << ": " << url.error().message();
    const fs::path file = fileOf(*url, ".webp");
    folder = file.parent_path();
    const std::string stored = readFile(file);
    // Bytes 8 to 15 of a RIFF WebP file are the WEBP form type and the first chunk's tag, so VP8L
    // here means lossless encoding.
    EXPECT_EQ(stored.substr(8, 8), "WEBPVP8L") << name;
    EXPECT_EQ(decodeWebP(stored).width, 40);
  }
  // Masking with perms::all drops the special bits; the expected set is mode 0755 for the day
  // folder.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
}

TEST_F(UploadTest, RefusedPicturesWriteNothing) {
  const std::string jpeg = encodeJpeg(gradient(40, 30));
  struct Case { std::string name; int64_t declared; std::string content; std::string error; };
  // Each case must fail with exactly its message and write nothing. declared is the size the
  // caller claims, separate from the real content length; 10485761 is one byte over 10 × 1024 ×
  // 1024.
  const Case cases[] = {
      {"photo.bmp", 100, jpeg, "不支持的图片格式: .bmp"},
      {"photo", 100, jpeg, "不支持的图片格式: "},
      {"dir.jpg/photo", 100, jpeg, "不支持的图片格式: "},
      {"photo.jpg", 10485761, jpeg, "单张图片不能超过 10MB"},
      // Size is checked before the extension.
      {"photo.bmp", 10485761, jpeg, "单张图片不能超过 10MB"},
      // A part that holds more than it declared is still bounded.
      {"photo.jpg", 100, std::string(10485761, 'x'), "单张图片不能超过 10MB"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.content);
    auto url = SaveImage(c.name, c.declared, in);
    ASSERT_FALSE(url) << c.name;
    EXPECT_EQ(url.error().message(), c.error) << c.name;
  }
  std::istringstream text("hello, not a picture");
  // A supported name and a truthful size still fail when the bytes do not decode, and the message
  // starts with the decoder-failure prefix.
  auto url = SaveImage("notes.png", 20, text);
  ASSERT_FALSE(url);
  EXPECT_TRUE(url.error().message().starts_with("图片解码失败: ")) << url.error().message();
  EXPECT_FALSE(fs::exists(dir_)) << "nothing may be written, not even the day folder";
}

// The limit itself is allowed. Data after a PNG's end is ignored by the
// decoder, so padding makes a valid picture of any exact size.
TEST_F(UploadTest, TenMebibytesExactlyIsAccepted) {
  std::string png = encodePng(gradient(8, 8));
  // 10485760 is 10 × 1024 × 1024; the zeros go after the PNG's end.
  png.resize(10485760, '\0');
  std::istringstream in(png);
  auto url = SaveImage("big.png", 10485760, in);
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_TRUE(fs::exists(fileOf(*url, ".webp")));
  // The in-memory variant accepts the same limit.
  ASSERT_TRUE(SaveImageBytes(png));

  // One byte more, 10485761 in total, is refused with the size message.
  png.push_back('\0');
  auto over = SaveImageBytes(png);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "单张图片不能超过 10MB");
}

TEST_F(UploadTest, VideoIsStreamedWithItsLowerCasedExtension) {
  // 3 × 1024 × 1024 + 5 = 3145733 bytes: 384 full 8192-byte refills plus a 5-byte tail, so a
  // partial last buffer gets written too.
  GeneratedStream gen(3 * 1024 * 1024 + 5);
  std::istream in(&gen);
  auto url = SaveVideo("Clip.MP4", 3 * 1024 * 1024 + 5, in);
  ASSERT_TRUE(url) << url.error().message();
  const std::string stored = readFile(fileOf(*url, ".mp4"));
  ASSERT_EQ(stored.size(), 3u * 1024 * 1024 + 5);
  // Checks every 4099th byte against the generator's pattern; 4099 is a multiple of neither 26 nor
  // 8192, so the samples fall at varied positions.
  for (size_t i = 0; i < stored.size(); i += 4099) ASSERT_EQ(stored[i], 'a' + static_cast<char>(i % 26)) << i;

  // The bytes variant takes the content first, then the name; .WebM must come back as .webm.
  auto bytes = SaveVideoBytes("webm data", "x.WebM");
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(readFile(fileOf(*bytes, ".webm")), "webm data");
  // Stored files get mode 0644, unlike the day folder's 0755.
  EXPECT_EQ(fs::status(fileOf(*bytes, ".webm")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(UploadTest, RefusedOrFailedVideosLeaveNothing) {
  struct Case { std::string name; int64_t declared; int64_t actual; int64_t failAfter; std::string error; };
  // Fields: the claimed size, the bytes the stream really serves, and the count after which it
  // throws (-1 means never). 73400321 is one byte over 70 × 1024 × 1024.
  const Case cases[] = {
      {"a.avi", 10, 10, -1, "不支持的视频格式: .avi"},
      {"a", 10, 10, -1, "不支持的视频格式: "},
      {"a.mp4", 73400321, 10, -1, "单个视频不能超过 70MB"},
      {"a.mp4", 10, 73400321, -1, "单个视频不能超过 70MB"},  // declared small, streamed large
      {"a.mov", 1 << 20, 1 << 20, 200000, "读取上传内容失败"},  // connection lost midway
  };
  for (const auto& c : cases) {
    GeneratedStream gen(c.actual, c.failAfter);
    std::istream in(&gen);
    auto url = SaveVideo(c.name, c.declared, in);
    ASSERT_FALSE(url) << c.name;
    EXPECT_EQ(url.error().message(), c.error) << c.name;
  }
  auto bytes = SaveVideoBytes("x", "clip.mkv");
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(), "不支持的视频格式: .mkv");
  // No refused or failed save may leave a file, including the one that had already streamed data.
  EXPECT_EQ(filesUnder(dir_), 0u);

  // Exactly 73400320 bytes (70 × 1024 × 1024) is still accepted, so the limit is inclusive.
  GeneratedStream exact(73400320);
  std::istream in(&exact);
  auto url = SaveVideo("limit.m4v", 73400320, in);
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(fs::file_size(fileOf(*url, ".m4v")), 73400320u);
}

TEST_F(UploadTest, ConcurrentSavesGetDistinctNamesInOneFolder) {
  // Six threads save five files each; every thread appends only to its own vector, so no lock is
  // needed.
  std::vector<std::vector<std::string>> urls(6);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < urls.size(); ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto url = SaveVideoBytes("v", "a.mp4");
        // An error is kept as a string that fails fileOf's form check, so it gets reported rather
        // than lost.
        urls[t].push_back(url ? *url : "error: " + url.error().message());
      }
    });
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& list : urls)
    for (const auto& u : list) {
      EXPECT_TRUE(fs::exists(fileOf(u, ".mp4"))) << u;
      all.insert(u);
    }
  // Thirty distinct URLs and thirty files mean no two saves shared a name or overwrote each other.
  EXPECT_EQ(all.size(), 30u);
  EXPECT_EQ(filesUnder(dir_), 30u);
}

TEST_F(UploadTest, RemoveUploadStaysInsideTheUploadDirectory) {
  // Files that must survive: one beside the upload directory, hidden names, names shaped like
  // other site paths, and one in a day folder that no URL below names exactly.
  const std::vector<fs::path> keep = {
      base_ / "x",           dir_ / "a" / ".hidden", dir_ / "static" / "app.css", dir_ / "etc" / "passwd",
      dir_ / "keep",         dir_ / ".env",          dir_ / "20260101" / "abc.webp",
  };
  for (const auto& p : keep) writeFile(p, "keep");
  // Each URL climbs out of the directory, names a hidden file, lacks the leading /uploads/, uses
  // backslashes or a doubled slash, or names only a folder.
  const std::string urls[] = {
      "/uploads/../x",
      "/uploads/a/../../x",
      "/uploads/a/.hidden",
      "/uploads/.env",
      "/static/app.css",
      "uploads/keep",
      "/uploads//etc/passwd",
      "/uploads/a\\..\\..\\x",
      std::string("/uploads/keep\0.txt", 18),  // a C string would stop at "keep"
      "/uploads/",
      "/uploads/20260101",
      "/uploads/20260101/",
  };
  for (const auto& u : urls) RemoveUpload(u);
  for (const auto& p : keep) EXPECT_TRUE(fs::exists(p)) << p;
  // The upload root itself must survive a request for /uploads/.
  EXPECT_TRUE(fs::is_directory(dir_));

  auto url = SaveVideoBytes("v", "a.mp4");
  ASSERT_TRUE(url);
  RemoveUpload(*url);
  EXPECT_FALSE(fs::exists(fileOf(*url, ".mp4")));
  RemoveUpload(*url);  // already gone: silent
  // A day-folder file whose name is not sixteen hex digits is still removed when named exactly.
  RemoveUpload("/uploads/20260101/abc.webp");
  EXPECT_FALSE(fs::exists(dir_ / "20260101" / "abc.webp"));
}

TEST(FileExtension, FromTheLastDotUnlessASlashFollows) {
  struct Case { const char* name; const char* ext; };
  // The extension runs from the last dot to the end, dot included and case kept. It is empty when
  // there is no dot or a slash comes after the last dot.
  const Case cases[] = {{"a.JPG", ".JPG"}, {"a.tar.gz", ".gz"}, {"noext", ""},   {"dir.d/file", ""},
                        {".png", ".png"},  {"a.", "."},         {"", ""},        {"x/y.webm", ".webm"}};
  for (const auto& c : cases) EXPECT_EQ(fileExtension(c.name), c.ext) << c.name;
}

}  // namespace
}  // namespace mq::media
