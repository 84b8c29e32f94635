/*
 * Builds the post cards the feed, the detail page and the API show, and the home and detail pages
 * around them. loadCards turns a posts query into cards, adding their media and up to four newest
 * comments with two more queries however many posts there are. fetchCards pages by descending id.
 * When plugin apps exist it instead goes through shownIds, which asks for growing batches of ids
 * and keeps those the visibility filter passes, before cardsByIds loads them. A single card comes
 * from cardWithStatus with all its comments and its status, which PostDetail keeps in the content
 * cache unless apps exist. Cards built here pass the plugin card filter before being returned, and
 * leave as template records, API maps or directly written JSON.
 */
#include "web/feed.h"

#include <algorithm>
#include <span>
#include <unordered_map>

#include <fmt/format.h>

#include "core/json_text.h"
#include "db/models.h"
#include "http/forms.h"
#include "media/webp_size.h"
#include "tmpl/site.h"
#include "web/content_cache.h"
#include "web/interact.h"
#include "web/plugin_seams.h"
#include "web/render.h"
#include "web/review.h"

namespace mq::web {
namespace {

// An empty vector gives an empty list, not null; toAPI and appendAPIJSON turn empty badges into
// null themselves.
Value stringList(const std::vector<std::string>& v) {
  List l;
  l.reserve(v.size());
  for (const auto& s : v) l.emplace_back(s);
  return Value(std::move(l));
}

// Expects nickname, content and created_at columns, which both comment queries here alias with
// IFNULL defaults.
CommentItem commentOf(const db::Row& r) {
  return {r.getText("nickname"), r.getText("content"), r.getText("created_at")};
}

// Each picture with its stored pixel size (0 × 0 when unknown), so pages can
// reserve its box before it loads.
Value pictureList(const std::vector<std::string>& images, bool forTemplates) {
  List l;
  l.reserve(images.size());
  for (const auto& src : images) {
    // An unknown size becomes 0 × 0 for templates and a null entry for the API, so the list stays
    // index-aligned with Images either way.
    auto size = media::storedPictureSize(src);
    Value w(static_cast<int64_t>(size ? size->width : 0)), h(static_cast<int64_t>(size ? size->height : 0));
    if (forTemplates) l.emplace_back(Map{{"src", Value(src)}, {"width", w}, {"height", h}});
    else l.emplace_back(size ? Value(Map{{"width", w}, {"height", h}}) : Value());
  }
  return Value(std::move(l));
}

// Any type other than exactly "video" is filed as an image.
void addMedia(Card& c, const std::string& type, std::string path) {
  if (type == "video") c.Videos.push_back(std::move(path));
  else c.Images.push_back(std::move(path));
}

// Served verbatim by Favicon as image/svg+xml: a rounded square with a white heart.
constexpr const char* kSvgIcon =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 32 32\">"
    "<rect width=\"32\" height=\"32\" rx=\"8\" fill=\"#ff7ba9\"/>"
    // The like button's heart, moved right by 4 and down by 3.
    "<path fill=\"#fff\" d=\"M16 23.2l-1.2-1.1C10.2 18 7.2 15.3 7.2 11.9 7.2 9.2 9.3 7.1 12 7.1c1.5 0 3 .7 4 1.9 "
    "1-1.2 2.5-1.9 4-1.9 2.7 0 4.8 2.1 4.8 4.8 0 3.4-3 6.1-7.6 10.2L16 23.2z\"/></svg>";

// Reads back what a plugin app's card filter answered (the card went out
// as its API map); anything but a map leaves the card as it was.
void readFilteredCard(Card& c, const Value& out) {
  // A non-map answer returns before any field is touched.
  if (!out.isMap()) return;
  // Non-string entries in a filtered list are dropped rather than converted.
  auto texts = [](const Value& v) {
    std::vector<std::string> l;
    for (const auto& e : v.asList())
      if (e.isString()) l.push_back(e.asString());
    return l;
  };
  // Text and list fields are replaced outright from the answer; ID, UserID, IsAdmin, BadgesRaw and
  // CreatedAt are not read back, so a filter cannot change them.
  c.Nickname = out.get("nickname").asString();
  c.Content = out.get("content").asString();
  c.Topic = out.get("topic").asString();
  c.Images = texts(out.get("images"));
  c.Videos = texts(out.get("videos"));
  c.Badges = texts(out.get("badges"));
  // The two counters fall back to the card's current value through asInt's default when the answer
  // lacks or mistypes them.
  c.Likes = out.get("likes").asInt(c.Likes);
  c.CommentCount = out.get("comment_count").asInt(c.CommentCount);
  // Comments are rebuilt entry by entry from their three keys, replacing the card's list even when
  // the answer has none.
  std::vector<CommentItem> comments;
  for (const auto& e : out.get("comments").asList())
    comments.push_back({e.get("nickname").asString(), e.get("content").asString(), e.get("created_at").asString()});
  c.Comments = std::move(comments);
}

// Lets plugin apps rewrite a card.
void applyCardFilter(Card& c) {
  // Without apps the card is left as it is, and its API map is never built.
  if (!plugin::HasApps()) return;
  readFilteredCard(c, plugin::ApplyFilterValue("filter.card", c.toAPI()));
}

// The same for a page of cards, one call per app for the whole page.
void applyCardFilters(std::vector<Card>& cards) {
  // App-less runs and empty pages skip building one API map per card.
  if (!plugin::HasApps() || cards.empty()) return;
  List in;
  in.reserve(cards.size());
  for (const auto& c : cards) in.push_back(c.toAPI());
  List out = plugin::ApplyFilterValues("filter.card", std::move(in));
  // Answers are matched to cards by position; a shorter answer leaves the remaining cards
  // unfiltered, and extra answers are ignored.
  for (size_t i = 0; i < out.size() && i < cards.size(); ++i) readFilteredCard(cards[i], out[i]);
}

// The card's plain fields under their template and API names; the lists
// whose shapes differ between the two are added by toRecord and toAPI.
struct CardField {
  // Key under which toRecord stores the field.
  const char* record;
  // Key under which toAPI stores the field.
  const char* api;
  // Reads the field off a card as a Value.
  Value (*value)(const Card&);
};
// One table drives both toRecord and toAPI. appendAPIJSON writes its keys by hand and does not
// read it, so a field added here must be added there too.
const CardField kCardFields[] = {
    {"ID", "id", [](const Card& c) { return Value(c.ID); }},
    {"UserID", "user_id", [](const Card& c) { return Value(c.UserID); }},
    {"Nickname", "nickname", [](const Card& c) { return Value(c.Nickname); }},
    {"Content", "content", [](const Card& c) { return Value(c.Content); }},
    {"Topic", "topic", [](const Card& c) { return Value(c.Topic); }},
    {"Images", "images", [](const Card& c) { return stringList(c.Images); }},
    {"Videos", "videos", [](const Card& c) { return stringList(c.Videos); }},
    {"Likes", "likes", [](const Card& c) { return Value(c.Likes); }},
    {"CommentCount", "comment_count", [](const Card& c) { return Value(c.CommentCount); }},
    {"IsAdmin", "is_admin", [](const Card& c) { return Value(c.IsAdmin); }},
    {"CreatedAt", "created_at", [](const Card& c) { return Value(c.CreatedAt); }},
};

}  // namespace

// Template shape: capitalised keys, comments as CommentItem records, pictures with their sizes,
// and both the raw and the display badges.
Value Card::toRecord() const {
  Map m;
  for (const auto& f : kCardFields) m.emplace(f.record, f.value(*this));
  List comments;
  for (const auto& c : Comments)
    comments.emplace_back(Record{"CommentItem",
                                 Map{{"Nickname", Value(c.Nickname)},
                                     {"Content", Value(c.Content)},
                                     {"CreatedAt", Value(c.CreatedAt)}},
                                 {}});
  m.emplace("Comments", Value(std::move(comments)));
  m.emplace("Pictures", pictureList(Images, true));
  m.emplace("BadgesRaw", Value(BadgesRaw));
  m.emplace("Badges", stringList(Badges));
  return Value(Record{"Card", std::move(m), {}});
}

// API shape: lower-case keys, per-image sizes, and null for badges when there are none.
Value Card::toAPI() const {
  Map m;
  for (const auto& f : kCardFields) m.emplace(f.api, f.value(*this));
  Value comments;
  // Comments become null only when the list is empty and the card is marked nullComments, as
  // single cards are; feed cards always give an array.
  if (!Comments.empty() || !nullComments) comments = Value(commentMaps(Comments));
  m.emplace("comments", std::move(comments));
  m.emplace("image_sizes", pictureList(Images, false));
  m.emplace("badges", Badges.empty() ? Value() : stringList(Badges));
  return Value(std::move(m));
}

namespace {

// fmt::format_int formats into its own buffer, so no temporary std::string is made per number.
void appendInt(std::string& out, int64_t v) {
  fmt::format_int f(v);
  out.append(f.data(), f.size());
}

// Writes a JSON array of escaped strings; an empty vector gives "[]".
void appendStrings(std::string& out, const std::vector<std::string>& v) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    appendJSONString(out, v[i]);
  }
  out += ']';
}

}  // namespace

// Keys in the sorted order toJSON writes a map in.
void Card::appendAPIJSON(std::string& out) const {
  // Mirrors toAPI without building Values: badges null when empty, comments null under the same
  // rule, and one image_sizes entry per image.
  out += "{\"badges\":";
  if (Badges.empty()) out += "null";
  else appendStrings(out, Badges);
  out += ",\"comment_count\":";
  appendInt(out, CommentCount);
  out += ",\"comments\":";
  // Same rule as toAPI: null only for an empty list on a card marked nullComments.
  if (Comments.empty() && nullComments) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < Comments.size(); ++i) {
      if (i) out += ',';
      out += "{\"content\":";
      appendJSONString(out, Comments[i].Content);
      out += ",\"created_at\":";
      appendJSONString(out, Comments[i].CreatedAt);
      out += ",\"nickname\":";
      appendJSONString(out, Comments[i].Nickname);
      out += '}';
    }
    out += ']';
  }
  out += ",\"content\":";
  appendJSONString(out, Content);
  out += ",\"created_at\":";
  appendJSONString(out, CreatedAt);
  out += ",\"id\":";
  appendInt(out, ID);
  // Sizes are looked up again here, in Images order, with null for an unknown picture.
  out += ",\"image_sizes\":[";
  for (size_t i = 0; i < Images.size(); ++i) {
    if (i) out += ',';
    auto size = media::storedPictureSize(Images[i]);
    if (!size) {
      out += "null";
      continue;
    }
    out += "{\"height\":";
    appendInt(out, static_cast<int64_t>(size->height));
    out += ",\"width\":";
    appendInt(out, static_cast<int64_t>(size->width));
    out += '}';
  }
  out += "],\"images\":";
  appendStrings(out, Images);
  out += ",\"is_admin\":";
  appendInt(out, IsAdmin);
  out += ",\"likes\":";
  appendInt(out, Likes);
  out += ",\"nickname\":";
  appendJSONString(out, Nickname);
  out += ",\"topic\":";
  appendJSONString(out, Topic);
  out += ",\"user_id\":";
  appendInt(out, UserID);
  out += ",\"videos\":";
  appendStrings(out, Videos);
  out += '}';
}

// Makes n comma-separated placeholders, e.g. n = 3 gives "?,?,?". n = 0 gives an empty string, so
// both callers return early when there are no ids.
std::string buildIN(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += '?';
  }
  return s;
}

namespace {

// Comments a feed card shows.
constexpr size_t kFeedComments = 4;

// Every card query starts here: visible posts (status 1) with their topic name, '' for a post
// without one. Callers append " AND …" conditions and their own ORDER BY.
const std::string kCardColumns =
    fmt::format("SELECT {}, IFNULL(t.name,'') AS topic FROM posts p LEFT JOIN topics t ON t.id=p.topic_id "
                "WHERE p.status=1",
                kPostColumns);

// Cards of the posts `sql` selects (kCardColumns and its conditions), in its
// order, with their media and newest comments: two more queries whatever
// the count.
Outcome<std::vector<Card>> loadCards(db::Executor& db, const std::string& sql, std::span<const db::Param> args) {
  std::vector<Card> cards;
  auto rows = db.queryParams(sql, args);
  if (!rows) return dbFault(rows.error(), "查询帖子失败");
  cards.reserve(rows->size());
  // Maps a post id to its index in cards, so media and comment rows, which arrive in their own
  // order, land on the right card.
  std::unordered_map<int64_t, size_t> byId;
  for (const auto& r : *rows) {
    Post p = postFromRow(r);
    Card c;
    c.ID = p.ID;
    c.UserID = p.UserID;
    c.Nickname = std::move(p.Nickname);
    c.Content = std::move(p.Content);
    c.Topic = r.getText("topic");
    c.Likes = p.LikeCount;
    c.CommentCount = p.CommentCount;
    c.IsAdmin = p.IsAdmin;
    c.BadgesRaw = std::move(p.BadgesRaw);
    c.CreatedAt = std::move(p.CreatedAt);
    byId.emplace(c.ID, cards.size());
    cards.push_back(std::move(c));
  }
  // No posts means no IN list can be built, so the two follow-up queries are skipped.
  if (cards.empty()) return cards;

  std::vector<db::Param> ids;
  ids.reserve(cards.size());
  for (const auto& c : cards) ids.emplace_back(c.ID);
  std::string in = buildIN(ids.size());
  // ORDER BY id keeps each card's media in the order they were stored.
  auto media = db.queryParams("SELECT post_id, type, path FROM medias WHERE post_id IN (" + in + ") ORDER BY id", ids);
  if (!media) return dbFault(media.error(), "查询媒体失败");
  for (const auto& r : *media) {
    auto it = byId.find(r.getInt("post_id"));
    if (it != byId.end()) addMedia(cards[it->second], r.getText("type"), r.getText("path"));
  }
  // The four newest visible comments of each post, numbered inside the
  // index on (post_id, status, id DESC) without a sort; only those rows are
  // read in full.
  auto comments = db.queryParams(
      "SELECT c.post_id AS post_id, IFNULL(c.nickname,'匿名') AS nickname, IFNULL(c.content,'') AS content, "
      "IFNULL(c.created_at,'') AS created_at FROM ("
      "SELECT id, ROW_NUMBER() OVER (PARTITION BY post_id ORDER BY id DESC) AS rn FROM comments "
      "WHERE status=1 AND post_id IN (" + in + ")) w JOIN comments c ON c.id=w.id "
      "WHERE w.rn <= " + std::to_string(kFeedComments) + " ORDER BY c.post_id, c.id",
      ids);
  // Any of the three queries failing fails the whole page; no partial cards are returned.
  if (!comments) return dbFault(comments.error(), "查询评论失败");
  for (const auto& r : *comments) {
    auto it = byId.find(r.getInt("post_id"));
    if (it == byId.end()) continue;
    Card& c = cards[it->second];
    // The cap repeats the SQL's rn limit as a guard. Rows come oldest first per post, so the four
    // kept show in chronological order.
    if (c.Comments.size() < kFeedComments) c.Comments.push_back(commentOf(r));
  }
  // Display badges are set before the filters run, so plugin apps see them and may replace them.
  for (auto& c : cards) c.Badges = DisplayBadges(c.IsAdmin, c.BadgesRaw);
  // Filters run last, once media, comments and badges are all in place.
  applyCardFilters(cards);
  return cards;
}

}  // namespace

namespace {

// The feed's conditions after kCardColumns: below `before`, of `topic`.
std::string feedWhere(int64_t before, const std::string& topic, std::vector<db::Param>& args) {
  // A plain "p.id < ?" lets both engines walk the primary key from `before`
  // downwards; folded into an OR with the first-page case they scan from the
  // newest post instead.
  std::string sql;
  // A `before` of 0 or below means the first page, with no id bound.
  if (before > 0) {
    sql += " AND p.id < ?";
    args.emplace_back(before);
  }
  if (!topic.empty()) {
    sql += " AND t.name=?";
    args.emplace_back(topic);
  }
  // The LIMIT placeholder is left to the caller, who pushes the limit after these args so the
  // parameters line up. E.g. before 120 and topic "art" give args [120, "art"], then the limit.
  return sql + " ORDER BY p.id DESC LIMIT ?";
}

}  // namespace

Outcome<std::vector<Card>> fetchCards(db::Executor& db, int64_t before, int64_t limit, const std::string& topic) {
  std::vector<db::Param> args;
  // Without apps nothing can hide a post, so one query loads the page directly.
  if (!plugin::HasApps()) {
    std::string sql = kCardColumns + feedWhere(before, topic, args);
    args.emplace_back(limit);
    return loadCards(db, sql, args);
  }
  // Plugins may hide posts: pick the page's ids first, then load only those.
  auto ids = shownIds(
      [&](int64_t from, int64_t size) -> Outcome<IdBatch> {
        std::vector<db::Param> a;
        // The same conditions as the card query, but only ids are read, so hidden posts cost no
        // media or comment queries.
        std::string sql = "SELECT p.id AS id FROM posts p LEFT JOIN topics t ON t.id=p.topic_id WHERE p.status=1" +
                          feedWhere(from, topic, a);
        a.emplace_back(size);
        auto rows = db.queryParams(sql, a);
        if (!rows) return dbFault(rows.error(), "查询帖子失败");
        IdBatch b;
        for (const auto& r : *rows) b.ids.push_back(r.getInt("id"));
        // A full batch may have more behind it, so its last and smallest id becomes the next
        // bound. A short batch means the posts are exhausted, and next is not set.
        if (static_cast<int64_t>(b.ids.size()) >= size) b.next = b.ids.back();
        return b;
      },
      before, limit);
  // The error passes through unchanged; no cards are loaded.
  if (!ids) return std::unexpected(ids.error());
  return cardsByIds(db, *ids);
}

Outcome<std::vector<int64_t>> shownIds(const IdSource& source, int64_t before, int64_t limit) {
  std::vector<int64_t> shown;
  // With no filter to apply, one batch suffices, trimmed to `limit` in case the source returned
  // more.
  if (!plugin::HasApps()) {
    auto batch = source(before, limit);
    if (!batch) return std::unexpected(batch.error());
    shown = std::move(batch->ids);
    if (static_cast<int64_t>(shown.size()) > limit) shown.resize(static_cast<size_t>(limit));
    return shown;
  }
  int64_t size = limit;
  // Stops after kMaxShownRounds or once `limit` ids are collected, so a page can come back short
  // when filters hide many posts.
  for (int round = 0; round < kMaxShownRounds && static_cast<int64_t>(shown.size()) < limit; ++round) {
    auto batch = source(before, size);
    if (!batch) return std::unexpected(batch.error());
    // One filter call per app for the whole batch, not one per post.
    std::vector<Map> contexts;
    contexts.reserve(batch->ids.size());
    for (int64_t id : batch->ids) contexts.push_back(Map{{"post_id", Value(id)}});
    // Every id defaults to shown; the apps' answers may turn some off.
    auto shows = plugin::ApplyFilterBools("filter.post.visible", std::vector<bool>(batch->ids.size(), true), contexts);
    for (size_t i = 0; i < batch->ids.size() && i < shows.size(); ++i)
      if (static_cast<int64_t>(shown.size()) < limit && shows[i]) shown.push_back(batch->ids[i]);
    // A batch without a positive next id has nothing behind it.
    if (batch->next <= 0) break;
    before = batch->next;
    // Each round doubles the request and continues below the previous batch's last id: a limit of
    // 20 asks for 20, then 40, then 80 ids.
    size *= 2;
  }
  return shown;
}

// The result is ordered by p.id DESC whatever the order of `ids`. Ids whose posts are not status 1
// are dropped by kCardColumns' condition.
Outcome<std::vector<Card>> cardsByIds(db::Executor& db, const std::vector<int64_t>& ids) {
  if (ids.empty()) return std::vector<Card>();
  std::vector<db::Param> args(ids.begin(), ids.end());
  return loadCards(db, kCardColumns + " AND p.id IN (" + buildIN(ids.size()) + ") ORDER BY p.id DESC",
                   args);
}

namespace {

// The card of post `id` whatever its status, and that status.
Outcome<std::optional<Card>> cardWithStatus(db::Executor& db, int64_t id, int64_t& status) {
  // loadPost reads the post whatever its status, unlike kCardColumns.
  auto post = loadPost(db, id);
  if (!post) return std::unexpected(post.error());
  // A missing post gives an empty optional and leaves `status` as the caller set it.
  if (!*post) return std::optional<Card>();
  const Post& p = **post;
  status = p.Status;
  Card c;
  c.ID = p.ID;
  c.UserID = p.UserID;
  c.Nickname = p.Nickname;
  c.Content = p.Content;
  c.Likes = p.LikeCount;
  c.CommentCount = p.CommentCount;
  c.IsAdmin = p.IsAdmin;
  c.BadgesRaw = p.BadgesRaw;
  c.CreatedAt = p.CreatedAt;
  c.Badges = DisplayBadges(p.IsAdmin, p.BadgesRaw);
  // Marks the card so that toAPI and appendAPIJSON write null, not [], when it has no comments.
  c.nullComments = true;
  auto topic = db.queryRow("SELECT name FROM topics WHERE id=?", p.TopicID);
  if (!topic) return dbFault(topic.error(), "查询话题失败");
  // A topic id with no matching row leaves Topic empty rather than failing.
  if (*topic) c.Topic = (**topic).getText("name");
  auto media = db.query("SELECT type, path FROM medias WHERE post_id=? ORDER BY id", id);
  if (!media) return dbFault(media.error(), "查询媒体失败");
  for (const auto& r : *media) addMedia(c, r.getText("type"), r.getText("path"));
  // Unlike feed cards, a single card carries every visible comment, not just four.
  auto comments = allComments(db, id);
  if (!comments) return std::unexpected(comments.error());
  c.Comments = std::move(*comments);
  applyCardFilter(c);
  return std::optional<Card>(std::move(c));
}

}  // namespace

// Status is read and dropped, so hidden and held posts are returned too; isVisible checks
// visibility separately.
Outcome<std::optional<Card>> singleCard(db::Executor& db, int64_t id) {
  int64_t status = 0;
  return cardWithStatus(db, id, status);
}

// Visible means status 1 in the table and, when apps exist, passed by the visibility filter.
Outcome<bool> isVisible(db::Executor& db, int64_t id) {
  auto row = db.queryRow("SELECT COUNT(1) AS n FROM posts WHERE id=? AND status=1", id);
  if (!row) return dbFault(row.error(), "查询帖子失败");
  // A missing row or a zero count answers false without asking plugins.
  if (!*row || (**row).getInt("n") == 0) return false;
  return pluginShows(id);
}

// With no apps every post counts as shown.
bool pluginShows(int64_t id) {
  if (!plugin::HasApps()) return true;
  return plugin::ApplyFilterBool("filter.post.visible", true, Map{{"post_id", Value(id)}});
}

// Every visible comment of the post, oldest first, with null columns replaced by the SQL defaults.
Outcome<std::vector<CommentItem>> allComments(db::Executor& db, int64_t id) {
  auto rows = db.query(
      "SELECT IFNULL(nickname,'匿名') AS nickname, IFNULL(content,'') AS content, "
      "IFNULL(created_at,'') AS created_at FROM comments WHERE post_id=? AND status=1 ORDER BY id",
      id);
  if (!rows) return dbFault(rows.error(), "查询评论失败");
  std::vector<CommentItem> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(commentOf(r));
  return out;
}

// Uses the lower-case API keys, as toAPI and the detail page's comment template expect.
List commentMaps(const std::vector<CommentItem>& comments) {
  List out;
  out.reserve(comments.size());
  for (const auto& c : comments)
    out.emplace_back(
        Map{{"nickname", Value(c.Nickname)}, {"content", Value(c.Content)}, {"created_at", Value(c.CreatedAt)}});
  return out;
}

Outcome<List> listTopics(Ctx& c) {
  // Without a database the page still renders, with no topics, instead of failing.
  if (!c.hasDB()) return List();
  auto topics = cachedContent(c, "topics", [&]() -> Outcome<Made> {
    List out;
    size_t bytes = 0;
    auto rows = c.db().query("SELECT id, name FROM topics ORDER BY id");
    if (!rows) return dbFault(rows.error(), "查询话题失败");
    for (const auto& r : *rows) {
      std::string name = r.getText("name");
      // The entry's cost estimate is the name length plus 64 bytes per topic for the map around
      // it.
      bytes += name.size() + 64;
      out.emplace_back(Map{{"id", Value(r.getInt("id"))}, {"name", Value(std::move(name))}});
    }
    return Made{Value(std::move(out)), bytes};
  });
  if (!topics) return std::unexpected(topics.error());
  return topics->asList();
}

Outcome<Notice> latestNotice(db::Executor& db) {
  Notice n;
  auto row = db.queryRow(
      "SELECT id, IFNULL(title,'') AS title, IFNULL(content,'') AS content FROM notices ORDER BY id DESC LIMIT 1");
  if (!row) return dbFault(row.error(), "查询公告失败");
  if (*row) {
    n.id = (**row).getInt("id");
    n.title = (**row).getText("title");
    n.content = (**row).getText("content");
  }
  return n;
}

namespace {

// The latest notice as the home page shows it (an empty map when there is
// none), kept with the content generation.
Outcome<Value> noticeOfPage(Ctx& c) {
  return cachedContent(c, "notice", [&]() -> Outcome<Made> {
    auto n = latestNotice(c.db());
    if (!n) return std::unexpected(n.error());
    // The empty map is cached too, with cost 0, so an empty table is not queried on every request.
    if (n->id <= 0) return Made{Value(Map{}), 0};
    size_t bytes = n->title.size() + n->content.size() + 64;
    return Made{Value(Map{{"id", Value(n->id)}, {"title", Value(std::move(n->title))},
                          {"content", Value(std::move(n->content))}}),
                bytes};
  });
}

}  // namespace

Done Index(Ctx& c) {
  auto topics = listTopics(c);
  if (!topics) return std::unexpected(topics.error());
  const std::string topic = c.req.query("topic");
  Map data{{"topics", Value(std::move(*topics))}, {"topic", Value(topic)}};
  // The topic is path-escaped, so a name with a slash or space still makes one feed path segment.
  if (!topic.empty()) data["topicFeed"] = Value("/topic/" + http::pathEscape(topic) + "/feed.atom");
  auto notice = noticeOfPage(c);
  if (!notice) return std::unexpected(notice.error());
  // Only a real notice is passed on; the cached empty map leaves "notice" out of the page data.
  if (notice->get("id").asInt(0) > 0) data["notice"] = std::move(*notice);
  return Render(c, "layout.html", "pg_index", std::move(data));
}

Done PostDetail(Ctx& c) {
  int64_t id = pathInt64(c.req, "id");
  auto admin = c.admin();
  if (!admin) return std::unexpected(admin.error());
  auto user = c.user();
  if (!user) return std::unexpected(user.error());
  // The post's data, its status and its comments as HTML (not the page: that
  // carries the visitor's token) are the same for everyone, so one entry
  // kept with the content generation answers both the visibility check and
  // the slow part of the page. The HTML belongs to the template set it came
  // from, hence the set's number in the key. A plugin may filter the card
  // or the visibility per request: then everything is read afresh and
  // nothing is kept.
  const bool apps = plugin::HasApps();
  // The template set's number goes into the cache key, since the cached comment HTML was rendered
  // with that set.
  const uint64_t templates = tmpl::currentSetNumber();
  auto load = [&]() -> Outcome<Made> {
    int64_t status = 0;
    auto card = cardWithStatus(c.db(), id, status);
    if (!card) return std::unexpected(card.error());
    // A missing post is cached as null with cost 0, so repeated requests for it do not query
    // again.
    if (!*card) return Made{Value(), 0};
    const Card& k = **card;
    List comments;
    // With apps, the comment list comes from a fresh allComments read rather than from the card's
    // Comments, which the card filter may have rewritten.
    if (apps) {
      auto all = allComments(c.db(), id);
      if (!all) return std::unexpected(all.error());
      comments = commentMaps(*all);
    } else {
      comments = commentMaps(k.Comments);
    }
    Value list(std::move(comments));
    Html html = tmpl::pageContent("detail_comments", list);
    // Cost estimate: 512 plus content and HTML lengths, plus per comment twice its text and 256.
    // Content of 1000 bytes, HTML of 3000 and two comments of 60 text bytes give 512 + 1000 + 3000
    // + 2 × 376 = 5264.
    size_t bytes = 512 + k.Content.size() + html.text.size();
    for (const auto& m : k.Comments) bytes += 2 * (m.Content.size() + m.Nickname.size()) + 256;
    return Made{Value(Map{{"post", k.toRecord()},
                          {"comments", std::move(list)},
                          {"comment_list", Value(std::move(html))},
                          {"userId", Value(k.UserID)},
                          {"status", Value(status)}}),
                bytes};
  };
  auto shown = [&]() -> Outcome<Value> {
    // A key such as "post|7|42" is template set 7, post 42.
    if (!apps) return cachedContent(c, fmt::format("post|{}|{}", templates, id), load);
    auto made = load();
    if (!made) return std::unexpected(made.error());
    return std::move(made->value);
  }();
  if (!shown) return std::unexpected(shown.error());
  const bool exists = !shown->isNull();
  const int64_t status = exists ? shown->get("status").asInt(0) : 0;
  const int64_t authorId = exists ? shown->get("userId").asInt(0) : 0;
  bool held = false;
  // Entered when the post is missing, not status 1, or hidden by a plugin. Administrators pass
  // through in every case.
  if (!exists || status != 1 || !pluginShows(id)) {
    // Only an existing post with the held status can be shown to its author.
    held = exists && status == kHeldStatus;
    // A held post is shown to administrators and to its author: the
    // account that wrote it, or whoever holds the ticket publishing gave.
    bool author = held && ((*user && authorId != 0 && (*user)->ID == authorId) ||
                           heldTicketValid(c.svc(), id, c.req.query("held")));
    // Anyone who is neither administrator nor author of a held post gets the same 404 whatever the
    // reason.
    if (!*admin && !author) return refuse(404, "该帖子不可见");
  }
  // An administrator passes the check above even for a missing post, so it is refused here with
  // the generic not-found text.
  if (!exists) return refuse(404, "404 page not found");
  // Editing is open to administrators and to the signed-in author, never to a held-ticket holder
  // who isn't signed in as the author.
  bool canEdit = *admin || (*user && authorId != 0 && (*user)->ID == authorId);
  Map data{{"post", shown->get("post")},
           {"comments", shown->get("comments")},
           {"comment_list", shown->get("comment_list")},
           {"canEdit", Value(canEdit)},
           {"held", Value(held)},
           {"rules", Value(c.svc().setting("community_rules"))}};
  return Render(c, "layout.html", "pg_detail", std::move(data));
}

// The icon is built in, so no file or database read is involved.
Done Favicon(Ctx& c) {
  c.res.headers().set("Content-Type", "image/svg+xml");
  c.res.setBody(kSvgIcon);
  return {};
}

}  // namespace mq::web
