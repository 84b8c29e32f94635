#pragma once
// Search of the wall: GET /search (a page in the site's frame whose cards
// the page script loads from the API) and GET /api/v1/search?q=&limit=&before=
// &topic= (the feed's JSON shape).
//
// Only what a visitor sees on the wall is found: posts with status 1 that no
// plugin hides, matched by their text or by the text of one of their visible
// (status 1) comments. Matching is by substring, case-insensitive for Latin
// letters; every character of the query is literal (LIKE wildcards and
// full-text syntax included). Newest first, keyset-paged by post id like
// the feed.
//
// Queries of kIndexedMinRunes code points or more use the database's
// substring index (db/search_index.h), first indexing whatever is still
// queued; shorter ones, or any query where no
// index exists, scan the newest kScanWindow visible posts (of the topic,
// when one is given) and their comments, and the answer says so ("scan":
// true and a "notice" for the visitor).
//
// Each post of an answer is its feed card (feed.h), plus "content_html":
// the text HTML-escaped with every match wrapped in <mark>. When a visible
// comment of the post matches, the newest such comment comes first among
// the card's comments (with "matched": true); every comment carries its own
// "content_html".
//
// Limits: the query is trimmed and may hold at most kMaxQueryRunes code
// points (400 "搜索内容不能超过 100 个字"); the API's limit is 1..30
// (default 10, like the feed).
#include <cstddef>
#include <cstdint>

#include "web/context.h"

namespace mq::web {

inline constexpr size_t kMaxQueryRunes = 100;
inline constexpr int64_t kScanWindow = 2000;

Done SearchPage(Ctx& c);
Done APISearch(Ctx& c);

}  // namespace mq::web
