/*
 * Implements the Response body, which comes from one of three sources: the owned body_, a shared
 * string, or a byte range of an open file. setFile, setSharedBody, text, json, redirect and reset
 * each clear the other sources, so body() and contentLength() report a single body. mutableBody()
 * copies a shared body into body_ on the first change and leaves the shared bytes untouched for
 * other responses. text, json and redirect set status, Content-Type and body together; statusText
 * maps codes to reason phrases.
 */
#include "http/response.h"

#include <unistd.h>

namespace mq::http {

FileHandle::~FileHandle() {
  // -1 marks an empty handle; a move leaves -1 behind, so each descriptor is closed by one handle
  // only.
  if (fd_ >= 0) ::close(fd_);
}

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  // Without the self-check a self-move would close the descriptor it is about to keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void Response::setFile(FileHandle file, uint64_t offset, uint64_t length) {
  // The file range replaces any in-memory body; contentLength() then reports `length`.
  file_ = std::make_unique<FileBody>(FileBody{std::move(file), offset, length});
  body_.clear();
  shared_.reset();
}

void Response::setSharedBody(std::shared_ptr<const std::string> body) {
  body_.clear();
  shared_ = std::move(body);
  file_.reset();
}

std::string& Response::mutableBody() {
  // Copy-on-write: the shared string is copied once and dropped, so later writes touch only this
  // response's body_.
  if (shared_) {
    body_ = *shared_;
    shared_.reset();
  }
  return body_;
}

void Response::setCookie(const Cookie& c) {
  std::string v = serializeCookie(c);
  // An empty serialization adds no header at all.
  if (!v.empty()) headers_.add("Set-Cookie", v);
}

void Response::deleteCookie(std::string name, std::string path) { setCookie(expiredCookie(std::move(name), std::move(path))); }

void Response::text(int status, std::string body) {
  status_ = status;
  headers_.set("Content-Type", "text/plain; charset=utf-8");
  body_ = std::move(body);
  shared_.reset();
  file_.reset();
}

void Response::json(int status, std::string body) {
  status_ = status;
  headers_.set("Content-Type", "application/json; charset=utf-8");
  body_ = std::move(body);
  shared_.reset();
  file_.reset();
}

void Response::redirect(int status, std::string_view location) {
  status_ = status;
  headers_.set("Location", location);
  headers_.set("Content-Type", "text/html; charset=utf-8");
  // The body's href is HTML-escaped, while the Location header keeps the raw value: "/a?x=1&y=2"
  // becomes href "/a?x=1&amp;y=2", and 301 gives the text "Moved Permanently" (empty for an
  // unknown code).
  std::string esc;
  for (char c : location) {
    switch (c) {
      case '<': esc += "&lt;"; break;
      case '>': esc += "&gt;"; break;
      case '&': esc += "&amp;"; break;
      case '"': esc += "&#34;"; break;
      case '\'': esc += "&#39;"; break;
      default: esc += c;
    }
  }
  body_ = "<a href=\"" + esc + "\">" + std::string(statusText(status)) + "</a>.\n\n";
  shared_.reset();
  file_.reset();
}

void Response::reset() {
  // Back to the default 200 with no headers and no body of any kind.
  status_ = 200;
  headers_.clear();
  body_.clear();
  shared_.reset();
  file_.reset();
}

std::string_view statusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // Unknown codes give empty text, not an error.
    default: return {};
  }
}

}  // namespace mq::http
