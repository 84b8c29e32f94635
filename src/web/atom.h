#pragma once
// Atom 1.0 feeds of the wall: GET /feed.atom (the newest 30 visible posts)
// and GET /topic/{name}/feed.atom (the newest 30 of one topic; an unknown
// topic gives a valid empty feed, like the wall's empty topic page).
//
// Visible means what the wall shows: status 1 and not hidden by a plugin.
// Each entry: a tag URI id (tag:<host>,<day of the post>:post/<id>), the
// post's title (its first 30 characters), author (nickname), published and
// updated (the post's time), a link to the post page, the text as escaped
// plain text and each picture and video as an enclosure link. Characters
// XML 1.0 forbids are dropped.
//
// Absolute links are built from the request's Host header when it is a
// plain host[:port] (anything else gives "localhost"), with https when
// X-Forwarded-Proto says so.
//
// Caching: ETag (a hash of the document) and Last-Modified (the newest
// entry's time); If-None-Match, or without it If-Modified-Since, answers
// 304 without a body.
#include "web/context.h"

namespace mq::web {

inline constexpr int64_t kFeedEntries = 30;

Done AtomFeed(Ctx& c);
Done TopicAtomFeed(Ctx& c);

}  // namespace mq::web
