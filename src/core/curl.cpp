/*
 * Helpers over libcurl: one-time global initialisation, growing an owned header list, setting
 * HTTP(S) and POST options on an easy handle, and turning a failure into text.
 */
#include "core/curl.h"

#include <algorithm>
#include <mutex>

namespace mq::curl {

CURLcode globalInit() {
  static std::once_flag once;
  // Every call returns the code of the first and only curl_global_init.
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return rc;
}

bool append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  // On failure the old list is left intact and still owned.
  if (!next) return false;
  // On success libcurl returns the same head (or a new one for an empty
  // list); either way the list now lives in `next`.
  (void)list.release();
  list.reset(next);
  return true;
}

bool setHttp(CURL* c, const std::string& url, const HttpOptions& o, char* errbuf) {
  errbuf[0] = 0;
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  if (curl_easy_setopt(c, CURLOPT_URL, url.c_str()) != CURLE_OK) return false;
  // Only http and https are allowed for the request, and redirects follow only redirectProtocols.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (o.maxRedirects > 0) {
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, o.redirectProtocols);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, o.maxRedirects);
  } else {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  }
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // At least 1 ms, because a timeout of 0 makes libcurl wait without limit; the connect timeout
  // never exceeds the total.
  const long total = std::max(1L, o.timeoutMs);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, total);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, std::min(total, o.connectTimeoutMs));
  return true;
}

void setPost(CURL* c, std::string_view body, curl_slist* headers) {
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl does not copy the POSTFIELDS body or the header list, so both must outlive the
  // transfer.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
}

std::string errorText(CURLcode rc, const char* errbuf) {
  return errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
}

}  // namespace mq::curl
