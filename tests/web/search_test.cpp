// Search of the wall and its Atom feeds, in process on SQLite and MariaDB
// (with Mroonga when the server has it): one fixed wall, one table of
// queries with the exact ids each must find, what must never be found,
// highlighting, paging, the feeds read by a strict XML parser, and the
// plugin visibility filter on the wall's own feed.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/random.h"
#include "core/value.h"
#include "db/schema.h"
#include "db/search_index.h"
#include "http/forms.h"
#include "web/plugin_seams.h"
#include "web/site_fixture.h"

using namespace mq;
using namespace mqtest;
namespace fs = std::filesystem;

namespace {

// The fixture wall. Ids are assigned in this order from 1.
struct Row {
  const char* content;
  int status;
  const char* topic;
};
constexpr Row kPosts[] = {
    {"图书馆门口遇见的那个男生", 1, ""},            // 1
    {"食堂二楼的张小明同学，谢谢你", 1, "寻人"},     // 2
    {"Hello张小明 from CS2班", 1, "寻人"},          // 3
    {"ＡＢＣ全角字母", 1, ""},                      // 4
    {"ABC半角字母 abc", 1, ""},                     // 5
    {"今天好开心😀🎉", 1, ""},                      // 6
    {"100% 真心_不骗你!", 1, ""},                   // 7
    {"他说 \"晚安\" 然后走了", 1, ""},              // 8
    {"星号*和(括号)还有 NEAR AND 运算", 1, ""},     // 9
    {"张小明 隐藏的帖子", 0, ""},                   // 10 hidden
    {"张小明 待审核的帖子", 2, ""},                 // 11 held for review
    {"张小明 被插件隐藏的帖子", 1, ""},             // 12 a plugin hides it
    {"普通的一天", 1, ""},                          // 13 found by a comment
    {"另一个帖子", 1, ""},                          // 14 only a hidden comment matches
    {"<b>小明</b> & 朋友", 1, ""},                  // 15
};
constexpr int64_t kPluginHidden = 12;

class Search : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    site_ = InProcessSite::open(GetParam());
    if (!site_) GTEST_SKIP() << "MQ_TEST_MYSQL not set";
    auto& db = *site_->db;
    ASSERT_TRUE(db.exec("INSERT INTO topics(name,created_at) VALUES('寻人','2026-12-01T00:00:00Z')"));
    int day = 1;
    for (const Row& r : kPosts) {
      auto ins = db.exec(
          "INSERT INTO posts(nickname,content,topic_id,status,created_at) VALUES(?,?,"
          "(SELECT IFNULL(MAX(id),0) FROM topics WHERE name=?),?,?)",
          "匿名", r.content, r.topic, r.status, fmt::format("2026-12-{:02}T08:00:00Z", day++));
      ASSERT_TRUE(ins) << ins.error().message();
    }
    auto comment = [&](int64_t post, const char* text, int status) {
      ASSERT_TRUE(db.exec("INSERT INTO comments(post_id,nickname,content,status,created_at) VALUES(?,?,?,?,?)",
                          post, "路人", text, status, "2026-12-20T08:00:00Z"));
    };
    comment(13, "第一条评论", 1);
    comment(13, "张小明也在这里", 1);
    comment(13, "最新评论", 1);
    comment(14, "秘密暗号XYZ", 0);
    comment(10, "隐藏帖子下的小明", 1);
    auto index = db::searchIndexOf(db);
    ASSERT_TRUE(index);
    index_ = *index;
    plugin::SetBoolFilterStandIn([](std::string_view filter, bool v, const Map& ctx) {
      return filter == "filter.post.visible" && ctx.at("post_id").asInt() == kPluginHidden ? false : v;
    });
  }
  void TearDown() override {
    plugin::SetBoolFilterStandIn(nullptr);
    site_.reset();
  }

  http::Response get(const std::string& target, http::Headers h = {}) {
    return site_->serve(http::Request::make("GET", target, std::move(h)));
  }
  Value search(const std::string& q, const std::string& extra = "") {
    auto r = get("/api/v1/search?q=" + http::queryEscape(q) + extra);
    auto v = parseJSON(r.body());
    EXPECT_TRUE(v) << r.body();
    return v ? *v : Value();
  }
  static std::vector<int64_t> ids(const Value& answer) {
    std::vector<int64_t> out;
    for (const auto& p : answer.get("posts").asList()) out.push_back(p.get("id").asInt());
    return out;
  }

  std::unique_ptr<InProcessSite> site_;
  db::SearchIndex index_ = db::SearchIndex::None;
};

TEST_P(Search, QueriesFindExactlyTheVisibleMatchesNewestFirst) {
  struct Case {
    std::string q;
    std::vector<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"馆", {1}},                        // one character
      {"小明", {15, 13, 3, 2}},           // two: 10, 11 and 12 are not the visitor's
      {"张小明", {13, 3, 2}},             // a name of three; 13 by its comment
      {"hello张小明", {3}},               // mixed, Latin case-insensitive
      {"cs2班", {3}},
      {"ＡＢＣ", {4}},                    // full-width is not half-width
      {"abc", {5}},
      {"😀🎉", {6}},                      // emoji, two code points
      {"开心😀", {6}},
      {"%", {7}},                         // LIKE wildcards are literal
      {"_", {7}},
      {"100%", {7}},
      {"!", {7}},                         // the escape character itself
      {"\"晚安\"", {8}},                  // FTS quotes are literal
      {"\"", {8}},
      {"*", {9}},
      {"(括号)", {9}},
      {"NEAR AND", {9}},
      {"AND", {9}},
      {"秘密暗号", {}},                   // only a hidden comment has it
      {"被插件隐藏", {}},
      {"待审核", {}},
      {"隐藏的帖子", {}},
      {"没有这样的内容", {}},
  };
  for (const auto& c : cases) {
    Value v = search(c.q);
    EXPECT_TRUE(v.get("ok").asBool()) << c.q;
    EXPECT_EQ(ids(v), c.want) << "query: " << c.q;
    // Short queries, and every query without an index, say they scanned.
    bool scanned = index_ == db::SearchIndex::None || runeCount(c.q) < db::kIndexedMinRunes;
    EXPECT_EQ(v.get("scan").asBool(), scanned) << c.q;
    EXPECT_EQ(v.get("notice").isString(), scanned) << c.q;
  }
}

TEST_P(Search, RefusesEmptyAndOverlongQueries) {
  for (const std::string& q : {std::string(), std::string("   "), std::string(101, 'a')}) {
    auto r = get("/api/v1/search?q=" + http::queryEscape(q));
    EXPECT_EQ(r.status(), 400) << q;
  }
  EXPECT_NE(get("/api/v1/search?q=" + std::string(101, 'a')).body().find("搜索内容不能超过 100 个字"),
            std::string::npos);
  EXPECT_EQ(get("/search?q=" + http::queryEscape(std::string(101, 'a'))).status(), 400);
  // 100 characters are fine, also when each is three bytes.
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "明";
  EXPECT_EQ(get("/api/v1/search?q=" + http::queryEscape(hundred)).status(), 200);
}

TEST_P(Search, PagesByKeysetAndFiltersByTopic) {
  EXPECT_EQ(ids(search("小明", "&limit=2")), (std::vector<int64_t>{15, 13}));
  EXPECT_EQ(ids(search("小明", "&limit=2&before=13")), (std::vector<int64_t>{3, 2}));
  EXPECT_EQ(ids(search("小明", "&limit=2&before=2")), (std::vector<int64_t>{}));
  EXPECT_EQ(ids(search("张小明", "&topic=" + http::queryEscape("寻人"))), (std::vector<int64_t>{3, 2}));
  EXPECT_EQ(ids(search("小明", "&topic=" + http::queryEscape("寻人"))), (std::vector<int64_t>{3, 2}));
  EXPECT_EQ(ids(search("张小明", "&topic=none")), (std::vector<int64_t>{}));
  // A page the plugin thins out is filled from further matches.
  EXPECT_EQ(ids(search("张小明", "&limit=1&before=13")), (std::vector<int64_t>{3}));
  // More matching comments on one post than a page reads, beside a match
  // in an older post's text: each post once, in order, across pages.
  ASSERT_TRUE(site_->db->exec("UPDATE posts SET content='月光宝盒在这里' WHERE id=1"));
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(site_->db->exec("INSERT INTO comments(post_id,nickname,content,status,created_at) "
                                "VALUES(2,'路人','也说月光宝盒',1,'2026-12-21T08:00:00Z')"));
  EXPECT_EQ(ids(search("月光宝盒", "&limit=1")), (std::vector<int64_t>{2}));
  EXPECT_EQ(ids(search("月光宝盒", "&limit=1&before=2")), (std::vector<int64_t>{1}));
  EXPECT_EQ(ids(search("月光宝盒", "&limit=1&before=1")), (std::vector<int64_t>{}));
  EXPECT_EQ(ids(search("月光宝盒", "&limit=2")), (std::vector<int64_t>{2, 1}));
}

TEST_P(Search, MarksMatchesInEscapedTextAndPutsTheMatchingCommentFirst) {
  Value v = search("小明");
  const auto& posts = v.get("posts").asList();
  ASSERT_EQ(posts.size(), 4u);
  EXPECT_EQ(posts[0].get("content_html").asString(), "&lt;b&gt;<mark>小明</mark>&lt;/b&gt; &amp; 朋友");
  EXPECT_EQ(posts[0].get("content").asString(), "<b>小明</b> & 朋友");  // the feed's field stays raw

  const auto& comments = posts[1].get("comments").asList();
  ASSERT_EQ(comments.size(), 3u);
  EXPECT_EQ(comments[0].get("content").asString(), "张小明也在这里");
  EXPECT_TRUE(comments[0].get("matched").asBool());
  EXPECT_EQ(comments[0].get("content_html").asString(), "张<mark>小明</mark>也在这里");
  EXPECT_EQ(comments[1].get("content").asString(), "第一条评论");
  EXPECT_EQ(comments[2].get("content").asString(), "最新评论");

  Value h = search("HELLO");
  ASSERT_EQ(ids(h), (std::vector<int64_t>{3}));
  EXPECT_EQ(h.get("posts").asList()[0].get("content_html").asString(), "<mark>Hello</mark>张小明 from CS2班");
  Value amp = search("& 朋");
  ASSERT_EQ(ids(amp), (std::vector<int64_t>{15}));
  EXPECT_EQ(amp.get("posts").asList()[0].get("content_html").asString(),
            "&lt;b&gt;小明&lt;/b&gt; <mark>&amp; 朋</mark>友");
}

// The wall's own feed (the API the home page reads its cards from) hides
// what plugins hide, and a hidden post never leaves a page short.
TEST_P(Search, WallFeedSkipsPluginHiddenPostsAndKeepsPagesFull) {
  auto feed = [&](const std::string& query) {
    auto r = get("/api/v1/posts?" + query);
    EXPECT_EQ(r.status(), 200) << r.body();
    auto v = parseJSON(r.body());
    return v ? ids(*v) : std::vector<int64_t>{};
  };
  EXPECT_EQ(feed("limit=3&before=14"), (std::vector<int64_t>{13, 9, 8}));
  EXPECT_EQ(feed("limit=30"), (std::vector<int64_t>{15, 14, 13, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
  // A filter hiding all but the oldest post: the page is found across
  // growing batches, and the end of the wall is an empty page.
  plugin::SetBoolFilterStandIn([](std::string_view, bool v, const Map& ctx) { return ctx.at("post_id").asInt() == 1 && v; });
  EXPECT_EQ(feed("limit=2"), (std::vector<int64_t>{1}));
  EXPECT_EQ(feed("limit=2&before=1"), (std::vector<int64_t>{}));
  EXPECT_EQ(ids(search("张小明")), (std::vector<int64_t>{}));
}

TEST_P(Search, IndexFollowsEditsDeletionsAndStatus) {
  auto& db = *site_->db;
  ASSERT_TRUE(db.exec("UPDATE posts SET content='改过的内容：月光宝盒' WHERE id=1"));
  ASSERT_TRUE(db.exec("DELETE FROM posts WHERE id=5"));
  ASSERT_TRUE(db.exec("UPDATE posts SET status=1 WHERE id=11"));
  ASSERT_TRUE(db.exec("UPDATE comments SET status=1 WHERE post_id=14"));
  EXPECT_EQ(ids(search("月光宝盒")), (std::vector<int64_t>{1}));
  EXPECT_EQ(ids(search("图书馆门口")), (std::vector<int64_t>{}));
  EXPECT_EQ(ids(search("abc")), (std::vector<int64_t>{}));
  EXPECT_EQ(ids(search("待审核")), (std::vector<int64_t>{11}));
  EXPECT_EQ(ids(search("秘密暗号")), (std::vector<int64_t>{14}));
}

// A MariaDB start trusts the recorded fill while the index tables and their
// triggers are in place, and fills again when it cannot know the index is
// whole: a trigger gone (edits went unindexed) or no record of a fill.
TEST_P(Search, MariaDBStartFillsTheIndexOnlyWhenItCannotKnowItIsWhole) {
  if (index_ != db::SearchIndex::Mroonga) GTEST_SKIP() << "needs Mroonga";
  auto& db = *site_->db;
  ASSERT_TRUE(db::drainSearchQueue(db));
  ASSERT_TRUE(db.exec("DELETE FROM search_posts WHERE id=1"));
  db::ensureSearchIndex(db);
  EXPECT_EQ(ids(search("图书馆门口")), (std::vector<int64_t>{}));  // not counted, not refilled

  ASSERT_TRUE(db.exec("DROP TRIGGER search_posts_queue_au"));
  ASSERT_TRUE(db.exec("UPDATE posts SET content='无人索引时改的：月光宝盒' WHERE id=2"));
  db::ensureSearchIndex(db);
  EXPECT_EQ(ids(search("图书馆门口")), (std::vector<int64_t>{1}));
  EXPECT_EQ(ids(search("月光宝盒")), (std::vector<int64_t>{2}));
  ASSERT_TRUE(db.exec("UPDATE posts SET content='触发器回来了：星光宝盒' WHERE id=2"));
  EXPECT_EQ(ids(search("星光宝盒")), (std::vector<int64_t>{2}));

  ASSERT_TRUE(db.exec("DELETE FROM search_comments"));
  ASSERT_TRUE(db.exec("DELETE FROM search_index_state"));
  db::ensureSearchIndex(db);
  EXPECT_EQ(ids(search("张小明")), (std::vector<int64_t>{13, 3}));
}

// The index is fed through a queue on both engines: each row is indexed
// with its text at the drain, and edits and deletions of queued rows and of
// indexed rows leave the index exact; the indexer thread drains without
// any search.
TEST_P(Search, QueuedRowsAreIndexedWithTheirTextWhenDrained) {
  if (index_ == db::SearchIndex::None) GTEST_SKIP() << "no index on this server";
  auto& db = *site_->db;
  const bool sqlite = index_ == db::SearchIndex::Fts5Trigram;
  auto queued = [&] { return site_->count("SELECT COUNT(*) FROM search_queue"); };
  // SQLite queues posts (a comment's post is already queued), MariaDB rows.
  EXPECT_EQ(queued(), sqlite ? 15 : 20);
  EXPECT_EQ(ids(search("图书馆门口")), (std::vector<int64_t>{1}));
  EXPECT_EQ(queued(), 0);

  auto addPost = [&](const char* text) {
    auto r = db.exec("INSERT INTO posts(nickname,content,status,created_at) VALUES('匿名',?,1,'2026-12-22T08:00:00Z')",
                     text);
    EXPECT_TRUE(r);
    return r ? r->lastInsertId : 0;
  };
  // Indexed rows edited and deleted, a comment on an indexed post added.
  ASSERT_TRUE(db.exec("UPDATE posts SET content='改过了：月光宝盒' WHERE id=1"));
  ASSERT_TRUE(db.exec("DELETE FROM posts WHERE id=3"));
  ASSERT_TRUE(db.exec("UPDATE comments SET content='改过的评论：星光宝盒' WHERE content='张小明也在这里'"));
  ASSERT_TRUE(db.exec("INSERT INTO comments(post_id,nickname,content,status,created_at) "
                      "VALUES(4,'路人','后来的评论：银河宝盒',1,'2026-12-22T08:00:00Z')"));
  // Queued rows edited (twice) and deleted.
  const int64_t fresh = addPost("新帖：图书馆门口");
  ASSERT_TRUE(db.exec("UPDATE posts SET content='新帖改过：太阳' WHERE id=?", fresh));
  ASSERT_TRUE(db.exec("UPDATE posts SET content='新帖又改：太阳宝盒' WHERE id=?", fresh));
  ASSERT_TRUE(db.exec("DELETE FROM posts WHERE id=?", addPost("马上删除：太阳宝盒")));
  ASSERT_TRUE(db.exec("INSERT INTO comments(post_id,nickname,content,status,created_at) "
                      "VALUES(2,'路人','马上删除的评论：太阳宝盒',1,'2026-12-22T08:00:00Z')"));
  ASSERT_TRUE(db.exec("DELETE FROM comments WHERE content='马上删除的评论：太阳宝盒'"));

  EXPECT_EQ(ids(search("月光宝盒")), (std::vector<int64_t>{1}));
  EXPECT_EQ(ids(search("图书馆门口")), (std::vector<int64_t>{}));
  EXPECT_EQ(ids(search("星光宝盒")), (std::vector<int64_t>{13}));
  EXPECT_EQ(ids(search("银河宝盒")), (std::vector<int64_t>{4}));
  EXPECT_EQ(ids(search("太阳宝盒")), (std::vector<int64_t>{fresh}));
  EXPECT_EQ(ids(search("张小明")), (std::vector<int64_t>{2}));
  if (sqlite) {
    // The index itself, not only the confirmed answers: a 'delete' with
    // text other than what was indexed leaves old rows matching.
    auto indexed = [&](const char* phrase) {
      std::vector<int64_t> out;
      auto rows = db.query("SELECT rowid FROM search_fts WHERE search_fts MATCH ? ORDER BY rowid",
                           db::fts5MatchQuery(phrase));
      EXPECT_TRUE(rows) << rows.error().message();
      if (rows)
        for (const auto& r : *rows) out.push_back(r.getInt(0));
      return out;
    };
    EXPECT_EQ(indexed("图书馆门口"), (std::vector<int64_t>{}));
    EXPECT_EQ(indexed("张小明"), (std::vector<int64_t>{2, 10, 11, 12}));
    EXPECT_EQ(indexed("太阳宝盒"), (std::vector<int64_t>{fresh}));
    EXPECT_TRUE(db.exec("INSERT INTO search_fts(search_fts) VALUES('integrity-check')"));
  }

  const int64_t rainbow = addPost("后台线程：彩虹宝盒");
  ASSERT_EQ(queued(), 1);
  {
    db::SearchIndexer indexer([&] { return site_->db; }, std::chrono::milliseconds(5));
    for (int i = 0; i < 2000 && queued() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(queued(), 0);
  EXPECT_EQ(ids(search("彩虹宝盒")), (std::vector<int64_t>{rainbow}));
}

// A drain takes the queue a batch per transaction and misses nothing; what
// is queued when the process stops is still queued, and indexed, after the
// next start.
TEST_P(Search, QueueDrainsInBatchesAndOutlivesARestart) {
  if (index_ == db::SearchIndex::None) GTEST_SKIP() << "no index on this server";
  auto& db = *site_->db;
  auto queued = [&] { return site_->count("SELECT COUNT(*) FROM search_queue"); };
  const int64_t all = queued();
  ASSERT_GT(all, 4);
  auto one = db::drainSearchBatch(db, 4);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(*one, 4);
  EXPECT_EQ(queued(), all - 4);
  auto rest = db::drainSearchQueue(db, 4);
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(*rest, all - 4);
  EXPECT_EQ(queued(), 0);

  ASSERT_TRUE(db.exec("INSERT INTO posts(nickname,content,status,created_at) "
                      "VALUES('匿名','重启之前：流星宝盒',1,'2026-12-22T08:00:00Z')"));
  ASSERT_EQ(queued(), 1);
  // A new start on the same database: the connection reopened, the schema
  // and the index checked again.
  auto reopened = GetParam() == "sqlite" ? db::open("sqlite", (site_->root / "site.db").string())
                                         : db::open("mysql", site_->services->config.MySQLDsn);
  ASSERT_TRUE(reopened) << reopened.error().message();
  ASSERT_TRUE(db::Migrate(**reopened));
  auto left = (*reopened)->queryRow("SELECT COUNT(*) FROM search_queue");
  ASSERT_TRUE(left && *left);
  EXPECT_EQ((**left).getInt(0), 1);
  auto drained = db::drainSearchQueue(**reopened);
  ASSERT_TRUE(drained) << drained.error().message();
  EXPECT_EQ(*drained, 1);
  EXPECT_EQ(ids(search("流星宝盒")), (std::vector<int64_t>{16}));
  EXPECT_EQ(ids(search("图书馆门口")), (std::vector<int64_t>{1}));
}

TEST_P(Search, PageShowsTheFormAndTheWallLinksItsFeeds) {
  auto page = get("/search?q=" + http::queryEscape("<小明>"));
  ASSERT_EQ(page.status(), 200);
  EXPECT_NE(page.body().find("data-q=\"&lt;小明&gt;\""), std::string::npos);
  EXPECT_EQ(page.body().find("<小明>"), std::string::npos);
  auto wall = get("/?topic=" + http::queryEscape("寻人"));
  ASSERT_EQ(wall.status(), 200);
  EXPECT_NE(wall.body().find("<link rel=\"alternate\" type=\"application/atom+xml\""), std::string::npos);
  EXPECT_NE(wall.body().find("href=\"/feed.atom\""), std::string::npos);
  EXPECT_NE(wall.body().find("/topic/%E5%AF%BB%E4%BA%BA/feed.atom"), std::string::npos);
}

// The entry ids the strict checker prints, or its complaint.
std::string checkAtom(const std::string& doc) {
  fs::path file = fs::temp_directory_path() / ("mq_atom_" + RandomHex(6) + ".xml");
  std::ofstream(file, std::ios::binary) << doc;
  std::string cmd = "python3 " MQ_SOURCE_DIR "/tests/web/atom_check.py < " + file.string() + " 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    if (pclose(p) != 0) out = "FAILED: " + out;
  }
  fs::remove(file);
  return out;
}

TEST_P(Search, AtomFeedsAreValidHoldOnlyVisiblePostsAndRevalidate) {
  auto& db = *site_->db;
  ASSERT_TRUE(db.exec("INSERT INTO medias(post_id,type,path,created_at) VALUES(15,'image','/uploads/a.webp','x')"));
  auto feed = get("/feed.atom", {});
  ASSERT_EQ(feed.status(), 200);
  EXPECT_EQ(feed.headers().get("Content-Type"), "application/atom+xml; charset=utf-8");
  EXPECT_EQ(checkAtom(feed.body()), "15\n14\n13\n9\n8\n7\n6\n5\n4\n3\n2\n1\n");
  EXPECT_NE(feed.body().find("<content type=\"text\">&lt;b&gt;小明&lt;/b&gt; &amp; 朋友</content>"),
            std::string::npos);
  EXPECT_NE(feed.body().find("rel=\"enclosure\" type=\"image/webp\" href=\"http://localhost/uploads/a.webp\""),
            std::string::npos);

  auto topic = get("/topic/" + http::pathEscape("寻人") + "/feed.atom");
  ASSERT_EQ(topic.status(), 200);
  EXPECT_EQ(checkAtom(topic.body()), "3\n2\n");
  auto none = get("/topic/nothing/feed.atom");
  EXPECT_EQ(checkAtom(none.body()), "");

  const std::string etag(feed.headers().get("ETag"));
  const std::string modified(feed.headers().get("Last-Modified"));
  ASSERT_FALSE(etag.empty());
  EXPECT_EQ(modified, "Tue, 15 Dec 2026 08:00:00 GMT");
  http::Headers inm;
  inm.add("If-None-Match", etag);
  auto again = get("/feed.atom", inm);
  EXPECT_EQ(again.status(), 304);
  EXPECT_TRUE(again.body().empty());
  http::Headers ims;
  ims.add("If-Modified-Since", modified);
  EXPECT_EQ(get("/feed.atom", ims).status(), 304);
  // A control character stored in a post is dropped, never breaks the XML.
  ASSERT_TRUE(db.exec("UPDATE posts SET content=? WHERE id=15", std::string("bell\x07 here")));
  auto changed = get("/feed.atom", inm);
  EXPECT_EQ(changed.status(), 200);
  EXPECT_NE(changed.headers().get("ETag"), etag);
  EXPECT_EQ(checkAtom(changed.body()).substr(0, 3), "15\n");
}

INSTANTIATE_TEST_SUITE_P(Backends, Search, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
