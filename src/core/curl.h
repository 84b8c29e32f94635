#pragma once
// Owning handles for libcurl and its process-wide set-up, shared by every
// module that talks to a peer through libcurl (the AI chat client, the SMTP
// sender). Contract:
// - globalInit() runs curl_global_init exactly once per process, however
//   many threads call it at once, and returns that one call's result to
//   every caller. It must precede the first easy handle: libcurl's own lazy
//   set-up inside curl_easy_init is not thread-safe.
// - Easy and Slist free their handle on destruction; a null one is fine.
// - append() adds one line to a list; on allocation failure it returns false
//   and leaves the list as it was.
// - setHttp() sets what every HTTP(S) transfer to a peer needs (below);
//   setPost() makes it a POST of a body the caller keeps alive until the
//   transfer ends; errorText() is the message of a failed transfer.
// Handles are not shared between threads; each transfer makes its own.
#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

namespace mq::curl {

CURLcode globalInit();

struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;
using Slist = std::unique_ptr<curl_slist, SlistFree>;

bool append(Slist& list, const std::string& line);

struct HttpOptions {
  long timeoutMs = 30000;         // the whole transfer
  long connectTimeoutMs = 10000;  // capped by timeoutMs
  long maxRedirects = 5;          // 0: redirects are answers, not followed
  const char* redirectProtocols = "http,https";
};

// The URL, http and https only, redirects as `o` says, no signals (the
// transfer runs on any thread), the time limits, and libcurl's detailed
// error text into `errbuf` (CURL_ERROR_SIZE bytes living as long as the
// transfer). False when libcurl refuses the URL.
bool setHttp(CURL* c, const std::string& url, const HttpOptions& o, char* errbuf);

// A POST of `body` with `headers` (both kept alive by the caller).
void setPost(CURL* c, std::string_view body, curl_slist* headers);

// libcurl's detailed message when it wrote one, else the code's text.
std::string errorText(CURLcode rc, const char* errbuf);

}  // namespace mq::curl
