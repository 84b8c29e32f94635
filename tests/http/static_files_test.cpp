/*
 * Checks the static file handler end to end: files served from a temporary directory or the
 * embedded tree, paths that must stay inside the root, byte ranges, If-Modified-Since, content
 * types, HTTP dates, and the same files fetched through a real server socket. `UploadDir` builds a
 * fresh tree for each test and deletes it afterwards. `serve()` calls `serveStatic` directly, with
 * no router or network. Files on disk come back as an open descriptor plus offset and length
 * rather than a body, so `fileContent` reads that slice to compare bytes.
 */
#include "http/static_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "core/embedded.h"
#include "http/raw_client.h"
#include "http/server.h"

namespace mq::http {
namespace {

namespace fs = std::filesystem;

// uploads/20260101/abc.webp with "0123456789", a sub-directory, a secret
// file beside the root and symlinks pointing in and out of the root.
struct UploadDir {
  // The process id in the name keeps concurrent test processes from sharing or deleting each
  // other's tree.
  fs::path base = fs::temp_directory_path() / ("mq-static-" + std::to_string(::getpid()));
  fs::path root = base / "uploads";
  UploadDir() {
    fs::create_directories(root / "20260101");
    std::ofstream(root / "20260101" / "abc.webp") << "0123456789";
    std::ofstream(root / "clip.MOV") << "mov";
    std::ofstream(base / "secret.txt") << "secret";
    // `escape.txt` lies inside the root by name but resolves outside it, and is expected to give
    // 404; `inside.mov` resolves inside the root and is served.
    fs::create_symlink(base / "secret.txt", root / "escape.txt");
    fs::create_symlink(root / "clip.MOV", root / "inside.mov");
  }
  ~UploadDir() { fs::remove_all(base); }
};

// `rel` goes to `serveStatic` as the path below the root, so the "/uploads/" prefix in the URL is
// never stripped here.
Response serve(const UploadDir& d, const std::string& rel, Headers h = {}, const std::string& method = "GET") {
  Request req = Request::make(method, "/uploads/" + rel, std::move(h));
  Response res;
  serveStatic(req, res, StaticSource::directory(d.root), rel);
  return res;
}

// `pread` reads at the given offset without moving the descriptor's position, so calling this
// twice on the same response returns the same bytes.
std::string fileContent(Response& res) {
  if (!res.file()) return res.body();
  std::string out(res.file()->length, '\0');
  EXPECT_EQ(::pread(res.file()->file.get(), out.data(), out.size(), static_cast<off_t>(res.file()->offset)),
            static_cast<ssize_t>(out.size()));
  return out;
}

// `clip.MOV` getting video/quicktime shows that extensions match case-insensitively. A directory,
// with or without a trailing slash, and an empty path are both 404 like a missing file.
TEST(StaticFiles, ServesFilesButNothingOutsideTheRoot) {
  UploadDir d;
  struct Case { std::string rel; int status; std::string content, type; };
  std::vector<Case> cases = {
      {"20260101/abc.webp", 200, "0123456789", "image/webp"},
      {"clip.MOV", 200, "mov", "video/quicktime"},
      {"inside.mov", 200, "mov", "video/quicktime"},
      {"escape.txt", 404, "", ""},
      {"../secret.txt", 404, "", ""},
      {"20260101/../../secret.txt", 404, "", ""},
      {"20260101", 404, "", ""},
      {"20260101/", 404, "", ""},
      {"", 404, "", ""},
      {"missing.webp", 404, "", ""},
  };
  for (auto& c : cases) {
    Response res = serve(d, c.rel);
    EXPECT_EQ(res.status(), c.status) << c.rel;
    if (c.status != 200) continue;
    EXPECT_TRUE(res.file() != nullptr) << "files on disk are streamed, not read: " << c.rel;
    EXPECT_EQ(fileContent(res), c.content) << c.rel;
    EXPECT_EQ(res.headers().get("Content-Type"), c.type) << c.rel;
    EXPECT_EQ(res.headers().get("Accept-Ranges"), "bytes");
  }
}

TEST(StaticFiles, RangesAndConditionalRequests) {
  UploadDir d;
  struct Case { std::string range; int status; std::string content, contentRange; };
  std::vector<Case> cases = {
      {"bytes=2-5", 206, "2345", "bytes 2-5/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=-100", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=5-2", 416, "", "bytes */10"},
      {"items=1-2", 416, "", "bytes */10"},
      {"bytes=0-1,4-5", 200, "0123456789", ""},  // several ranges: the whole file
  };
  for (auto& c : cases) {
    Headers h;
    h.set("Range", c.range);
    Response res = serve(d, "20260101/abc.webp", h);
    EXPECT_EQ(res.status(), c.status) << c.range;
    EXPECT_EQ(res.headers().get("Content-Range"), c.contentRange) << c.range;
    // A 416 carries no content worth comparing.
    if (c.status != 416) {
      EXPECT_EQ(fileContent(res), c.content) << c.range;
    }
  }

  // Echoing the exact Last-Modified value must give 304 with no file attached. The date 1000
  // seconds after the epoch is older than the file, so the full 200 comes back.
  Response first = serve(d, "20260101/abc.webp");
  std::string lastModified(first.headers().get("Last-Modified"));
  ASSERT_FALSE(lastModified.empty());
  Headers same;
  same.set("If-Modified-Since", lastModified);
  Response notModified = serve(d, "20260101/abc.webp", same);
  EXPECT_EQ(notModified.status(), 304);
  EXPECT_FALSE(notModified.file());
  Headers older;
  older.set("If-Modified-Since", httpDate(1000));
  EXPECT_EQ(serve(d, "20260101/abc.webp", older).status(), 200);
}

TEST(StaticFiles, EmbeddedTreeUsesProcessStartAsModificationTime) {
  auto all = embedded::all();
  if (all.empty()) GTEST_SKIP() << "no embedded files in this build";
  const auto& f = all.front();
  Request req = Request::make("GET", "/" + std::string(f.path));
  Response res;
  serveStatic(req, res, StaticSource::embedded(""), f.path);
  EXPECT_EQ(res.status(), 200);
  EXPECT_EQ(res.body(), f.data);
  // Every answer sends the same kept bytes; changing one answer's body
  // afterwards (an error frame, a plugin) leaves the others alone.
  Response other;
  serveStatic(req, other, StaticSource::embedded(""), f.path);
  // Equal `data()` pointers mean both responses refer to the same stored bytes rather than to
  // separate copies.
  EXPECT_EQ(other.body().data(), res.body().data());
  other.mutableBody() += "x";
  EXPECT_EQ(res.body(), f.data);
  // `contentLength` follows the edited body: one byte more than the embedded data.
  EXPECT_EQ(other.contentLength(), f.data.size() + 1);
  Headers h;
  h.set("If-Modified-Since", std::string(res.headers().get("Last-Modified")));
  Request again = Request::make("GET", "/" + std::string(f.path), h);
  Response res2;
  // A second request sends back the first Last-Modified and gets 304, so both answers report the
  // same time.
  serveStatic(again, res2, StaticSource::embedded(""), f.path);
  EXPECT_EQ(res2.status(), 304);

  Response missing;
  // Under the "static/" prefix no such name exists, so the embedded source gives 404.
  serveStatic(req, missing, StaticSource::embedded("static/"), "no-such-file.css");
  EXPECT_EQ(missing.status(), 404);
}

TEST(StaticFiles, TypesAndDates) {
  EXPECT_EQ(contentTypeFor("app.css"), "text/css; charset=utf-8");
  EXPECT_EQ(contentTypeFor("app.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(contentTypeFor("a.svg"), "image/svg+xml");
  EXPECT_EQ(contentTypeFor("v.m4v"), "video/x-m4v");
  EXPECT_EQ(contentTypeFor("f.woff2"), "font/woff2");
  // The dot in the directory name is not taken as an extension.
  EXPECT_EQ(contentTypeFor("dir.d/noext"), "application/octet-stream");
  EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  int64_t t = 0;
  // The same instant in the three date forms HTTP accepts must parse to 784111777.
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_TRUE(parseHttpDate(s, t)) << s;
    EXPECT_EQ(t, 784111777) << s;
  }
  EXPECT_FALSE(parseHttpDate("yesterday", t));
}

TEST(StaticFiles, FileBodiesOverTheWire) {
  UploadDir d;
  // 3 << 20 is 3145728 bytes. Every 4096th byte is a letter, so a chunk sent twice or in the wrong
  // place changes the body. For example, the letter at offset 4096 is 'b'.
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  std::ofstream(d.root / "big.mp4") << big;
  Router router;
  ASSERT_TRUE(router.handle("GET /uploads/", fileServer(StaticSource::directory(d.root), "/uploads/")));
  Server server(router.handler(), nullptr);
  // Port 0 lets the kernel pick a free port, which `server.port()` then reports.
  ASSERT_TRUE(server.listen("127.0.0.1:0"));
  server.start();
  testing::RawClient c(server.port());
  auto r = c.roundTrip("GET /uploads/big.mp4 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "video/mp4");
  EXPECT_TRUE(r.body == big);
  auto h = c.roundTrip("HEAD /uploads/big.mp4 HTTP/1.1\r\nHost: x\r\n\r\n", true);
  EXPECT_EQ(h.header("Content-Length"), std::to_string(big.size()));
  auto part = c.roundTrip("GET /uploads/big.mp4 HTTP/1.1\r\nHost: x\r\nRange: bytes=4096-4100\r\n\r\n");
  EXPECT_EQ(part.status, 206);
  // Range 4096-4100 is inclusive, five bytes starting at the 'b' marker.
  EXPECT_EQ(part.body, big.substr(4096, 5));
  auto nm = c.roundTrip("GET /uploads/big.mp4 HTTP/1.1\r\nHost: x\r\nIf-Modified-Since: " + h.header("Last-Modified") + "\r\n\r\n");
  EXPECT_EQ(nm.status, 304);
  // A 304 must carry no Content-Length.
  EXPECT_EQ(nm.header("Content-Length"), "");
  // Percent-encoded dots must still be refused after decoding.
  EXPECT_EQ(c.roundTrip("GET /uploads/%2e%2e/secret.txt HTTP/1.1\r\nHost: x\r\n\r\n").status, 404);
}

}  // namespace
}  // namespace mq::http
