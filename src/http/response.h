#pragma once
// The response a handler fills. The server writes it after the handler
// returns: status line, headers (Content-Length and Date added), then
// either the in-memory body or a byte range of an open file streamed in
// chunks. A HEAD request gets the headers only. A shared body (bytes kept
// in memory for many answers, e.g. an embedded file) is sent without a copy;
// the first change to the body makes it the response's own.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/cookies.h"
#include "http/headers.h"

namespace mq::http {

// An open file descriptor, closed on destruction.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle();
  FileHandle(FileHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& o) noexcept;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Bytes [offset, offset+length) of an open file.
struct FileBody {
  FileHandle file;
  uint64_t offset = 0;
  uint64_t length = 0;
};

class Response {
 public:
  int status() const { return status_; }
  void setStatus(int code) { status_ = code; }
  Headers& headers() { return headers_; }
  const Headers& headers() const { return headers_; }

  // Appends to the in-memory body.
  void write(std::string_view bytes) { mutableBody().append(bytes); }
  void setBody(std::string body) {
    shared_.reset();
    body_ = std::move(body);
  }
  // Answers with `body` as it is, shared with other responses, not copied.
  void setSharedBody(std::shared_ptr<const std::string> body);
  const std::string& body() const { return shared_ ? *shared_ : body_; }
  std::string& mutableBody();

  // Sends `length` bytes of `file` from `offset` instead of the in-memory body.
  void setFile(FileHandle file, uint64_t offset, uint64_t length);
  const std::unique_ptr<FileBody>& file() const { return file_; }
  std::unique_ptr<FileBody>& file() { return file_; }
  // Bytes the body will have on the wire.
  uint64_t contentLength() const { return file_ ? file_->length : body().size(); }

  // Adds a Set-Cookie header.
  void setCookie(const Cookie& c);
  // Tells the browser to forget cookie `name` at `path`.
  void deleteCookie(std::string name, std::string path = "/");

  // status + "text/plain; charset=utf-8" + body.
  void text(int status, std::string body);
  // status + "application/json; charset=utf-8" + body (already JSON text).
  void json(int status, std::string body);
  // status (301, 302, 303, 307, 308) + Location, with a short HTML note
  // as the body (a relative location is sent as given).
  void redirect(int status, std::string_view location);

  // Resets status, headers and body (e.g. to replace a handler's partial answer).
  void reset();

 private:
  int status_ = 200;
  Headers headers_;
  std::string body_;
  std::shared_ptr<const std::string> shared_;  // when set, the body instead of body_
  std::unique_ptr<FileBody> file_;
};

// The reason phrase of a status code ("Not Found"); empty for unknown codes.
std::string_view statusText(int code);

}  // namespace mq::http
