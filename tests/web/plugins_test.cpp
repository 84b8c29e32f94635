// Plugins through the back office and the public site, on SQLite and
// MariaDB: packages uploaded, enabled, configured, disabled and removed;
// hostile packages refused whole; a footer slot with an escaped value, a
// page override that comes and goes with its plugin, content filters on
// the compose form and the API, a guarded nickname, a badge, a webhook
// delivered to a receiver of the test; the configuration form's files and
// the plugin log page.
#include <chrono>
#include <thread>

#include "ai/stub_peer.h"
#include "core/value.h"
#include "support/zip.h"
#include "tmpl/site.h"
#include "web/back_office.h"

using namespace mqtest;
using mq::ai::testing::StubPeer;
using mq::ai::testing::StubReply;

namespace {

// API key written into apikeys with status 1 and sent as X-API-Key, so the API post in the hooks
// test is accepted and passes through the same content filter as the compose form.
constexpr const char* kKey = "plugin-test-key-01";

// A footer snippet with a configured title, a page override and one field
// of every kind the form offers.
constexpr std::string_view kLookManifest = R"({
  "name": "look", "version": "1.0", "author": "测试", "description": "页脚与首页",
  "config": [
    {"key": "title", "label": "标题", "default": "默认标题"},
    {"key": "dark", "label": "深色", "type": "switch"},
    {"key": "song", "label": "背景音乐", "type": "audio"}
  ],
  "hooks": [{"type": "html", "hook": "footer_html", "html": "<p class=\"pl-footer\">{config:title}</p>"}]
})";
// Defines pg_index. The tests look for its pl-override id to tell whether the plugin's page
// override is live on the home page.
constexpr std::string_view kLookIndex = R"({{define "pg_index"}}<p id="pl-override">插件首页</p>{{end}})";

// Builds a manifest with four hooks. The receiver's URL is spliced between two raw strings because
// its port is only known at run time. The `j` delimiter is needed because the JSON contains `)"`.
// The doubled backslashes reach the JSON parser as `\d`. Worked case: 13812345678 gives 138 in
// `$1`, 1234 is dropped and 5678 goes to `$2`, so the result is 138****5678. The guard's name list
// uses a full-width comma.
std::string rulesManifest(const std::string& hookUrl) {
  return R"j({"name": "rules", "hooks": [
    {"type": "filter", "hook": "content_filter", "match": "(1\\d{2})\\d{4}(\\d{4})", "replace": "$1****$2"},
    {"type": "guard", "hook": "compose_guard", "nicknames": "守护者，Keeper", "require": "admin",
     "label": "认证", "message": "守护者是保留昵称"},
    {"type": "badge", "hook": "post_badge", "nicknames": "老王", "label": "元老"},
    {"type": "http", "hook": "post_created", "url": ")j" + hookUrl + R"("}]})";
}

// Runs each test once per backend on top of the back office fixture. The admin session and a
// captcha stub let both admin and anonymous requests go through.
class Plugins : public BackOffice {
 protected:
  void SetUp() override {
    BackOffice::SetUp();
    // A skipped base setup, such as a backend that is not available, must not touch svc_ or create
    // a cookie.
    if (IsSkipped()) return;
    // Works on a copy of the services, so the stub captcha replaces only this fixture's
    // verifyCaptcha. The stub accepts only id "cap" with answer "1234", the values compose()
    // sends.
    auto svc = std::make_shared<Services>(*svc_);
    svc->verifyCaptcha = [](std::string_view id, std::string_view answer) { return id == "cap" && answer == "1234"; };
    svc_ = svc;
    publishServices(svc);
    // Admin session cookie, sent on every back office request of these tests.
    boss_ = cookieFor(superId_);
  }
  void TearDown() override {
    // Enabled plugins change the process-wide page set. Rebuilding after the base teardown keeps a
    // pl-override page from leaking into later tests.
    BackOffice::TearDown();
    // Leave the process's page set without this site's overrides.
    tmpl::RebuildTemplates();
  }

  // The boundary in the header must be the kBoundary that multipart() writes into the body, or the
  // form cannot be split.
  http::Response sendMultipart(const std::string& path, const std::vector<Part>& parts) {
    http::Headers h;
    h.add("Cookie", boss_);
    h.add("Content-Type", std::string("multipart/form-data; boundary=") + kBoundary);
    return site_->serve(http::Request::make("POST", path, std::move(h), multipart(parts)));
  }
  http::Response upload(const std::string& zip) {
    // The package must come in the "file" part. A form without it is refused with 400, as the
    // hostile-packages test checks.
    return sendMultipart("/admin/plugins/upload", {Part("file", zip, "plugin.zip", "application/zip")});
  }
  // A failed ASSERT here only leaves this helper. The calling test keeps running and reports its
  // own failures after it.
  void installAndEnable(const std::vector<ZipEntry>& entries, const std::string& name) {
    auto r = upload(makeZip(entries, root_));
    ASSERT_EQ(r.status(), 303) << r.body();
    ASSERT_EQ(send("POST", "/admin/plugins/toggle", boss_, {{"name", name}, {"on", "1"}}).status(), 303);
  }
  // Anonymous visit: an empty cookie, so the page is what any visitor sees.
  std::string home() { return send("GET", "/", "").body(); }
  // Anonymous compose sent as an XMLHttpRequest. The tests read the reply as JSON, taking "id" on
  // success and "msg" on refusal.
  http::Response compose(const std::string& nickname, const std::string& content) {
    http::Headers h;
    h.add("Content-Type", std::string("multipart/form-data; boundary=") + kBoundary);
    h.add("X-Requested-With", "XMLHttpRequest");
    return site_->serve(http::Request::make("POST", "/compose", std::move(h),
                                            multipart({{"captcha_id", "cap"},
                                                       {"captcha_code", "1234"},
                                                       {"content", content},
                                                       {"nickname", nickname}})));
  }
  std::string lastPost(const std::string& column) {
    auto r = db_->queryRow("SELECT " + column + " FROM posts ORDER BY id DESC LIMIT 1");
    return r && *r ? (**r).getText(0) : "<none>";
  }
  // "<absent>" tells a missing row apart from a stored empty value. The config test relies on
  // both: "" after clearing and "<absent>" for an unknown plugin.
  std::string setting(const std::string& key) {
    auto r = db_->queryRow("SELECT v FROM settings WHERE k=?", key);
    return r && *r ? (**r).getText(0) : "<absent>";
  }
  // Every file of the data folder outside the database and the upload folder.
  std::vector<std::string> dataFiles() {
    std::vector<std::string> out;
    // The site.db prefix also skips any side files named after the database. Paths come back
    // relative to root_.
    for (auto& f : filesUnder(root_))
      if (!f.starts_with("uploads/") && !f.starts_with("site.db")) out.push_back(f);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string boss_;
};

// Substring test on a rendered page.
bool has(const std::string& page, std::string_view what) { return page.find(what) != std::string::npos; }

}  // namespace

TEST_P(Plugins, UploadEnableConfigureDisableRemove) {
  auto r = upload(makeZip({{"plugin.json", kLookManifest}, {"templates/front.html", kLookIndex}}, root_));
  ASSERT_EQ(r.status(), 303) << r.body();
  // rfind at position 0 is a prefix check on the redirect target.
  EXPECT_EQ(r.headers().get("Location").rfind("/admin/plugins?msg=", 0), 0u);
  auto page = send("GET", "/admin/plugins", boss_).body();
  EXPECT_TRUE(has(page, "<strong>look</strong>"));
  EXPECT_TRUE(has(page, "已禁用"));
  EXPECT_TRUE(has(page, "插件未启用，请先在下方"));
  // Installed but not enabled: the site is unchanged.
  EXPECT_FALSE(has(home(), "pl-override"));
  EXPECT_FALSE(has(home(), "pl-footer"));

  ASSERT_EQ(send("POST", "/admin/plugins/toggle", boss_, {{"name", "look"}, {"on", "1"}}).status(), 303);
  EXPECT_TRUE(has(home(), "<p id=\"pl-override\">插件首页</p>"));
  EXPECT_TRUE(has(home(), "<p class=\"pl-footer\">默认标题</p>"));
  page = send("GET", "/admin/plugins", boss_).body();
  EXPECT_TRUE(has(page, "action=\"/admin/plugins/config\""));

  // The plugin field climbs ("../look"), yet the value still lands under plugin.look.title. The
  // markup in the title is stripped on save: "<b>x</b> & <i>y</i>" is stored as "x & y".
  auto saved = sendMultipart("/admin/plugins/config", {{"plugin", "../look"}, {"cfg_title", "<b>x</b> & <i>y</i>"}});
  ASSERT_EQ(saved.status(), 303) << saved.body();
  EXPECT_EQ(setting("plugin.look.title"), "x & y");
  // The stored ampersand is escaped again on output.
  EXPECT_TRUE(has(home(), "<p class=\"pl-footer\">x &amp; y</p>"));
  // A setting written directly skips the form's stripping. This shows the footer escapes at render
  // time on its own.
  ASSERT_TRUE(svc_->setSetting("plugin.look.title", "<b>x</b>"));
  EXPECT_TRUE(has(home(), "<p class=\"pl-footer\">&lt;b&gt;x&lt;/b&gt;</p>"));

  ASSERT_EQ(send("POST", "/admin/plugins/toggle", boss_, {{"name", "look"}, {"on", "0"}}).status(), 303);
  EXPECT_FALSE(has(home(), "pl-override"));
  EXPECT_FALSE(has(home(), "pl-footer"));
  // With no plugin enabled, the list is stored as the text "null", not as an empty array.
  EXPECT_EQ(setting("enabled_plugins"), "null");

  ASSERT_EQ(send("POST", "/admin/plugins/toggle", boss_, {{"name", "look"}, {"on", "1"}}).status(), 303);
  // Deleting a plugin that is still enabled removes its folder and also drops it from
  // enabled_plugins.
  ASSERT_EQ(send("POST", "/admin/plugins/delete", boss_, {{"name", "look"}}).status(), 303);
  EXPECT_FALSE(fs::exists(root_ / "plugins" / "look"));
  EXPECT_FALSE(has(home(), "pl-override"));
  EXPECT_TRUE(has(send("GET", "/admin/plugins", boss_).body(), "暂无插件"));
  EXPECT_EQ(setting("enabled_plugins"), "null");
  // Enabling what is not installed is refused.
  EXPECT_EQ(send("POST", "/admin/plugins/toggle", boss_, {{"name", "look"}, {"on", "1"}}).status(), 404);
}

TEST_P(Plugins, HostilePackagesInstallNothing) {
  const std::string manifest = R"({"name":"evil"})";
  // 50 << 20 is 52,428,800 bytes. One byte more puts a single entry just over the 50 MiB limit.
  const std::string big((50u << 20) + 1, '\0');
  std::vector<ZipEntry> many{{"plugin.json", manifest}};
  std::vector<std::string> names;
  // These 1000 files plus plugin.json make 1001 entries, one over the limit.
  for (int i = 0; i < 1000; ++i) names.push_back("f" + std::to_string(i) + ".txt");
  for (const auto& n : names) many.push_back({n, "x"});
  struct Case {
    std::string what;
    std::vector<ZipEntry> entries;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"traversal", {{"plugin.json", manifest}, {"../escaped.txt", "x"}}, 400, "插件包含不安全的文件路径：../escaped.txt"},
      {"climbing inside", {{"plugin.json", manifest}, {"a/../../escaped.txt", "x"}}, 400,
       "插件包含不安全的文件路径：a/../../escaped.txt"},
      {"absolute", {{"plugin.json", manifest}, {"/tmp/escaped.txt", "x"}}, 400,
       "插件包含不安全的文件路径：/tmp/escaped.txt"},
      {"backslash", {{"plugin.json", manifest}, {"..\\escaped.txt", "x"}}, 400,
       "插件包含不安全的文件路径：..\\escaped.txt"},
      {"symlink", {{"plugin.json", manifest}, {"link", "/etc/passwd", ZipEntry::Link}}, 400,
       "插件包含链接或特殊文件：link"},
      {"oversized entry", {{"plugin.json", manifest}, {"big.bin", big}}, 400, "插件包中的单个文件不能超过 50 MiB"},
      {"many entries", many, 400, "插件包中的文件不能超过 1000 个"},
      {"manifest names a hidden folder", {{"plugin.json", R"({"name":".evil"})"}}, 400,
       "plugin.json 的 name 不能用作插件目录名"},
      {"manifest climbs", {{"plugin.json", R"({"name":"../.."})"}}, 400, "plugin.json 解析失败（需包含 name 字段）"},
  };
  // Every case needs its exact status and message, which ends in a newline. The data folder must
  // stay empty afterwards, so a refusal extracts nothing at all.
  for (const auto& c : cases) {
    auto r = upload(makeZip(c.entries, root_));
    EXPECT_EQ(r.status(), c.status) << c.what;
    EXPECT_EQ(r.body(), c.message + "\n") << c.what;
    EXPECT_TRUE(dataFiles().empty()) << c.what << ": " << (dataFiles().empty() ? "" : dataFiles().front());
  }
  // A real zip signature followed by junk is still refused as an invalid package.
  EXPECT_EQ(upload("PK\x03\x04 not really").body(), "无效的 zip 包\n");
  auto none = sendMultipart("/admin/plugins/upload", {{"other", "x"}});
  EXPECT_EQ(none.status(), 400);
  EXPECT_EQ(none.body(), "请选择插件压缩包\n");

  // A package inside one top-level folder lands in plugins/<folder>/ only.
  auto wrapped = upload(makeZip({{"evil-1.0/plugin.json", manifest}, {"evil-1.0/a/b.txt", "b"},
                                 {"__MACOSX/._plugin.json", "junk"}},
                                root_));
  // The single top-level folder is stripped and the install folder is named from the manifest
  // ("evil"). The __MACOSX entry is dropped.
  ASSERT_EQ(wrapped.status(), 303) << wrapped.body();
  EXPECT_EQ(dataFiles(), (std::vector<std::string>{"plugins/evil/a/b.txt", "plugins/evil/plugin.json"}));
}

TEST_P(Plugins, HooksReachComposeTheApiAndWebhooks) {
  // Answers 204 to every request and records each one for the checks below.
  StubPeer receiver([](const auto&) { return StubReply(204); });
  installAndEnable({{"plugin.json", rulesManifest(receiver.base() + "/hook")}}, "rules");

  auto posted = compose("小明", "我的电话13812345678");
  ASSERT_EQ(posted.status(), 200) << posted.body();
  EXPECT_EQ(lastPost("content"), "我的电话138****5678");
  // The id lets the loop below pick this post's delivery among the three.
  auto postId = parseJSON(posted.body())->get("id").asInt();

  // The key needs status 1 for the API request to be accepted.
  ASSERT_TRUE(db_->exec("INSERT INTO apikeys(name,api_key,status,last_used,created_at) VALUES('t',?,1,'','x')", kKey));
  http::Headers h;
  h.add("Content-Type", "application/json");
  h.add("X-API-Key", kKey);
  auto api = site_->serve(http::Request::make("POST", "/api/v1/posts", std::move(h),
                                              R"({"content":"打 15900001111 找我","nickname":"API"})"));
  ASSERT_EQ(api.status(), 200) << api.body();
  EXPECT_EQ(lastPost("content"), "打 159****1111 找我");

  // Surrounding spaces and a lowercase form still hit the reserved "Keeper", so the guard trims
  // the name and ignores Latin case.
  auto guarded = compose(" keeper ", "想冒充");
  EXPECT_EQ(guarded.status(), 403);
  EXPECT_EQ(parseJSON(guarded.body())->get("msg").asString(), "守护者是保留昵称");
  auto compose_page = send("GET", "/compose", "").body();
  EXPECT_TRUE(has(compose_page, "守护者,Keeper")) << "reserved names go to the page script";

  // The badge hook matched the nickname, so the badge label is stored in the post's badges column.
  ASSERT_EQ(compose("老王", "你好").status(), 200);
  EXPECT_TRUE(has(lastPost("badges"), "元老"));

  // Three posts made it: one delivery each, in whatever order the workers
  // finished.
  std::vector<mq::ai::testing::StubRequest> got;
  // Deliveries arrive asynchronously. The loop polls for up to 500 × 20 ms, about 10 s, and stops
  // as soon as three have arrived.
  for (int i = 0; i < 500 && got.size() < 3; ++i) {
    got = receiver.requests();
    if (got.size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(got.size(), 3u);
  std::optional<Value> mine;
  for (const auto& req : got) {
    EXPECT_EQ(req.target, "/hook");
    // Header names are looked up in lowercase. at() fails the test if the header is missing.
    EXPECT_EQ(req.headers.at("x-moonquill-event"), "post_created");
    EXPECT_EQ(req.headers.at("content-type"), "application/json");
    auto body = parseJSON(req.body);
    ASSERT_TRUE(body) << req.body;
    if (body->get("post_id").asInt() == postId) mine = *body;
  }
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->get("event").asString(), "post_created");
  EXPECT_EQ(mine->get("nickname").asString(), "小明");
  EXPECT_EQ(mine->get("content").asString(), "我的电话138****5678");
  EXPECT_EQ(mine->get("time").asString(), "2026-12-16T00:00:00Z");
}

TEST_P(Plugins, ConfigurationFormKeepsSwitchesAndFiles) {
  installAndEnable({{"plugin.json", kLookManifest}}, "look");
  // A form field named cfg_<key> sets the config key <key> of the named plugin.
  auto r = sendMultipart("/admin/plugins/config", {{"plugin", "look"}, {"cfg_dark", "1"}});
  ASSERT_EQ(r.status(), 303) << r.body();
  EXPECT_EQ(setting("plugin.look.dark"), "1");
  // An unticked switch is missing from the form and saves "0".
  ASSERT_EQ(sendMultipart("/admin/plugins/config", {{"plugin", "look"}}).status(), 303);
  EXPECT_EQ(setting("plugin.look.dark"), "0");

  // A file for an audio field comes in the <key>__file part. A text file is refused with 400 and
  // nothing is saved.
  auto refused = sendMultipart("/admin/plugins/config",
                               {{"plugin", "look"}, Part("cfg_song__file", "text", "notes.txt", "text/plain")});
  EXPECT_EQ(refused.status(), 400);
  EXPECT_EQ(refused.body(), "上传失败：不支持的音频格式（支持 mp3 / m4a / aac / ogg / opus / wav / flac）\n");

  // The uppercase .MP3 name is accepted. The stored address uses a lowercase .mp3 under the
  // plugin's own upload folder.
  ASSERT_EQ(sendMultipart("/admin/plugins/config",
                          {{"plugin", "look"}, Part("cfg_song__file", "ID3 first", "Song.MP3", "audio/mpeg")})
                .status(),
            303);
  const std::string first = setting("plugin.look.song");
  EXPECT_TRUE(first.starts_with("/uploads/plugins/look/audio-") && first.ends_with(".mp3")) << first;
  // substr(9) drops the nine characters of "/uploads/", leaving the path below root_/uploads.
  EXPECT_EQ(readFile(root_ / "uploads" / first.substr(9)), "ID3 first");
  EXPECT_TRUE(has(send("GET", "/admin/plugins", boss_).body(), "删除当前音乐"));

  // A new file replaces the old one; clearing removes it.
  ASSERT_EQ(sendMultipart("/admin/plugins/config",
                          {{"plugin", "look"}, Part("cfg_song__file", "ID3 second", "b.ogg", "audio/ogg")})
                .status(),
            303);
  const std::string second = setting("plugin.look.song");
  EXPECT_FALSE(fs::exists(root_ / "uploads" / first.substr(9)));
  EXPECT_TRUE(fs::exists(root_ / "uploads" / second.substr(9)));
  // The __clear flag deletes the current file and saves an empty value, even though the old
  // address is still sent.
  ASSERT_EQ(sendMultipart("/admin/plugins/config", {{"plugin", "look"}, {"cfg_song", second}, {"cfg_song__clear", "1"}})
                .status(),
            303);
  EXPECT_EQ(setting("plugin.look.song"), "");
  EXPECT_FALSE(fs::exists(root_ / "uploads" / second.substr(9)));
  // A typed address cannot carry markup or climb out of the asset folder.
  ASSERT_EQ(sendMultipart("/admin/plugins/config", {{"plugin", "look"}, {"cfg_song", " /uploads/x\"onerror='y'.mp3 "}})
                .status(),
            303);
  // The typed address is trimmed, and its double and single quotes are removed, so it cannot break
  // out of an HTML attribute.
  EXPECT_EQ(setting("plugin.look.song"), "/uploads/xonerror=y.mp3");

  // A plugin that is not installed: back to the page, nothing saved.
  auto missing = sendMultipart("/admin/plugins/config", {{"plugin", "ghost"}, {"cfg_title", "x"}});
  EXPECT_EQ(missing.status(), 303);
  EXPECT_EQ(setting("plugin.ghost.title"), "<absent>");
}

TEST_P(Plugins, LogPageFiltersNewestFirstAndClears) {
  // Each detail starts with "<b>" to check escaping. All three rows share one created_at, so the
  // newest-first check below can only go by insertion order.
  for (auto [slug, action] : {std::pair{"alpha", "enable"}, {"beta", "job:sync"}, {"alpha", "log.info"}})
    ASSERT_TRUE(db_->exec("INSERT INTO plugin_logs(plugin_slug,action,detail,duration_ms,created_at) VALUES(?,?,?,?,?)",
                          slug, action, std::string("<b>") + action, 12, "2026-12-15T08:00:00Z"));
  auto all = send("GET", "/admin/plugin-logs", boss_).body();
  EXPECT_TRUE(has(all, "beta") && has(all, "alpha"));
  EXPECT_TRUE(has(all, "&lt;b&gt;enable"));
  EXPECT_TRUE(has(all, "12 ms"));
  // The slug is sent with spaces around it (%20). The filter trims them, so "alpha" still matches.
  auto alpha = send("GET", "/admin/plugin-logs?slug=%20alpha%20", boss_).body();
  EXPECT_TRUE(has(alpha, "已筛选：alpha"));
  EXPECT_FALSE(has(alpha, "job:sync"));
  ASSERT_NE(alpha.find(">enable<"), std::string::npos);
  // The later-inserted log.info row is listed above enable.
  EXPECT_LT(alpha.find(">log.info<"), alpha.find(">enable<"));
  ASSERT_EQ(send("POST", "/admin/plugin-logs/clear", boss_).status(), 303);
  EXPECT_EQ(count("SELECT COUNT(*) FROM plugin_logs"), 0);
  EXPECT_TRUE(has(send("GET", "/admin/plugin-logs", boss_).body(), "暂无日志"));
}

// The backend name becomes the test name suffix, e.g. UploadEnableConfigureDisableRemove/sqlite.
INSTANTIATE_TEST_SUITE_P(Backends, Plugins, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });
