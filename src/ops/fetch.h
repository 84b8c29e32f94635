#pragma once
// Requests to the outside services that hand this program code to run (the
// update service and the plugin store). Contract:
// - An address is usable only when it is https, or http to a loopback host
//   (127.0.0.0/8, ::1, "localhost"): anything on the path could otherwise
//   serve a program together with its own digest. Other schemes (file:,
//   ftp:, …) and addresses libcurl cannot parse are refused. The same rule
//   applies when the address is saved and when it is used.
// - Redirects are followed (at most 5) only to https addresses.
// - Bodies are bounded: fetchBody keeps at most `maxBytes` (more sets
//   `overLimit` and stops the transfer); download writes at most `maxBytes`
//   into the descriptor given and stops the same way.
// - A transfer that fails before an answer arrives is an error whose text
//   is libcurl's (for the log only); an answer with any status is a value.
// Threading: every call makes its own handle; any thread may call.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace mq::ops {

// Whether `host` (as in a URL, IPv6 without brackets) names this machine.
bool isLoopbackHost(std::string_view host);

// Nothing when `url` may be used for an outside service (see above);
// otherwise "地址须为 https://（本机地址可用 http://）".
Status checkServiceURL(std::string_view url);

struct Answered {
  long status = 0;
  std::string statusLine;  // "404 Not Found" (code and reason phrase)
  std::string body;        // fetchBody only
  uint64_t bytes = 0;      // bytes received (kept or written)
  bool overLimit = false;
};

// GET `url`; the body is kept up to `maxBytes`.
Result<Answered> fetchBody(const std::string& url, uint64_t maxBytes, std::chrono::seconds timeout);

// GET `url`; the body is written to `fd` up to `maxBytes`. Statuses of
// 400 and above write nothing; the caller keeps the file only for 200.
Result<Answered> download(const std::string& url, int fd, uint64_t maxBytes, std::chrono::seconds timeout);

// POST `body` as application/json; the answer is read and dropped (at most
// 64 KiB).
Result<Answered> postJSON(const std::string& url, const std::string& body, std::chrono::seconds timeout);

}  // namespace mq::ops
