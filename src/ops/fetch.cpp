/*
 * Carries out the HTTP requests behind fetchBody, download and postJSON through one routine,
 * transfer, which checks the address with checkServiceURL again, configures a libcurl handle and
 * sorts its outcome into an answer or an error. The Sink on transfer's stack is shared with
 * onBody, which either appends to the answer's body or writes to the descriptor, counting bytes
 * against the limit. onHeader keeps the text after the code of the last status line.
 * checkServiceURL parses with libcurl's URL API and admits https, or http only to a host that
 * isLoopbackHost accepts.
 */
#include "ops/fetch.h"

#include <arpa/inet.h>
#include <cerrno>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/ascii.h"
#include "core/curl.h"

namespace mq::ops {
namespace {

constexpr long kMaxRedirects = 5;
constexpr long kConnectTimeoutMs = 10'000;
// postJSON reads at most this much of an answer before clearing it.
constexpr uint64_t kMaxDroppedBody = 64 << 10;

// Passed to onBody through CURLOPT_WRITEDATA; it must outlive curl_easy_perform, which it does on
// transfer's stack.
struct Sink {
  int fd = -1;              // download: write here; else keep in body
  uint64_t max = 0;
  Answered* out = nullptr;
  int writeError = 0;       // errno of a failed write to fd
};

size_t onBody(char* data, size_t size, size_t n, void* p) {
  auto* s = static_cast<Sink*>(p);
  const size_t len = size * n;
  // The chunk is refused whole before anything is kept: with max 100 and 90 bytes kept, a 20-byte
  // chunk sets overLimit and bytes stays 90. libcurl then ends with CURLE_WRITE_ERROR, which
  // transfer accepts when overLimit is set.
  if (s->out->bytes + len > s->max) {
    s->out->overLimit = true;
    return 0;  // stops the transfer
  }
  if (s->fd >= 0) {
    size_t done = 0;
    // Short writes continue from where they stopped and EINTR retries; a write of 0 bytes is
    // recorded as ENOSPC so writeError is never zero on failure.
    while (done < len) {
      ssize_t w = ::write(s->fd, data + done, len - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        s->writeError = w < 0 ? errno : ENOSPC;
        return 0;
      }
      done += static_cast<size_t>(w);
    }
  } else {
    s->out->body.append(data, len);
  }
  s->out->bytes += len;
  return len;
}

// Keeps the reason phrase of the last status line (after redirects).
size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto* out = static_cast<Answered*>(p);
  std::string_view line(data, size * n);
  // Redirect responses bring their own status lines; each overwrites the last, so the final
  // response's text stays.
  if (line.starts_with("HTTP/")) {
    size_t sp = line.find(' ');
    // For "HTTP/1.1 404 Not Found\r\n" this keeps "404 Not Found"; a line with no space leaves it
    // empty, and transfer then puts in the bare code.
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    out->statusLine.assign(rest.substr(0, 100));
  }
  // Returning less than the full length would make libcurl abort the transfer.
  return size * n;
}

enum class Mode { Keep, Write, Drop };

Result<Answered> transfer(const std::string& url, const std::string* postBody, Mode mode, int fd, uint64_t max,
                          std::chrono::seconds timeout) {
  if (auto ok = checkServiceURL(url); !ok) return std::unexpected(ok.error());
  curl::globalInit();
  curl::Easy h(curl_easy_init());
  if (!h) return fail("libcurl 初始化失败");
  curl::Slist headers;
  // An empty "Expect:" header stops libcurl from sending "Expect: 100-continue" and waiting before
  // the body.
  if (postBody && (!curl::append(headers, "Content-Type: application/json") || !curl::append(headers, "Expect:")))
    return fail("libcurl 初始化失败");
  Answered out;
  Sink sink{.fd = mode == Mode::Write ? fd : -1, .max = max, .out = &out};
  // Statuses of 400 and above write nothing (libcurl stops at the status line).
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = h.get();
  const long timeoutMs = static_cast<long>(std::chrono::milliseconds(timeout).count());
  if (!curl::setHttp(c, url,
                     {.timeoutMs = timeoutMs,
                      .connectTimeoutMs = kConnectTimeoutMs,
                      .maxRedirects = kMaxRedirects,
                      .redirectProtocols = "https"},
                     errbuf))
    return fail("服务地址无效");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &out);
  // Only downloads fail on 400 and above, so an error page never lands in the file; fetchBody and
  // postJSON keep such bodies.
  if (mode == Mode::Write) curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  if (postBody) curl::setPost(c, *postBody, headers.get());
  CURLcode rc = curl_easy_perform(c);
  // Read even after a failure; it stays 0 when no response arrived.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  if (rc == CURLE_HTTP_RETURNED_ERROR && out.status >= 400) return out;  // an answer, with nothing written
  // Checked before the libcurl code so the message gives the write's errno rather than libcurl's
  // generic write error.
  if (sink.writeError) return fail("写入下载文件失败: " + std::string(std::strerror(sink.writeError)));
  // Stopping at the byte limit is a value with overLimit set, not an error.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && out.overLimit))
    return fail(curl::errorText(rc, errbuf));
  if (out.statusLine.empty()) out.statusLine = std::to_string(out.status);
  return out;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  if (asciiLower(host) == "localhost") return true;
  std::string h(host);
  // Brackets are removed so "[::1]" parses like "::1".
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  unsigned char b[16];
  if (::inet_pton(AF_INET, h.c_str(), b) == 1) return b[0] == 127;
  if (::inet_pton(AF_INET6, h.c_str(), b) != 1) return false;
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(b, one, 16) == 0;
}

Status checkServiceURL(std::string_view url) {
  constexpr std::string_view kRule = "地址须为 https://（本机地址可用 http://）";
  curl::globalInit();
  CURLU* u = curl_url();
  if (!u) return fail(std::string(kRule));
  std::string text(url);
  char* scheme = nullptr;
  char* host = nullptr;
  // The chain stops at the first failing step; scheme and host are freed below in every case.
  bool ok = curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK;
  if (ok) {
    std::string s = asciiLower(scheme);
    ok = s == "https" || (s == "http" && isLoopbackHost(host));
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  // What libcurl parsed must be what was given: no leading blanks or
  // control bytes that a lenient parser skips.
  if (ok && std::any_of(text.begin(), text.end(), [](unsigned char ch) { return ch <= 0x20 || ch == 0x7f; }))
    ok = false;
  if (!ok) return fail(std::string(kRule));
  return {};
}

Result<Answered> fetchBody(const std::string& url, uint64_t maxBytes, std::chrono::seconds timeout) {
  return transfer(url, nullptr, Mode::Keep, -1, maxBytes, timeout);
}

Result<Answered> download(const std::string& url, int fd, uint64_t maxBytes, std::chrono::seconds timeout) {
  return transfer(url, nullptr, Mode::Write, fd, maxBytes, timeout);
}

Result<Answered> postJSON(const std::string& url, const std::string& body, std::chrono::seconds timeout) {
  auto r = transfer(url, &body, Mode::Keep, -1, kMaxDroppedBody, timeout);
  // The answer is dropped so callers see only status and statusLine; overLimit may still be set.
  if (r) r->body.clear();
  return r;
}

}  // namespace mq::ops
