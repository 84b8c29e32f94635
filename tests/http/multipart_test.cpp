#include "http/multipart.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <random>
#include <tuple>

namespace mq::http {
namespace {

// Content that tempts a naive parser: a delimiter missing its line start,
// a delimiter followed by other text, CR/LF runs and NUL bytes.
std::string trickyContent() {
  std::string s = "\x89PNG\r\n\x1a\n--XyZbound not at line start\r\n--XyZboundary-ish\r\n\r\n";
  s += std::string("\0\r\0\n", 4);
  for (int i = 0; i < 300; ++i) s += static_cast<char>(i * 7);
  return s;
}

std::string sampleBody(const std::string& nl) {
  std::string b;
  b += "preamble that is ignored" + nl;
  b += "--XyZ" + nl;
  b += "Content-Disposition: form-data; name=\"content\"" + nl + nl;
  b += "第一行" + nl + "second line" + nl;
  b += "--XyZ" + nl;
  b += "Content-Disposition: form-data; name=\"images\"; filename=\"C:/fakepath/照片 1.jpg\"" + nl;
  b += "Content-Type: image/jpeg" + nl + nl;
  b += trickyContent() + nl;
  b += "--XyZ" + nl;
  b += "content-disposition: form-data; name=\"images\"; filename=\"b.png\"" + nl + nl;
  b += nl;  // empty file
  b += "--XyZ" + nl;
  b += "Content-Disposition: form-data; name=\"nickname\"" + nl + nl;
  b += "匿名" + nl;
  b += "--XyZ--" + nl + "epilogue, also ignored" + nl;
  return b;
}

void expectSample(const MultipartForm& f, const std::string& nl, const std::string& label) {
  EXPECT_EQ(firstValue(f.values, "content"), "第一行" + nl + "second line") << label;
  EXPECT_EQ(firstValue(f.values, "nickname"), "匿名") << label;
  auto it = f.files.find("images");
  ASSERT_NE(it, f.files.end()) << label;
  ASSERT_EQ(it->second.size(), 2u) << label;
  const FilePart& a = it->second[0];
  EXPECT_EQ(a.filename, "照片 1.jpg") << label;
  EXPECT_EQ(a.contentType, "image/jpeg") << label;
  EXPECT_EQ(a.readAll().value_or("?"), trickyContent()) << label;
  EXPECT_EQ(a.size, trickyContent().size()) << label;
  EXPECT_EQ(it->second[1].filename, "b.png") << label;
  EXPECT_EQ(it->second[1].size, 0u) << label;
}

TEST(Multipart, SameResultWhateverTheChunking) {
  for (std::string nl : {"\r\n", "\n"}) {
    std::string body = sampleBody(nl);
    for (size_t step : {size_t(1), size_t(3), size_t(7), size_t(20), body.size()}) {
      MultipartParser p("XyZ", {});
      for (size_t i = 0; i < body.size(); i += step) ASSERT_TRUE(p.feed(std::string_view(body).substr(i, step)));
      ASSERT_TRUE(p.finish()) << "step " << step;
      EXPECT_LE(p.peakBuffered(), step + 128);  // a header line or a delimiter of look-ahead
      std::string label = "step " + std::to_string(step) + (nl == "\n" ? " LF" : " CRLF");
      expectSample(p.take(), nl, label);
    }
  }
}

TEST(Multipart, BrokenBodiesAreErrors) {
  struct Case { std::string name, body; bool ok; };
  std::vector<Case> cases = {
      {"only the closing boundary is an empty form", "--XyZ--\r\n", true},
      {"closing boundary without line end", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XyZ--", true},
      {"empty body", "", false},
      {"no final boundary", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue", false},
      {"cut inside the headers", "--XyZ\r\nContent-Disposition: form-da", false},
      {"CR-only line ends", "--XyZ\rContent-Disposition: form-data; name=\"a\"\r\r1\r--XyZ--\r", false},
      {"junk without boundary", "hello\r\nworld\r\n", false},
      {"other boundary", "--Other\r\n\r\nx\r\n--Other--\r\n", false},
  };
  for (const auto& c : cases) {
    auto r = parseMultipart(c.body, "XyZ");
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (c.ok && c.name.starts_with("closing")) {
      EXPECT_EQ(firstValue(r->values, "a"), "1");
    }
  }
  std::string bigHead = "--XyZ\r\nX-Junk: " + std::string(20000, 'a') + "\r\n\r\nv\r\n--XyZ--\r\n";
  EXPECT_FALSE(parseMultipart(bigHead, "XyZ"));
}

TEST(Multipart, BoundaryComesFromTheContentType) {
  EXPECT_EQ(multipartBoundary("multipart/form-data; boundary=----WebKitFormBoundaryA1").value_or(""),
            "----WebKitFormBoundaryA1");
  EXPECT_EQ(multipartBoundary("Multipart/Form-Data; charset=utf-8; boundary=\"a b\"").value_or(""), "a b");
  EXPECT_FALSE(multipartBoundary("multipart/form-data"));
  EXPECT_FALSE(multipartBoundary("application/x-www-form-urlencoded; boundary=x"));
}

std::string filePartBody(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string b;
  for (const auto& [name, content] : files)
    b += "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" + name + "\"\r\n\r\n" + content + "\r\n";
  return b + "--B--\r\n";
}

TEST(Multipart, FilesOverTheMemoryBudgetSpillAndAreRemovedWithTheLastReference) {
  auto dir = std::filesystem::temp_directory_path() / ("mq-mp-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string big(5000, 'x');
  big[4999] = 'y';
  std::filesystem::path spilledPath;
  {
    MultipartParser p("B", MultipartLimits{.maxMemory = 1000, .tempDir = dir});
    std::string body = filePartBody({{"small.txt", std::string(600, 's')}, {"big.bin", big}, {"second.txt", std::string(600, 't')}});
    for (size_t i = 0; i < body.size(); i += 512) ASSERT_TRUE(p.feed(std::string_view(body).substr(i, 512)));
    ASSERT_TRUE(p.finish());
    EXPECT_EQ(p.spilledBytes(), 5000u + 600u);
    MultipartForm f = p.take();
    const auto& parts = f.files.at("f");
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_TRUE(parts[0].inMemory());
    EXPECT_FALSE(parts[1].inMemory());
    // The budget left after the first file is 400 bytes: the third must spill too.
    EXPECT_FALSE(parts[2].inMemory());
    EXPECT_EQ(parts[1].readAll().value_or(""), big);
    auto in = parts[1].open();
    ASSERT_TRUE(in);
    std::string streamed((std::istreambuf_iterator<char>(*in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(streamed, big);
    spilledPath = parts[1].spilled->path();
    EXPECT_TRUE(std::filesystem::exists(spilledPath));
    FilePart kept = parts[1];  // a copy keeps the file alive
    f = {};
    EXPECT_TRUE(std::filesystem::exists(spilledPath));
  }
  EXPECT_FALSE(std::filesystem::exists(spilledPath));
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::filesystem::remove_all(dir);
}

TEST(Multipart, AbandonedParseLeavesNoTemporaryFiles) {
  auto dir = std::filesystem::temp_directory_path() / ("mq-mp-abandon-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    MultipartParser p("B", MultipartLimits{.maxMemory = 10, .tempDir = dir});
    ASSERT_TRUE(p.feed("--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\n" + std::string(1000, 'a')));
    EXPECT_FALSE(std::filesystem::is_empty(dir));
    EXPECT_FALSE(p.finish());
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::filesystem::remove_all(dir);
}

TEST(Multipart, TextFieldsCountAgainstMemory) {
  std::string body = "--B\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\n" + std::string(2000, 'v') + "\r\n--B--\r\n";
  // Text fields may use the memory budget plus 10 MiB of headroom, like Go.
  EXPECT_TRUE(parseMultipart(body, "B", MultipartLimits{.maxMemory = 0}));
  std::string huge = "--B\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\n" + std::string((10 << 20) + 10, 'v') + "\r\n--B--\r\n";
  EXPECT_FALSE(parseMultipart(huge, "B", MultipartLimits{.maxMemory = 0}));
}

}  // namespace
}  // namespace mq::http

namespace mq::http {
namespace {

// Random forms, encoded and parsed back in random pieces: whatever the
// content (boundary fragments, CR/LF runs, NUL bytes) and wherever the
// pieces split, the parse gives back exactly what was encoded.
TEST(Multipart, RandomFormsRoundTrip) {
  std::mt19937 rng(20260101);
  const std::string boundary = "q1w2e3";
  const std::vector<std::string> atoms = {"\r", "\n", "\r\n", "--", "-", "--" + boundary, "\r\n--" + boundary,
                                          "\r\n--" + boundary + "x", std::string(1, '\0'), "a", "表", " "};
  auto randomText = [&](size_t maxAtoms) {
    std::string s;
    size_t n = rng() % (maxAtoms + 1);
    for (size_t i = 0; i < n; ++i) s += atoms[rng() % atoms.size()];
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<std::tuple<std::string, std::string, bool>> parts;  // name, content, isFile
    std::string body = rng() % 2 ? "preamble\r\n" : "";
    size_t n = rng() % 5;
    for (size_t i = 0; i < n; ++i) {
      std::string name = "f" + std::to_string(rng() % 3);
      bool isFile = rng() % 2;
      std::string content = randomText(40);
      // A real delimiter inside the content would end the part early; a
      // client picks its boundary so that this never happens.
      std::string probe = content + "\r\n", delim = "\r\n--" + boundary;
      bool clash = false;
      for (size_t at = probe.find(delim); at != std::string::npos; at = probe.find(delim, at + 1))
        if (at + delim.size() >= probe.size() || probe[at + delim.size()] != 'x') clash = true;
      if (clash) continue;
      parts.emplace_back(name, content, isFile);
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"" +
              (isFile ? "; filename=\"x.bin\"" : "") + "\r\n\r\n" + content + "\r\n";
    }
    body += "--" + boundary + "--\r\n" + (rng() % 2 ? randomText(5) : "");
    MultipartParser p(boundary, MultipartLimits{.maxMemory = rng() % 2 ? 64u : 1u << 20});
    for (size_t i = 0; i < body.size();) {
      size_t step = 1 + rng() % 30;
      ASSERT_TRUE(p.feed(std::string_view(body).substr(i, step))) << "round " << round;
      i += step;
    }
    ASSERT_TRUE(p.finish()) << "round " << round;
    MultipartForm f = p.take();
    std::map<std::string, size_t> valueIdx, fileIdx;
    for (const auto& [name, content, isFile] : parts) {
      if (isFile) {
        size_t k = fileIdx[name]++;
        ASSERT_LT(k, f.files[name].size()) << "round " << round;
        EXPECT_EQ(f.files[name][k].readAll().value_or("?"), content) << "round " << round;
      } else {
        size_t k = valueIdx[name]++;
        ASSERT_LT(k, f.values[name].size()) << "round " << round;
        EXPECT_EQ(f.values[name][k], content) << "round " << round;
      }
    }
  }
}

}  // namespace
}  // namespace mq::http
