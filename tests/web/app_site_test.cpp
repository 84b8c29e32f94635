// What an app reaches of the site, driven over its own route on both
// databases: settings (secrets never handed out, code- and sign-in-deciding
// keys never written), posts, comments, users and counters, template views
// (escaping, links leaving the folder), and its menu entries and details
// in the back office.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "apps/registry.h"
#include "db/settings.h"
#include "web/app_plugins.h"
#include "web/back_office.h"

using namespace mq;
using namespace mqtest;

namespace {

// `run` calls nyx.<group>.<member>(...args) and answers {ok} or {error}.
const char* kScript = R"(
  function run(ctx) {
    const [group, member] = ctx.req.json.fn.split('.');
    try {
      const r = nyx[group][member](...(ctx.req.json.args || []));
      return {json: {ok: r === undefined ? '<undefined>' : r}};
    } catch (e) {
      return {json: {error: String(e.message)}};
    }
  }
  function setup() {
    nyx.route('POST', '/run', run);
    nyx.route('GET', '/view', ctx => ({template: 'hello.html', data: {name: ctx.req.query.name}}));
    nyx.route('GET', '/leak', ctx => ({template: 'leak.html'}));
    nyx.route('GET', '/me', ctx => ({json: {me: nyx.user.current() || null}}));
    nyx.route('GET', '/inline', ctx => ({
      body: nyx.view.template('hello.html', {name: '<i>'}) + '|' + nyx.view.escape('<a href="x">\'&') + '|' +
            nyx.view.nl2br('a\nb<')
    }));
    nyx.adminPage('/book', ctx => ({body: 'book'}));
    nyx.adminMenu({label: '留言本管理', path: '/book'});
    nyx.adminMenu({label: '秘密菜单', path: '/book', perm: 'admins'});
    nyx.job('tidy', '1h', () => 1);
  }
)";

// Builds on BackOffice by writing a siteapp folder into the site root. The folder holds the
// script, a template, a manifest and a leak.html symlink that points outside the folder; SetUp
// then loads the app with read and write rights on settings and site data.
class AppSite : public BackOffice {
 protected:
  void SetUp() override {
    BackOffice::SetUp();
    // GTEST_SKIP in the base SetUp only returns from that function, so without this check a
    // skipped MySQL run would go on to use a null site.
    if (!site_) return;
    web::startAppPlugins();
    dir_ = root_ / "plugins" / "siteapp";
    fs::create_directories(dir_);
    std::ofstream(dir_ / "main.js") << kScript;
    std::ofstream(dir_ / "hello.html") << "<p>你好 {{.name}}</p>";
    std::ofstream(dir_ / "plugin.json") << R"({"name": "siteapp", "version": "1.0.0", "kind": "app",
        "runtime": {"entry": "main.js"}, "permissions": ["settings.read", "settings.write", "site.read", "site.write"]})";
    // The secret-bearing file sits one level above the app folder and is reached only through the
    // leak.html link; the /leak route renders that link as a template.
    std::ofstream(root_ / "config-copy.json") << "{\"secret\":\"s3cr3t\"}";
    fs::create_symlink(root_ / "config-copy.json", dir_ / "leak.html");
    apps::AppSpec spec;
    spec.name = spec.slug = spec.folder = "siteapp";
    spec.dir = dir_.string();
    spec.entry = "main.js";
    // These are the same four permissions as in the manifest, set on the spec that apps::LoadApp
    // actually receives.
    spec.permissions = {"settings.read", "settings.write", "site.read", "site.write"};
    auto s = apps::LoadApp(spec);
    ASSERT_TRUE(s) << s.error().message();
  }
  void TearDown() override {
    // The app is unloaded and the host cleared before BackOffice::TearDown destroys the site they
    // were started against.
    apps::UnloadApp("siteapp");
    apps::SetHost({});
    BackOffice::TearDown();
  }
  // The member's result, or {"error": message}.
  Value run(const std::string& fn, List args = {}) {
    // Posts {"fn", "args"} as JSON to the app's /run route. The script splits fn at the dot and
    // spreads args into that nyx member. It catches every throw, so a 200 is expected even for
    // refused calls.
    http::Headers h;
    h.add("Content-Type", "application/json");
    auto res = site_->serve(http::Request::make("POST", "/x/siteapp/run", std::move(h),
                                                toJSON(Value(Map{{"fn", Value(fn)}, {"args", Value(std::move(args))}}))));
    EXPECT_EQ(res.status(), 200) << res.body();
    auto v = parseJSON(res.body());
    // Returns a null Value when the body is not JSON, a Map holding only "error" when the member
    // threw, and otherwise the "ok" field. A member returning undefined comes back as the
    // "<undefined>" string.
    if (!v) return Value();
    if (!v->get("error").isNull()) return Value(Map{{"error", v->get("error")}});
    return v->get("ok");
  }
  // Gives the thrown message for calls that are expected to fail.
  std::string error(const std::string& fn, List args = {}) { return run(fn, std::move(args)).get("error").asString(); }
  std::string setting(const std::string& key) {
    // Reads the stored value straight from the table, bypassing the app. An empty string covers
    // both a failed query and a missing key.
    auto row = db_->queryRow("SELECT v FROM settings WHERE k=?", key);
    return row && *row ? (**row).getText("v") : "";
  }

  fs::path dir_;
};

}  // namespace

TEST_P(AppSite, SettingsKeepSecretsAndLockedKeys) {
  // Seeds each key with "old-<key>" so that reads have a known value. brand_new_key is left
  // unseeded: its before value is empty and a write has to create it.
  for (const char* k : {"smtp_pass", "ai_key", "metrics_token", "update_url", "cloud_api", "enabled_plugins",
                        "smtp_host", "ai_base", "plugin.other.token", "plugin.siteapp.color", "site_name"})
    ASSERT_TRUE(SetSetting(k, std::string("old-") + k));
  // There are three classes: open keys, including the app's own plugin.siteapp.* namespace;
  // secrets, including another app's namespace, which can be neither read nor written; and locked
  // keys, which can be read but not written.
  struct Case {
    const char* key;
    bool readable, writable;
  } cases[] = {
      {"site_name", true, true},         {"plugin.siteapp.color", true, true}, {"brand_new_key", true, true},
      {"smtp_pass", false, false},       {"ai_key", false, false},             {"metrics_token", false, false},
      {"plugin.other.token", false, false}, {"update_url", true, false},       {"cloud_api", true, false},
      {"enabled_plugins", true, false},  {"smtp_host", true, false},           {"ai_base", true, false},
  };
  // Reads are compared with the raw table value. A refused read or write must carry the runtime's
  // refusal text and leave the stored value as it was.
  for (auto& c : cases) {
    SCOPED_TRACE(c.key);
    std::string before = setting(c.key);
    Value got = run("setting.get", {Value(c.key)});
    if (c.readable) EXPECT_EQ(got.asString(), before);
    else EXPECT_NE(got.get("error").asString().find("不能读取"), std::string::npos) << toJSON(got);
    Value set = run("setting.set", {Value(c.key), Value("new")});
    if (c.writable) {
      EXPECT_EQ(set.asString(), "<undefined>") << toJSON(set);
      EXPECT_EQ(setting(c.key), "new");
    } else {
      EXPECT_NE(set.get("error").asString().find("不能修改"), std::string::npos) << toJSON(set);
      EXPECT_EQ(setting(c.key), before);
    }
  }
  // setting.all must show the edited site_name and the readable locked update_url, but must not
  // contain the name of any secret key, let alone its value.
  std::string all = toJSON(run("setting.all"));
  EXPECT_NE(all.find("\"site_name\":\"new\""), std::string::npos) << all;
  EXPECT_NE(all.find("update_url"), std::string::npos);
  for (const char* secret : {"smtp_pass", "ai_key", "metrics_token", "plugin.other.token"})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  // A call with only one argument is refused with an argument-count message rather than writing an
  // empty value.
  EXPECT_EQ(error("setting.set", {Value("x")}), "nyx.setting.set(key, value) 需要两个参数");
}

TEST_P(AppSite, PostsAndCommentsRoundTrip) {
  // post.create strips tags from the content, so "<b>你好</b>世界" is stored as "你好世界". It falls back
  // to the nickname 匿名 and to status 1 when these are not given.
  Value made = run("post.create", {Value(Map{{"content", Value("<b>你好</b>世界")}, {"topic", Value("日常")}})});
  int64_t id = made.get("id").asInt();
  ASSERT_GT(id, 0) << toJSON(made);
  Value post = run("post.get", {Value(id)});
  EXPECT_EQ(post.get("content").asString(), "你好世界");
  EXPECT_EQ(post.get("nickname").asString(), "匿名");
  EXPECT_EQ(post.get("topic").asString(), "日常");
  EXPECT_EQ(post.get("status").asInt(), 1);
  EXPECT_EQ(run("post.get", {Value(id + 100)}).asString(), "<undefined>");

  // The second post is hidden with status 0. Default listing leaves it out, and include_hidden
  // accepts "TRUE", 1 and true alike.
  int64_t hidden = addPost("1.1.1.1", "fp");
  ASSERT_TRUE(db_->exec("UPDATE posts SET status=0 WHERE id=?", hidden));
  EXPECT_EQ(run("post.list").asList().size(), 1u);
  EXPECT_EQ(run("post.list", {Value(Map{{"include_hidden", Value("TRUE")}})}).asList().size(), 2u);
  EXPECT_EQ(run("post.list", {Value(Map{{"topic", Value("日常")}, {"include_hidden", Value(1)}})}).asList().size(), 1u);
  // "before" excludes ids at or above the given one, so the hidden post is counted only when its
  // id is the smaller one. It is inserted later, so the expected count is normally 0.
  EXPECT_EQ(run("post.list", {Value(Map{{"before", Value(id)}, {"include_hidden", Value(true)}})}).asList().size(),
            id > hidden ? 1u : 0u);

  EXPECT_EQ(run("post.update", {Value(id), Value(Map{{"content", Value("改过")}})}).asString(), "<undefined>");
  EXPECT_EQ(run("post.get", {Value(id)}).get("content").asString(), "改过");
  EXPECT_EQ(error("post.update", {Value(id + 100), Value(Map{{"content", Value("x")}})}),
            "帖子 " + std::to_string(id + 100) + " 不存在");
  // A patch that is not an object fails the content-length check, as if it gave empty content.
  EXPECT_EQ(error("post.update", {Value(id), Value("not an object")}), "帖子内容需为 1-3000 字");

  Value c1 = run("comment.create", {Value(Map{{"post_id", Value(id)}, {"content", Value("第一")}, {"nickname", Value("甲")}})});
  Value c2 = run("comment.create", {Value(Map{{"post_id", Value(id)}, {"content", Value("第二")}})});
  ASSERT_GT(c2.get("id").asInt(), 0) << toJSON(c2);
  // Comments on a hidden post are refused; 501 characters is one past the 500 limit.
  EXPECT_EQ(error("comment.create", {Value(Map{{"post_id", Value(hidden)}, {"content", Value("x")}})}), "帖子不存在或不可见");
  EXPECT_EQ(error("comment.create", {Value(Map{{"post_id", Value(id)}, {"content", Value(std::string(501, 'x'))}})}),
            "评论需为 1-500 字");
  // Comments are listed in creation order. comment_count follows both create and remove, and
  // removing the same comment twice reports it missing.
  auto comments = run("comment.list", {Value(id)}).asList();
  ASSERT_EQ(comments.size(), 2u);
  EXPECT_EQ(comments[0].get("nickname").asString(), "甲");
  EXPECT_EQ(comments[1].get("content").asString(), "第二");
  EXPECT_EQ(run("post.get", {Value(id)}).get("comment_count").asInt(), 2);
  run("comment.remove", {Value(c1.get("id").asInt())});
  EXPECT_EQ(run("post.get", {Value(id)}).get("comment_count").asInt(), 1);
  EXPECT_EQ(error("comment.remove", {Value(c1.get("id").asInt())}),
            "评论 " + std::to_string(c1.get("id").asInt()) + " 不存在");

  Value overview = run("stats.overview");
  // The overview still counts the hidden post (two posts) and only the one comment left after the
  // removal.
  EXPECT_EQ(overview.get("posts").asInt(), 2);
  EXPECT_EQ(overview.get("comments").asInt(), 1);
  EXPECT_EQ(run("stats.today").get("posts").asInt(), 2);
}

TEST_P(AppSite, PostRemovalTakesItsRowsAndUnsharedFiles) {
  // Both posts reference shared.webp and only the first references own.webp. The first post also
  // gets a comment and a report, so its removal has rows in every dependent table.
  int64_t id = addPost("1.1.1.1", "fp"), other = addPost("2.2.2.2", "fp2");
  fs::path day = root_ / "uploads" / "2026" / "12";
  fs::create_directories(day);
  std::ofstream(day / "own.webp") << "x";
  std::ofstream(day / "shared.webp") << "x";
  for (auto [post, path] : {std::pair{id, "/uploads/2026/12/own.webp"}, {id, "/uploads/2026/12/shared.webp"},
                            {other, "/uploads/2026/12/shared.webp"}})
    ASSERT_TRUE(db_->exec("INSERT INTO medias(post_id,type,path,created_at) VALUES(?,'image',?,'')", post, std::string(path)));
  ASSERT_TRUE(db_->exec("INSERT INTO comments(post_id,content,created_at) VALUES(?,'c','')", id));
  ASSERT_TRUE(db_->exec("INSERT INTO reports(post_id,reason,created_at) VALUES(?,'r','')", id));

  EXPECT_EQ(run("post.remove", {Value(id)}).asString(), "<undefined>");
  // Each dependent table is checked by post_id; the posts table itself is checked by id.
  for (const char* table : {"posts", "comments", "medias", "reports"})
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM {} WHERE {} = {}", table,
                                std::string(table) == "posts" ? "id" : "post_id", id)),
              0)
        << table;
  // A file is deleted only when no remaining post still references it.
  EXPECT_FALSE(fs::exists(day / "own.webp"));
  EXPECT_TRUE(fs::exists(day / "shared.webp"));
  EXPECT_EQ(error("post.remove", {Value(id)}), "帖子 " + std::to_string(id) + " 不存在");
  EXPECT_EQ(error("post.remove"), "nyx.post.remove(id) 需要一个参数");
}

TEST_P(AppSite, UsersNeverShowMailOrPassword) {
  int64_t uid = addUser("alice");
  Value u = run("user.get", {Value(uid)});
  EXPECT_EQ(u.get("username").asString(), "alice");
  EXPECT_EQ(toJSON(u).find("example.com"), std::string::npos);
  EXPECT_EQ(toJSON(u).find("$2"), std::string::npos);
  EXPECT_EQ(run("user.byName", {Value("alice")}).get("id").asInt(), uid);
  // Lookup by name is case-sensitive, so "Alice" finds nothing.
  EXPECT_EQ(run("user.byName", {Value("Alice")}).asString(), "<undefined>");
  auto me = site_->serve(http::Request::make("GET", "/x/siteapp/me"));
  EXPECT_EQ(me.body(), "{\"me\":null}\n");
}

TEST_P(AppSite, ViewsEscapeAndStayInTheirFolder) {
  // The query value is URL-decoded and then HTML-escaped by the template. For example,
  // %3Cscript%3E reaches the page as &lt;script&gt;.
  auto view = site_->serve(http::Request::make("GET", "/x/siteapp/view?name=%3Cscript%3Ex%3C%2Fscript%3E"));
  EXPECT_EQ(view.status(), 200);
  EXPECT_EQ(view.headers().get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(view.body(), "<p>你好 &lt;script&gt;x&lt;/script&gt;</p>");
  auto inline_ = site_->serve(http::Request::make("GET", "/x/siteapp/inline"));
  // escape turns " into &#34; and ' into &#39;. nl2br escapes first and then turns newlines into
  // <br>, so "a\nb<" becomes "a<br>b&lt;".
  EXPECT_EQ(inline_.body(), "<p>你好 &lt;i&gt;</p>|&lt;a href=&#34;x&#34;&gt;&#39;&amp;|a<br>b&lt;");
  auto leak = site_->serve(http::Request::make("GET", "/x/siteapp/leak"));
  // Rendering the symlinked template fails with a 500, and the body shows neither the linked
  // file's content nor the site root path.
  EXPECT_EQ(leak.status(), 500);
  EXPECT_EQ(leak.body().find("s3cr3t"), std::string::npos);
  EXPECT_EQ(leak.body().find(root_.string()), std::string::npos);
}

TEST_P(AppSite, BackOfficeShowsMenuEntriesAndAppDetails) {
  // A custom-role admin holding only the "plugins" permission sees the plain menu entry, linked
  // under /admin/plugins/siteapp. It does not see the entry that requires "admins", which the
  // super administrator does see.
  std::string cookie = cookieFor(makeAdmin("editor", "custom", "[\"plugins\"]"));
  auto page = send("GET", "/admin", cookie);
  ASSERT_EQ(page.status(), 200);
  EXPECT_NE(page.body().find("href=\"/admin/plugins/siteapp/book\""), std::string::npos);
  EXPECT_NE(page.body().find("留言本管理"), std::string::npos);
  EXPECT_EQ(page.body().find("秘密菜单"), std::string::npos);  // needs "admins"
  EXPECT_NE(send("GET", "/admin", cookieFor(superId_)).body().find("秘密菜单"), std::string::npos);
  auto plugins = send("GET", "/admin/plugins", cookie);
  ASSERT_EQ(plugins.status(), 200);
  // The five routes are run, view, leak, me and inline. The job's "1h" interval is shown as
  // 1h0m0s.
  EXPECT_NE(plugins.body().find("路由 5 · 页面 1 · 插槽 0 · 事件 0 · 过滤器 0"), std::string::npos) << plugins.body();
  EXPECT_NE(plugins.body().find("定时任务：tidy（每 1h0m0s）"), std::string::npos);
}

// Runs every test on SQLite and MySQL and uses the backend name as the test-name suffix.
INSTANTIATE_TEST_SUITE_P(Backends, AppSite, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });
