#include "core/curl.h"

#include <mutex>

namespace mq::curl {

CURLcode globalInit() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return rc;
}

bool append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) return false;
  // On success libcurl returns the same head (or a new one for an empty
  // list); either way the list now lives in `next`.
  (void)list.release();
  list.reset(next);
  return true;
}

}  // namespace mq::curl
