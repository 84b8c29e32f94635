// The public wall end to end over HTTP: the installation wizard, the feed
// and its API, composing with captcha and pictures, the nickname guard,
// likes, comments, editing, deletion, profiles and the AI pre-check.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <fstream>
#include <regex>
#include <thread>

#include "core/clock.h"
#include "core/identity.h"
#include "core/random.h"
#include "core/value.h"
#include "db/database.h"
#include "http/router.h"
#include "http/server.h"
#include "support/backend.h"
#include "support/forms.h"
#include "support/harness.h"

using namespace mqtest;
namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

namespace {

// Fixture parameterized by backend name. Each test gets a fresh service installed through the HTTP
// wizard, a database handle on the same store and one API key row, so every test starts on an
// installed site with no posts.
class Wall : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // The backend is made before anything else because whether the test is skipped depends on it;
    // the service must be running before install() can post to the wizard.
    backend_ = Backend::make(GetParam());
    if (!backend_->usable()) GTEST_SKIP() << "MQ_TEST_MYSQL not set";
    ASSERT_TRUE(svc_.start()) << svc_.log();
    install();
  }

  // Runs even when SetUp stopped at a failed assertion, so a started service is always stopped.
  void TearDown() override { svc_.stop(); }

  // The backend supplies the wizard fields, so the same install call sets up either SQLite or
  // MySQL.
  Fields installFields() { return backend_->installFields(); }
  void install() {
    // With the XMLHttpRequest header the wizard answers in JSON, and the reply is compared byte
    // for byte, trailing newline included. An ASSERT here only leaves install(), which is why it
    // is the last step of SetUp.
    auto r = post("/install", installFields(), {{"X-Requested-With", "XMLHttpRequest"}});
    ASSERT_EQ(r.status, 200) << r.body << svc_.log();
    ASSERT_EQ(r.body, "{\"ok\":true,\"redirect\":\"/\"}\n");
    // Opened only after the wizard has run, so the handle sees the tables the install created.
    db_ = backend_->open(svc_);
    ASSERT_TRUE(db_);
    // Status 1 and an empty last_used. OpenApiRefusals later checks that last_used becomes
    // non-empty once the key has been used.
    ASSERT_TRUE(db_->exec("INSERT INTO apikeys(name,api_key,status,last_used,created_at) VALUES('t',?,1,'','x')",
                          kKey));
  }
  // Restarts the service so that settings changed in the database apply.
  void setSettings(const std::vector<std::pair<std::string, std::string>>& kv) {
    // Deleting and then inserting acts as an upsert on both backends without dialect-specific SQL.
    // The delete result is ignored because a missing row is fine.
    for (const auto& [k, v] : kv) {
      (void)db_->exec("DELETE FROM settings WHERE k=?", k);
      ASSERT_TRUE(db_->exec("INSERT INTO settings(k,v) VALUES(?,?)", k, v));
    }
    svc_.stop();
    ASSERT_TRUE(svc_.start()) << svc_.log();
    // Cleared so that the next form request fetches a CSRF cookie from the restarted service
    // instead of reusing one issued before the restart.
    token_.clear();
  }

  const std::string& token() {
    // Fetched lazily from the Set-Cookie of a plain GET and cached until setSettings clears it.
    if (token_.empty()) token_ = get(svc_.port(), "/favicon.svg").setCookie("nyx_csrf");
    return token_;
  }
  Headers withToken(Headers h = {}) {
    // Double-submit: the same token goes in the nyx_csrf cookie and in the X-CSRF-Token header.
    // Any session in cookies_ is appended, e.g. cookies_ "nyx_user=S" gives "nyx_csrf=T;
    // nyx_user=S".
    h.emplace_back("Cookie", "nyx_csrf=" + token() + (cookies_.empty() ? "" : "; " + cookies_));
    h.emplace_back("X-CSRF-Token", token());
    return h;
  }
  HttpResponse post(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields,
                    Headers h = {}) {
    // Adds no CSRF token itself; callers that need one pass withToken(), while the wizard calls
    // send none.
    h.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return fetch(svc_.port(), {"POST", path, h, form(fields)});
  }
  HttpResponse apiPost(const std::string& json, Headers h = {}) {
    h.emplace_back("Content-Type", "application/json");
    // The open API authenticates by key, so no CSRF cookie or header is added here.
    h.emplace_back("X-API-Key", kKey);
    return fetch(svc_.port(), {"POST", "/api/v1/posts", h, json});
  }
  int64_t createPost(const std::string& content, const std::string& extra = "") {
    // Content is spliced into the JSON unescaped, so callers pass text without quotes or
    // backslashes. `extra` must begin with a comma because it follows the content member.
    auto r = apiPost("{\"content\":\"" + content + "\"" + extra + "}");
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = mq::parseJSON(r.body);
    // EXPECT rather than ASSERT lets the test go on; an unparsable reply yields id 0.
    return v ? v->get("id").asInt() : 0;
  }
  mq::Value getJSON(const std::string& target, Headers h = {}) {
    auto r = get(svc_.port(), target, h);
    auto v = mq::parseJSON(r.body);
    // A body that is not JSON gives a default Value, so chained get() calls in tests read from an
    // empty value instead of a parse result.
    return v ? *v : mq::Value();
  }
  HttpResponse compose(std::vector<Part> parts, Headers h = {}) {
    // Each call takes a fresh captcha and answers it from its SVG. The id and code are appended
    // after the caller's parts.
    auto cap = getJSON("/api/captcha");
    parts.push_back({"captcha_id", cap.get("id").asString(), "", ""});
    parts.push_back({"captcha_code", captchaDigits(cap.get("svg").asString()), "", ""});
    h = withToken(h);
    // The boundary has to match the one multipart() writes; the same literal appears at every
    // multipart request in this file.
    h.emplace_back("Content-Type", "multipart/form-data; boundary=mqBoundary7");
    return fetch(svc_.port(), {"POST", "/compose", h, multipart(parts)});
  }

  static constexpr const char* kKey = "test-api-key-0001";
  Service svc_;
  std::shared_ptr<mq::db::Database> db_;
  // token_ caches the CSRF value; cookies_ is an extra cookie string that withToken() sends on
  // every form post.
  std::string token_, cookies_;
  std::unique_ptr<Backend> backend_;
};

TEST_P(Wall, InstallerSwitchesTheRunningServiceAndCannotRunTwice) {
  EXPECT_EQ(get(svc_.port(), "/").status, 200);
  // A second wizard run is answered with a redirect to the site root instead of installing again.
  auto again = post("/install", installFields());
  EXPECT_EQ(again.status, 302);
  EXPECT_EQ(again.header("Location"), "/");
  auto settings = db_->query("SELECT k,v FROM settings ORDER BY k");
  ASSERT_TRUE(settings);
  // An exact count, so adding or dropping a default setting changes this expectation.
  EXPECT_EQ(settings->size(), 16u);
  auto admin = db_->queryRow("SELECT username,role,perms,password FROM admins");
  ASSERT_TRUE(admin && *admin);
  EXPECT_EQ((**admin).getText(0), "boss");
  EXPECT_EQ((**admin).getText(1), "super");
  // "$2b$10$" is the bcrypt prefix for cost 10, so the stored password is a bcrypt hash, not the
  // plain text.
  EXPECT_EQ((**admin).getText(3).substr(0, 7), "$2b$10$");
  // Masking with perms::all drops the set-id and sticky bits, so the file mode must be exactly
  // owner read and write, 0600.
  EXPECT_EQ(fs::status(svc_.dataDir() + "/config.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The install log line names the site and the backend, so the parameter appears in it.
  EXPECT_NE(svc_.log().find("安装完成，站点: 月光表白墙，数据库: " + GetParam()), std::string::npos);
  // After a restart the configuration alone brings the site up installed.
  svc_.stop();
  // Nothing is reinstalled here; the page after the restart shows the site name read from the
  // existing configuration.
  ASSERT_TRUE(svc_.start());
  EXPECT_NE(get(svc_.port(), "/").body.find("月光表白墙"), std::string::npos);
}

TEST_P(Wall, FeedPagesByKeysetAndShowsOnlyVisiblePosts) {
  // Posts created one after another on an empty store get consecutive ids, which the page
  // arithmetic below relies on.
  for (int i = 1; i <= 25; ++i) createPost("第" + std::to_string(i) + "条");
  auto page = [&](const std::string& q) {
    std::vector<int64_t> ids;
    mq::Value reply = getJSON("/api/v1/posts" + q);
    for (const auto& c : reply.get("posts").asList()) ids.push_back(c.get("id").asInt());
    return ids;
  };
  auto first = page("?limit=10");
  ASSERT_EQ(first.size(), 10u);
  int64_t top = first.front();
  // The first page holds the ten newest in descending order: top, top-1, …, top-9.
  EXPECT_EQ(first.back(), top - 9);
  // `before` is exclusive. With before=top-9 the next page starts at top-10, one below the last id
  // seen.
  auto second = page("?limit=10&before=" + std::to_string(first.back()));
  EXPECT_EQ(second.front(), first.back() - 1);
  // Zero, 31, a non-number and a missing limit all fall back to 10. Note that 31 gives 10 rather
  // than being clamped to 30.
  for (const char* bad : {"?limit=0", "?limit=31", "?limit=abc", ""}) EXPECT_EQ(page(bad).size(), 10u) << bad;
  // 30 is still accepted, and with only 25 posts the page returns all of them.
  EXPECT_EQ(page("?limit=30").size(), 25u);

  ASSERT_TRUE(db_->exec("UPDATE posts SET status=0 WHERE id=?", top));
  // A status of 0 hides the post from the feed, so the newest visible post becomes top-1.
  EXPECT_EQ(page("?limit=1").front(), top - 1);
  // The detail page for a hidden post answers with a plain-text body instead of the page.
  EXPECT_EQ(get(svc_.port(), "/post/" + std::to_string(top)).body, "该帖子不可见\n");
  auto api = getJSON("/api/v1/posts/" + std::to_string(top));
  EXPECT_EQ(api.get("msg").asString(), "帖子不存在或不可见");
  EXPECT_TRUE(page("?topic=nothing").empty());
  // An unknown topic gives an empty list, not null, in the exact body compared here.
  EXPECT_EQ(get(svc_.port(), "/api/v1/posts?topic=nothing").body, "{\"ok\":true,\"posts\":[]}\n");
}

TEST_P(Wall, CardsCarryMediaBadgesAndTheFourNewestComments) {
  // Only files stored in the upload folder may be attached.
  fs::create_directories(svc_.uploadDir() + "/20260101");
  // Written so that the referenced /uploads paths exist on disk under a dated folder.
  std::ofstream(svc_.uploadDir() + "/20260101/0123456789abcdef.webp") << "RIFF";
  std::ofstream(svc_.uploadDir() + "/20260101/fedcba9876543210.mp4") << "mp4";
  const std::string a = "/uploads/20260101/0123456789abcdef.webp", v = "/uploads/20260101/fedcba9876543210.mp4";
  // One URL outside the upload folder among valid ones makes the whole request fail with 400.
  EXPECT_EQ(apiPost("{\"content\":\"x\",\"images\":[\"" + a + "\",\"http://evil/x.png\"]}").status, 400);
  int64_t id = createPost("有图有真相", ",\"images\":[\"" + a + "\"],\"videos\":[\"" + v + "\"],\"topic\":\"校园\"");
  // Setting is_admin directly is enough for the card to carry the administrator badge.
  ASSERT_TRUE(db_->exec("UPDATE posts SET is_admin=1 WHERE id=?", id));
  for (int i = 1; i <= 6; ++i) {
    auto r = post("/api/v1/comments", {{"post_id", std::to_string(id)}, {"content", "评论" + std::to_string(i)}},
                  withToken());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // The feed lists the newest post first, and that post is the one created here.
  auto card = getJSON("/api/v1/posts").get("posts").asList().front();
  EXPECT_EQ(mq::toJSON(card.get("images")), "[\"" + a + "\"]");
  EXPECT_EQ(mq::toJSON(card.get("videos")), "[\"" + v + "\"]");
  EXPECT_EQ(mq::toJSON(card.get("badges")), "[\"管理员\"]");
  EXPECT_EQ(card.get("topic").asString(), "校园");
  // comment_count is the total of six, while the card carries only part of the list.
  EXPECT_EQ(card.get("comment_count").asInt(), 6);
  auto comments = card.get("comments").asList();
  ASSERT_EQ(comments.size(), 4u);
  // The card holds the four newest comments in ascending order: of comments 1–6, it shows 3, 4, 5
  // and 6.
  EXPECT_EQ(comments.front().get("content").asString(), "评论3");
  EXPECT_EQ(comments.back().get("content").asString(), "评论6");
  auto single = getJSON("/api/v1/posts/" + std::to_string(id));
  // The single-post API carries all six comments, both inside the post and in its top-level
  // comments list.
  EXPECT_EQ(single.get("post").get("comments").asList().size(), 6u);
  EXPECT_EQ(single.get("comments").asList().size(), 6u);
  auto page = get(svc_.port(), "/post/" + std::to_string(id)).body;
  for (const char* c : {"评论1", "评论6", "全部评论（6）"}) EXPECT_NE(page.find(c), std::string::npos) << c;

  int64_t bare = createPost("无评论");
  // For a post with no comments the single-post API gives null, while the feed card at 190 gives
  // an empty list. Tests that touch either must keep this difference.
  EXPECT_TRUE(getJSON("/api/v1/posts/" + std::to_string(bare)).get("post").get("comments").isNull());
  EXPECT_EQ(mq::toJSON(getJSON("/api/v1/posts?limit=1").get("posts").asList().front().get("comments")), "[]");
  // A post with no badges has null badges on the card.
  EXPECT_TRUE(getJSON("/api/v1/posts?limit=1").get("posts").asList().front().get("badges").isNull());
}

TEST_P(Wall, LikesToggleByFingerprintOrSignedInUser) {
  int64_t id = createPost("点赞我");
  std::string path = "/api/v1/posts/" + std::to_string(id) + "/like";
  // A reply that is not JSON becomes an empty Value, so the checks below fail instead of reading a
  // missing optional.
  auto like = [&](Headers h) { return mq::parseJSON(post(path, {}, withToken(h)).body).value_or(mq::Value()); };
  auto a = like({{"X-Fingerprint", "fpA"}});
  EXPECT_TRUE(a.get("liked").asBool());
  EXPECT_EQ(a.get("likes").asInt(), 1);
  // A second fingerprint adds its own like, taking the count from 1 to 2.
  EXPECT_EQ(like({{"X-Fingerprint", "fpB"}}).get("likes").asInt(), 2);
  // The same fingerprint again withdraws its like: the count goes from 2 back to 1 and liked turns
  // false.
  auto undo = like({{"X-Fingerprint", "fpA"}});
  EXPECT_FALSE(undo.get("liked").asBool());
  EXPECT_EQ(undo.get("likes").asInt(), 1);
  // Without a fingerprint and without a signed-in user there is no identity to count, so the
  // request is refused with 400.
  auto none = post(path, {}, withToken());
  EXPECT_EQ(none.status, 400);
  EXPECT_NE(none.body.find("无法识别点赞身份，请刷新页面后重试"), std::string::npos);
  EXPECT_EQ(post("/api/v1/posts/999999/like", {}, withToken({{"X-Fingerprint", "fpA"}})).status, 404);
}

TEST_P(Wall, LikesArrivingTogetherCountEachFingerprintOnce) {
  // Left on, the per-address like limit would refuse some of these requests.
  setSettings({{"flood_likes", "0"}});  // every client here shares one address
  int64_t id = createPost("一起点赞");
  std::string path = "/api/v1/posts/" + std::to_string(id) + "/like";
  // 24 clients with their own fingerprint, and 4 more sending one shared
  // fingerprint (two likes and two take-backs in some order), all at once.
  constexpr int kOwn = 24, kShared = 4;
  // Sized before any thread starts, and each thread writes only its own slot, so the vector never
  // reallocates while threads write.
  std::vector<int> statuses(kOwn + kShared);
  std::vector<std::thread> clients;
  for (int i = 0; i < kOwn + kShared; ++i) {
    clients.emplace_back([&, i] {
      std::string fp = i < kOwn ? "fp-own-" + std::to_string(i) : "fp-shared";
      statuses[i] = post(path, {}, withToken({{"X-Fingerprint", fp}})).status;
    });
  }
  for (auto& t : clients) t.join();
  // Every request must succeed; none may be refused by the concurrency.
  EXPECT_EQ(statuses, std::vector<int>(kOwn + kShared, 200));
  auto rows = db_->queryRow("SELECT COUNT(*) AS n FROM likes WHERE post_id=?", id);
  auto counter = db_->queryRow("SELECT like_count FROM posts WHERE id=?", id);
  ASSERT_TRUE(rows && *rows && counter && *counter);
  // Each toggle from the shared fingerprint flips its state. Four flips end where they started, so
  // only the 24 own likes remain. Both the rows and the stored counter must show that same 24, so
  // no toggle may be lost or double-applied.
  EXPECT_EQ((**rows).getInt("n"), kOwn);
  EXPECT_EQ((**counter).getInt("like_count"), kOwn);
  // fp-own-0 liked once; a further toggle withdraws it and brings the count to 23.
  auto again = mq::parseJSON(post(path, {}, withToken({{"X-Fingerprint", "fp-own-0"}})).body).value_or(mq::Value());
  EXPECT_FALSE(again.get("liked").asBool());
  EXPECT_EQ(again.get("likes").asInt(), kOwn - 1);
}

TEST_P(Wall, CommentsAndReportsRefuseWhatTheyMust) {
  int64_t id = createPost("评论区");
  std::string sid = std::to_string(id);
  std::string long501(501 * 3, 'x');
  long501.clear();
  // 501 CJK characters, 1503 bytes in UTF-8. The limit counts characters, so this is one over.
  for (int i = 0; i < 501; ++i) long501 += "字";
  struct Case { std::string content; std::string postId; int status; std::string msg; };
  // Markup alone counts as empty content. An unknown post gives 400 here, while a report on an
  // unknown post gives 404 at 269.
  std::vector<Case> cases = {
      {long501, sid, 400, "评论需为 1-500 字"},
      {"<b></b>", sid, 400, "评论需为 1-500 字"},
      {"好", "999999", 400, "帖子不存在或不可见"},
  };
  for (const auto& c : cases) {
    auto r = post("/api/v1/comments", {{"post_id", c.postId}, {"content", c.content}}, withToken());
    EXPECT_EQ(r.status, c.status) << c.msg;
    EXPECT_NE(r.body.find(c.msg), std::string::npos) << r.body;
  }
  auto ok = post("/api/v1/comments",
                 {{"post_id", sid}, {"content", "<i>你好</i>"}, {"nickname", std::string(25, 'n')}}, withToken());
  ASSERT_EQ(ok.status, 200);
  auto row = db_->queryRow("SELECT nickname,content FROM comments WHERE post_id=?", id);
  // The nickname is cut from 25 characters to 20, and the tags are stripped from the content,
  // leaving only the text inside them.
  EXPECT_EQ((**row).getText(0), std::string(20, 'n'));
  EXPECT_EQ((**row).getText(1), "你好");

  ASSERT_TRUE(db_->exec("INSERT INTO bans(btype,bvalue,created_at) VALUES('fingerprint','badfp','x')"));
  // The fingerprint ban is read from the bans table on each request, so a row inserted while the
  // service runs takes effect at once.
  auto banned = post("/api/v1/comments", {{"post_id", sid}, {"content", "hi"}}, withToken({{"X-Fingerprint", "badfp"}}));
  EXPECT_EQ(banned.status, 403);
  EXPECT_NE(banned.body.find("您的浏览器指纹已被封禁"), std::string::npos);

  // A report needs only the post id and a reason over the same CSRF-protected form path.
  auto report = post("/api/v1/reports", {{"post_id", sid}, {"reason", "广告"}}, withToken());
  EXPECT_NE(report.body.find("举报已提交，感谢您的监督"), std::string::npos);
  EXPECT_EQ(post("/api/v1/reports", {{"post_id", "999999"}}, withToken()).status, 404);
}

TEST_P(Wall, ComposeWithCaptchaPicturesAndTopic) {
  auto page = get(svc_.port(), "/compose");
  EXPECT_EQ(page.status, 200);
  auto r = compose({{"content", "今天的月亮很圆"},
                    {"nickname", "小明"},
                    {"topic_new", "月亮"},
                    {"images", kPng, "a.jpg", "image/png"},
                    {"images", kPng, "b.png", "image/png"}},
                   {{"X-Requested-With", "XMLHttpRequest"}, {"X-Fingerprint", "fpC"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = mq::parseJSON(r.body);
  ASSERT_TRUE(v);
  // The XHR reply carries the redirect target and the new id as JSON.
  EXPECT_EQ(v->get("redirect").asString(), "/");
  int64_t id = v->get("id").asInt();
  auto card = getJSON("/api/v1/posts/" + std::to_string(id)).get("post");
  // topic_new creates the topic, and the post is linked to it.
  EXPECT_EQ(card.get("topic").asString(), "月亮");
  ASSERT_EQ(card.get("images").asList().size(), 2u);
  std::string url = card.get("images").asList()[0].asString();
  // Stored names are a dated eight-digit folder plus sixteen lowercase hex characters.
  EXPECT_TRUE(std::regex_match(url, std::regex(R"(/uploads/\d{8}/[0-9a-f]{16}\.webp)"))) << url;
  auto file = get(svc_.port(), url);
  EXPECT_EQ(file.status, 200);
  // A WebP file starts with "RIFF", a four-byte size, then "WEBP", so bytes 8 to 11 identify the
  // format.
  EXPECT_EQ(file.body.substr(8, 4), "WEBP");

  // The detail page shows it; without the XHR header the answer is a redirect.
  auto detail = get(svc_.port(), "/post/" + std::to_string(id));
  EXPECT_EQ(detail.status, 200);
  EXPECT_NE(detail.body.find("今天的月亮很圆"), std::string::npos);
  auto plainPost = compose({{"content", "再来一条"}});
  // The same form without the XHR header is answered with a 303 redirect to the root.
  EXPECT_EQ(plainPost.status, 303);
  EXPECT_EQ(plainPost.header("Location"), "/");
}

TEST_P(Wall, ComposeRefusalsInOrder) {
  std::string long3001;
  for (int i = 0; i < 3001; ++i) long3001 += "字";
  std::vector<Part> sixteen{{"content", "图太多"}};
  // One image over the fifteen allowed.
  for (int i = 0; i < 16; ++i) sixteen.push_back({"images", kPng, "p.png", "image/png"});
  struct Case { std::vector<Part> parts; int status; std::string msg; };
  std::vector<Case> cases = {
      {{{"content", long3001}}, 400, "帖子内容需为 1-3000 字"},
      {{{"content", "<p></p>"}}, 400, "帖子内容需为 1-3000 字"},
      {sixteen, 400, "图片最多上传 15 张"},
      {{{"content", "x"}, {"images", kPng, "a.png", ""}, {"images", kPng, "b.bmp", ""}}, 400, "不支持的图片格式: .bmp"},
      {{{"content", "x"}, {"videos", "v", "v.avi", ""}}, 400, "不支持的视频格式: .avi"},
      {{{"content", "x"}, {"images", "not a picture", "c.png", ""}}, 400, "图片解码失败"},
  };
  for (const auto& c : cases) {
    auto r = compose(c.parts);
    EXPECT_EQ(r.status, c.status) << c.msg << " " << r.body;
    EXPECT_NE(r.body.find(c.msg), std::string::npos) << r.body;
  }
  // A wrong captcha is refused before anything else.
  auto h = withToken();
  h.emplace_back("Content-Type", "multipart/form-data; boundary=mqBoundary7");
  // A made-up id and no code at all; the refusal is the captcha message, not a content message.
  auto bad = fetch(svc_.port(), {"POST", "/compose", h, multipart({{"content", "x"}, {"captcha_id", "nope"}})});
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("验证码错误或已过期"), std::string::npos);
  // None of the refused requests above left a post behind.
  EXPECT_EQ(db_->query("SELECT id FROM posts")->size(), 0u);
  // A 25-character nickname is cut to 20.
  ASSERT_EQ(compose({{"content", "昵称长"}, {"nickname", std::string(25, 'a')}}).status, 303);
  EXPECT_EQ((**db_->queryRow("SELECT nickname FROM posts")).getText(0), std::string(20, 'a'));
}

TEST_P(Wall, ReservedNicknameNeedsAdminCredentialsAndCountsFailures) {
  // The setting mixes a full-width comma, a semicolon and a newline as separators. "moon" and
  // "ops" below match the entries Moon and Ops only if matching ignores case.
  setSettings({{"admin_nicknames", "站长，Moon;Ops\nteam"}});
  auto r = compose({{"content", "x"}, {"nickname", "moon"}});
  EXPECT_EQ(r.status, 403);
  // The refusal quotes the nickname as the visitor typed it.
  EXPECT_NE(r.body.find("「moon」为管理员专享昵称，请填写正确的后台账号与密码"), std::string::npos) << r.body;
  // The spaces around the account name are tolerated, and the right credentials unlock the
  // reserved nickname.
  auto ok = compose({{"content", "官方公告"}, {"nickname", "站长"}, {"admin_user", " boss "}, {"admin_pass", "secret1"}});
  ASSERT_EQ(ok.status, 303) << ok.body;
  auto row = db_->queryRow("SELECT is_admin,badges FROM posts ORDER BY id DESC LIMIT 1");
  EXPECT_EQ((**row).getInt(0), 1);
  // A verified reserved nickname marks the post as admin and stores the administrator badge as a
  // JSON list.
  EXPECT_EQ((**row).getText(1), "[\"管理员\"]");
  // Five failures from one address, then even the right password waits.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(apiPost(R"({"content":"x","nickname":"Ops","admin_user":"boss","admin_pass":"wrong"})").status, 403);
  auto blocked = apiPost(R"({"content":"x","nickname":"ops","admin_user":"boss","admin_pass":"secret1"})");
  // After five failures the correct password is refused too, with 429.
  EXPECT_EQ(blocked.status, 429);
  EXPECT_NE(blocked.body.find("验证失败次数过多，请 10 分钟后再试"), std::string::npos);
}

TEST_P(Wall, OpenApiRefusals) {
  struct Case { std::string body; Headers h; int status; std::string msg; };
  std::vector<Case> cases = {
      {"{\"content\":\"x\"}", {}, 401, "请先登录或携带 API Key"},
      {"{broken", {{"X-API-Key", kKey}}, 400, "JSON 格式错误"},
      {"{\"content\":\"\"}", {{"X-API-Key", kKey}}, 400, "帖子内容需为 1-3000 字"},
      {"{\"content\":\"x\",\"videos\":[\"1\",\"2\",\"3\",\"4\"]}", {{"X-API-Key", kKey}}, 400, "图片最多15张、视频最多3个"},
  };
  for (auto& c : cases) {
    c.h.emplace_back("Content-Type", "application/json");
    // withToken adds only CSRF, which does not stand in for an API key. The first case therefore
    // gets 401.
    auto r = fetch(svc_.port(), {"POST", "/api/v1/posts", withToken(c.h), c.body});
    EXPECT_EQ(r.status, c.status) << c.msg;
    EXPECT_NE(r.body.find(c.msg), std::string::npos) << r.body;
  }
  auto up = fetch(svc_.port(), {"POST", "/api/v1/upload", withToken({{"Content-Type", "multipart/form-data; boundary=mqBoundary7"}}),
                               multipart({{"file", kPng, "x.png", "image/png"}})});
  // Upload requires the key itself; the CSRF token is not enough.
  EXPECT_EQ(up.status, 401);
  EXPECT_NE(up.body.find("请携带 API Key"), std::string::npos);
  auto key = db_->queryRow("SELECT last_used FROM apikeys WHERE api_key=?", kKey);
  EXPECT_FALSE((**key).getText(0).empty());  // the key was used by the 400 cases
  auto video = fetch(svc_.port(), {"POST", "/api/v1/upload",
                                   {{"X-API-Key", kKey}, {"Content-Type", "multipart/form-data; boundary=mqBoundary7"}},
                                   multipart({{"file", "not really", "clip.jpg", "video/mp4"}})});
  // A video part goes to the video saver whatever its name says.
  EXPECT_EQ(video.status, 400);
  EXPECT_NE(video.body.find("不支持的视频格式: .jpg"), std::string::npos) << video.body;
}

TEST_P(Wall, OwnersAndAdminsEditAndDelete) {
  // A user account (registration comes later): insert it and sign a cookie.
  ASSERT_TRUE(db_->exec("INSERT INTO users(username,email,password,status,created_at) VALUES('alice','a@x','h',1,'t')"));
  // A placeholder password is enough; the account is used only through a signed cookie.
  int64_t uid = (**db_->queryRow("SELECT id FROM users WHERE username='alice'")).getInt(0);
  std::string secret = mq::parseJSON(
      [&] { std::ifstream in(svc_.dataDir() + "/config.json"); return std::string(std::istreambuf_iterator<char>(in), {}); }())
      ->get("secret").asString();
  // Signed with the service secret read from config.json. The cookie kind and a one-hour expiry
  // are part of what is signed.
  std::string userCookie = "nyx_user=" + mq::signSessionWith(secret, mq::kUserCookie, uid, mq::unixNow() + 3600);
  int64_t anon = createPost("匿名帖");
  ASSERT_TRUE(db_->exec("INSERT INTO posts(user_id,nickname,content,status,created_at) VALUES(?,'alice','我的帖',1,'t')", uid));
  int64_t mine = (**db_->queryRow("SELECT MAX(id) FROM posts")).getInt(0);
  // withToken() sends this session on every form post below. GET requests take the cookie
  // explicitly, because get() does not read cookies_.
  cookies_ = userCookie;
  EXPECT_EQ(get(svc_.port(), "/post/" + std::to_string(anon) + "/edit", {{"Cookie", userCookie}}).status, 403);
  EXPECT_EQ(get(svc_.port(), "/post/" + std::to_string(mine) + "/edit", {{"Cookie", userCookie}}).status, 200);
  // Leading zeros in the path still resolve to the same post, and the redirect repeats the path
  // exactly as given.
  auto save = post("/post/00" + std::to_string(mine) + "/edit", {{"content", "改过了"}}, withToken());
  EXPECT_EQ(save.status, 303);
  EXPECT_EQ(save.header("Location"), "/post/00" + std::to_string(mine));
  // Empty content is refused on edit just as on compose.
  EXPECT_EQ(post("/post/" + std::to_string(mine) + "/edit", {{"content", ""}}, withToken()).status, 400);
  // The owner's authority covers only their own posts; deleting an anonymous post is refused.
  EXPECT_EQ(post("/post/" + std::to_string(anon) + "/delete", {}, withToken()).status, 403);
  auto profile = get(svc_.port(), "/u/" + std::to_string(uid));
  EXPECT_EQ(profile.status, 200);
  EXPECT_NE(profile.body.find("改过了"), std::string::npos);
  // An unknown user id gives 404 for the profile page.
  EXPECT_EQ(get(svc_.port(), "/u/999999").status, 404);

  // Deleting removes the files and every row that hangs on the post.
  fs::create_directories(svc_.uploadDir() + "/20260101");
  std::ofstream(svc_.uploadDir() + "/20260101/aaaa.webp") << "x";
  // A media row pointing at a real file, plus a like, so the delete can be checked to clear both
  // the file and the dependent rows.
  ASSERT_TRUE(db_->exec("INSERT INTO medias(post_id,type,path,created_at) VALUES(?,'image','/uploads/20260101/aaaa.webp','t')", mine));
  ASSERT_TRUE(db_->exec("INSERT INTO likes(post_id,fingerprint,created_at) VALUES(?,'f','t')", mine));
  auto del = post("/post/" + std::to_string(mine) + "/delete", {}, withToken({{"X-Requested-With", "XMLHttpRequest"}}));
  // With the XHR header the delete answers with the same JSON shape the wizard uses.
  EXPECT_EQ(del.body, "{\"ok\":true,\"redirect\":\"/\"}\n");
  EXPECT_FALSE(fs::exists(svc_.uploadDir() + "/20260101/aaaa.webp"));
  for (const char* t : {"medias", "likes", "comments"})
    EXPECT_EQ((**db_->queryRow(std::string("SELECT COUNT(1) FROM ") + t + " WHERE post_id=?", mine)).getInt(0), 0) << t;
}

// The secret the running service signs sessions with.
std::string serviceSecret(const Service& svc) {
  // Returns an empty string when the configuration does not parse. The test below asserts it is
  // non-empty before signing anything.
  std::ifstream in(svc.dataDir() + "/config.json");
  auto cfg = mq::parseJSON(std::string(std::istreambuf_iterator<char>(in), {}));
  return cfg ? cfg->get("secret").asString() : std::string();
}

TEST_P(Wall, AdministratorsActOnEveryPostAndOnlyRealSessionsCount) {
  const std::string secret = serviceSecret(svc_);
  ASSERT_FALSE(secret.empty());
  int64_t adminId = (**db_->queryRow("SELECT id FROM admins WHERE username='boss'")).getInt(0);
  ASSERT_TRUE(db_->exec("INSERT INTO users(username,email,password,status,created_at) VALUES('carol','c@x','h',1,'t')"));
  int64_t uid = (**db_->queryRow("SELECT id FROM users WHERE username='carol'")).getInt(0);
  ASSERT_TRUE(db_->exec("INSERT INTO posts(user_id,nickname,content,status,created_at) VALUES(?,'carol','看得见',1,'t')", uid));
  ASSERT_TRUE(db_->exec("INSERT INTO posts(user_id,nickname,content,status,created_at) VALUES(?,'carol','被隐藏',0,'t')", uid));
  int64_t hidden = (**db_->queryRow("SELECT MAX(id) FROM posts")).getInt(0);
  int64_t anon = createPost("匿名的帖子");
  const std::string hiddenPath = "/post/" + std::to_string(hidden);
  const std::string profile = "/u/" + std::to_string(uid);

  const int64_t later = mq::unixNow() + 3600;
  // An administrator session is signed with the admin cookie kind. The same helper with the user
  // kind signs the owner's session.
  const std::string admin = "nyx_admin=" + mq::signSessionWith(secret, mq::kAdminCookie, adminId, later);
  const std::string owner = "nyx_user=" + mq::signSessionWith(secret, mq::kUserCookie, uid, later);
  // Who sees the hidden post: the owner and any administrator, nobody else.
  struct Viewer { std::string name, cookie; bool sees; };
  const std::vector<Viewer> viewers = {
      {"visitor", "", false},
      {"owner", owner, true},
      {"administrator", admin, true},
      {"admin signed with another secret", "nyx_admin=" + mq::signSessionWith("not-the-secret", mq::kAdminCookie, adminId, later), false},
      {"expired admin session", "nyx_admin=" + mq::signSessionWith(secret, mq::kAdminCookie, adminId, mq::unixNow() - 1), false},
      {"user cookie offered as admin", "nyx_admin=" + mq::signSessionWith(secret, mq::kUserCookie, adminId, later), false},
      {"owner id with a tampered signature", owner.substr(0, owner.size() - 2) + (owner.back() == 'A' ? "BB" : "AA"), false},
  };
  for (const auto& v : viewers) {
    Headers h;
    if (!v.cookie.empty()) h.emplace_back("Cookie", v.cookie);
    auto page = get(svc_.port(), profile, h);
    EXPECT_EQ(page.status, 200) << v.name;
    EXPECT_NE(page.body.find("看得见"), std::string::npos) << v.name;
    // On the profile, only the owner and a real administrator see the hidden post; the visible one
    // shows for everyone.
    EXPECT_EQ(page.body.find("被隐藏") != std::string::npos, v.sees) << v.name;
    // The hidden post's page opens for an administrator only (the owner's
    // authority stops at the profile).
    bool isAdmin = v.name == "administrator";
    EXPECT_EQ(get(svc_.port(), hiddenPath, h).status, isAdmin ? 200 : 404) << v.name;
  }

  // An administrator edits and deletes a post that is not theirs.
  cookies_ = admin;
  const std::string anonPath = "/post/" + std::to_string(anon);
  EXPECT_EQ(get(svc_.port(), anonPath + "/edit", {{"Cookie", admin}}).status, 200);
  EXPECT_EQ(post(anonPath + "/edit", {{"content", "管理员改过"}}, withToken()).status, 303);
  EXPECT_EQ((**db_->queryRow("SELECT content FROM posts WHERE id=?", anon)).getText(0), "管理员改过");
  // The administrator's delete needs no XHR header and answers 303. The hidden post's row is
  // removed.
  EXPECT_EQ(post(hiddenPath + "/delete", {}, withToken()).status, 303);
  EXPECT_EQ((**db_->queryRow("SELECT COUNT(1) FROM posts WHERE id=?", hidden)).getInt(0), 0);
  // A forged administrator cookie has no such authority.
  cookies_ = viewers[3].cookie;
  EXPECT_EQ(post(anonPath + "/delete", {}, withToken()).status, 403);
  EXPECT_EQ((**db_->queryRow("SELECT COUNT(1) FROM posts WHERE id=?", anon)).getInt(0), 1);
}

// Minimal HTML text escaping, as every page must apply to stored text.
std::string htmlEscaped(const std::string& s) {
  // Each character is mapped once, so the function never re-escapes its own output. An "&" already
  // in the input still becomes "&amp;", which makes "&amp;" turn into "&amp;amp;".
  std::string out;
  for (char ch : s) {
    switch (ch) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      // Quotes become numeric entities, matching the form the pages are expected to produce at
      // 518.
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += ch;
    }
  }
  return out;
}

TEST_P(Wall, StoredTextIsShownAsTextOnEveryPage) {
  // Text that reached the database by another road (an import, an older
  // version) holds markup, quotes and template syntax.
  const std::string hostile = "<script>alert(1)</script>\"'{{.csrf}}&amp;";
  ASSERT_TRUE(db_->exec("INSERT INTO users(username,email,password,status,created_at) VALUES('dave','d@x','h',1,'t')"));
  int64_t uid = (**db_->queryRow("SELECT id FROM users WHERE username='dave'")).getInt(0);
  ASSERT_TRUE(db_->exec("INSERT INTO topics(name,created_at) VALUES(?, 't')", hostile));
  int64_t topic = (**db_->queryRow("SELECT id FROM topics")).getInt(0);
  ASSERT_TRUE(db_->exec("INSERT INTO posts(user_id,nickname,content,topic_id,badges,status,created_at) "
                        "VALUES(?,?,?,?,?,1,'2026-01-01T00:00:00Z')",
                        uid, hostile, hostile, topic, "[\"" + std::string("<b>徽章</b>") + "\"]"));
  int64_t id = (**db_->queryRow("SELECT MAX(id) FROM posts")).getInt(0);
  ASSERT_TRUE(db_->exec("INSERT INTO comments(post_id,nickname,content,status,created_at) VALUES(?,?,?,1,'t')", id,
                        hostile, hostile));
  // setSettings restarts the service, so the hostile reserved-nickname list is in effect for the
  // pages below.
  setSettings({{"admin_nicknames", hostile}});

  const std::string escaped = htmlEscaped(hostile);
  // /compose is in the list, so some stored text (a topic name or the reserved-nickname setting)
  // must appear escaped there as well.
  for (const std::string& path : {"/post/" + std::to_string(id), std::string("/"), "/u/" + std::to_string(uid),
                                 std::string("/compose")}) {
    auto page = get(svc_.port(), path);
    ASSERT_EQ(page.status, 200) << path;
    EXPECT_EQ(page.body.find("<script>alert(1)"), std::string::npos) << path;
    EXPECT_EQ(page.body.find("<b>徽章"), std::string::npos) << path;
    // Escaped where it stands, with the template syntax inside it left as text.
    EXPECT_NE(page.body.find("&lt;script&gt;alert(1)&lt;/script&gt;&#34;&#39;{{.csrf}}&amp;amp;"), std::string::npos)
        << path;
  }
  auto detail = get(svc_.port(), "/post/" + std::to_string(id)).body;
  EXPECT_NE(detail.find(escaped), std::string::npos);
  EXPECT_NE(detail.find("&lt;b&gt;徽章&lt;/b&gt;"), std::string::npos);
  // JSON keeps the text exactly and never carries a raw tag into a page.
  auto api = get(svc_.port(), "/api/v1/posts/" + std::to_string(id));
  EXPECT_EQ(api.body.find("<"), std::string::npos);
  EXPECT_NE(api.body.find("\\u003cscript\\u003e"), std::string::npos);
  auto card = mq::parseJSON(api.body);
  ASSERT_TRUE(card);
  // Parsing the JSON back gives the exact stored text, so the escaping is only in the encoding.
  EXPECT_EQ(card->get("post").get("content").asString(), hostile);
  EXPECT_EQ(card->get("post").get("topic").asString(), hostile);
}

TEST_P(Wall, BansReachEveryPublishingPathAndCaptchasAreSingleUse) {
  ASSERT_TRUE(db_->exec("INSERT INTO bans(btype,bvalue,created_at) VALUES('fingerprint','badfp','x')"));
  const Headers banned{{"X-Fingerprint", "badfp"}};
  auto viaCompose = compose({{"content", "被封禁的人"}}, banned);
  EXPECT_EQ(viaCompose.status, 403);
  EXPECT_NE(viaCompose.body.find("您的浏览器指纹已被封禁"), std::string::npos) << viaCompose.body;
  // The open API checks the same fingerprint ban as compose.
  auto viaApi = apiPost("{\"content\":\"被封禁的人\"}", banned);
  EXPECT_EQ(viaApi.status, 403);
  EXPECT_NE(viaApi.body.find("您的浏览器指纹已被封禁"), std::string::npos) << viaApi.body;
  // Neither banned request stored a post.
  EXPECT_EQ((**db_->queryRow("SELECT COUNT(1) FROM posts")).getInt(0), 0);

  // A captcha answer counts once: the same id and code again is refused.
  auto cap = getJSON("/api/captcha");
  // The id and code are read once and reused by both calls of `once`, which is what makes the
  // second call a replay.
  const std::string capId = cap.get("id").asString(), code = captchaDigits(cap.get("svg").asString());
  auto once = [&] {
    auto h = withToken({{"Content-Type", "multipart/form-data; boundary=mqBoundary7"}});
    return fetch(svc_.port(), {"POST", "/compose", h,
                               multipart({{"content", "一次"}, {"captcha_id", capId}, {"captcha_code", code}})});
  };
  // The first use of the captcha succeeds with a 303.
  EXPECT_EQ(once().status, 303);
  auto again = once();
  // The replayed captcha is refused, and only one post exists afterwards.
  EXPECT_EQ(again.status, 400);
  EXPECT_NE(again.body.find("验证码错误或已过期"), std::string::npos);
  EXPECT_EQ((**db_->queryRow("SELECT COUNT(1) FROM posts")).getInt(0), 1);

  // Topics as the open API lists them, by id.
  ASSERT_TRUE(db_->exec("INSERT INTO topics(name,created_at) VALUES('乙','t')"));
  ASSERT_TRUE(db_->exec("INSERT INTO topics(name,created_at) VALUES('甲','t')"));
  auto topics = getJSON("/api/v1/topics");
  EXPECT_TRUE(topics.get("ok").asBool());
  const auto& list = topics.get("topics").asList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].get("name").asString(), "乙");
  EXPECT_EQ(list[1].get("name").asString(), "甲");
  EXPECT_LT(list[0].get("id").asInt(), list[1].get("id").asInt());
}

TEST(Installer, ValidatesBeforeTouchingAnything) {
  // A separate service that is never installed, so the wizard's refusals can be tested on a clean
  // data folder.
  Service svc;
  ASSERT_TRUE(svc.start()) << svc.log();
  std::string thirty, thirtyOne;
  // Thirty CJK characters is the limit; thirtyOne is one over it.
  for (int i = 0; i < 30; ++i) thirty += "月";
  thirtyOne = thirty + "月";
  struct Case { std::vector<std::pair<std::string, std::string>> f; int status; std::string msg; };
  std::vector<Case> cases = {
      {{{"site_name", "   "}, {"admin_user", "boss"}, {"admin_pass", "secret1"}}, 400, "请填写网站名称（30字以内）"},
      {{{"site_name", thirtyOne}, {"admin_user", "boss"}, {"admin_pass", "secret1"}}, 400, "请填写网站名称（30字以内）"},
      {{{"site_name", "墙"}, {"admin_user", "bo"}, {"admin_pass", "secret1"}}, 400, "管理员用户名至少3位、密码至少6位"},
      {{{"site_name", "墙"}, {"admin_user", "boss"}, {"admin_pass", "12345"}}, 400, "管理员用户名至少3位、密码至少6位"},
      {{{"site_name", "墙"}, {"admin_user", "boss"}, {"admin_pass", std::string("secret1\0", 8)}}, 400, "密码不能包含空字符"},
      {{{"site_name", "墙"}, {"admin_user", "boss"}, {"admin_pass", "secret1"}, {"db_type", "mysql"}, {"mysql_host", "127.0.0.1"}},
       400, "请完整填写 MySQL 连接信息"},
      {{{"site_name", "墙"}, {"admin_user", "boss"}, {"admin_pass", "secret1"}, {"db_type", "mysql"}, {"mysql_host", "127.0.0.1"},
        {"mysql_port", "1"}, {"mysql_name", "x"}, {"mysql_user", "x"}},
       400, "MySQL 连接失败，请检查主机、端口、库名与账号密码"},
  };
  for (const auto& c : cases) {
    auto r = fetch(svc.port(), {"POST", "/install", {{"Content-Type", "application/x-www-form-urlencoded"}}, form(c.f)});
    EXPECT_EQ(r.status, c.status) << c.msg;
    // The whole body is compared, so the key order and the trailing newline are fixed too.
    EXPECT_EQ(r.body, "{\"msg\":\"" + c.msg + "\",\"ok\":false}\n");
  }
  // None of the refused attempts wrote a configuration.
  EXPECT_FALSE(fs::exists(svc.dataDir() + "/config.json"));
  // Before installation the site root redirects instead of showing the wall.
  EXPECT_EQ(get(svc.port(), "/").status, 302);
  // "MySQL" in another case installs SQLite, and 30 characters are fine.
  auto ok = fetch(svc.port(), {"POST", "/install", {{"Content-Type", "application/x-www-form-urlencoded"}},
                               form({{"site_name", thirty}, {"admin_user", "abc"}, {"admin_pass", "123456"}, {"db_type", "MySQL"}})});
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_TRUE(fs::exists(svc.dataDir() + "/moonquill.db"));
}


}  // namespace

namespace {

// A chat-completions peer on loopback whose next verdict the test chooses.
class StubModel {
 public:
  // A loopback HTTP server on a port the OS picks. Each call takes the lock, counts itself, keeps
  // the request body, then answers either plain-text failure at the chosen status or a
  // chat-completion reply whose first choice carries reply_. answer() may be called between
  // requests because the handler runs on the server's threads under the same mutex. server_ is
  // declared last, so it is destroyed before router_ and mu_.
  StubModel() {
    router_.handle("POST /v1/chat/completions", [this](mq::http::Request& req, mq::http::Response& res) {
      std::lock_guard lock(mu_);
      ++calls_;
      lastBody_ = req.body();
      // The text starts with the phrase the service's log line at 670 is expected to quote.
      if (status_ != 200) return res.text(status_, "unauthorized: bad key");
      // reply_ is encoded as a JSON string, so any text, fences and quotes included, fits in the
      // content field.
      std::string content = mq::toJSON(mq::Value(reply_));
      res.json(200, "{\"choices\":[{\"message\":{\"role\":\"assistant\",\"content\":" + content + "}}]}");
    });
    server_ = std::make_unique<mq::http::Server>(router_.handler(),
                                                 [this](std::string_view m, std::string_view p) { return router_.options(m, p); });
    (void)server_->listen("127.0.0.1:0");
    server_->start();
  }
  // Sets the status and text for every following request, until changed again.
  void answer(int status, std::string reply) {
    std::lock_guard lock(mu_);
    status_ = status;
    reply_ = std::move(reply);
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The service is given this base and is expected to post to chat/completions beneath it.
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_->port()) + "/v1/"; }

 private:
  std::mutex mu_;
  int status_ = 200;
  int calls_ = 0;
  std::string reply_, lastBody_;
  mq::http::Router router_;
  std::unique_ptr<mq::http::Server> server_;
};

}  // namespace

TEST_P(Wall, AiPrecheckGuardsPostsAndCommentsOpenOrClosed) {
  StubModel model;
  // Created through the API while the check is still off; it serves later as the target of the
  // comment that the check refuses.
  int64_t target = createPost("先发一条");  // before the check is switched on
  setSettings({{"ai_enabled", "1"}, {"ai_base", model.base()}, {"ai_key", "sk-test"}, {"ai_model", "m"},
               {"ai_precheck", "1"}, {"ai_precheck_fail", "open"}});

  // The verdict is wrapped in prose and a fenced JSON block, and violation is the string " TRUE "
  // with spaces and capitals. The service still reads it as a violation, with the reason carried
  // into the refusal.
  model.answer(200, "审核结果如下：```json\n{\"violation\": \" TRUE \", \"reason\": \"广告\"}\n```");
  auto c = compose({{"content", "加微信买货"}});
  EXPECT_EQ(c.status, 422);
  EXPECT_NE(c.body.find("内容未通过自动审核：广告，请修改后重新发布"), std::string::npos) << c.body;
  auto a = apiPost(R"({"content":"加微信买货"})");
  EXPECT_EQ(a.status, 422);
  // The API refusal carries only the reason, without the compose page's advice to edit and publish
  // again.
  EXPECT_NE(a.body.find("\"msg\":\"内容未通过自动审核：广告\""), std::string::npos) << a.body;
  auto cm = post("/api/v1/comments", {{"post_id", std::to_string(target)}, {"content", "买货"}}, withToken());
  EXPECT_NE(cm.body.find("评论未通过自动审核：广告"), std::string::npos) << cm.body;

  model.answer(200, "{\"violation\": false, \"reason\": \"\"}");
  EXPECT_EQ(compose({{"content", "今天天气真好"}}).status, 303);

  // A failing service lets content through when the policy is open ...
  model.answer(401, "");
  // With the fail policy open, a 401 from the model lets the post through, and the failure is
  // logged.
  EXPECT_EQ(compose({{"content", "服务挂了也能发"}}).status, 303);
  EXPECT_NE(svc_.log().find("AI 发帖预审失败: AI 接口返回 401: unauthorized"), std::string::npos) << svc_.log();
  EXPECT_EQ(apiPost(R"({"content":"api 也能发"})").status, 200);

  // ... and refuses it when closed.
  // Flood counts live in the database and outlive the restart: off here.
  setSettings({{"ai_precheck_fail", "closed"}, {"flood_posts", "0"}});
  auto closed = compose({{"content", "关闭时不能发"}});
  // With the policy closed, the same model failure makes compose answer 503.
  EXPECT_EQ(closed.status, 503);
  EXPECT_NE(closed.body.find("自动审核服务暂时不可用，请稍后再试"), std::string::npos);
  EXPECT_EQ(apiPost(R"({"content":"x"})").status, 503);
  // At least seven of the requests above must have reached the stub, so the checks did consult the
  // model rather than decide on their own.
  EXPECT_GE(model.calls(), 7);
}

// Each test runs once per backend and is named by the backend. The mysql runs skip in SetUp unless
// MQ_TEST_MYSQL is set.
INSTANTIATE_TEST_SUITE_P(Backends, Wall, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });
