#pragma once
// The wall's cards: the Card record, the keyset-paged feed query (three
// queries per page whatever its size), the single card, visibility,
// topics and notices, and the home, detail and icon handlers.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/value.h"
#include "db/database.h"
#include "web/context.h"

namespace mq::web {

struct CommentItem {
  std::string Nickname, Content, CreatedAt;
};

struct Card {
  int64_t ID = 0;
  int64_t UserID = 0;
  std::string Nickname;
  std::string Content;
  std::string Topic;
  std::vector<std::string> Images;
  std::vector<std::string> Videos;
  int64_t Likes = 0;
  int64_t CommentCount = 0;
  int64_t IsAdmin = 0;
  std::string BadgesRaw;
  std::vector<std::string> Badges;
  std::vector<CommentItem> Comments;
  bool nullComments = false;  // a single card without comments shows null
  std::string CreatedAt;

  // The record templates read (fields ID, Nickname, Images, ...).
  Value toRecord() const;
  // The JSON object of the API (id, nickname, images, ...).
  Value toAPI() const;
  // toJSON(toAPI()) appended to `out`, written directly (no Values).
  void appendAPIJSON(std::string& out) const;
};

// The feed and card queries read through a db::Executor and report
// database errors (Unavailable): a failure is never shown as an empty wall
// or a missing post.

// One feed page: visible posts with id < before (before <= 0: newest),
// newest first, optionally of one topic (exact name), that no plugin hides
// (pluginShows), each with its media and up to four newest comments. Three
// queries per page while no plugin app is loaded; with apps, pages are
// filled past hidden posts as shownIds does.
Outcome<std::vector<Card>> fetchCards(db::Executor& db, int64_t before, int64_t limit, const std::string& topic);

// Candidate post ids, newest first, and the `before` that continues after
// them (0 when the source has nothing left).
struct IdBatch {
  std::vector<int64_t> ids;
  int64_t next = 0;
};
// Asked for candidates below `before` (0: from the newest), about `size` of
// them.
using IdSource = std::function<Outcome<IdBatch>(int64_t before, int64_t size)>;
// Up to `limit` ids from `source` that no plugin hides, in its order. A
// hidden post never shortens a page while the source has more: batches are
// read until the page is full, each twice the size of the one before
// (kMaxShownRounds batches at most, so a filter that hides everything
// costs a few queries, not the whole table). One batch of `limit` and no
// filter calls while no plugin app is loaded.
inline constexpr int kMaxShownRounds = 6;
Outcome<std::vector<int64_t>> shownIds(const IdSource& source, int64_t before, int64_t limit);
// The visible (status 1) posts among `ids` as feed cards (media, up to four
// newest comments, the card filter), highest id first; three queries.
Outcome<std::vector<Card>> cardsByIds(db::Executor& db, const std::vector<int64_t>& ids);
// "?,?,?" for n ids.
std::string buildIN(size_t n);
// The post as a card whatever its status, with every visible comment;
// nothing when the row is missing.
Outcome<std::optional<Card>> singleCard(db::Executor& db, int64_t id);
// Status 1 and not hidden by a plugin's visibility filter.
Outcome<bool> isVisible(db::Executor& db, int64_t id);
// Only the plugin half of isVisible: false when a plugin hides the post.
bool pluginShows(int64_t id);
// Visible comments of a post, oldest first.
Outcome<std::vector<CommentItem>> allComments(db::Executor& db, int64_t id);
// Comments as the page and the API show them: maps nickname/content/created_at.
List commentMaps(const std::vector<CommentItem>& comments);
// Topics as maps id/name, by id.
Outcome<List> listTopics(Ctx& c);
struct Notice {
  int64_t id = 0;
  std::string title, content;
};
Outcome<Notice> latestNotice(db::Executor& db);

Done Index(Ctx& c);
Done PostDetail(Ctx& c);
Done Favicon(Ctx& c);

}  // namespace mq::web
