#pragma once
// Drives Beast's request_parser over bytes held in memory the way the
// server drives it over a socket: the bytes arrive in deliveries of `step`
// bytes (as reads return them), the head within the header cap, then the
// body into a fixed chunk buffer, each decoded piece handed to `onBody`;
// a chunked body passes through the server's ChunkFramer first, which
// judges chunk-size lines whole. Shared by the fuzz targets that start
// from raw request bytes.
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "http/chunked.h"

namespace mq::fuzz {

using mq::http::ChunkFramer;

namespace bhttp = boost::beast::http;

enum class Feed { Done, Partial, HeadTooLarge, Bad, Stopped };

class RequestFeed {
 public:
  RequestFeed(std::string_view bytes, size_t step) : in_(bytes), step_(std::max<size_t>(step, 1)) {
    parser_.header_limit(kHeaderLimit);
    parser_.body_limit(std::numeric_limits<std::uint64_t>::max());
  }
  bhttp::request_parser<bhttp::buffer_body>& parser() { return parser_; }

  Feed head() {
    boost::beast::error_code ec;
    while (!parser_.is_header_done()) {
      if (Feed f = put(ec); f != Feed::Done) return f;
    }
    return Feed::Done;
  }

  // onBody(std::string_view piece) returns false to stop reading.
  template <class F>
  Feed body(F&& onBody) {
    boost::beast::error_code ec;
    if (parser_.chunked()) {
      framer_.emplace(kHeaderLimit);
      bodyStart_ = used_;
      framer_->scan(in_.substr(used_, avail_ - used_));
    }
    while (!parser_.is_done()) {
      parser_.get().body().data = chunk_;
      parser_.get().body().size = sizeof chunk_;
      Feed f = put(ec);
      size_t n = sizeof chunk_ - parser_.get().body().size;
      if (n && !onBody(std::string_view(chunk_, n))) return Feed::Stopped;
      if (f != Feed::Done) return f;
    }
    return Feed::Done;
  }

 private:
  Feed put(boost::beast::error_code& ec) {
    ec = {};
    size_t end = framer_ ? std::min<size_t>(avail_, bodyStart_ + framer_->ready()) : avail_;
    size_t n = parser_.put(boost::asio::buffer(in_.data() + used_, end - used_), ec);
    used_ += n;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec == bhttp::error::need_more || (!ec && n == 0 && !parser_.is_done() && used_ == end)) {
      if (framer_ && framer_->failed()) return Feed::Bad;  // as the server refuses it
      if (avail_ == in_.size()) return Feed::Partial;
      size_t old = avail_;
      avail_ = std::min(in_.size(), avail_ + step_);
      if (framer_) framer_->scan(in_.substr(old, avail_ - old));
      return Feed::Done;
    }
    if (ec == bhttp::error::header_limit) return Feed::HeadTooLarge;
    return ec ? Feed::Bad : Feed::Done;
  }

  static constexpr size_t kHeaderLimit = 16 << 10;
  std::string_view in_;
  size_t step_;
  std::optional<ChunkFramer> framer_;
  size_t bodyStart_ = 0;
  size_t used_ = 0, avail_ = 0;
  bhttp::request_parser<bhttp::buffer_body> parser_;
  char chunk_[4096];
};

}  // namespace mq::fuzz
