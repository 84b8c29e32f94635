// Handler logic driven in process through the route table: error kinds and
// their answers, the refusal order of a composed post (and that a refused
// post leaves no file behind), the API's post body and upload paths, and
// the sign-in limit. No executable, no socket: a SQLite file, a temporary
// upload folder and services built for the test.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/random.h"
#include "db/database.h"
#include "db/schema.h"
#include "db/settings.h"
#include "http/router.h"
#include "media/upload.h"
#include "support/forms.h"
#include "web/accounts.h"
#include "web/app.h"
#include "web/content_cache.h"
#include "web/context.h"
#include "web/pipeline.h"
#include "web/publish.h"
#include "web/site_fixture.h"

using namespace mqtest;
using namespace mq;
using namespace mq::web;
namespace fs = std::filesystem;

namespace {

// Key inserted with status 1 in SetUp. apiPost and the upload request send it as X-API-Key.
constexpr const char* kKey = "in-process-key-01";

// Builds headers with add, keeping the order given.
http::Headers hdrs(std::initializer_list<std::pair<std::string, std::string>> fields) {
  http::Headers h;
  for (const auto& [k, v] : fields) h.add(k, v);
  return h;
}

// Each test gets a new in-process site on SQLite, and TearDown releases it.
class Handlers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The captcha check is replaced so that it accepts only id "cap" with answer "1234", the pair
    // validDraft sends. Every other pair fails.
    site_ = InProcessSite::open("sqlite", [](Services& svc) {
      svc.verifyCaptcha = [](std::string_view id, std::string_view answer) { return id == "cap" && answer == "1234"; };
    });
    db_ = site_->db;
    root_ = site_->root;
    ASSERT_TRUE(db_->exec("INSERT INTO apikeys(name,api_key,status,last_used,created_at) VALUES('t',?,1,'','x')",
                          kKey));
    // Makes this nickname reserved, so a draft that uses it without an account is refused.
    ASSERT_TRUE(SetSetting("admin_nicknames", "站长"));
  }
  void TearDown() override { site_.reset(); }

  http::Response serve(http::Request req) { return site_->serve(std::move(req)); }
  // Defaults to multipart with the shared boundary. A non-empty contentType replaces only the
  // header, and the body stays multipart; the "not multipart" case relies on this.
  http::Response compose(const std::vector<Part>& parts, std::string contentType = "") {
    if (contentType.empty()) contentType = std::string("multipart/form-data; boundary=") + kBoundary;
    return serve(http::Request::make("POST", "/compose", hdrs({{"Content-Type", contentType}}), multipart(parts)));
  }
  http::Response apiPost(const std::string& json) {
    return serve(http::Request::make("POST", "/api/v1/posts",
                                     hdrs({{"Content-Type", "application/json"}, {"X-API-Key", kKey}}), json));
  }
  // Files currently in the upload folder. Every refusal must leave this list empty.
  std::vector<std::string> uploads() const { return site_->uploads(); }
  int64_t count(const std::string& sql) { return site_->count(sql); }

  std::unique_ptr<InProcessSite> site_;
  fs::path root_;
  std::shared_ptr<db::Database> db_;
};

// Returns the msg member of a JSON answer. A body that is not JSON is returned with a prefix, so a
// failing expectation shows what came back.
std::string msgOf(const http::Response& r) {
  auto v = parseJSON(r.body());
  return v ? v->get("msg").asString() : "(not JSON) " + r.body();
}

// A draft that passes every check. The compose cases drop or replace some of its fields.
std::vector<Part> validDraft() {
  return {{"captcha_id", "cap"}, {"captcha_code", "1234"}, {"content", "你好，月光"}, {"nickname", "小明"}};
}

}  // namespace

// Each kind of fault is returned by a one-route Router. Internal and unavailable faults hide their
// message and show a fixed text, or the optional second argument of internal. Unavailable adds
// Retry-After. A redirect sets Location instead of a body.
TEST(FaultAnswers, EachKindHasItsStatusAndNeverShowsItsDetail) {
  struct Case {
    std::unexpected<Fault> fault;
    Answer format;
    int status;
    std::string body;
    bool retryAfter;
  };
  // No answer body may contain this path.
  const std::string secretPath = "/srv/data/uploads/20261215";
  std::vector<Case> cases = {
      {refuse(403, "没有操作权限"), Answer::Json, 403, "{\"msg\":\"没有操作权限\",\"ok\":false}\n", false},
      {refuse(404, "404 page not found"), Answer::Text, 404, "404 page not found\n", false},
      {internal("mkdir " + secretPath + ": No space left"), Answer::Json, 500,
       "{\"msg\":\"服务器内部错误，请稍后再试\",\"ok\":false}\n", false},
      {internal("open " + secretPath, "文件保存失败，请稍后重试"), Answer::Text, 500, "文件保存失败，请稍后重试\n", false},
      {unavailable("database is locked at " + secretPath), Answer::Json, 503,
       "{\"msg\":\"服务暂时不可用，请稍后再试\",\"ok\":false}\n", true},
      {unavailable("db down"), Answer::Text, 503, "服务暂时不可用，请稍后再试\n", true},
      {redirectTo("/admin/login"), Answer::Json, 302, "", false},
  };
  for (const auto& c : cases) {
    http::Router r;
    ASSERT_TRUE(r.handle("GET /x", route([&](Ctx&) -> Done { return c.fault; }, c.format)));
    auto req = http::Request::make("GET", "/x");
    http::Response res;
    // Set before serving: an error answer must keep headers the pipeline already wrote.
    res.headers().set("X-Frame-Options", "SAMEORIGIN");  // the pipeline's headers stay
    r.serve(req, res);
    EXPECT_EQ(res.status(), c.status) << c.fault.error().message;
    if (c.status != 302) {
      EXPECT_EQ(res.body(), c.body);
    } else {
      EXPECT_EQ(res.headers().get("Location"), "/admin/login");
    }
    EXPECT_EQ(res.body().find(secretPath), std::string::npos);
    EXPECT_EQ(res.headers().has("Retry-After"), c.retryAfter) << c.body;
    EXPECT_EQ(res.headers().get("X-Frame-Options"), "SAMEORIGIN");
  }
}

TEST_F(Handlers, ComposeRefusesInOrderAndLeavesNoFileBehind) {
  ASSERT_TRUE(db_->exec("INSERT INTO bans(btype,bvalue,created_at) VALUES('fingerprint','fp-banned','x')"));
  // Starts from validDraft, drops the named fields and appends the extra parts. The
  // banned-fingerprint case, for example, also sends empty content, which would be refused too,
  // but the fingerprint check answers first.
  auto with = [](std::vector<Part> extra, std::vector<std::string> drop = {}) {
    std::vector<Part> parts;
    for (auto& p : validDraft())
      if (std::find(drop.begin(), drop.end(), p.name) == drop.end()) parts.push_back(p);
    for (auto& p : extra) parts.push_back(std::move(p));
    return parts;
  };
  std::vector<Part> sixteen;
  // One picture over the limit of fifteen.
  for (int i = 0; i < 16; ++i) sixteen.push_back({"images", kPng, "p.png", "image/png"});
  struct Case {
    std::string what;
    std::vector<Part> parts;
    int status;
    std::string msg;
    std::string contentType = "";
  };
  std::vector<Case> cases = {
      {"not multipart", validDraft(), 400, "上传内容过大或表单无效", "application/x-www-form-urlencoded"},
      // Each later check would also refuse; the earlier one answers.
      {"banned fingerprint", with({{"fingerprint", "fp-banned"}, {"content", ""}}, {"content"}), 403,
       "您的浏览器指纹已被封禁"},
      {"wrong captcha", with({{"captcha_code", "9999"}, {"content", ""}}, {"captcha_code", "content"}), 400,
       "验证码错误或已过期"},
      {"tags only", with({{"content", "<b></b>"}, {"nickname", "站长"}}, {"content", "nickname"}), 400,
       "帖子内容需为 1-3000 字"},
      {"reserved nickname", with({{"nickname", "站长"}}, {"nickname"}), 403,
       "「站长」为管理员专享昵称，请填写正确的后台账号与密码"},
      {"sixteen pictures", with(sixteen), 400, "图片最多上传 15 张"},
      {"bad extension second",
       with({{"images", kPng, "a.png", "image/png"}, {"images", "BM..", "b.BMP", "image/bmp"}}), 400,
       "不支持的图片格式: .bmp"},
      {"second picture does not decode",
       with({{"images", kPng, "a.png", "image/png"}, {"images", "not a picture", "b.png", "image/png"}}), 400,
       "图片解码失败"},
  };
  for (const auto& c : cases) {
    auto res = compose(c.parts, c.contentType);
    EXPECT_EQ(res.status(), c.status) << c.what << ": " << res.body();
    // Compared on the first c.msg.size() bytes, so any text after the expected message does not
    // matter.
    EXPECT_EQ(msgOf(res).substr(0, c.msg.size()), c.msg) << c.what;
    // Checked after every case, including those where the first picture was valid and only the
    // second was refused.
    EXPECT_TRUE(uploads().empty()) << c.what << ": " << uploads().size() << " files left";
  }
  EXPECT_EQ(count("SELECT COUNT(1) FROM posts"), 0);

  // The same draft with two pictures is published with both.
  auto ok = compose(with({{"images", kPng, "a.png", "image/png"}, {"images", kPng, "b.gif.png", "image/png"}}));
  EXPECT_EQ(ok.status(), 303) << ok.body();
  EXPECT_EQ(uploads().size(), 2u);
  EXPECT_EQ(count("SELECT COUNT(1) FROM medias"), 2);
}

TEST_F(Handlers, FailuresAfterStoringRemoveTheFilesAndHideTheirPaths) {
  // The database refuses the insert: the stored picture goes again.
  ASSERT_TRUE(db_->exec("ALTER TABLE medias RENAME TO medias_away"));
  auto res = compose({{"captcha_id", "cap"}, {"captcha_code", "1234"}, {"content", "有图"},
                      {"images", kPng, "a.png", "image/png"}});
  EXPECT_EQ(res.status(), 503) << res.body();
  EXPECT_EQ(msgOf(res), "服务暂时不可用，请稍后再试");
  EXPECT_TRUE(uploads().empty());
  // A post count of zero shows that the post row was rolled back together with the failed media
  // row.
  EXPECT_EQ(count("SELECT COUNT(1) FROM posts"), 0) << "post and media rows are one transaction";
  ASSERT_TRUE(db_->exec("ALTER TABLE medias_away RENAME TO medias"));

  // The day folder cannot be made: an inside failure, no path in the answer.
  media::setUploadDir((root_ / "site.db").string());  // a file, not a folder
  res = compose({{"captcha_id", "cap"}, {"captcha_code", "1234"}, {"content", "有图"},
                 {"images", kPng, "a.png", "image/png"}});
  EXPECT_EQ(res.status(), 500) << res.body();
  EXPECT_EQ(msgOf(res), "文件保存失败，请稍后重试");
  EXPECT_EQ(res.body().find(root_.string()), std::string::npos);
}

TEST_F(Handlers, ApiPostReadsMembersStrictlyAndOnlyAcceptsItsOwnUploads) {
  // Each body fails on the JSON shape: wrong member types, a top-level array or text that is not
  // JSON. All of them get the same message.
  for (const char* body : {R"({"content":5})", R"({"content":"x","images":"abc"})", R"({"content":"x","images":[1]})",
                           R"({"content":"x","nickname":{}})", R"([1,2])", "not json"}) {
    auto res = apiPost(body);
    EXPECT_EQ(res.status(), 400) << body;
    EXPECT_EQ(msgOf(res), "JSON 格式错误") << body;
  }

  auto up = serve(http::Request::make("POST", "/api/v1/upload",
                                      hdrs({{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary},
                                            {"X-API-Key", kKey}}),
                                      multipart({{"file", kPng, "a.png", "image/png"}})));
  ASSERT_EQ(up.status(), 200) << up.body();
  std::string url = parseJSON(up.body())->get("url").asString();
  // Keeps all but the last ten characters of the real URL and appends a made-up ending. The result
  // looks like an upload path but names no stored file.
  std::string missing = url.substr(0, url.size() - 10) + "0000000000.webp";
  for (const std::string& bad : {std::string("/uploads/../site.db"), missing, std::string("/etc/passwd")}) {
    auto res = apiPost(R"({"content":"图","images":[")" + bad + R"("]})");
    EXPECT_EQ(res.status(), 400) << bad;
    EXPECT_EQ(msgOf(res), "图片或视频地址无效: " + bad);
  }
  // The same stored picture offered as a video is refused.
  auto asVideo = apiPost(R"({"content":"图","videos":[")" + url + R"("]})");
  EXPECT_EQ(asVideo.status(), 400) << "a picture is not a video";

  auto first = apiPost(R"({"content":"图","images":[")" + url + R"("]})");
  EXPECT_EQ(first.status(), 200) << first.body();
  // Reusing a URL that one post already claimed is refused, and the media table keeps a single
  // row.
  auto second = apiPost(R"({"content":"又是图","images":[")" + url + R"("]})");
  EXPECT_EQ(second.status(), 400) << "a file belongs to one post";
  EXPECT_EQ(count("SELECT COUNT(1) FROM medias"), 1);
}

TEST_F(Handlers, EmptyFeedIsAListAndDatabaseFailuresAre503) {
  auto feed = serve(http::Request::make("GET", "/api/v1/posts"));
  EXPECT_EQ(feed.status(), 200);
  EXPECT_EQ(feed.body(), "{\"ok\":true,\"posts\":[]}\n");

  // Renaming the posts table makes every posts query fail.
  ASSERT_TRUE(db_->exec("ALTER TABLE posts RENAME TO posts_away"));
  // Raw SQL behind the program's back: the kept copy of the empty page
  // would still be served, so forget it.
  clearContentCache();
  for (const char* target : {"/api/v1/posts", "/api/v1/posts/1"}) {
    auto res = serve(http::Request::make("GET", target));
    EXPECT_EQ(res.status(), 503) << target << ": " << res.body();
    // Both the list and the single-post read give 503, and Retry-After is 5.
    EXPECT_EQ(res.headers().get("Retry-After"), "5");
    EXPECT_EQ(msgOf(res), "服务暂时不可用，请稍后再试");
  }
  ASSERT_TRUE(db_->exec("ALTER TABLE posts_away RENAME TO posts"));
}

TEST_F(Handlers, SignInFailuresAreLimitedPerAddressAndPerName) {
  auto login = [&](const std::string& user, const std::string& pass, const std::string& peer) {
    // The last argument of make is the peer address with a port.
    return serve(http::Request::make("POST", "/login", hdrs({{"Content-Type", "application/x-www-form-urlencoded"}}),
                                     form({{"username", user}, {"password", pass}}), peer));
  };
  // Five failures for one name from changing addresses block that name.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login("victim", "guess" + std::to_string(i), "10.0.0." + std::to_string(i) + ":1").status(), 200);
  // The sixth attempt on the name comes from an address not used before, so only the per-name
  // limit can block it. Failed attempts up to then get 200.
  auto blocked = login("victim", "another", "10.0.1.1:1");
  EXPECT_EQ(blocked.status(), 429);
  EXPECT_EQ(blocked.body(), "登录失败次数过多，请 10 分钟后再试\n");
  // Five failures from one address block it for every name.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login("name" + std::to_string(i), "x", "10.9.9.9:1").status(), 200);
  EXPECT_EQ(login("someone", "x", "10.9.9.9:2").status(), 429);
  EXPECT_EQ(login("someone", "x", "10.9.9.8:2").status(), 200);
}

TEST(Redirects, OnlyPlainLocalPathsAreFollowed) {
  // Accepted targets are plain paths starting with one slash, including non-ASCII letters.
  // Rejected ones include the empty string, a double slash, backslashes, whitespace or control
  // bytes after the slash, DEL, a non-breaking space and absolute URLs.
  for (const char* ok : {"/", "/post/1", "/u/2?tab=1", "/话题"}) EXPECT_TRUE(localRedirect(ok)) << ok;
  for (const char* bad : {"", "//evil.example", "/\\evil.example", "/\t/evil.example", "/\n/evil.example",
                          "/\r\n/evil.example", "/ /evil", "/a\\b", "http://evil.example", "/\x7f", "/a\xc2\xa0"})
    EXPECT_FALSE(localRedirect(bad)) << bad;
}

TEST_F(Handlers, HealthIs503WhileTheDatabaseIsAway) {
  // Runs the full pipeline around the router, not the router alone.
  auto pipeline = Use(site_->router().handler());
  auto health = [&] {
    auto req = http::Request::make("GET", "/healthz");
    http::Response res;
    pipeline(req, res);
    return res;
  };
  EXPECT_EQ(health().status(), 200);
  // A copy of the current services with no database. Publishing it makes every later request see
  // it.
  auto away = std::make_shared<Services>(*services());
  away->database = nullptr;
  publishServices(away);
  auto res = health();
  EXPECT_EQ(res.status(), 503);
  EXPECT_EQ(res.headers().get("Retry-After"), "5");
}
