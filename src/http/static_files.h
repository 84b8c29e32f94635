#pragma once
// Static files from the embedded tree or from a directory on disk:
// content type by extension, Last-Modified / If-Modified-Since (304),
// single byte ranges (206, unsatisfiable 416), no directory listings and
// no way out of the root (".." segments and symlinks leading outside → 404).
// Files on disk are streamed, never read whole into memory.
#include <filesystem>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"
#include "http/router.h"

namespace mq::http {

struct StaticSource {
  enum class Kind { Embedded, Directory };
  Kind kind = Kind::Embedded;
  std::string embeddedPrefix;  // Embedded: looked up as prefix + relative path, e.g. "static/"
  std::filesystem::path root;  // Directory: the root folder
  bool rootResolved = false;   // root is already absolute with symlinks resolved

  static StaticSource embedded(std::string prefix) { return {Kind::Embedded, std::move(prefix), {}, false}; }
  static StaticSource directory(std::filesystem::path root) { return {Kind::Directory, {}, std::move(root), false}; }
};

// Answers `req` with the file at `relativePath` (slash-separated, already
// percent-decoded, without a leading "/") of `source`, or 404.
void serveStatic(const Request& req, Response& res, const StaticSource& source,
                 std::string_view relativePath);

// A handler serving req.path() with `stripPrefix` (e.g. "/static/") removed.
// A directory root that exists now is resolved once, not per request.
Handler fileServer(StaticSource source, std::string stripPrefix);

// The Content-Type for a file name's extension; "application/octet-stream"
// when unknown.
std::string_view contentTypeFor(std::string_view fileName);

// HTTP dates: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate(int64_t unixSeconds);
// Parses the three HTTP date forms; false when none fits.
bool parseHttpDate(std::string_view text, int64_t& unixSeconds);

}  // namespace mq::http
