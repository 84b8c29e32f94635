// Answers kept in memory (feed pages of the API, topics, the latest notice)
// are never served after a write that changes them: every writer family,
// driven through its own route or call, on SQLite and MariaDB; and on
// MariaDB a write made through another handle (another instance) is seen
// at once.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/content.h"
#include "db/generation.h"
#include "web/app_site.h"
#include "web/back_office.h"
#include "web/content_cache.h"

using namespace mqtest;
using namespace mq;
using namespace mq::web;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Fixture for the suite parameterised by database name (see the instantiation at the end); it
// wraps the inherited site_ in request helpers and adds comments by raw SQL.
class ContentCache : public BackOffice {
 protected:
  // Serves a request in process, with no socket. A Content-Type header is added only when there is
  // a body, so GETs and empty POSTs carry none. Extra headers follow in the order given.
  http::Response call(const std::string& method, const std::string& target, Headers extra = {},
                      std::string body = {}, const std::string& type = "application/x-www-form-urlencoded") {
    http::Headers h;
    if (!body.empty()) h.add("Content-Type", type);
    for (const auto& [k, v] : extra) h.add(k, v);
    return site_->serve(http::Request::make(method, target, std::move(h), std::move(body)));
  }
  // Cookie header that signs the request in as the superId_ account.
  Headers admin() { return {{"Cookie", cookieFor(superId_)}}; }
  http::Response adminPost(const std::string& target, const Fields& fields) {
    return call("POST", target, admin(), form(fields));
  }
  // Everything the cache serves, as a visitor sees it.
  std::vector<std::string> reads() {
    std::vector<std::string> out;
    // The fixed reads are the full feed, a two-card page whose cursor lies past every id, a
    // topic-filtered page, the topic list and the home page. Bodies are collected in this order so
    // that two snapshots compare entry by entry.
    std::vector<std::string> targets{"/api/v1/posts?limit=30", "/api/v1/posts?limit=2&before=999999999",
                                     "/api/v1/posts?limit=10&topic=%E6%A0%A1%E5%9B%AD", "/api/v1/topics", "/"};
    targets.insert(targets.end(), alsoRead_.begin(), alsoRead_.end());
    for (const auto& target : targets) {
      auto r = call("GET", target);
      EXPECT_EQ(r.status(), 200) << target << r.body();
      out.push_back(r.body());
    }
    return out;
  }
  // Targets appended to the fixed reads. It stays empty until a test fills it.
  std::vector<std::string> alsoRead_;  // pages of one post
  // Inserts straight into the comments table, not through any route. Status defaults to 1, and
  // tests pass 0 and 2 for comments that must stay out of the feed. Returns the new id, or 0 if
  // the insert fails.
  int64_t addComment(int64_t post, const std::string& text, int status = 1) {
    auto r = db_->exec(
        "INSERT INTO comments(post_id,nickname,content,ip,fingerprint,status,created_at) VALUES(?,?,?,?,?,?,?)", post,
        "路人", text, "9.9.9.9", "fp-c", status, "2026-12-16T00:00:00Z");
    EXPECT_TRUE(r);
    return r ? r->lastInsertId : 0;
  }
};

// The comment query numbers the comments per post in SQL: each card shows the
// four newest visible ones, oldest first, whatever the other posts hold.
TEST_P(ContentCache, FeedCardsShowTheFourNewestVisibleCommentsOfEachPost) {
  // Post c gets no comments, so it must never get an entry in the shown map.
  const int64_t a = addPost("1.1.1.1", "fa"), b = addPost("1.1.1.2", "fb"), c = addPost("1.1.1.3", "fc");
  for (int i = 1; i <= 6; ++i) addComment(a, "a" + std::to_string(i));
  // These two are inserted after a6, so they are the newest rows. Had they been counted, the card
  // would show a5, a6 and these two instead of a3 to a6.
  addComment(a, "a-hidden", 0);
  addComment(a, "a-held", 2);
  addComment(b, "b1");
  (void)c;
  auto feed = nlohmann::json::parse(call("GET", "/api/v1/posts?limit=10").body());
  // Keyed by card id. A post gets an entry only if its card lists at least one comment.
  std::map<int64_t, std::vector<std::string>> shown;
  for (const auto& card : feed["posts"])
    for (const auto& m : card["comments"]) shown[card["id"].get<int64_t>()].push_back(m["content"].get<std::string>());
  EXPECT_EQ(shown[a], (std::vector<std::string>{"a3", "a4", "a5", "a6"}));
  EXPECT_EQ(shown[b], (std::vector<std::string>{"b1"}));
  EXPECT_EQ(shown.count(c), 0u);
}

// After each write the answers are what a fresh read gives, and the write
// changed them (so a stale copy would have been caught).
TEST_P(ContentCache, EveryWriterMakesTheNextReadFresh) {
  // Raw rows every case relies on: the key that "api publish" sends, and the topic used by
  // publishing and the topic-filtered read, which "topic delete" later removes.
  ASSERT_TRUE(db_->exec("INSERT INTO apikeys(name,api_key,status,created_at) VALUES('k','key-1',1,'x')"));
  ASSERT_TRUE(db_->exec("INSERT INTO topics(name,created_at) VALUES('校园','x')"));
  int64_t post = addPost("3.3.3.3", "fp-3");
  // Puts the shared post under the topic so that the topic-filtered read includes it.
  ASSERT_TRUE(db_->exec("UPDATE posts SET topic_id=(SELECT id FROM topics WHERE name='校园') WHERE id=?", post));
  alsoRead_ = {"/post/" + std::to_string(post)};
  int64_t seq = 0;
  auto fresh = [&] {
    const std::string n = std::to_string(++seq);
    return addPost("4.4.4." + n, "fp-4-" + n);
  };
  struct Case {
    std::string name;
    std::function<void()> setUp;  // raw rows the write needs, before the reads
    std::function<void()> write;
  };
  // Id chosen by a case's setUp and used by the same case's write.
  int64_t target = 0;
  // Any status below 400 passes, so both 303 redirects and 200 JSON answers count as success.
  auto expectOk = [](const http::Response& r, const std::string& what) {
    EXPECT_LT(r.status(), 400) << what << ": " << r.body();
  };
  // The cases share one database and run in order, so each one sees what the earlier ones left.
  std::vector<Case> cases = {
      {"api publish", {}, [&] {
         expectOk(call("POST", "/api/v1/posts", {{"X-API-Key", "key-1"}},
                       nlohmann::json{{"content", "新帖"}, {"topic", "校园"}}.dump(), "application/json"),
                  "publish");
       }},
      {"comment", {}, [&] {
         expectOk(call("POST", "/api/v1/comments", {{"X-Forwarded-For", "5.5.5.5"}},
                       form({{"post_id", std::to_string(post)}, {"content", "评论"}})),
                  "comment");
       }},
      {"like", {}, [&] {
         expectOk(call("POST", "/api/v1/posts/" + std::to_string(post) + "/like", {{"X-Fingerprint", "liker"}}),
                  "like");
       }},
      {"edit", {}, [&] {
         expectOk(adminPost("/post/" + std::to_string(post) + "/edit", {{"content", "改过的内容"}}), "edit");
       }},
      {"owner or admin delete", [&] { target = fresh(); }, [&] {
         expectOk(adminPost("/post/" + std::to_string(target) + "/delete", {}), "delete");
       }},
      {"back-office delete", [&] { target = fresh(); }, [&] {
         expectOk(adminPost("/admin/posts/delete", {{"id", std::to_string(target)}}), "admin delete");
       }},
      {"report hide", [&] {
         target = fresh();
         // Opens a report on the fresh post. The write then handles the newest report, found by
         // MAX(id).
         ASSERT_TRUE(db_->exec("INSERT INTO reports(post_id,reason,status,created_at) VALUES(?,?,0,'x')", target, "r"));
       }, [&] {
         auto id = count("SELECT MAX(id) FROM reports");
         expectOk(adminPost("/admin/reports/handle", {{"id", std::to_string(id)}, {"action", "hide"}}), "hide");
       }},
      {"approve held post", [&] {
         target = fresh();
         // Status 2 holds the post, so it is absent from the snapshot taken before the approval.
         ASSERT_TRUE(db_->exec("UPDATE posts SET status=2 WHERE id=?", target));
       }, [&] {
         expectOk(adminPost("/admin/review", {{"action", "approve"}, {"item", "post:" + std::to_string(target)}}),
                  "approve post");
       }},
      {"approve held comment", [&] { target = addComment(post, "待审评论", 2); }, [&] {
         expectOk(adminPost("/admin/review", {{"action", "approve"}, {"item", "comment:" + std::to_string(target)}}),
                  "approve comment");
       }},
      {"ban and clean", [&] { target = fresh(); }, [&] {
         expectOk(adminPost("/admin/clean", {{"mode", "hide"}, {"btype", "ip"}, {"post", std::to_string(target)}}),
                  "clean");
       }},
      {"notice create", {}, [&] {
         expectOk(adminPost("/admin/notices", {{"op", "notice_create"}, {"title", "新公告"}, {"content", "内容"}}),
                  "notice");
       }},
      {"notice delete", {}, [&] {
         // The newest notice, which here is the one the previous case created.
         auto id = count("SELECT MAX(id) FROM notices");
         expectOk(adminPost("/admin/notices", {{"op", "notice_delete"}, {"id", std::to_string(id)}}), "notice del");
       }},
      {"topic create", {}, [&] {
         expectOk(adminPost("/admin/notices", {{"op", "topic_create"}, {"name", "新话题"}}), "topic");
       }},
      {"topic delete", {}, [&] {
         // count() returns the first column as a number, which lets it fetch an id.
         auto id = count("SELECT id FROM topics WHERE name='校园'");
         expectOk(adminPost("/admin/notices", {{"op", "topic_delete"}, {"id", std::to_string(id)}}), "topic del");
       }},
      {"app post create", {}, [&] {
         ASSERT_TRUE(appSiteCall("post.create", {Value("应用发帖"), Value("应用"), Value("")}));
       }},
      {"app post update", {}, [&] {
         ASSERT_TRUE(appSiteCall("post.update", {Value(post), Value("应用改写")}));
       }},
      {"app comment create", {}, [&] {
         ASSERT_TRUE(appSiteCall("comment.create", {Value(post), Value("应用评论"), Value("应用")}));
       }},
      {"app comment remove", {}, [&] {
         // The comment with the highest id, which here is the one "app comment create" just made.
         ASSERT_TRUE(appSiteCall("comment.remove", {Value(count("SELECT MAX(id) FROM comments"))}));
       }},
      {"app post remove", [&] { target = fresh(); }, [&] {
         ASSERT_TRUE(appSiteCall("post.remove", {Value(target)}));
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.setUp) k.setUp();
    // Cleared after setUp because the raw rows setUp writes bypass the program's writers. This way
    // the first snapshot comes from the database and not from an older kept copy.
    clearContentCache();
    auto before = reads();
    // A non-empty cache shows that the reads were stored, so the second snapshot can come from
    // memory.
    EXPECT_GT(contentCacheSize(), 0u);
    EXPECT_EQ(reads(), before);  // served from memory now
    k.write();
    auto after = reads();
    // The answers after the write are compared with a read made from an empty cache. A kept stale
    // copy would make them differ.
    clearContentCache();
    EXPECT_EQ(after, reads());
    // The write must change what visitors see; otherwise a stale answer would go unnoticed.
    EXPECT_NE(after, before);
  }
}

// The post page keeps the post's status with its data: holding or hiding a
// post takes its page from visitors at once; an administrator still sees it.
TEST_P(ContentCache, APostPageFollowsItsStatus) {
  const int64_t post = addPost("7.7.7.7", "fs");
  addComment(post, "先到的评论");
  const std::string page = "/post/" + std::to_string(post);
  // The first GET fills the cache and the second is served from it, so the status checks below run
  // against a kept page.
  clearContentCache();
  ASSERT_EQ(call("GET", page).status(), 200);
  auto kept = call("GET", page);  // from memory
  EXPECT_NE(kept.body().find("先到的评论"), std::string::npos);
  // Status 2 (held) and then status 0 (hidden). Each raw update is followed by noteContentChange,
  // the signal the program's own writers would give.
  for (int status : {2, 0}) {
    SCOPED_TRACE(status);
    ASSERT_TRUE(db_->exec("UPDATE posts SET status=? WHERE id=?", status, post));
    ASSERT_TRUE(db::noteContentChange(*db_));
    EXPECT_EQ(call("GET", page).status(), 404);
    // The administrator's request still gets the page while visitors get 404.
    EXPECT_EQ(call("GET", page, admin()).status(), 200);
  }
}

// Another instance on the same MariaDB database: its write bumps the shared
// counter, so this instance's kept answers go at once.
TEST_P(ContentCache, AWriteThroughAnotherHandleIsSeenAtOnce) {
  // On SQLite this test is skipped, and only the other tests of the suite run.
  if (GetParam() != "mysql") GTEST_SKIP() << "several instances share MariaDB only";
  const int64_t keep = addPost("6.6.6.6", "fk"), gone = addPost("6.6.6.7", "fg");
  auto ids = [&] {
    std::vector<int64_t> out;
    auto feed = nlohmann::json::parse(call("GET", "/api/v1/posts?limit=10").body());
    for (const auto& card : feed["posts"]) out.push_back(card["id"].get<int64_t>());
    return out;
  };
  clearContentCache();
  // The feed is newest first, and gone was added after keep.
  EXPECT_EQ(ids(), (std::vector<int64_t>{gone, keep}));
  // A second handle on the same DSN stands for another instance. The cache is not cleared after
  // its write.
  auto opened = db::open("mysql", svc_->config.MySQLDsn);
  ASSERT_TRUE(opened) << opened.error().message();
  auto other = *opened;
  ASSERT_TRUE(other->transaction([&](db::Tx& tx) -> Status {
    auto r = db::deletePostRows(tx, gone);
    if (!r) return std::unexpected(r.error());
    return {};
  }));
  // The very next read must already lack the deleted post.
  EXPECT_EQ(ids(), (std::vector<int64_t>{keep}));
}

// Each TEST_P in the suite runs twice, once with "sqlite" and once with "mysql".
INSTANTIATE_TEST_SUITE_P(Db, ContentCache, ::testing::Values("sqlite", "mysql"));

}  // namespace
