/*
 * Serves static files from either embedded data or a directory on disk, answering conditional
 * requests with 304 and single byte ranges with 206 or 416. fileServer resolves a directory root
 * once and returns a handler that strips a path prefix and calls serveStatic. serveStatic rejects
 * unsafe relative paths, finds the bytes and passes them to serveContent, which sets headers and
 * picks the status before a callback from each source attaches the body. httpDate and
 * parseHttpDate convert between Unix seconds and HTTP date text.
 */
#include "http/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/embedded.h"

namespace mq::http {

namespace {

constexpr std::array<const char*, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Embedded files carry no time of their own; they are as new as the process.
const int64_t kStartTime = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();

// An embedded file as a shared body, made on its first request: every later
// answer sends the same bytes without copying them. Only paths found among
// the embedded files come here, so the table is bounded by them.
std::shared_ptr<const std::string> sharedEmbedded(const std::string& path, std::string_view data) {
  // The mutex guards the static map because handlers run on many threads; entries live for the
  // whole process and are never removed.
  static std::mutex mu;
  static std::unordered_map<std::string, std::shared_ptr<const std::string>> made;
  std::lock_guard lock(mu);
  // operator[] inserts an empty pointer on first lookup, so the check below builds each path's
  // body once.
  auto& slot = made[path];
  if (!slot) slot = std::make_shared<const std::string>(data);
  return slot;
}

// Compares only the first three characters against each abbreviation, case-sensitively; no match
// gives -1, which toUnix rejects.
int monthIndex(const char* m) {
  for (int i = 0; i < 12; ++i)
    if (std::strncmp(m, kMonths[i], 3) == 0) return i;
  return -1;
}

// Rejects month -1 and any day, hour, minute or second above its bound; a second of 60 allows a
// leap second.
bool toUnix(int year, int mon, int day, int h, int mi, int s, int64_t& out) {
  if (mon < 0 || day < 1 || day > 31 || h > 23 || mi > 59 || s > 60) return false;
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = mon;
  t.tm_mday = day;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  // timegm reads the fields as UTC, so the local time zone never shifts the result.
  out = static_cast<int64_t>(timegm(&t));
  return true;
}

// Every rejection in this file answers through here, so a missing file, an unsafe path and a path
// outside the root look the same to the client.
void notFound(Response& res) {
  res.headers().set("X-Content-Type-Options", "nosniff");
  res.text(404, "404 page not found\n");
}

struct Range {
  uint64_t start = 0, length = 0;
};

// None means no Range header; One leaves a satisfiable range in r; Unsatisfiable is answered 416;
// Ignore means several ranges, answered as a full 200.
enum class RangeResult { None, One, Unsatisfiable, Ignore };

// A single "bytes=" range of a file of `size` bytes. Several ranges are
// answered with the whole file, which HTTP allows.
RangeResult parseRange(std::string_view h, uint64_t size, Range& r) {
  if (h.empty()) return RangeResult::None;
  // A unit other than bytes is treated as unsatisfiable rather than ignored.
  if (!h.starts_with("bytes=")) return RangeResult::Unsatisfiable;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return RangeResult::Ignore;
  h = trimASCIISpace(h);
  size_t dash = h.find('-');
  if (dash == std::string_view::npos) return RangeResult::Unsatisfiable;
  auto num = [](std::string_view s, uint64_t& v) {
    // At most 19 digits keeps v * 10 + digit inside uint64_t, whose maximum has 20 digits.
    if (s.empty() || s.size() > 19) return false;
    v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
  };
  std::string_view a = trimASCIISpace(h.substr(0, dash)), b = trimASCIISpace(h.substr(dash + 1));
  // Suffix form "-n" asks for the last n bytes: for a 1000-byte file, "bytes=-200" gives start
  // 800, length 200; n beyond the file is clamped to the whole file.
  if (a.empty()) {
    uint64_t n;
    // A zero suffix or an empty file leaves no byte to send.
    if (!num(b, n) || n == 0 || size == 0) return RangeResult::Unsatisfiable;
    if (n > size) n = size;
    r.start = size - n;
    r.length = n;
    return RangeResult::One;
  }
  uint64_t s;
  // A start at or past the end is unsatisfiable; "bytes=5-" on a 10-byte file keeps the default
  // end 9, giving length 5.
  if (!num(a, s) || s >= size) return RangeResult::Unsatisfiable;
  uint64_t e = size - 1;
  if (!b.empty()) {
    if (!num(b, e) || e < s) return RangeResult::Unsatisfiable;
    // An end beyond the file is clamped: "bytes=0-999" on a 100-byte file yields bytes 0 to 99,
    // length 100.
    if (e >= size) e = size - 1;
  }
  r.start = s;
  r.length = e - s + 1;
  return RangeResult::One;
}

// Shared by both sources: conditional and range handling. `sendBytes`
// attaches bytes [start, start+len) as the body.
template <class Send>
void serveContent(const Request& req, Response& res, std::string_view name, uint64_t size, int64_t mtime,
                  Send&& sendBytes) {
  // An mtime of zero or less means no known time, so neither Last-Modified nor a 304 is produced.
  if (mtime > 0) res.headers().set("Last-Modified", httpDate(mtime));
  bool getLike = req.method() == "GET" || req.method() == "HEAD";
  if (getLike && mtime > 0) {
    std::string_view ims = req.header("If-Modified-Since");
    int64_t since;
    // If-Modified-Since counts only when If-None-Match is absent; 304 goes out when the file is
    // not newer than the given date, compared in whole seconds.
    if (!ims.empty() && req.header("If-None-Match").empty() && parseHttpDate(ims, since) && mtime <= since) {
      res.setStatus(304);
      return;
    }
  }
  res.headers().set("Content-Type", contentTypeFor(name));
  res.headers().set("Accept-Ranges", "bytes");
  Range r;
  // Only GET and HEAD look at Range; any other method gets the whole body with 200.
  switch (getLike ? parseRange(req.header("Range"), size, r) : RangeResult::None) {
    case RangeResult::Unsatisfiable:
      res.headers().set("Content-Range", fmt::format("bytes */{}", size));
      res.headers().set("X-Content-Type-Options", "nosniff");
      res.text(416, "invalid range: failed to overlap\n");
      return;
    case RangeResult::One:
      res.setStatus(206);
      // The end in Content-Range is inclusive: start 800, length 200 of 1000 gives "bytes
      // 800-999/1000".
      res.headers().set("Content-Range", fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size));
      sendBytes(r.start, r.length);
      return;
    case RangeResult::None:
    case RangeResult::Ignore:
      res.setStatus(200);
      sendBytes(0, size);
      return;
  }
}

// Accepts only paths whose every slash-separated segment is non-empty and not "." or ".."; the
// loop runs i up to size so the last segment is checked too, e.g. "a/b" checks "a", then "b",
// ending with i at 4.
bool safeRelative(std::string_view rel) {
  if (rel.empty() || rel.back() == '/' || rel.front() == '/') return false;
  if (rel.find('\0') != std::string_view::npos || rel.find('\\') != std::string_view::npos) return false;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view seg = rel.substr(i, j - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

// Formats the fixed GMT form, e.g. 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string httpDate(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Tries the three HTTP date forms in turn; a two-digit year from the second form maps 70 to 99
// onto 19xx and 00 to 69 onto 20xx.
bool parseHttpDate(std::string_view text, int64_t& out) {
  // The copy gives sscanf the NUL-terminated string a string_view does not guarantee.
  std::string s(text);
  char wd[16] = {}, mon[4] = {};
  int day, year, h, mi, sec;
  // RFC 1123: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (std::sscanf(s.c_str(), "%3s, %d %3s %d %d:%d:%d GMT", wd, &day, mon, &year, &h, &mi, &sec) == 7)
    return toUnix(year, monthIndex(mon), day, h, mi, sec, out);
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  if (std::sscanf(s.c_str(), "%15[A-Za-z], %d-%3s-%d %d:%d:%d GMT", wd, &day, mon, &year, &h, &mi, &sec) == 7)
    return toUnix(year < 100 ? year + (year < 70 ? 2000 : 1900) : year, monthIndex(mon), day, h, mi, sec, out);
  // asctime: "Sun Nov  6 08:49:37 1994"
  if (std::sscanf(s.c_str(), "%3s %3s %d %d:%d:%d %d", wd, mon, &day, &h, &mi, &sec, &year) == 7)
    return toUnix(year, monthIndex(mon), day, h, mi, sec, out);
  return false;
}

// Looks only at the last dot after the last slash, lowercased: "A.CSS" gets text/css, while
// "dir.v2/file" falls back to application/octet-stream like any unknown extension.
std::string_view contentTypeFor(std::string_view fileName) {
  size_t dot = fileName.rfind('.');
  size_t slash = fileName.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string ext(fileName.substr(dot));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static const std::pair<const char*, const char*> kTypes[] = {
      {".css", "text/css; charset=utf-8"},      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},     {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},    {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},                {".webp", "image/webp"},
      {".png", "image/png"},                    {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                  {".gif", "image/gif"},
      {".ico", "image/vnd.microsoft.icon"},     {".avif", "image/avif"},
      {".bmp", "image/bmp"},                    {".mp4", "video/mp4"},
      {".webm", "video/webm"},                  {".mov", "video/quicktime"},
      {".m4v", "video/x-m4v"},                  {".ogg", "audio/ogg"},
      {".mp3", "audio/mpeg"},                   {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},              {".zip", "application/zip"},
      {".woff", "font/woff"},                   {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},                     {".otf", "font/otf"},
  };
  for (const auto& [e, t] : kTypes)
    if (ext == e) return t;
  return "application/octet-stream";
}

void serveStatic(const Request& req, Response& res, const StaticSource& source, std::string_view rel) {
  if (!safeRelative(rel)) return notFound(res);

  if (source.kind == StaticSource::Kind::Embedded) {
    // Embedded files are looked up by embeddedPrefix joined directly to the relative path.
    std::string path = source.embeddedPrefix + std::string(rel);
    auto data = embedded::find(path);
    if (!data) return notFound(res);
    serveContent(req, res, rel, data->size(), kStartTime, [&](uint64_t start, uint64_t len) {
      // A whole-file answer shares the cached bytes; a range copies only its slice.
      if (start == 0 && len == data->size()) res.setSharedBody(sharedEmbedded(path, *data));
      else res.setBody(std::string(data->substr(start, len)));
    });
    return;
  }

  std::error_code ec;
  // The root is canonicalised on each request only when fileServer could not resolve it up front.
  auto root = source.rootResolved ? source.root : std::filesystem::canonical(source.root, ec);
  if (ec) return notFound(res);
  auto full = root / std::filesystem::path(std::string(rel));
  // O_NONBLOCK: a FIFO planted in the folder must not hang the open; it has
  // no effect on reading a regular file.
  FileHandle fh(::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fh) return notFound(res);
  // Where the file really is, symlinks resolved: it must lie inside the root.
  char real[PATH_MAX];
  // The check reads the descriptor already opened, so the file whose location is checked is the
  // one sent.
  std::string link = "/proc/self/fd/" + std::to_string(fh.get());
  // readlink does not NUL-terminate; n alone bounds realPath.
  ssize_t n = ::readlink(link.c_str(), real, sizeof real - 1);
  if (n <= 0) return notFound(res);
  std::string_view realPath(real, static_cast<size_t>(n));
  std::string rootText = root.string();
  // The trailing slash stops a sibling such as "/srv/www2" from matching the root "/srv/www".
  if (!rootText.ends_with('/')) rootText += '/';
  if (!realPath.starts_with(rootText)) return notFound(res);
  struct stat st {};
  // Only regular files are served; directories, FIFOs and devices get 404, and the size comes from
  // the same descriptor that will be sent.
  if (::fstat(fh.get(), &st) != 0 || !S_ISREG(st.st_mode)) return notFound(res);
  serveContent(req, res, rel, static_cast<uint64_t>(st.st_size), static_cast<int64_t>(st.st_mtime),
               [&](uint64_t start, uint64_t len) { res.setFile(std::move(fh), start, len); });
}

// Canonicalises a directory root once here; on failure the root stays unresolved and serveStatic
// retries per request. With prefix "/static/", the path "/static/app.js" is served as "app.js",
// and any path outside the prefix gets 404.
Handler fileServer(StaticSource source, std::string stripPrefix) {
  if (source.kind == StaticSource::Kind::Directory && !source.rootResolved) {
    std::error_code ec;
    auto resolved = std::filesystem::canonical(source.root, ec);
    if (!ec) {
      source.root = std::move(resolved);
      source.rootResolved = true;
    }
  }
  return [source = std::move(source), prefix = std::move(stripPrefix)](Request& req, Response& res) {
    std::string_view p = req.path();
    if (!p.starts_with(prefix)) return notFound(res);
    serveStatic(req, res, source, p.substr(prefix.size()));
  };
}

}  // namespace mq::http
