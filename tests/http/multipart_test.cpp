/*
 * Drives the streaming multipart/form-data parser through feed, finish and take, and the one-shot
 * parseMultipart, checking that the result does not depend on how the body is cut into pieces.
 * Helpers build bodies with the boundary XyZ or B; parsePieced feeds one body whole and in small
 * pieces and turns each result into one text via outcome, so the piecings can be compared. Further
 * tests cover line-end and boundary rules, quoted-printable decoding, size and part limits, the
 * cap on endless lines, spilling files to a temporary directory and removing them, and a
 * randomised round trip.
 */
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
  // Each '--XyZ' here is followed by other text, so neither may be taken as a delimiter ending the
  // part.
  std::string s = "\x89PNG\r\n\x1a\n--XyZbound not at line start\r\n--XyZboundary-ish\r\n\r\n";
  s += std::string("\0\r\0\n", 4);
  // Because 7 and 256 are coprime, the first 256 steps hit every byte value once, NUL first, so
  // CR, LF and NUL all occur in the content.
  for (int i = 0; i < 300; ++i) s += static_cast<char>(i * 7);
  return s;
}

std::string sampleBody(const std::string& nl) {
  std::string b;
  // Anything before the first delimiter is skipped.
  b += "preamble that is ignored" + nl;
  b += "--XyZ" + nl;
  b += "Content-Disposition: form-data; name=\"content\"" + nl + nl;
  b += "第一行" + nl + "second line" + nl;
  b += "--XyZ" + nl;
  // The path before the last '/' is dropped: expectSample expects only the final component of the
  // filename.
  b += "Content-Disposition: form-data; name=\"images\"; filename=\"C:/fakepath/照片 1.jpg\"" + nl;
  b += "Content-Type: image/jpeg" + nl + nl;
  b += trickyContent() + nl;
  b += "--XyZ" + nl;
  // The header name is in lower case, so part header names must be matched without regard to case.
  b += "content-disposition: form-data; name=\"images\"; filename=\"b.png\"" + nl + nl;
  // The blank header line is followed straight by the line end before the next delimiter, so this
  // file part is empty.
  b += nl;  // empty file
  b += "--XyZ" + nl;
  b += "Content-Disposition: form-data; name=\"nickname\"" + nl + nl;
  b += "匿名" + nl;
  // Text after the closing delimiter is ignored.
  b += "--XyZ--" + nl + "epilogue, also ignored" + nl;
  return b;
}

void expectSample(const MultipartForm& f, const std::string& nl, const std::string& label) {
  // The inner line end of the field is kept in the body's own style; only the one before the
  // delimiter is dropped.
  EXPECT_EQ(firstValue(f.values, "content"), "第一行" + nl + "second line") << label;
  EXPECT_EQ(firstValue(f.values, "nickname"), "匿名") << label;
  auto it = f.files.find("images");
  ASSERT_NE(it, f.files.end()) << label;
  ASSERT_EQ(it->second.size(), 2u) << label;
  const FilePart& a = it->second[0];
  EXPECT_EQ(a.filename, "照片 1.jpg") << label;
  EXPECT_EQ(a.contentType, "image/jpeg") << label;
  // value_or("?") turns a failed read into a mismatch instead of a crash.
  EXPECT_EQ(a.readAll().value_or("?"), trickyContent()) << label;
  EXPECT_EQ(a.size, trickyContent().size()) << label;
  EXPECT_EQ(it->second[1].filename, "b.png") << label;
  EXPECT_EQ(it->second[1].size, 0u) << label;
}

TEST(Multipart, SameResultWhateverTheChunking) {
  for (std::string nl : {"\r\n", "\n"}) {
    std::string body = sampleBody(nl);
    // Pieces of 1, 3, 7 and 20 bytes and the whole body, each run with a fresh parser, must give
    // the same form.
    for (size_t step : {size_t(1), size_t(3), size_t(7), size_t(20), body.size()}) {
      MultipartParser p("XyZ", {});
      for (size_t i = 0; i < body.size(); i += step) ASSERT_TRUE(p.feed(std::string_view(body).substr(i, step)));
      ASSERT_TRUE(p.finish()) << "step " << step;
      // The buffer stays within one piece plus 128 bytes, so the parser never holds the whole
      // body.
      EXPECT_LE(p.peakBuffered(), step + 128);  // a header line or a delimiter of look-ahead
      std::string label = "step " + std::to_string(step) + (nl == "\n" ? " LF" : " CRLF");
      expectSample(p.take(), nl, label);
    }
  }
}

TEST(Multipart, BrokenBodiesAreErrors) {
  struct Case { std::string name, body; bool ok; };
  // Each case is parsed whole; ok says whether parseMultipart should return a form.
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
    // Only the case whose name starts with "closing" has a field; the empty form's name starts
    // with "only".
    if (c.ok && c.name.starts_with("closing")) {
      EXPECT_EQ(firstValue(r->values, "a"), "1");
    }
  }
  // The single header line of over 20000 bytes is expected to pass the default part-header limit,
  // so the form fails though it is otherwise well formed.
  std::string bigHead = "--XyZ\r\nX-Junk: " + std::string(20000, 'a') + "\r\n\r\nv\r\n--XyZ--\r\n";
  EXPECT_FALSE(parseMultipart(bigHead, "XyZ"));
}

// One file part per pair, all under the field name f with boundary B; names and contents go in
// raw, unescaped.
std::string filePartBody(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string b;
  for (const auto& [name, content] : files)
    b += "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" + name + "\"\r\n\r\n" + content + "\r\n";
  return b + "--B--\r\n";
}

// What a parse gave, in one comparable text: the error and its kind, or
// every field and file.
std::string outcome(MultipartParser& p, const Status& st) {
  // tooLarge tells limit refusals apart from malformed input, so the expected strings can name the
  // kind of failure.
  if (!st) return std::string(p.tooLarge() ? "TOO LARGE: " : "ERROR: ") + st.error().message();
  MultipartForm f = p.take();
  std::string out;
  // Fields come before files, each in map order and, within one name, in arrival order.
  for (const auto& [name, vs] : f.values)
    for (const auto& v : vs) out += name + "=[" + v + "] ";
  for (const auto& [name, fs] : f.files)
    for (const auto& file : fs) out += name + ":" + file.filename + "=[" + file.readAll().value_or("?") + "] ";
  return out;
}

// Parses `body` whole and in 1-, 3- and 7-byte pieces (or the given piece
// sizes); every piecing must give the same outcome, which is returned.
std::string parsePieced(const std::string& body, MultipartLimits limits = {},
                        std::vector<size_t> steps = {1, 3, 7}) {
  std::string first;
  // The step one larger than the body feeds it in a single call; that run comes first and its
  // outcome is the reference the smaller piecings must match.
  steps.insert(steps.begin(), body.size() + 1);
  for (size_t step : steps) {
    const std::string boundary = "B";
    MultipartParser p(boundary, limits);
    Status st;
    // Feeding stops at the first failed status, so outcome reports whichever of feed or finish
    // failed first.
    for (size_t i = 0; i < body.size() && st; i += step) st = p.feed(std::string_view(body).substr(i, step));
    if (st) st = p.finish();
    std::string got = outcome(p, st);
    if (step == body.size() + 1) first = got;
    else EXPECT_EQ(got, first) << "in " << step << "-byte pieces";
  }
  return first;
}

// Writes a delimiter, the Content-Disposition, any extra header lines (each ending in CRLF) and
// the blank line; the caller appends the content and its CRLF.
std::string field(const std::string& name, const std::string& headers = "") {
  return "--B\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n" + headers + "\r\n";
}

TEST(Multipart, LineAndBoundaryRules) {
  struct Case { std::string name, body, want; };
  const std::string fileA = "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"e.txt\"\r\n\r\n";
  std::vector<Case> cases = {
      // The line end of the blank header line is also the boundary's own.
      {"empty field followed directly by the next boundary",
       field("a") + field("b") + "x\r\n" + field("c") + "--B--\r\n", "a=[] b=[x] c=[] "},
      {"empty file followed directly by the closing boundary", fileA + "--B--\r\n", "f:e.txt=[] "},
      {"empty part, LF line ends", "--B\nContent-Disposition: form-data; name=\"a\"\n\n--B--\n", "a=[] "},
      {"content that only starts like the boundary", field("a") + "--Bx\r\n--B--\r\n", "a=[--Bx] "},
      {"content that is a boundary followed by one dash", field("a") + "--B-\r\n--B--\r\n", "a=[--B-] "},
      {"transport padding after boundaries", "--B \t \r\n" + field("a").substr(5) + "v\r\n--B  \r\n" +
                                                 field("b").substr(5) + "w\r\n--B-- \t\r\n", "a=[v] b=[w] "},
      {"a boundary line with other text after a part", field("a") + "v\r\n--B junk\r\n--B--\r\n",
       "ERROR: multipart 表单的边界行无效"},
      {"closing boundary with other text after a part", field("a") + "v\r\n--B--junk\r\n",
       "ERROR: multipart 表单的边界行无效"},
      {"boundary lines must keep the first line's line end", field("a") + "v\r\n--B\nX: y\n\n\n--B--\n",
       "ERROR: multipart 表单的边界行无效"},
      {"preamble lines that look like boundaries are skipped", "--B bogus\r\n--Bx\r\n" + field("a") + "v\r\n--B--",
       "a=[v] "},
      {"closing boundary at the very end of the body", field("a") + "v\r\n--B--", "a=[v] "},
      {"body ends after the boundary of a part", field("a") + "v\r\n--B", "ERROR: multipart 表单不完整：缺少结束边界"},
  };
  // parsePieced also fails the test by itself when the piecings disagree.
  for (const auto& c : cases) EXPECT_EQ(parsePieced(c.body), c.want) << c.name;
}

TEST(Multipart, QuotedPrintablePartsAreDecoded) {
  // The encoding name is in mixed case and is still recognised.
  const std::string qp = "Content-Transfer-Encoding: Quoted-Printable\r\n";
  struct Case { std::string name, content, want; };
  std::vector<Case> cases = {
      {"escapes, soft breaks and trailing blanks", "caf=C3=A9 =\r\nau lait=3d1  \r\nline2", "café au lait=1\r\nline2"},
      {"LF soft break", "a=\nb", "ab"},
      {"soft break at the very end", "abc=", "abc"},
      {"a lone = before text stays", "1 = 2", "1 = 2"},
      {"bytes above 0x7f pass", "\xe8\xa1\xa8", "表"},
      {"text after a soft break marker", "abc= x\r\n", "abc= x\r\n"},
  };
  for (const auto& c : cases) {
    // The CRLF after the content belongs to the delimiter and is not decoded.
    EXPECT_EQ(parsePieced(field("a", qp) + c.content + "\r\n--B--\r\n"), "a=[" + c.want + "] ") << c.name;
  }
  // A file part is decoded too; the soft break before '!' joins it to the decoded text.
  EXPECT_EQ(parsePieced("--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"q.txt\"\r\n" + qp + "\r\n=E4=BD=A0=\r\n!\r\n--B--\r\n"),
            "f:q.txt=[你!] ");
  // Broken encodings fail the form; the raw encoding is never kept as text.
  for (std::string bad : {std::string("a\0b", 3), std::string("x=\r"), std::string("=")})
    EXPECT_TRUE(parsePieced(field("a", qp) + bad + "\r\n--B--\r\n").starts_with("ERROR: quoted-printable")) << bad;
}

TEST(Multipart, LimitsRefuseTheFormAsTooLarge) {
  // Text fields get maxMemory + 10 MiB; each costs its name + 200 bytes,
  // as in Go: one byte past that refuses the form (text never spills).
  const uint64_t textBudget = 10u << 20;
  // The name t costs 1 + 200 bytes, so textBudget - 201 value bytes fill the budget exactly; over
  // adds one byte more and must be refused.
  std::string fits = field("t") + std::string(textBudget - 201, 'v') + "\r\n--B--\r\n";
  MultipartParser ok("B", MultipartLimits{.maxMemory = 0});
  // Fed in one call, the fitting form is accepted.
  ASSERT_TRUE(ok.feed(fits));
  EXPECT_TRUE(ok.finish());
  std::string over = field("t") + std::string(textBudget - 200, 'v') + "\r\n--B--\r\n";
  // (10 MiB in 1-byte pieces would only slow the suite; 7-byte pieces cut the same.)
  EXPECT_EQ(parsePieced(over, MultipartLimits{.maxMemory = 0}, {7}), "TOO LARGE: multipart 表单过大");

  std::string three = field("a") + "1\r\n" + field("b") + "2\r\n" + field("c") + "3\r\n--B--\r\n";
  EXPECT_EQ(parsePieced(three, MultipartLimits{.maxParts = 3}), "a=[1] b=[2] c=[3] ");
  // maxParts counts every part, so with a limit of 2 the third is refused as too large.
  EXPECT_EQ(parsePieced(three, MultipartLimits{.maxParts = 2}), "TOO LARGE: multipart 表单分段过多（最多 2 个）");

  // A directory per process keeps parallel runs apart, and lets the test check that it ends empty.
  auto dir = std::filesystem::temp_directory_path() / ("mq-mp-cap-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string files = filePartBody({{"a", std::string(3000, 'a')}, {"b", std::string(3000, 'b')}});
  // maxMemory 100 is below each 3000-byte file, so both spill for 6000 bytes in all: refused under
  // a 5000 cap, accepted at exactly 6000.
  MultipartLimits spill{.maxMemory = 100, .tempDir = dir, .maxSpilledBytes = 5000};
  EXPECT_EQ(parsePieced(files, spill), "TOO LARGE: 上传文件总量超过 5000 字节的上限");
  spill.maxSpilledBytes = 6000;
  EXPECT_EQ(parsePieced(files, spill), "f:a=[" + std::string(3000, 'a') + "] f:b=[" + std::string(3000, 'b') + "] ");
  // Every spilled file is gone once parsePieced's parsers and forms are destroyed, whether the
  // form was refused or returned.
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::filesystem::remove_all(dir);
}

// A line that never ends (preamble, header, or a boundary followed by
// endless padding) is refused once it passes the header cap, holding no
// more than the cap.
TEST(Multipart, EndlessLinesAreRefusedAtTheCap) {
  struct Case { std::string name, start; char filler; std::string error; };
  std::vector<Case> cases = {
      {"preamble of NULs", "", '\0', "multipart 表单的行过长"},
      {"padding after the first boundary", "--B", ' ', "multipart 表单的行过长"},
      {"padding after a part's boundary", field("a") + "v\r\n--B", '\t', "multipart 表单的行过长"},
      {"header line", field("a").substr(0, 10), 'h', "multipart 分段头过大"},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t(1), size_t(7), size_t(4096)}) {
      // 16 << 10 is a 16 KiB cap; the loop may feed up to 64 KiB, four times that, so a parser
      // that never refuses fails the ASSERT below.
      MultipartParser p("B", MultipartLimits{.maxPartHeaderBytes = 16 << 10});
      Status st = p.feed(c.start);
      std::string chunk(piece, c.filler);
      size_t fed = 0;
      while (st && fed < (64u << 10)) {
        st = p.feed(chunk);
        fed += piece;
      }
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
      // Refusal must come within one piece past the cap, and buffering must stay within one piece
      // plus 64 bytes.
      EXPECT_LE(fed, (16u << 10) + piece) << c.name;
      EXPECT_LE(p.peakBuffered(), (16u << 10) + piece + 64) << c.name;
    }
  }
}

TEST(Multipart, BoundaryComesFromTheContentType) {
  // An unquoted boundary is taken as written, leading dashes included.
  EXPECT_EQ(multipartBoundary("multipart/form-data; boundary=----WebKitFormBoundaryA1").value_or(""),
            "----WebKitFormBoundaryA1");
  // The media type is matched without regard to case, other parameters are skipped, and a quoted
  // boundary loses its quotes.
  EXPECT_EQ(multipartBoundary("Multipart/Form-Data; charset=utf-8; boundary=\"a b\"").value_or(""), "a b");
  EXPECT_FALSE(multipartBoundary("multipart/form-data"));
  // A boundary parameter on a type other than multipart/form-data gives no boundary.
  EXPECT_FALSE(multipartBoundary("application/x-www-form-urlencoded; boundary=x"));
}


TEST(Multipart, FilesOverTheMemoryBudgetSpillAndAreRemovedWithTheLastReference) {
  auto dir = std::filesystem::temp_directory_path() / ("mq-mp-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string big(5000, 'x');
  // The last byte differs so that a truncated or shifted read would not match.
  big[4999] = 'y';
  std::filesystem::path spilledPath;
  {
    MultipartParser p("B", MultipartLimits{.maxMemory = 1000, .tempDir = dir});
    std::string body = filePartBody({{"small.txt", std::string(600, 's')}, {"big.bin", big}, {"second.txt", std::string(600, 't')}});
    // The body is fed in 512-byte pieces.
    for (size_t i = 0; i < body.size(); i += 512) ASSERT_TRUE(p.feed(std::string_view(body).substr(i, 512)));
    ASSERT_TRUE(p.finish());
    // The first file (600 bytes) fits the 1000-byte budget and stays in memory; the 5000-byte file
    // spills, and the third needs 600 of the 400 left, so 5000 + 600 spill.
    EXPECT_EQ(p.spilledBytes(), 5000u + 600u);
    MultipartForm f = p.take();
    const auto& parts = f.files.at("f");
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_TRUE(parts[0].inMemory());
    EXPECT_FALSE(parts[1].inMemory());
    // The budget left after the first file is 400 bytes: the third must spill too.
    EXPECT_FALSE(parts[2].inMemory());
    EXPECT_EQ(parts[1].readAll().value_or(""), big);
    // open streams the spilled file separately from readAll, and both must return the same bytes.
    auto in = parts[1].open();
    ASSERT_TRUE(in);
    std::string streamed((std::istreambuf_iterator<char>(*in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(streamed, big);
    spilledPath = parts[1].spilled->path();
    EXPECT_TRUE(std::filesystem::exists(spilledPath));
    FilePart kept = parts[1];  // a copy keeps the file alive
    // Clearing the form drops its references, but the copy in kept still holds the file, which is
    // removed only when kept leaves the block.
    f = {};
    EXPECT_TRUE(std::filesystem::exists(spilledPath));
  }
  EXPECT_FALSE(std::filesystem::exists(spilledPath));
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::filesystem::remove_all(dir);
}

// Counts this process's open descriptors by listing /proc/self/fd, so the test needs a Linux
// /proc.
size_t openDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

// Many spilled files in one form hold no descriptor once their parts end;
// each is opened again, by path, when read.
TEST(Multipart, SpilledFilesHoldNoDescriptors) {
  auto dir = std::filesystem::temp_directory_path() / ("mq-mp-fd-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::vector<std::pair<std::string, std::string>> files;
  // 200 ten-byte files cycling through 'a' to 'z'; with maxMemory 0 below, every one spills.
  for (int i = 0; i < 200; ++i) files.emplace_back(std::to_string(i), std::string(10, static_cast<char>('a' + i % 26)));
  size_t before = openDescriptors();
  {
    MultipartParser p("B", MultipartLimits{.maxMemory = 0, .tempDir = dir});
    ASSERT_TRUE(p.feed(filePartBody(files)));
    ASSERT_TRUE(p.finish());
    // No descriptor stays open for the 200 spilled files once finish returns.
    EXPECT_EQ(openDescriptors(), before);
    MultipartForm f = p.take();
    ASSERT_EQ(f.files["f"].size(), 200u);
    const FilePart& last = f.files["f"].back();
    ASSERT_FALSE(last.inMemory());
    auto in = last.open();
    ASSERT_TRUE(in);
    std::string got((std::istreambuf_iterator<char>(*in)), std::istreambuf_iterator<char>());
    // 199 % 26 is 17, so the last file holds ten 'r' characters.
    EXPECT_EQ(got, std::string(10, static_cast<char>('a' + 199 % 26)));
  }
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::filesystem::remove_all(dir);
}

TEST(Multipart, AbandonedParseLeavesNoTemporaryFiles) {
  auto dir = std::filesystem::temp_directory_path() / ("mq-mp-abandon-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    MultipartParser p("B", MultipartLimits{.maxMemory = 10, .tempDir = dir});
    // The file part has no closing delimiter, and its 1000 bytes exceed maxMemory 10, so they are
    // on disk before finish fails.
    ASSERT_TRUE(p.feed("--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\n" + std::string(1000, 'a')));
    EXPECT_FALSE(std::filesystem::is_empty(dir));
    EXPECT_FALSE(p.finish());
  }
  // Destroying the parser with its part unfinished removes the temporary file.
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::filesystem::remove_all(dir);
}

TEST(Multipart, TextFieldsCountAgainstMemory) {
  std::string body = "--B\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\n" + std::string(2000, 'v') + "\r\n--B--\r\n";
  // Text fields may use the memory budget plus 10 MiB of headroom, like Go.
  EXPECT_TRUE(parseMultipart(body, "B", MultipartLimits{.maxMemory = 0}));
  // 10 MiB plus 10 bytes exceeds maxMemory 0 plus the 10 MiB of headroom even before the name's
  // cost is added.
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
  // A fixed seed gives every run the same forms, so a failing round can be replayed.
  std::mt19937 rng(20260101);
  const std::string boundary = "q1w2e3";
  // Joining these atoms at random puts the delimiter itself, near misses of it, lone CR or LF, and
  // NUL into the content.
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
      // Only three names are drawn, so repeated names and the order of their values are exercised.
      std::string name = "f" + std::to_string(rng() % 3);
      bool isFile = rng() % 2;
      std::string content = randomText(40);
      // A real delimiter inside the content would end the part early (the
      // blank line before the content counts as its line start); a client
      // picks its boundary so that this never happens.
      std::string probe = "\r\n" + content + "\r\n", delim = "\r\n--" + boundary;
      bool clash = false;
      for (size_t at = probe.find(delim); at != std::string::npos; at = probe.find(delim, at + 1))
        if (at + delim.size() >= probe.size() || probe[at + delim.size()] != 'x') clash = true;
      // A clashing part is left out of both the body and the expected list, so a round may hold
      // fewer than n parts.
      if (clash) continue;
      parts.emplace_back(name, content, isFile);
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"" +
              (isFile ? "; filename=\"x.bin\"" : "") + "\r\n\r\n" + content + "\r\n";
    }
    // Half the rounds add random text after the closing delimiter, which must be ignored.
    body += "--" + boundary + "--\r\n" + (rng() % 2 ? randomText(5) : "");
    // In half the rounds maxMemory is 64 bytes, so longer file contents spill; 1 MiB keeps every
    // file in memory.
    MultipartParser p(boundary, MultipartLimits{.maxMemory = rng() % 2 ? 64u : 1u << 20});
    for (size_t i = 0; i < body.size();) {
      size_t step = 1 + rng() % 30;
      ASSERT_TRUE(p.feed(std::string_view(body).substr(i, step))) << "round " << round;
      i += step;
    }
    ASSERT_TRUE(p.finish()) << "round " << round;
    MultipartForm f = p.take();
    // Per-name counters walk the parsed values and files in the order the parts were encoded.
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
