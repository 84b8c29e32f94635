#pragma once
// Streaming multipart/form-data parser.
//
// The body is fed in pieces of any size as it arrives from the socket; the
// parser never holds more than one part's in-memory share plus a small
// look-ahead for the boundary. Text fields are kept in memory and count
// against the memory budget; file parts stay in memory while the budget
// lasts and are then spilled to a temporary file, which is deleted when the
// last FilePart referring to it is destroyed.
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
  // Appends bytes at the end of the file.
  Status append(std::string_view bytes);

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
  // cannot be opened.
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
  size_t maxPartHeaderBytes = 16 << 10;
  size_t maxParts = 10000;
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
  // The parsed form (valid after finish() succeeded).
  MultipartForm take();

  // Bytes of field and file content currently held in memory.
  uint64_t memoryUsed() const { return memUsed_; }
  // Most bytes the look-ahead buffer ever held (bounded by the boundary
  // length plus the largest piece fed).
  size_t peakBuffered() const { return peakBuffered_; }
  // Bytes of content written to temporary files.
  uint64_t spilledBytes() const { return spilledBytes_; }

 private:
  enum class State { Preamble, Headers, Body, Done, Failed };
  Status run(bool atEof);
  Status fail(std::string msg);
  Status startPart();
  void parseHeaderLine(std::string_view line);
  Status beginBody();
  Status partData(std::string_view bytes);
  Status endPart();

  std::string boundary_;  // "--" + boundary
  MultipartLimits limits_;
  State state_ = State::Preamble;
  std::string buf_;      // bytes held back between pieces
  std::string_view in_;  // what run() parses: buf_, or the caller's piece
  size_t pos_ = 0;       // consumed prefix of in_ (of buf_ between calls)
  bool prevNewline_ = true;  // the byte before buf_ ended a line (or none)
  std::string nl_;           // line ending chosen by the first boundary line
  std::string delim_;        // nl_ + boundary_
  Error error_;
  MultipartForm form_;
  size_t parts_ = 0;
  size_t headerBytes_ = 0;
  uint64_t valueBudget_ = 0;  // fields and in-memory files
  uint64_t fileBudget_ = 0;   // in-memory file content
  // the part being read
  std::string disposition_, partType_, partName_;
  bool isFile_ = false;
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
