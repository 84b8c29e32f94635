/*
 * Frames an HTTP/1.1 chunked body incrementally. chunkLineSize checks one chunk-size line: hex
 * digits, then optional ";name" or ";name=value" extensions, where the value is a token or a
 * quoted string; it returns the size. ChunkFramer::scan takes byte slices in any split and moves a
 * state machine: Line gathers bytes into line_, up to maxLine_; Data counts down remaining_;
 * DataEnd requires CRLF; Trailer only counts. scanned_ totals the bytes consumed across calls, and
 * held_ records it at the end of each chunk's data. Nothing in scan leaves Failed.
 */
#include "http/chunked.h"

#include <algorithm>

namespace mq::http {

namespace {

bool isTchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(c | 0x20);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Visible ASCII, space, tab or obs-text.
bool isQuotedByte(unsigned char c) { return c == '\t' || c == ' ' || (c >= 0x21 && c != 0x7f); }

}  // namespace

std::optional<uint64_t> chunkLineSize(std::string_view line) {
  size_t i = 0;
  uint64_t size = 0;
  for (; i < line.size() && hexValue(line[i]) >= 0; ++i) {
    // Any of the top four bits set means the next shift would overflow 64 bits, so a 17th
    // significant hex digit is rejected.
    if (size >> 60) return std::nullopt;
    size = size << 4 | static_cast<uint64_t>(hexValue(line[i]));
  }
  if (i == 0) return std::nullopt;
  auto blanks = [&] {
    while (i < line.size() && isBlank(line[i])) ++i;
  };
  auto token = [&] {
    size_t start = i;
    while (i < line.size() && isTchar(static_cast<unsigned char>(line[i]))) ++i;
    return i > start;
  };
  for (;;) {
    blanks();
    if (i == line.size()) return size;
    if (line[i] != ';') return std::nullopt;
    ++i;
    blanks();
    if (!token()) return std::nullopt;
    size_t afterName = i;
    blanks();
    // A name without '=' is a valueless extension, so the blanks are rewound and the loop then
    // expects ';' or the end of the line.
    if (i == line.size() || line[i] != '=') {
      i = afterName;
      continue;
    }
    ++i;
    blanks();
    if (i < line.size() && line[i] == '"') {
      for (++i;; ++i) {
        if (i == line.size()) return std::nullopt;  // never closed
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (c == '"') break;
        if (c == '\\') {
          if (++i == line.size() || !isQuotedByte(static_cast<unsigned char>(line[i]))) return std::nullopt;
        } else if (!isQuotedByte(c)) {
          return std::nullopt;
        }
      }
      ++i;
    } else if (!token()) {
      return std::nullopt;
    }
  }
}

void ChunkFramer::scan(std::string_view more) {
  size_t i = 0;
  while (i < more.size()) {
    switch (state_) {
      case State::Failed: return;
      // Trailer bytes after the zero chunk are counted but never parsed.
      case State::Trailer: scanned_ += more.size() - i; return;
      case State::Data: {
        // Takes whichever is smaller, the rest of the chunk or the rest of the slice. For example,
        // with remaining_ 10 and 4 bytes left, it consumes 4 and leaves 6.
        size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, more.size() - i));
        i += n, scanned_ += n, remaining_ -= n;
        if (remaining_ == 0) state_ = State::DataEnd, held_ = scanned_, crlf_ = 0;
        break;
      }
      case State::DataEnd: {
        char want = crlf_ == 0 ? '\r' : '\n';
        if (more[i] != want) {
          state_ = State::Failed;
          return;
        }
        ++i, ++scanned_;
        if (++crlf_ == 2) state_ = State::Line, line_.clear();
        break;
      }
      case State::Line: {
        size_t lf = more.find('\n', i);
        // Takes the bytes through the LF, or all of the slice when the line continues in a later
        // call.
        size_t take = (lf == std::string_view::npos ? more.size() : lf + 1) - i;
        if (line_.size() + take > maxLine_) {
          state_ = State::Failed;
          return;
        }
        line_.append(more.substr(i, take));
        i += take, scanned_ += take;
        if (lf == std::string_view::npos) break;
        std::optional<uint64_t> size;
        // The line must end in CRLF; a bare LF leaves size empty and fails.
        if (line_.size() >= 2 && line_[line_.size() - 2] == '\r')
          size = chunkLineSize(std::string_view(line_).substr(0, line_.size() - 2));
        if (!size) {
          state_ = State::Failed;
          return;
        }
        line_.clear();
        if (*size == 0) state_ = State::Trailer;
        else state_ = State::Data, remaining_ = *size;
        break;
      }
    }
  }
}

}  // namespace mq::http
