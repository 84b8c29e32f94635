#pragma once
// The plugin store (permission "plugins"): the cloud's list with search,
// and installs from it.
//
// The browser is not trusted with what gets installed: the form names a
// slug, version and digest, but the entry is looked up in the cloud's own
// list on the server and its version and SHA-256 are the ones used; a form
// that disagrees is refused. Slugs and versions are limited to
// [A-Za-z0-9._-]{1,64} and never "." or "..". The cloud address follows
// the https-unless-loopback rule (ops/fetch.h). At most kMaxCards entries
// are shown; cloud texts are escaped by the templates and a `page_url`
// that is not http(s) is not linked.
//
// One store install runs at a time (429 for the next); the package is
// downloaded to an exclusive temporary file beside the data (at most
// plugin::kMaxPackageBytes), checked, and handed to the plugin registry's
// installer (hidden folder and rename, under its lock). Installing does
// not enable. Afterwards an install report goes to the cloud in the
// background unless the setting `store_report` is "0".
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/value.h"
#include "web/context.h"

namespace mq::web::admin {

inline constexpr size_t kMaxCards = 50;

struct StoreEntry {
  std::string slug, name, version, description, author, category, categoryLabel, tags, sha256, pageURL, kind;
  int64_t downloads = 0, installs = 0;
  std::vector<std::string> permissions;
};

// `cloud_api` trimmed, one trailing "/" removed; empty → the built-in cloud.
std::string cloudBase(std::string_view setting);
bool validStoreName(std::string_view s);
// The entries of a list answer (at most kMaxCards; entries of the wrong
// shape are skipped).
std::vector<StoreEntry> parseStoreList(const Value& doc);
// The list, or the error text the page shows.
Result<std::vector<StoreEntry>> fetchStoreList(const std::string& base, std::string_view q, std::string_view kind);

Done AdminStore(Ctx& c);         // GET /admin/store
Done AdminStoreInstall(Ctx& c);  // POST /admin/store/install

}  // namespace mq::web::admin
