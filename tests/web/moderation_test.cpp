// Flood limits, the review queue, ban-and-clean and the moderation log,
// driven in process through the route table on SQLite and MariaDB with the
// fixture's injected clock and the local chat-completions stub.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "ai/stub_peer.h"
#include "core/identity.h"
#include "web/back_office.h"
#include "web/flood.h"
#include "web/review.h"

using namespace mqtest;
using namespace mq;
using namespace mq::web;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Runs each request in process through site_->serve on the backend named by the test parameter.
// Every test reads and moves the injected clock now_, so windows pass without sleeping.
class Moderation : public BackOffice {
 protected:
  // Content-Type is set only when there is a body, so GET calls carry none. The caller's headers
  // are added after it.
  http::Response call(const std::string& method, const std::string& target, Headers extra, std::string body = {},
                      const std::string& type = "application/x-www-form-urlencoded") {
    http::Headers h;
    if (!body.empty()) h.add("Content-Type", type);
    for (const auto& [k, v] : extra) h.add(k, v);
    return site_->serve(http::Request::make(method, target, std::move(h), std::move(body)));
  }
  // Signs the user cookie directly with the service, so the tests never pass through the sign-in
  // route or its failure limit.
  std::string userCookie(int64_t uid) { return "nyx_user=" + signSession(*svc_, kUserCookie, uid, 3600); }
  // The content goes through nlohmann::json, so quotes and non-ASCII text are escaped whatever
  // they hold. `who` carries the cookie, forwarded address, API key or fingerprint that the flood
  // buckets key on.
  http::Response apiPost(const std::string& content, Headers who) {
    return call("POST", "/api/v1/posts", std::move(who), nlohmann::json{{"content", content}}.dump(),
                "application/json");
  }
  // An ASSERT inside a void helper returns only from the helper, so a failed write is reported but
  // the calling test keeps running.
  void set(const std::string& k, const std::string& v) { ASSERT_TRUE(svc_->setSetting(k, v)); }
  // The AI pre-check answered by the stub: text containing SPAMWORD violates
  // (a Chinese word could also be in the prompt's community rules).
  void useStubAI(ai::testing::StubPeer& peer) {
    // Switches on the AI pre-check with placeholder key and model values, then points ai_base at
    // the stub's local address.
    for (auto [k, v] : {std::pair{"ai_enabled", "1"}, std::pair{"ai_key", "k"}, std::pair{"ai_model", "m"},
                        std::pair{"ai_precheck", "1"}})
      set(k, v);
    set("ai_base", peer.base());
  }
  // Searches the whole request body, prompt included, so any request carrying SPAMWORD anywhere
  // gets the violation verdict. Its reason "疑似广告" is what the ai_logs count later matches.
  static ai::testing::StubReply verdict(const ai::testing::StubRequest& r) {
    bool bad = r.body.find("SPAMWORD") != std::string::npos;
    return {200, ai::testing::completion(bad ? R"({"violation":true,"reason":"疑似广告"})"
                                             : R"({"violation":false,"reason":""})")};
  }
  // Writes a one-byte file named only by the URL's last component. Two rows with the same URL,
  // such as "/uploads/shared.webp", therefore share one file. Failure is an EXPECT, not an ASSERT,
  // so the id falls back to 0 and the test goes on.
  int64_t addMedia(int64_t postId, const std::string& url) {
    auto r = db_->exec("INSERT INTO medias(post_id,type,path,created_at) VALUES(?,?,?,?)", postId, "image", url,
                       "2026-12-16T00:00:00Z");
    EXPECT_TRUE(r);
    std::ofstream(root_ / "uploads" / fs::path(url).filename()) << "x";
    return r ? r->lastInsertId : 0;
  }
  // Uses the same filename-only mapping as addMedia.
  bool uploaded(const std::string& url) { return fs::exists(root_ / "uploads" / fs::path(url).filename()); }
};

// Parses with exceptions off, so a body that is not JSON gives a discarded value instead of
// throwing.
nlohmann::json body(const http::Response& r) { return nlohmann::json::parse(r.body(), nullptr, false); }

}  // namespace

// IPv6 addresses collapse to their /64, and an IPv4-mapped address reduces to plain dotted IPv4.
// Waits round up to the next unit: 61 s shows as 2 分钟 and 3601 s as 2 小时.
TEST(FloodBuckets, IPv6SharesOneBucketPerSlash64AndWaitsAreReadable) {
  EXPECT_EQ(addressBucket("2001:db8:1:2::1"), addressBucket("2001:db8:1:2:ffff:ee:dd:cc"));
  EXPECT_EQ(addressBucket("2001:db8:1:2::1"), "2001:db8:1:2::/64");
  EXPECT_NE(addressBucket("2001:db8:1:2::1"), addressBucket("2001:db8:1:3::1"));
  EXPECT_EQ(addressBucket("::ffff:10.0.0.7"), "10.0.0.7");
  EXPECT_EQ(addressBucket("10.0.0.7"), "10.0.0.7");
  EXPECT_EQ(waitText(45), "45 秒");
  EXPECT_EQ(waitText(61), "2 分钟");
  EXPECT_EQ(waitText(3601), "2 小时");

  // A full bucket refuses without using a slot of the other keys.
  MemoryHitStore s;
  // Each take passes a key list, limit 1, window 60 and the current time. At 110, "a" still holds
  // its hit from 100, so the wait is 160 − 110 = 50 s. Because that attempt is refused, "b"
  // records nothing, and its own take at 110 still passes. At 160 the hit from 100 has left the
  // window.
  const std::string a[] = {"a"}, ab[] = {"a", "b"}, b[] = {"b"};
  EXPECT_EQ(s.take(a, 1, 60, 100), 0);
  EXPECT_EQ(s.take(ab, 1, 60, 110), 50);
  EXPECT_EQ(s.take(b, 1, 60, 110), 0);
  EXPECT_EQ(s.take(a, 1, 60, 160), 0);  // the first hit left the window
}

// For each limited action: `limit` attempts pass, the next is 429 with
// Retry-After, and once the window has passed the action passes again.
TEST_P(Moderation, EveryLimitedActionPassesItsLimitThenAnswers429UntilTheWindowPasses) {
  // One post for the comment, like and report cases, one user for cookie posting, and an API key
  // row for the API case. Registration is switched on so the register case can pass.
  const int64_t post = addPost("1.1.1.1", "fp-owner");
  const int64_t uid = addUser("writer");
  ASSERT_TRUE(db_->exec("INSERT INTO apikeys(name,api_key,created_at) VALUES('k','key-1','2026-01-01T00:00:00Z')"));
  set("allow_register", "1");
  int n = 0;
  // Every attempt sends new text. Otherwise the same-text rule, which refuses a repeat for 600 s
  // from anyone, would produce 429s that have nothing to do with the count limit under test.
  auto unique = [&] { return "内容 " + std::to_string(++n); };
  // `ok` differs per case because a passing registration answers with a 303 redirect, not a 200.
  struct Case {
    const char* key;
    std::function<http::Response()> attempt;
    int ok;  // the status of a passing attempt
  };
  // Each case uses its own forwarded address, so hits from one case never fill another case's
  // bucket even though the clock only moves forward.
  const std::vector<Case> cases = {
      {"flood_posts", [&] { return apiPost(unique(), {{"Cookie", userCookie(uid)}, {"X-Forwarded-For", "2.0.0.1"}}); }, 200},
      {"flood_api_posts", [&] { return apiPost(unique(), {{"X-API-Key", "key-1"}, {"X-Forwarded-For", "2.0.0.2"}}); }, 200},
      {"flood_comments",
       [&] {
         return call("POST", "/api/v1/comments", {{"X-Forwarded-For", "2.0.0.3"}},
                     form({{"post_id", std::to_string(post)}, {"content", unique()}}));
       },
       200},
      {"flood_likes",
       [&] {
         return call("POST", "/api/v1/posts/" + std::to_string(post) + "/like",
                     {{"X-Forwarded-For", "2.0.0.4"}, {"X-Fingerprint", "fp-liker"}});
       },
       200},
      {"flood_reports",
       [&] {
         return call("POST", "/api/v1/reports", {{"X-Forwarded-For", "2.0.0.5"}},
                     form({{"post_id", std::to_string(post)}, {"reason", "spam"}}));
       },
       200},
      {"flood_registers",
       [&] {
         // Shares the counter n with unique(), so every registration uses a new username and
         // email.
         std::string name = "user" + std::to_string(++n);
         return call("POST", "/register", {{"X-Forwarded-For", "2.0.0.6"}},
                     form({{"username", name}, {"email", name + "@example.com"}, {"password", "secret12"}}));
       },
       303},
      {"flood_searches", [&] { return call("GET", "/api/v1/search?q=abc", {{"X-Forwarded-For", "2.0.0.7"}}); }, 200},
  };
  // For each case: limit 2 in a 60 s window, two passes, a third refused with a Retry-After of at
  // most 60, then 61 s later a pass again. now_ keeps adding up across cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    set(c.key, "2");
    set(std::string(c.key) + "_window", "60");
    for (int i = 0; i < 2; ++i) EXPECT_EQ(c.attempt().status(), c.ok);
    auto over = c.attempt();
    EXPECT_EQ(over.status(), 429) << over.body();
    EXPECT_FALSE(over.headers().get("Retry-After").empty());
    EXPECT_LE(std::stoi(std::string(over.headers().get("Retry-After"))), 60);
    EXPECT_NE(over.body().find("过于频繁"), std::string::npos) << over.body();
    now_ += 61;
    EXPECT_EQ(c.attempt().status(), c.ok);
  }
  // The API answers its refusals as JSON.
  now_ += 3600;
  set("flood_comments", "1");
  call("POST", "/api/v1/comments", {{"X-Forwarded-For", "2.0.0.9"}}, form({{"post_id", std::to_string(post)}, {"content", "a"}}));
  auto refused = call("POST", "/api/v1/comments", {{"X-Forwarded-For", "2.0.0.9"}},
                      form({{"post_id", std::to_string(post)}, {"content", "b"}}));
  EXPECT_EQ(refused.status(), 429);
  // API refusals come back as a JSON object whose ok is false, not as an HTML page.
  EXPECT_EQ(body(refused)["ok"], false);
}

// Limit 1 for posts. Every call carries the same user cookie and new text, so only the address and
// fingerprint buckets decide.
TEST_P(Moderation, BucketsFollowTheSlash64AndTheFingerprintAndSpareAdministrators) {
  const int64_t uid = addUser("writer");
  set("flood_posts", "1");
  int n = 0;
  auto from = [&](const std::string& ip, const std::string& fp = "") {
    Headers h{{"Cookie", userCookie(uid)}, {"X-Forwarded-For", ip}};
    if (!fp.empty()) h.emplace_back("X-Fingerprint", fp);
    return apiPost("帖子 " + std::to_string(++n), h).status();
  };
  // The third call passes with the same account after the second was refused, so the account on
  // its own is not one of the limiting keys here.
  EXPECT_EQ(from("2001:db8:1:2::1"), 200);
  EXPECT_EQ(from("2001:db8:1:2:ffff::9"), 429);  // same /64
  EXPECT_EQ(from("2001:db8:1:3::1", "fp-x"), 200);
  // The new address does not help: fp-x already used its slot on the previous call.
  EXPECT_EQ(from("3.3.3.3", "fp-x"), 429);  // same fingerprint, new address
  // A signed-in administrator is never limited.
  const std::string boss = cookieFor(superId_);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(apiPost("管理员 " + std::to_string(i), {{"Cookie", boss + "; " + userCookie(uid)}, {"X-Forwarded-For", "2001:db8:1:2::1"}}).status(), 200);
}

// flood_posts 0 takes the count limit out of play, so only the same-text rule can refuse. The
// repeat comes from another address and is still refused.
TEST_P(Moderation, TheSameTextIsRefusedWithinTheWindowWhoeverSendsIt) {
  const int64_t uid = addUser("writer");
  set("flood_posts", "0");
  EXPECT_EQ(apiPost("同一句话", {{"Cookie", userCookie(uid)}, {"X-Forwarded-For", "4.0.0.1"}}).status(), 200);
  auto again = apiPost("同一句话", {{"Cookie", userCookie(uid)}, {"X-Forwarded-For", "4.0.0.2"}});
  EXPECT_EQ(again.status(), 429);
  // Both posts happen at the same now_, so the full 600 s window is left and Retry-After is
  // exactly 600. After 601 s the text is accepted again.
  EXPECT_EQ(again.headers().get("Retry-After"), "600");
  now_ += 601;
  EXPECT_EQ(apiPost("同一句话", {{"Cookie", userCookie(uid)}, {"X-Forwarded-For", "4.0.0.2"}}).status(), 200);
}

// The test never sets flood_posts, so the limit here is whatever applies by default, and the
// expected 3 rests on that.
TEST_P(Moderation, FiftyParallelPostsFromOneAddressPublishExactlyTheLimit) {
  const int64_t uid = addUser("writer");
  const std::string cookie = userCookie(uid);
  // Every task spins on `go` until the main thread sets it, so the 50 requests start nearly
  // together. std::launch::async makes each task run on its own thread.
  std::atomic<int> go{0};
  std::vector<std::future<int>> results;
  for (int i = 0; i < 50; ++i) {
    results.push_back(std::async(std::launch::async, [&, i] {
      while (go.load() == 0) std::this_thread::yield();
      // The text differs per task, so only the count limit can refuse.
      return apiPost("并发 " + std::to_string(i), {{"Cookie", cookie}, {"X-Forwarded-For", "5.5.5.5"}}).status();
    }));
  }
  go = 1;
  int ok = 0, limited = 0;
  for (auto& f : results) {
    int s = f.get();
    ok += s == 200;
    limited += s == 429;
  }
  // 3 + 47 = 50, so every reply was either 200 or 429. The post count in the table shows that the
  // database, not just the replies, stops at the limit.
  EXPECT_EQ(ok, 3);
  EXPECT_EQ(limited, 47);
  EXPECT_EQ(count("SELECT COUNT(1) FROM posts"), 3);
}

// With "off", flagged text is refused outright with 422. With "flagged", it is kept but held. With
// "all", even clean text is held. In posts.status, 2 means held and 1 means visible. flood_posts 0
// lets five posts from one address through.
TEST_P(Moderation, EachReviewModeHoldsOrRefusesAsItSays) {
  ai::testing::StubPeer peer(verdict);
  useStubAI(peer);
  const int64_t uid = addUser("writer");
  const Headers who{{"Cookie", userCookie(uid)}, {"X-Forwarded-For", "6.0.0.1"}};
  set("flood_posts", "0");
  struct Case {
    const char* mode;
    const char* text;
    int status;
    bool held;
  };
  const Case cases[] = {
      {"off", "加我 SPAMWORD 1", 422, false},    {"off", "普通的话 1", 200, false},
      {"flagged", "加我 SPAMWORD 2", 200, true}, {"flagged", "普通的话 2", 200, false},
      {"all", "普通的话 3", 200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.text);
    set("review_mode", c.mode);
    auto r = apiPost(c.text, who);
    EXPECT_EQ(r.status(), c.status) << r.body();
    // A refused post has no id in its reply, so there is no row to check.
    if (c.status != 200) continue;
    EXPECT_EQ(body(r).value("held", false), c.held);
    if (c.held) {
      EXPECT_EQ(body(r)["msg"], "已提交，等待审核");
    }
    auto row = db_->queryRow("SELECT status FROM posts WHERE id=?", body(r)["id"].get<int64_t>());
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((**row).getInt(0), c.held ? 2 : 1);
  }
  // Two posts were held, but only the SPAMWORD one came from an AI verdict. The clean text held
  // under "all" gets the stub's empty reason, so exactly one row matches.
  EXPECT_EQ(count("SELECT COUNT(1) FROM ai_logs WHERE action='hold' AND reason='疑似广告'"), 1);

  // A flagged comment is held too and does not count until approved.
  set("review_mode", "flagged");
  // An anonymous comment held under "flagged" leaves comment_count at 0 and stays out of the
  // post's detail. Approving item "comment:<id>" from the review queue raises the count to 1.
  const int64_t post = addPost("7.7.7.7", "fp");
  auto c = call("POST", "/api/v1/comments", {{"X-Forwarded-For", "6.0.0.2"}},
                form({{"post_id", std::to_string(post)}, {"content", "看 SPAMWORD"}}));
  EXPECT_EQ(c.status(), 200) << c.body();
  EXPECT_EQ(body(c)["held"], true);
  EXPECT_EQ(count("SELECT comment_count FROM posts WHERE id=" + std::to_string(post)), 0);
  auto detail = call("GET", "/api/v1/posts/" + std::to_string(post), {});
  EXPECT_EQ(detail.body().find("SPAMWORD"), std::string::npos);
  const std::string boss = cookieFor(superId_);
  auto ok = send("POST", "/admin/review", boss, {{"action", "approve"}, {"item", "comment:" + std::to_string(body(c)["id"].get<int64_t>())}});
  EXPECT_EQ(ok.status(), 303);
  EXPECT_EQ(count("SELECT comment_count FROM posts WHERE id=" + std::to_string(post)), 1);
}

// Under "all" the post is held. Visitors get 404 or an absent listing everywhere, and a made-up
// held ticket is also refused.
TEST_P(Moderation, AHeldPostIsSeenOnlyByItsAuthorAndAdministratorsUntilApproved) {
  const int64_t uid = addUser("writer");
  set("review_mode", "all");
  auto r = apiPost("等我审核", {{"Cookie", userCookie(uid)}, {"X-Forwarded-For", "8.0.0.1"}});
  ASSERT_EQ(r.status(), 200) << r.body();
  const int64_t id = body(r)["id"];
  const std::string path = "/post/" + std::to_string(id);
  auto listed = [&] { return call("GET", "/api/v1/posts", {}).body().find("等我审核") != std::string::npos; };
  EXPECT_FALSE(listed());
  EXPECT_EQ(call("GET", "/api/v1/posts/" + std::to_string(id), {}).status(), 404);
  EXPECT_EQ(call("GET", "/", {}).body().find("等我审核"), std::string::npos);
  EXPECT_EQ(call("GET", path, {}).status(), 404);
  // The ticket from heldTicket, the author's cookie and an administrator's cookie each open the
  // page with the 待审核 badge. The author's profile shows the badge too.
  EXPECT_EQ(call("GET", path + "?held=forged", {}).status(), 404);
  // The ticket handed to the author, the author's account, an administrator.
  for (const auto& [target, headers] : std::vector<std::pair<std::string, Headers>>{
           {path + "?held=" + heldTicket(*svc_, id), {}},
           {path, {{"Cookie", userCookie(uid)}}},
           {path, {{"Cookie", cookieFor(superId_)}}}}) {
    auto page = call("GET", target, headers);
    EXPECT_EQ(page.status(), 200) << target;
    EXPECT_NE(page.body().find("待审核"), std::string::npos);
  }
  EXPECT_NE(call("GET", "/u/" + std::to_string(uid), {{"Cookie", userCookie(uid)}}).body().find("待审核"), std::string::npos);
  // Another post's ticket opens nothing else.
  EXPECT_EQ(call("GET", path + "?held=" + heldTicket(*svc_, id + 1), {}).status(), 404);

  // The queue lists the post and the dashboard shows the badge. Approval makes the post appear in
  // the public list and writes one approve row.
  const std::string boss = cookieFor(superId_);
  auto queue = send("GET", "/admin/review", boss);
  EXPECT_NE(queue.body().find("等我审核"), std::string::npos);
  EXPECT_NE(send("GET", "/admin", boss).body().find("待审核"), std::string::npos);
  EXPECT_EQ(send("POST", "/admin/review", boss, {{"action", "approve"}, {"item", "post:" + std::to_string(id)}}).status(), 303);
  EXPECT_TRUE(listed());
  EXPECT_EQ(count("SELECT COUNT(1) FROM mod_logs WHERE action='approve' AND target='post:" + std::to_string(id) + "'"), 1);
  // Approving twice changes nothing and logs nothing.
  send("POST", "/admin/review", boss, {{"action", "approve"}, {"item", "post:" + std::to_string(id)}});
  // The second approval finds nothing held, so the count of all approve rows stays at 1.
  EXPECT_EQ(count("SELECT COUNT(1) FROM mod_logs WHERE action='approve'"), 1);
}

// a and b are held (status 2) and keep stays visible. shared.webp is used by both a and keep.
// Rejecting all three removes only the two held posts and only the file no remaining post uses.
// Each removed post gets one reject row, and keep gets none.
TEST_P(Moderation, RejectingHeldPostsRemovesThemAndOnlyTheirOwnFiles) {
  const int64_t a = addPost("9.0.0.1", "fa"), b = addPost("9.0.0.2", "fb"), keep = addPost("9.0.0.3", "fc");
  ASSERT_TRUE(db_->exec("UPDATE posts SET status=2 WHERE id IN (?,?)", a, b));
  addMedia(a, "/uploads/only-a.webp");
  addMedia(a, "/uploads/shared.webp");
  addMedia(keep, "/uploads/shared.webp");
  const std::string boss = cookieFor(superId_);
  auto r = send("POST", "/admin/review", boss,
                {{"action", "reject"}, {"item", "post:" + std::to_string(a)}, {"item", "post:" + std::to_string(b)},
                 {"item", "post:" + std::to_string(keep)}});
  EXPECT_EQ(r.status(), 303);
  EXPECT_NE(std::string(r.headers().get("Location")).find("msg="), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(1) FROM posts"), 1);  // the visible one is not "held", so it stays
  EXPECT_FALSE(uploaded("/uploads/only-a.webp"));
  EXPECT_TRUE(uploaded("/uploads/shared.webp"));
  EXPECT_EQ(count("SELECT COUNT(1) FROM mod_logs WHERE action='reject'"), 2);
  // An unknown action, or an item whose id is not a number, makes the request fail with 400.
  for (const Fields& bad : {Fields{{"action", "publish"}, {"item", "post:1"}}, Fields{{"action", "reject"}, {"item", "post:x"}}})
    EXPECT_EQ(send("POST", "/admin/review", boss, bad).status(), 400);
}

// spam1 and spam2 share fp-spam from different addresses. On `other`, one comment comes from
// spam1's address with no fingerprint, one from elsewhere with fp-spam, and one is genuine.
// like_count and comment_count are set by hand because direct inserts do not maintain them.
TEST_P(Moderation, BanAndCleanShowsItsCountsThenTouchesExactlyThatPoster) {
  const int64_t spam1 = addPost("6.6.6.6", "fp-spam"), spam2 = addPost("6.6.6.7", "fp-spam");
  const int64_t other = addPost("8.8.8.8", "fp-other");
  addMedia(spam1, "/uploads/spam.webp");
  addMedia(spam2, "/uploads/both.webp");
  addMedia(other, "/uploads/both.webp");
  for (auto [ip, fp, content] : {std::tuple{"6.6.6.6", "", "垃圾评论"}, std::tuple{"1.2.3.4", "fp-spam", "同一指纹"},
                                 std::tuple{"8.8.8.8", "fp-other", "正常评论"}})
    ASSERT_TRUE(db_->exec("INSERT INTO comments(post_id,nickname,content,ip,fingerprint,status,created_at) VALUES(?,?,?,?,?,1,?)",
                          other, "n", content, ip, fp, "2026-12-16T00:00:00Z"));
  for (auto fp : {"fp-spam", "fp-other"})
    ASSERT_TRUE(db_->exec("INSERT INTO likes(post_id,fingerprint,created_at) VALUES(?,?,?)", other, fp, "2026-12-16T00:00:00Z"));
  ASSERT_TRUE(db_->exec("UPDATE posts SET like_count=2, comment_count=3 WHERE id=?", other));

  const std::string boss = cookieFor(superId_);
  // The preview for "both" counts posts 2 (spam1 by address and fingerprint, spam2 by
  // fingerprint), comments 2 (one by address, one by fingerprint) and likes 1. It must not delete
  // anything.
  auto preview = send("GET", "/admin/clean?post=" + std::to_string(spam1) + "&btype=both", boss);
  ASSERT_EQ(preview.status(), 200) << preview.body();
  EXPECT_NE(preview.body().find("id=\"clean-posts\">2<"), std::string::npos);
  EXPECT_NE(preview.body().find("id=\"clean-comments\">2<"), std::string::npos);
  EXPECT_NE(preview.body().find("id=\"clean-likes\">1<"), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(1) FROM posts"), 3);  // looking changes nothing

  // Only `other` and its genuine comment and like survive. Its counters are brought down to 1 and
  // 1. both.webp stays because `other` still uses it. One ban is stored per kind and each is
  // logged, plus one clean row.
  auto done = send("POST", "/admin/clean", boss, {{"post", std::to_string(spam1)}, {"btype", "both"}, {"mode", "delete"}});
  EXPECT_EQ(done.status(), 303) << done.body();
  EXPECT_EQ(count("SELECT COUNT(1) FROM posts"), 1);
  EXPECT_EQ(count("SELECT COUNT(1) FROM comments"), 1);
  EXPECT_EQ(count("SELECT COUNT(1) FROM likes"), 1);
  EXPECT_EQ(count("SELECT like_count FROM posts"), 1);
  EXPECT_EQ(count("SELECT comment_count FROM posts"), 1);
  EXPECT_FALSE(uploaded("/uploads/spam.webp"));
  EXPECT_TRUE(uploaded("/uploads/both.webp"));
  EXPECT_EQ(count("SELECT COUNT(1) FROM bans"), 2);
  EXPECT_EQ(count("SELECT COUNT(1) FROM mod_logs WHERE action='clean'"), 1);
  EXPECT_EQ(count("SELECT COUNT(1) FROM mod_logs WHERE action='ban'"), 2);

  // Hiding by address only leaves the rows and the same fingerprint elsewhere.
  const int64_t p = addPost("7.7.7.1", "fp-a"), q = addPost("7.7.7.2", "fp-a");
  // Hiding by address sets p to status 0 and keeps the row. q shares p's fingerprint but not its
  // address, so it stays at status 1. An unknown mode answers 400.
  send("POST", "/admin/clean", boss, {{"post", std::to_string(p)}, {"btype", "ip"}, {"mode", "hide"}});
  EXPECT_EQ(count("SELECT status FROM posts WHERE id=" + std::to_string(p)), 0);
  EXPECT_EQ(count("SELECT status FROM posts WHERE id=" + std::to_string(q)), 1);
  EXPECT_EQ(send("POST", "/admin/clean", boss, {{"post", std::to_string(p)}, {"btype", "ip"}, {"mode", "burn"}}).status(), 400);
}

TEST_P(Moderation, BansAreListedAndLiftedWithThePostsPermissionAndTheLiftIsLogged) {
  // The angle brackets in the fingerprint check that the ban list HTML-escapes stored values.
  const int64_t post = addPost("6.6.6.6", "fp-<spam>");
  const std::string boss = cookieFor(superId_);
  ASSERT_EQ(send("POST", "/admin/posts/ban", boss, {{"id", std::to_string(post)}, {"btype", "both"}}).status(), 303);
  ASSERT_EQ(count("SELECT COUNT(1) FROM bans"), 2);
  // count returns the first column of the first row, so here it yields the id of the address ban.
  const int64_t ipBan = count("SELECT id FROM bans WHERE btype='ip'");

  auto list = send("GET", "/admin/bans", boss);
  ASSERT_EQ(list.status(), 200);
  EXPECT_NE(list.body().find("6.6.6.6"), std::string::npos);
  EXPECT_NE(list.body().find("fp-&lt;spam&gt;"), std::string::npos);
  EXPECT_EQ(list.body().find("fp-<spam>"), std::string::npos);

  // Who may not ban may not lift either.
  const std::string reader = cookieFor(makeAdmin("reader", "custom", "[\"users\"]"));
  EXPECT_EQ(send("GET", "/admin/bans", reader).status(), 403);
  EXPECT_EQ(send("POST", "/admin/bans/lift", reader, {{"id", std::to_string(ipBan)}}).status(), 403);
  EXPECT_EQ(count("SELECT COUNT(1) FROM bans"), 2);

  // The posts permission is enough to lift. The fingerprint ban stays, and the unban row names the
  // acting admin and the "ip:<address>" target.
  const std::string mod = cookieFor(makeAdmin("mod", "custom", "[\"posts\"]"));
  auto lifted = send("POST", "/admin/bans/lift", mod, {{"id", std::to_string(ipBan)}});
  EXPECT_EQ(lifted.status(), 303) << lifted.body();
  EXPECT_EQ(count("SELECT COUNT(1) FROM bans WHERE btype='ip'"), 0);
  EXPECT_EQ(count("SELECT COUNT(1) FROM bans WHERE btype='fingerprint'"), 1);
  auto row = db_->queryRow("SELECT admin_name, target FROM mod_logs WHERE action='unban'");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((**row).getText("admin_name"), "mod");
  EXPECT_EQ((**row).getText("target"), "ip:6.6.6.6");
  // A ban already lifted, or never there, is not found and logs nothing.
  for (const std::string& id : {std::to_string(ipBan), std::string("999")})
    EXPECT_EQ(send("POST", "/admin/bans/lift", mod, {{"id", id}}).status(), 404);
  // A missing or already lifted id gives 404. A non-numeric id gives 400. Neither adds an unban
  // row.
  EXPECT_EQ(send("POST", "/admin/bans/lift", mod, {{"id", "x"}}).status(), 400);
  EXPECT_EQ(count("SELECT COUNT(1) FROM mod_logs WHERE action='unban'"), 1);
}

// After each request the newest mod_logs row must name boss and this case's action, so each route
// has to log its own action as its last row.
TEST_P(Moderation, AdministratorActionsAreLoggedAndTheLogFilters) {
  const std::string boss = cookieFor(superId_);
  const int64_t post = addPost("1.2.3.4", "fp");
  const int64_t uid = addUser("someone");
  struct Case {
    const char* path;
    Fields fields;
    const char* action;
  };
  const Case cases[] = {
      {"/admin/users/status", {{"id", std::to_string(uid)}, {"status", "0"}}, "user_status"},
      {"/admin/posts/ban", {{"id", std::to_string(post)}, {"btype", "ip"}}, "ban"},
      {"/admin/posts/delete", {{"id", std::to_string(post)}}, "post_delete"},
      {"/admin/settings", {{"site_name", "新名字"}, {"flood_posts", "5"}}, "settings"},
      {"/admin/notices", {{"op", "notice_create"}, {"title", "公告"}}, "notice"},
      {"/admin/admins/create", {{"username", "helper"}, {"password", "secret12"}}, "admin_create"},
      {"/admin/apikeys/create", {{"name", "bot"}}, "apikey_create"},
      {"/admin/users/delete", {{"id", std::to_string(uid)}}, "user_delete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = send("POST", c.path, boss, c.fields);
    EXPECT_LT(r.status(), 400) << r.body();
    auto row = db_->queryRow("SELECT admin_name, action, ip FROM mod_logs ORDER BY id DESC LIMIT 1");
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((**row).getText("admin_name"), "boss");
    EXPECT_EQ((**row).getText("action"), c.action);
  }
  // The settings log detail names the changed key. Invalid values, a negative limit or an unknown
  // review mode, are refused with 400.
  auto settings = db_->queryRow("SELECT detail FROM mod_logs WHERE action='settings'");
  ASSERT_TRUE(settings && *settings);
  EXPECT_NE((**settings).getText(0).find("flood_posts"), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(1) FROM settings WHERE k='flood_posts' AND v='5'"), 1);
  EXPECT_EQ(send("POST", "/admin/settings", boss, {{"flood_posts", "-1"}}).status(), 400);
  EXPECT_EQ(send("POST", "/admin/settings", boss, {{"review_mode", "sometimes"}}).status(), 400);

  const std::string userTarget = "user:" + std::to_string(uid);
  auto all = send("GET", "/admin/modlog", boss);
  EXPECT_NE(all.body().find(userTarget), std::string::npos);
  EXPECT_NE(all.body().find("ip:1.2.3.4"), std::string::npos);
  auto some = send("GET", "/admin/modlog?action=ban", boss);
  EXPECT_NE(some.body().find("ip:1.2.3.4"), std::string::npos);
  EXPECT_EQ(some.body().find(userTarget), std::string::npos);
  auto prefix = send("GET", "/admin/modlog?target=user:", boss);
  EXPECT_NE(prefix.body().find(userTarget), std::string::npos);
  EXPECT_EQ(prefix.body().find("ip:1.2.3.4"), std::string::npos);
  // The log has no route that changes it.
  EXPECT_EQ(send("POST", "/admin/modlog", boss, {{"id", "1"}}).status(), 405);
}

// The generator names each instance after its backend string, so results show up as …/sqlite and
// …/mysql.
INSTANTIATE_TEST_SUITE_P(Backends, Moderation, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });
