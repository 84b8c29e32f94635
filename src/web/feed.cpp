#include "web/feed.h"

#include <algorithm>
#include <unordered_map>

#include "core/log.h"
#include "db/database.h"
#include "db/models.h"
#include "db/settings.h"
#include "media/webp_size.h"
#include "web/admin_auth.h"
#include "web/interact.h"
#include "web/plugin_seams.h"
#include "web/render.h"

namespace mq::web {
namespace {

Value stringList(const std::vector<std::string>& v) {
  List l;
  l.reserve(v.size());
  for (const auto& s : v) l.emplace_back(s);
  return Value(std::move(l));
}

// Each picture with its stored pixel size (0 × 0 when unknown), so pages can
// reserve its box before it loads.
Value pictureList(const std::vector<std::string>& images, bool forTemplates) {
  List l;
  l.reserve(images.size());
  for (const auto& src : images) {
    auto size = media::storedPictureSize(src);
    Value w(static_cast<int64_t>(size ? size->width : 0)), h(static_cast<int64_t>(size ? size->height : 0));
    if (forTemplates) l.emplace_back(Map{{"src", Value(src)}, {"width", w}, {"height", h}});
    else l.emplace_back(size ? Value(Map{{"width", w}, {"height", h}}) : Value());
  }
  return Value(std::move(l));
}

void addMedia(Card& c, const std::string& type, std::string path) {
  if (type == "video") c.Videos.push_back(std::move(path));
  else c.Images.push_back(std::move(path));
}

constexpr const char* kSvgIcon =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 32 32\">"
    "<rect width=\"32\" height=\"32\" rx=\"8\" fill=\"#ff7ba9\"/>"
    // The like button's heart, moved right by 4 and down by 3.
    "<path fill=\"#fff\" d=\"M16 23.2l-1.2-1.1C10.2 18 7.2 15.3 7.2 11.9 7.2 9.2 9.3 7.1 12 7.1c1.5 0 3 .7 4 1.9 "
    "1-1.2 2.5-1.9 4-1.9 2.7 0 4.8 2.1 4.8 4.8 0 3.4-3 6.1-7.6 10.2L16 23.2z\"/></svg>";

// Lets plugin apps rewrite a card: the card goes out as its API map and
// whatever the filter answers with is read back.
void applyCardFilter(Card& c) {
  if (!plugin::HasApps()) return;
  Value out = plugin::ApplyFilterValue("filter.card", c.toAPI());
  if (!out.isMap()) return;
  auto texts = [](const Value& v) {
    std::vector<std::string> l;
    for (const auto& e : v.asList())
      if (e.isString()) l.push_back(e.asString());
    return l;
  };
  c.Nickname = out.get("nickname").asString();
  c.Content = out.get("content").asString();
  c.Topic = out.get("topic").asString();
  c.Images = texts(out.get("images"));
  c.Videos = texts(out.get("videos"));
  c.Badges = texts(out.get("badges"));
  c.Likes = out.get("likes").asInt(c.Likes);
  c.CommentCount = out.get("comment_count").asInt(c.CommentCount);
  std::vector<CommentItem> comments;
  for (const auto& e : out.get("comments").asList())
    comments.push_back({e.get("nickname").asString(), e.get("content").asString(), e.get("created_at").asString()});
  c.Comments = std::move(comments);
}

}  // namespace

Value Card::toRecord() const {
  List comments;
  for (const auto& c : Comments)
    comments.emplace_back(Record{"CommentItem",
                                 Map{{"Nickname", Value(c.Nickname)},
                                     {"Content", Value(c.Content)},
                                     {"CreatedAt", Value(c.CreatedAt)}},
                                 {}});
  return Value(Record{"Card",
                      Map{{"ID", Value(ID)},
                          {"UserID", Value(UserID)},
                          {"Nickname", Value(Nickname)},
                          {"Content", Value(Content)},
                          {"Topic", Value(Topic)},
                          {"Images", stringList(Images)},
                          {"Pictures", pictureList(Images, true)},
                          {"Videos", stringList(Videos)},
                          {"Likes", Value(Likes)},
                          {"CommentCount", Value(CommentCount)},
                          {"IsAdmin", Value(IsAdmin)},
                          {"BadgesRaw", Value(BadgesRaw)},
                          {"Badges", stringList(Badges)},
                          {"Comments", Value(std::move(comments))},
                          {"CreatedAt", Value(CreatedAt)}},
                      {}});
}

Value Card::toAPI() const {
  Value comments;
  if (!Comments.empty() || !nullComments) {
    List l;
    for (const auto& c : Comments)
      l.emplace_back(Map{{"nickname", Value(c.Nickname)},
                         {"content", Value(c.Content)},
                         {"created_at", Value(c.CreatedAt)}});
    comments = Value(std::move(l));
  }
  return Value(Map{{"id", Value(ID)},
                   {"user_id", Value(UserID)},
                   {"nickname", Value(Nickname)},
                   {"content", Value(Content)},
                   {"topic", Value(Topic)},
                   {"images", stringList(Images)},
                   {"image_sizes", pictureList(Images, false)},
                   {"videos", stringList(Videos)},
                   {"likes", Value(Likes)},
                   {"comment_count", Value(CommentCount)},
                   {"is_admin", Value(IsAdmin)},
                   {"badges", Badges.empty() ? Value() : stringList(Badges)},
                   {"comments", comments},
                   {"created_at", Value(CreatedAt)}});
}

std::string buildIN(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += '?';
  }
  return s;
}

std::vector<Card> fetchCards(int64_t before, int64_t limit, const std::string& topic) {
  std::vector<Card> cards;
  auto db = db::current();
  if (!db) return cards;
  std::string sql =
      "SELECT p.id,p.user_id,IFNULL(p.nickname,'匿名'),IFNULL(p.content,''),IFNULL(t.name,''),p.like_count,"
      "p.comment_count,IFNULL(p.is_admin,0),IFNULL(p.badges,''),p.created_at "
      "FROM posts p LEFT JOIN topics t ON t.id=p.topic_id WHERE p.status=1";
  // A plain "p.id < ?" lets both engines walk the primary key from `before`
  // downwards; folded into an OR with the first-page case they scan from the
  // newest post instead.
  std::vector<db::Param> args;
  if (before > 0) {
    sql += " AND p.id < ?";
    args.emplace_back(before);
  }
  if (!topic.empty()) {
    sql += " AND t.name=?";
    args.emplace_back(topic);
  }
  sql += " ORDER BY p.id DESC LIMIT ?";
  args.emplace_back(limit);
  auto rows = db->queryParams(sql, args);
  if (!rows) {
    logError("查询帖子失败: {}", rows.error().message());
    return cards;
  }
  cards.reserve(rows->size());
  std::unordered_map<int64_t, size_t> byId;
  for (const auto& r : *rows) {
    Card c;
    c.ID = r.getInt(0);
    c.UserID = r.getInt(1);
    c.Nickname = r.getText(2);
    c.Content = r.getText(3);
    c.Topic = r.getText(4);
    c.Likes = r.getInt(5);
    c.CommentCount = r.getInt(6);
    c.IsAdmin = r.getInt(7);
    c.BadgesRaw = r.getText(8);
    c.CreatedAt = r.getText(9);
    byId.emplace(c.ID, cards.size());
    cards.push_back(std::move(c));
  }
  if (cards.empty()) return cards;

  std::vector<db::Param> ids;
  ids.reserve(cards.size());
  for (const auto& c : cards) ids.emplace_back(c.ID);
  std::string in = buildIN(ids.size());
  if (auto media = db->queryParams("SELECT post_id,type,path FROM medias WHERE post_id IN (" + in + ") ORDER BY id", ids)) {
    for (const auto& r : *media) {
      auto it = byId.find(r.getInt(0));
      if (it != byId.end()) addMedia(cards[it->second], r.getText(1), r.getText(2));
    }
  }
  if (auto comments = db->queryParams(
          "SELECT post_id,IFNULL(nickname,'匿名'),IFNULL(content,''),IFNULL(created_at,'') FROM comments "
          "WHERE status=1 AND post_id IN (" + in + ") ORDER BY post_id, id DESC",
          ids)) {
    for (const auto& r : *comments) {
      auto it = byId.find(r.getInt(0));
      if (it == byId.end()) continue;
      Card& c = cards[it->second];
      if (c.Comments.size() < 4) c.Comments.push_back({r.getText(1), r.getText(2), r.getText(3)});
    }
  }
  for (auto& c : cards) {
    c.Badges = DisplayBadges(c.IsAdmin, c.BadgesRaw);
    std::reverse(c.Comments.begin(), c.Comments.end());
    applyCardFilter(c);
  }
  return cards;
}

std::optional<Card> singleCard(int64_t id) {
  auto post = loadPost(id);
  if (!post) return std::nullopt;
  Card c;
  c.ID = post->ID;
  c.UserID = post->UserID;
  c.Nickname = post->Nickname;
  c.Content = post->Content;
  c.Likes = post->LikeCount;
  c.CommentCount = post->CommentCount;
  c.IsAdmin = post->IsAdmin;
  c.BadgesRaw = post->BadgesRaw;
  c.CreatedAt = post->CreatedAt;
  c.Badges = DisplayBadges(post->IsAdmin, post->BadgesRaw);
  c.nullComments = true;
  c.Topic = QueryStr("SELECT name FROM topics WHERE id=?", post->TopicID);
  if (auto db = db::current()) {
    if (auto media = db->query("SELECT type,path FROM medias WHERE post_id=? ORDER BY id", id)) {
      for (const auto& r : *media) addMedia(c, r.getText(0), r.getText(1));
    }
  }
  for (const auto& v : allComments(id))
    c.Comments.push_back({v.get("nickname").asString(), v.get("content").asString(), v.get("created_at").asString()});
  applyCardFilter(c);
  return c;
}

bool isVisible(int64_t id) {
  if (QueryInt("SELECT COUNT(1) FROM posts WHERE id=? AND status=1", id) == 0) return false;
  if (!plugin::HasApps()) return true;
  return plugin::ApplyFilterBool("filter.post.visible", true, Map{{"post_id", Value(id)}});
}

List allComments(int64_t id) {
  List out;
  auto db = db::current();
  if (!db) return out;
  auto rows = db->query(
      "SELECT IFNULL(nickname,'匿名'),IFNULL(content,''),IFNULL(created_at,'') FROM comments "
      "WHERE post_id=? AND status=1 ORDER BY id",
      id);
  if (!rows) return out;
  for (const auto& r : *rows)
    out.emplace_back(Map{{"nickname", Value(r.getText(0))},
                         {"content", Value(r.getText(1))},
                         {"created_at", Value(r.getText(2))}});
  return out;
}

List listTopics() {
  List out;
  auto db = db::current();
  if (!db) return out;
  auto rows = db->query("SELECT id,name FROM topics ORDER BY id");
  if (!rows) return out;
  for (const auto& r : *rows) out.emplace_back(Map{{"id", Value(r.getInt(0))}, {"name", Value(r.getText(1))}});
  return out;
}

Notice latestNotice() {
  Notice n;
  auto db = db::current();
  if (!db) return n;
  auto row = db->queryRow("SELECT id,IFNULL(title,''),IFNULL(content,'') FROM notices ORDER BY id DESC LIMIT 1");
  if (row && *row) {
    n.id = (**row).getInt(0);
    n.title = (**row).getText(1);
    n.content = (**row).getText(2);
  }
  return n;
}

void Index(http::Request& req, http::Response& res) {
  Map data{{"topics", Value(listTopics())}, {"topic", Value(req.query("topic"))}};
  Notice n = latestNotice();
  if (n.id > 0)
    data["notice"] = Value(Map{{"id", Value(n.id)}, {"title", Value(n.title)}, {"content", Value(n.content)}});
  Render(res, req, "layout.html", "pg_index", std::move(data));
}

void PostDetail(http::Request& req, http::Response& res) {
  int64_t id = pathInt64(req, "id");
  auto admin = CurrentAdmin(req);
  auto user = CurrentUser(req);
  if (!isVisible(id) && !admin) return plain(res, 404, "该帖子不可见");
  auto card = singleCard(id);
  if (!card) return plain(res, 404, "404 page not found");
  bool canEdit = admin.has_value() || (user && card->UserID != 0 && user->ID == card->UserID);
  // The card already holds every visible comment; only a plugin's card
  // filter can make them differ, and then the page lists them afresh.
  List comments;
  if (plugin::HasApps()) {
    comments = allComments(id);
  } else {
    comments.reserve(card->Comments.size());
    for (const auto& c : card->Comments)
      comments.emplace_back(Map{{"nickname", Value(c.Nickname)},
                                {"content", Value(c.Content)},
                                {"created_at", Value(c.CreatedAt)}});
  }
  Map data{{"post", card->toRecord()},
           {"comments", Value(std::move(comments))},
           {"canEdit", Value(canEdit)},
           {"rules", Value(GetSetting("community_rules"))}};
  Render(res, req, "layout.html", "pg_detail", std::move(data));
}

void Favicon(http::Request&, http::Response& res) {
  res.headers().set("Content-Type", "image/svg+xml");
  res.setBody(kSvgIcon);
}

}  // namespace mq::web
