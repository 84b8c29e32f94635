#pragma once
// Framing of a chunked request body, judged on whole lines so that the
// verdict never depends on how the network splits the bytes.
//
// Beast's parser judges a chunk-size line it has only part of differently
// from the same line read whole (an unclosed quoted extension value is let
// through whole and refused in pieces). ChunkFramer follows the framing of
// the raw body stream alongside the parser: it checks every complete
// chunk-size line against chunkLineSize() and tells how many bytes of the
// stream may be handed to the parser, holding back a chunk-size line (and
// the line end of the chunk before it) until the line is complete. The
// trailer section after the last chunk is passed through untouched.
//
// Limits: a chunk-size line longer than maxLine bytes (line end included)
// is refused as soon as the cap is passed. Memory: the pending line only.
// Not thread-safe; one framer per request body.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mq::http {

// The size of a chunk-size line without its CRLF, per RFC 9112:
//   chunk-size [ chunk-ext ], chunk-size = 1*HEXDIG,
//   chunk-ext = *( BWS ";" BWS token [ BWS "=" BWS ( token / quoted-string ) ] )
// nullopt when the line does not match (or the size does not fit 64 bits).
std::optional<uint64_t> chunkLineSize(std::string_view line);

class ChunkFramer {
 public:
  explicit ChunkFramer(size_t maxLine) : maxLine_(maxLine) {}

  // Follows the next bytes of the body stream (every byte once, in order).
  // The framer fails on a bad or too long chunk-size line, or when the
  // bytes after a chunk's data are not CRLF; it then holds back everything
  // from that line on, and stays failed.
  void scan(std::string_view more);
  bool failed() const { return state_ == State::Failed; }

  // Bytes from the start of the stream that may go to the parser. Once the
  // parser has taken them all and needs more while the framer has failed,
  // the body is malformed: the failure comes at the same point of the
  // decoded body however the stream was split.
  uint64_t ready() const { return state_ == State::Data || state_ == State::Trailer ? scanned_ : held_; }

 private:
  enum class State { Line, Data, DataEnd, Trailer, Failed };
  size_t maxLine_;
  State state_ = State::Line;
  uint64_t scanned_ = 0;    // bytes scanned so far
  uint64_t held_ = 0;       // where the held-back line (or the chunk's line end before it) starts
  uint64_t remaining_ = 0;  // data bytes left in the current chunk
  std::string line_;        // the pending chunk-size line, line end included so far
  int crlf_ = 0;            // bytes of the CRLF after a chunk's data seen so far
};

}  // namespace mq::http
