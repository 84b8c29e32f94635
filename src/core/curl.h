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
// Handles are not shared between threads; each transfer makes its own.
#include <curl/curl.h>

#include <memory>
#include <string>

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

}  // namespace mq::curl
