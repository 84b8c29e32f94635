#pragma once
// Streaming multipart/form-data parser with the results of Go's
// mime/multipart Reader.ReadForm.
//
// The body is fed in pieces of any size as it arrives from the socket; the
// result never depends on how it was cut. Besides the form's own content the
// parser holds at most one line (bounded by maxPartHeaderBytes) and a
// look-ahead the length of the boundary. Work is linear in the body size.
//
// Lines: the first boundary line ("--B", optional spaces or tabs, a line
// end) also sets the line ending of the whole body (CRLF, or LF when that
// line ends in LF alone). Preamble lines, boundary lines and a part's header
// block longer than maxPartHeaderBytes are refused as soon as the cap is
// passed. A part's body ends at line-end + "--B" followed by a space, tab,
// CR, LF or "--"; the rest of that line must be blank (next part) or "--"
// (end of form), anything else is an error. The line end of a part's blank
// header line also serves as the boundary's own: "\r\n\r\n--B" ends an
// empty part. Parts with Content-Transfer-Encoding: quoted-printable are
// decoded as Go decodes them (soft breaks removed, "=XX" escapes, trailing
// blanks dropped; a bad escape fails the form).
//
// Memory budget (maxMemory), counted like Go: text fields may use
// maxMemory + 10 MiB in total, each costing its name + 200 bytes + its
// value; a file costs its name, its headers (400 + per header name + 200 +
// values) and 100 bytes, plus its content while it stays in memory (file
// content in memory never exceeds maxMemory). A text field past the budget
// fails the form with "multipart 表单过大" (text never spills); a file past
// it spills to a temporary file. No descriptor stays open for a spilled file
// once its part has ended: FilePart::open() reopens it by path, and the file
// is removed when the last FilePart referring to it is destroyed (so with
// the request that carries it).
//
// Limits (each refusal sets tooLarge()): maxParts parts per form (like Go's
// 1000), maxSpilledBytes written to temporary files per form.
//
// Deliberate differences from Go: the body must end with its closing
// boundary (Go stops at a missing one only when the reader stops asking);
// only multipart/form-data is accepted; a header line without a colon is
// skipped instead of failing the form; a quoted-printable line longer than
// 4 KiB fails the form (Go's buffer size).
#include <cstdint>
#include <filesystem>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "http/forms.h"

namespace mq::http {

// A temporary file owned by this object: removed on destruction.
class TempFile {
 public:
  // Creates an empty file with a unique name in `dir`.
  static Result<std::unique_ptr<TempFile>> create(const std::filesystem::path& dir);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Appends bytes at the end of the file (reopening it if closed).
  Status append(std::string_view bytes);
  // Releases the descriptor; the file stays until destruction.
  Status close();

 private:
  TempFile(std::filesystem::path p, int fd) : path_(std::move(p)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
};

// One uploaded file of a multipart form.
struct FilePart {
  std::string field;        // form field name
  std::string filename;     // base name as the client sent it (UTF-8 kept)
  std::string contentType;  // the part's Content-Type, may be empty
  uint64_t size = 0;        // bytes of content
  std::string memory;       // the content, when not spilled
  std::shared_ptr<const TempFile> spilled;  // the content, when spilled

  bool inMemory() const { return !spilled; }
  // A stream reading the content from the start; null if the spilled file
  // cannot be opened. A spilled file is opened anew for each stream, which
  // holds its own descriptor only while it lives.
  std::unique_ptr<std::istream> open() const;
  // The whole content (reads the temporary file when spilled).
  Result<std::string> readAll() const;
};

struct MultipartForm {
  Values values;                                                  // text fields
  std::map<std::string, std::vector<FilePart>, std::less<>> files;  // file parts by field
};

struct MultipartLimits {
  uint64_t maxMemory = 32ull << 20;  // bytes of fields and files held in memory
  std::filesystem::path tempDir{};   // empty: the system temporary directory
  size_t maxPartHeaderBytes = 16 << 10;  // a part's headers; any preamble or boundary line
  size_t maxParts = 1000;
  uint64_t maxSpilledBytes = 512ull << 20;  // file content written to temporary files
};

// The boundary parameter of a multipart/form-data Content-Type; an error
// when the type is not multipart/form-data or has no boundary.
Result<std::string> multipartBoundary(std::string_view contentType);

class MultipartParser {
 public:
  MultipartParser(std::string boundary, MultipartLimits limits);
  ~MultipartParser();
  MultipartParser(const MultipartParser&) = delete;
  MultipartParser& operator=(const MultipartParser&) = delete;

  // Consumes the next piece of the body. After an error the parser stays
  // failed and every later call returns the same error.
  Status feed(std::string_view bytes);
  // Declares the end of the body: an error unless the closing boundary has
  // been seen.
  Status finish();
  // After an error: whether a size limit (memory budget, parts, spilled
  // bytes) refused the form rather than a malformed body (413 vs 400).
  bool tooLarge() const { return tooLarge_; }
  // The parsed form (valid after finish() succeeded).
  MultipartForm take();

  // Bytes of field and file content currently held in memory.
  uint64_t memoryUsed() const { return memUsed_; }
  // Most bytes ever held besides the form's content: the look-ahead
  // (bounded by the boundary length plus the largest piece fed) and the
  // line being read (bounded by maxPartHeaderBytes).
  size_t peakBuffered() const { return peakBuffered_; }
  // Bytes of content written to temporary files.
  uint64_t spilledBytes() const { return spilledBytes_; }

 private:
  enum class State { Preamble, Headers, Body, BoundaryLine, Done, Failed };
  Status run(bool atEof);
  Status fail(std::string msg, bool tooLarge = false);
  Status lineDone(bool atEof);
  Status startPart();
  void parseHeaderLine(std::string_view line);
  Status beginBody();
  Status rawData(std::string_view bytes);
  Status partData(std::string_view bytes);
  Status endPart();
  bool isDelimiterLine(std::string_view line);
  bool isFinalLine(std::string_view line) const;

  std::string boundary_;  // "--" + boundary
  MultipartLimits limits_;
  State state_ = State::Preamble;
  std::string buf_;      // bytes held back between pieces (body look-ahead)
  std::string_view in_;  // what run() parses: buf_, or the caller's piece
  size_t pos_ = 0;       // consumed prefix of in_ (of buf_ between calls)
  std::string line_;     // the line being read (preamble, headers, boundary)
  std::string nl_ = "\r\n";  // line ending, settled by the first boundary line
  std::string delim_;        // nl_ + boundary_
  bool bodyStart_ = false;   // nothing of the current part's body seen yet
  Error error_;
  bool tooLarge_ = false;
  MultipartForm form_;
  size_t parts_ = 0;
  size_t headerBytes_ = 0;
  uint64_t valueBudget_ = 0;  // Go's maxMemoryBytes: everything held in memory
  uint64_t fileBudget_ = 0;   // Go's maxFileMemoryBytes: in-memory file content
  // the part being read
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string partName_;
  bool isFile_ = false;
  struct QuotedPrintable;
  std::unique_ptr<QuotedPrintable> qp_;  // set while a quoted-printable part is read
  FilePart cur_;
  std::unique_ptr<TempFile> spill_;
  std::string value_;
  uint64_t memUsed_ = 0;
  size_t peakBuffered_ = 0;
  uint64_t spilledBytes_ = 0;
};

// Parses a complete body held in memory.
Result<MultipartForm> parseMultipart(std::string_view body, std::string_view boundary,
                                     MultipartLimits limits = {});

}  // namespace mq::http
