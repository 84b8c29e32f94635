// Site settings, theme packages, notices, topics and community rules in the
// back office, on SQLite and MariaDB: what a save keeps, replaces and
// clears (secrets never shown), that a change is served at once, hostile
// theme packages refused whole, the theme life cycle behind /theme.css, and
// the notice page's actions with their bad input.
#include <set>

#include "core/random.h"
#include "support/zip.h"
#include "web/back_office.h"
#include "web/theme.h"

using namespace mqtest;

namespace {

// Concatenates n copies, which builds exact character counts in multibyte text: repeat("话", 30) is
// 30 characters but 90 bytes in UTF-8, and the limits below count characters.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The smallest theme.json; any package carrying it installs under themes/evil.
constexpr std::string_view kThemeJSON = R"({"name":"evil"})";

// A signed-in super administrator plus a data directory under the test root, so that theme
// packages land in a folder the test can inspect.
class SiteSettings : public BackOffice {
 protected:
  void SetUp() override {
    BackOffice::SetUp();
    // A base setup that skipped (backend unavailable) leaves nothing to build on.
    if (IsSkipped()) return;
    // Copies the published services, points dataDir into the test root and publishes the copy, so
    // the site serves with that directory.
    auto svc = std::make_shared<Services>(*svc_);
    svc->dataDir = (root_ / "data").string();
    svc_ = svc;
    publishServices(svc);
    fs::create_directories(root_ / "data" / "themes");
    boss_ = cookieFor(superId_);
  }

  fs::path themes() const { return root_ / "data" / "themes"; }

  http::Response upload(const std::string& zip) {
    http::Headers h;
    h.add("Cookie", boss_);
    h.add("Content-Type", std::string("multipart/form-data; boundary=") + kBoundary);
    auto req = http::Request::make("POST", "/admin/theme/upload", std::move(h),
                                   multipart({Part("file", zip, "theme.zip", "application/zip")}));
    return site_->serve(std::move(req));
  }
  // Reads the stored row directly rather than the cache; "<absent>" marks a key with no row, which
  // is not the same as an empty value.
  std::string setting(const std::string& key) {
    auto r = db_->queryRow("SELECT v FROM settings WHERE k=?", key);
    return r && *r ? (**r).getText(0) : "<absent>";
  }
  void seed(const std::string& key, const std::string& value) {
    // Goes through the service's own setter rather than a raw insert.
    ASSERT_TRUE(svc_->setSetting(key, value));
  }
  std::string css() { return send("GET", "/theme.css", "").body(); }
  // A set, so comparisons ignore the order files are listed in.
  std::set<std::string> filesIn(const fs::path& dir) {
    auto v = filesUnder(dir);
    return {v.begin(), v.end()};
  }

  std::string boss_;
};

TEST_P(SiteSettings, SaveKeepsClearsAndReplacesAndNeverShowsSecrets) {
  for (auto [k, v] : {std::pair{"smtp_host", "old.example.com"}, {"smtp_pass", "pw-SECRET-1"},
                      {"ai_key", "key-SECRET-2"}, {"metrics_token", "tok-SECRET-3"}, {"theme_bg", "/uploads/a.webp"},
                      {"ai_precheck_fail", "closed"}, {"ai_vision", "1"}})
    seed(k, v);
  auto page = send("GET", "/admin/settings", boss_);
  ASSERT_EQ(page.status(), 200);
  for (const char* secret : {"pw-SECRET-1", "key-SECRET-2", "tok-SECRET-3"})
    EXPECT_EQ(page.body().find(secret), std::string::npos) << secret;
  // One "已设置" mark per stored secret (three here) shows they are set without showing their values.
  size_t marks = 0;
  for (size_t at = page.body().find(">已设置<"); at != std::string::npos; at = page.body().find(">已设置<", at + 1)) ++marks;
  EXPECT_EQ(marks, 3u);
  EXPECT_NE(page.body().find("value=\"old.example.com\""), std::string::npos);

  auto saved = send("POST", "/admin/settings", boss_,
                    {{"site_name", "  新名字 "},
                     {"smtp_host", "  "},
                     {"smtp_pass", ""},
                     {"ai_key", " key-NEW "},
                     {"metrics_token", ""},
                     {"metrics_token_clear", "1"},
                     {"theme_bg", ""},
                     {"allow_register", "1"},
                     {"ai_enabled", "on"},
                     {"ai_precheck_fail", "yes"},
                     {"theme", "some/dir/default"}});
  ASSERT_EQ(saved.status(), 303) << saved.body();
  EXPECT_EQ(saved.headers().get("Location").rfind("/admin/settings?msg=", 0), 0u);
  // Traced from the form: values are trimmed; a blank smtp_host and an empty smtp_pass keep their
  // old values; metrics_token is cleared only because its _clear flag was sent; theme_bg empty
  // clears it; only "1" turns a switch on, so "on" stores "0"; an unknown precheck value becomes
  // "open"; a theme path keeps its last segment; smtp_user, never sent, gets no row.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"site_name", "新名字"},   {"smtp_host", "old.example.com"}, {"smtp_pass", "pw-SECRET-1"},
      {"ai_key", "key-NEW"},     {"metrics_token", ""},            {"theme_bg", ""},
      {"allow_register", "1"},   {"ai_enabled", "0"},              {"ai_vision", "0"},
      {"ai_auto_ban", "0"},      {"ai_precheck_fail", "open"},     {"theme", "default"},
      {"smtp_user", "<absent>"},
  };
  for (const auto& [k, v] : want) EXPECT_EQ(setting(k), v) << k;
  // Served at once, from the cache every thread reads.
  EXPECT_EQ(svc_->setting("site_name"), "新名字");
  // The back-office header shows the new name next to the signed-in user straight away.
  EXPECT_NE(send("GET", "/admin", boss_).body().find("新名字 · boss"), std::string::npos);

  // An XHR save answers with JSON instead of a redirect.
  auto xhr = send("POST", "/admin/settings", boss_, {{"ai_precheck_fail", "closed"}},
                  {{"X-Requested-With", "XMLHttpRequest"}});
  EXPECT_EQ(xhr.body(), "{\"ok\":true}\n");
  EXPECT_EQ(setting("ai_precheck_fail"), "closed");
  EXPECT_EQ(setting("allow_register"), "0");  // every switch the request omits is off
  EXPECT_EQ(setting("site_name"), "新名字");
}

TEST_P(SiteSettings, BadValuesAreRefusedAndNothingIsStored) {
  seed("allow_register", "1");
  struct Case {
    Fields form;
    int status;
    std::string body;
  };
  // A 31-character name is one over the limit. "../missing" is cut to its last segment, "missing",
  // which does not exist (404), while ".hidden" is refused as a name (400).
  const std::vector<Case> cases = {
      {{{"site_name", std::string(31, 'n')}}, 400, "网站名称最多 30 个字符\n"},
      {{{"theme_bg", "x');}body{display:none"}}, 400, "背景图地址须为以 / 开头的站内路径或 http(s) 完整地址\n"},
      {{{"theme_bg", "javascript:alert(1)"}}, 400, "背景图地址须为以 / 开头的站内路径或 http(s) 完整地址\n"},
      {{{"smtp_port", "99999"}}, 400, "SMTP 端口须为 1-65535 的数字\n"},
      {{{"theme", "../missing"}}, 404, "主题不存在\n"},
      {{{"theme", ".hidden"}}, 400, "主题名称无效\n"},
  };
  for (const auto& c : cases) {
    auto r = send("POST", "/admin/settings", boss_, c.form);
    EXPECT_EQ(r.status(), c.status) << form(c.form);
    EXPECT_EQ(r.body(), c.body) << form(c.form);
  }
  // allow_register is still "1": a refused save stores nothing and does not switch off the omitted
  // switches either.
  EXPECT_EQ(setting("allow_register"), "1");
  auto xhr = send("POST", "/admin/settings", boss_, {{"smtp_port", "x"}}, {{"X-Requested-With", "XMLHttpRequest"}});
  EXPECT_EQ(xhr.status(), 400);
  // An XHR refusal keeps the 400 status and carries the message as JSON.
  EXPECT_EQ(xhr.body(), "{\"msg\":\"SMTP 端口须为 1-65535 的数字\",\"ok\":false}\n");

  // A value stored by other means still cannot leave its CSS string.
  seed("theme_bg", "x');}body{display:none}\n/*");
  std::string sheet = css();
  // Each risky character becomes a CSS hex escape followed by a space (' → \27, ) → \29, ; → \3b,
  // } → \7d, { → \7b, newline → \a), so the value stays inside url('...').
  EXPECT_EQ(sheet.substr(0, sheet.find('\n')),
            R"(:root{--nyx-bg-image:url('x\27 \29 \3b \7d body\7b display:none\7d \a /*');})");
}

TEST_P(SiteSettings, HostilePackagesAreRefusedWholeAndNothingLandsOutside) {
  // 51 MiB is one over the 50 MiB per-file limit; three 40 MiB entries are each under that limit
  // but come to 120 MiB, past the 100 MiB total.
  static const std::string big((51u << 20), 'a');
  static const std::string zeros((40u << 20), '\0');
  std::vector<ZipEntry> many{{"theme.json", kThemeJSON}};
  // theme.json plus 10000 entries is 10001, far over the 1000-file limit.
  for (int i = 0; i < 10000; ++i) many.push_back({"f/" + std::to_string(i), "x"});
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    std::string message;
  };
  // A harmless file comes first, so a half-done extraction would show.
  auto pkg = [](std::vector<ZipEntry> hostile) {
    std::vector<ZipEntry> e{{"theme.json", kThemeJSON}, {"style.css", "body{}"}};
    e.insert(e.end(), hostile.begin(), hostile.end());
    return e;
  };
  const std::vector<Case> cases = {
      {"parent", pkg({{"../x", "evil"}}), "主题包含不安全的文件路径：../x"},
      {"absolute", pkg({{"/abs/x", "evil"}}), "主题包含不安全的文件路径：/abs/x"},
      {"climbs back out", pkg({{"a/../../x", "evil"}}), "主题包含不安全的文件路径：a/../../x"},
      {"backslash", pkg({{"..\\x", "evil"}}), "主题包含不安全的文件路径：..\\x"},
      {"symlink", pkg({{"link", "/etc/passwd", ZipEntry::Link}}), "主题包含链接或特殊文件：link"},
      {"file where a folder goes", pkg({{"a", "1"}, {"a/b", "2"}}), "主题包含不安全的文件路径：a/b"},
      {"51 MiB entry", pkg({{"big.bin", big}}), "主题包中的单个文件不能超过 50 MiB"},
      {"10 000 entries", many, "主题包中的文件不能超过 1000 个"},
      {"bomb", pkg({{"z1", zeros}, {"z2", zeros}, {"z3", zeros}}), "主题包解压后不能超过 100 MiB"},
  };
  auto before = filesIn(root_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string zip = makeZip(c.entries, root_.parent_path());
    if (std::string_view(c.what) == "bomb") {
      // Zeros compress very well, so an archive under 1 MiB expands to 120 MiB; the limit has to
      // apply to the extracted size, not the upload size.
      EXPECT_LT(zip.size(), 1u << 20) << "a high ratio";
    }
    auto r = upload(zip);
    EXPECT_EQ(r.status(), 400);
    EXPECT_EQ(r.body(), c.message + "\n");
    EXPECT_TRUE(fs::is_empty(themes())) << "a refused package leaves nothing behind";
    EXPECT_EQ(filesIn(root_), before);
  }
  // The absolute entry was not written at the filesystem root either.
  EXPECT_FALSE(fs::exists("/abs/x"));

  // A package whose files all lie in a subfolder installs as it is, but its
  // style sheet is not at the top, so the built-in one is served.
  auto ok = upload(makeZip({{"sub/theme.json", kThemeJSON}, {"sub/style.css", "body{color:red}"}, {"sub/", "", ZipEntry::Folder}},
                           root_.parent_path()));
  EXPECT_EQ(ok.status(), 303) << ok.body();
  // The folder entry adds no file; the paths keep the subfolder and sit under the name given in
  // theme.json.
  EXPECT_EQ(filesIn(themes()), (std::set<std::string>{"evil/sub/style.css", "evil/sub/theme.json"}));
  ASSERT_EQ(send("POST", "/admin/theme/switch", boss_, {{"name", "evil"}}).status(), 303);
  EXPECT_EQ(css(), embeddedThemeCSS());
}

TEST_P(SiteSettings, PackagesWithoutAUsableNameOrNotZipAreRefused) {
  struct Case {
    std::string body;
    std::string message;
  };
  // Every case is refused before anything is written: an empty body, a body that is not a zip, no
  // theme.json, JSON that does not parse, ".." as the name, a name that is not a string, and the
  // built-in theme's name.
  const std::vector<Case> cases = {
      {"", "请选择主题压缩包"},
      {"not a zip at all", "无效的 zip 包"},
      {makeZip({{"style.css", "body{}"}}, root_.parent_path()), "theme.json 缺失或缺少 name 字段"},
      {makeZip({{"theme.json", "{name:"}}, root_.parent_path()), "theme.json 缺失或缺少 name 字段"},
      {makeZip({{"theme.json", R"({"name":".."})"}}, root_.parent_path()), "theme.json 缺失或缺少 name 字段"},
      {makeZip({{"theme.json", R"({"name":7})"}}, root_.parent_path()), "theme.json 缺失或缺少 name 字段"},
      {makeZip({{"theme.json", R"({"name":"default"})"}}, root_.parent_path()),
       "default 是内置主题的名称，请换一个主题名"},
  };
  for (const auto& c : cases) {
    auto r = upload(c.body);
    EXPECT_EQ(r.status(), 400) << c.message;
    EXPECT_EQ(r.body(), c.message + "\n");
  }
  EXPECT_TRUE(fs::is_empty(themes()));
}

TEST_P(SiteSettings, ThemesInstallSwitchReplaceAndDelete) {
  // "a/b/moon" installs as "moon"; the preview value never appears on the settings page.
  const std::string v1 = R"({"name":"a/b/moon","version":"1.2","author":"Ann","preview":"javascript:x"})";
  auto r = upload(makeZip({{"theme.json", v1}, {"style.css", ":root{--nyx-accent:#111}"}, {"old.txt", "o"}},
                          root_.parent_path()));
  ASSERT_EQ(r.status(), 303) << r.body();
  // Three files: theme.json, style.css and old.txt.
  EXPECT_EQ(filesUnder(themes() / "moon").size(), 3u);
  auto page = send("GET", "/admin/settings", boss_).body();
  EXPECT_NE(page.find("<option value=\"moon\">moon</option>"), std::string::npos);
  EXPECT_NE(page.find("v1.2"), std::string::npos);
  EXPECT_EQ(page.find("javascript:x"), std::string::npos);
  EXPECT_EQ(css(), embeddedThemeCSS()) << "installing does not activate";

  // "x/moon" is cut to "moon", just as the settings form cuts theme paths.
  EXPECT_EQ(send("POST", "/admin/theme/switch", boss_, {{"name", "x/moon"}}).status(), 303);
  EXPECT_EQ(setting("theme"), "moon");
  EXPECT_EQ(css(), ":root{--nyx-accent:#111}");
  seed("theme_bg", "/uploads/bg.webp");
  // A background setting puts its own rule line in front of the theme's sheet.
  EXPECT_EQ(css(), ":root{--nyx-bg-image:url('/uploads/bg.webp');}\n:root{--nyx-accent:#111}");
  seed("theme_bg", "");

  // A new version replaces the old one whole.
  r = upload(makeZip({{"theme.json", R"({"name":"moon"})"}, {"style.css", ":root{--nyx-accent:#222}"}},
                     root_.parent_path()));
  ASSERT_EQ(r.status(), 303);
  // old.txt, missing from the new package, is gone, so an upload replaces the folder instead of
  // merging into it.
  EXPECT_FALSE(fs::exists(themes() / "moon" / "old.txt"));
  EXPECT_EQ(css(), ":root{--nyx-accent:#222}");

  // A sheet too large to serve on every page view is not served.
  static const std::string huge((2u << 20) + 1, ' ');
  ASSERT_EQ(upload(makeZip({{"theme.json", R"({"name":"moon"})"}, {"style.css", huge}}, root_.parent_path())).status(),
            303);
  EXPECT_EQ(css(), embeddedThemeCSS());

  EXPECT_EQ(send("POST", "/admin/theme/switch", boss_, {{"name", "sun"}}).body(), "主题不存在\n");
  EXPECT_EQ(send("POST", "/admin/theme/delete", boss_, {{"name", "default"}}).body(), "默认主题不能删除\n");
  EXPECT_EQ(send("POST", "/admin/theme/delete", boss_, {{"name", ".."}}).body(), "主题名称无效\n");
  EXPECT_EQ(send("POST", "/admin/theme/delete", boss_, {{"name", "moon"}}).status(), 303);
  EXPECT_FALSE(fs::exists(themes() / "moon"));
  // Deleting the active theme resets the setting to default.
  EXPECT_EQ(setting("theme"), "default");
  EXPECT_EQ(css(), embeddedThemeCSS());
}

TEST_P(SiteSettings, NoticesTopicsAndRules) {
  auto post = [&](Fields f) { return send("POST", "/admin/notices", boss_, f); };
  // Tags are stripped from the title and content before storing: "<b>停机</b>维护" becomes "停机维护".
  auto r = post({{"op", "notice_create"}, {"title", "<b>停机</b>维护"}, {"content", "今晚 <i>十点</i>"}});
  ASSERT_EQ(r.status(), 303) << r.body();
  EXPECT_EQ(r.headers().get("Location").rfind("/admin/notices?msg=", 0), 0u);
  EXPECT_EQ(count("SELECT COUNT(1) FROM notices WHERE title='停机维护' AND content='今晚 十点'"), 1);
  EXPECT_NE(send("GET", "/", "").body().find("停机维护"), std::string::npos);
  EXPECT_NE(send("GET", "/admin/notices", boss_).body().find("停机维护"), std::string::npos);
  const std::string id = std::to_string(count("SELECT MAX(id) FROM notices"));
  EXPECT_EQ(post({{"op", "notice_delete"}, {"id", id}}).status(), 303);
  EXPECT_EQ(count("SELECT COUNT(1) FROM notices"), 0);

  // The same trimmed name twice makes one topic; a 30-character name is accepted, so there are two
  // topics in all.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(post({{"op", "topic_create"}, {"name", " 晚安 "}}).status(), 303);
  EXPECT_EQ(post({{"op", "topic_create"}, {"name", repeat("话", 30)}}).status(), 303);
  EXPECT_EQ(count("SELECT COUNT(1) FROM topics"), 2);
  const std::string topic = std::to_string(count("SELECT id FROM topics WHERE name='晚安'"));
  int64_t postId = addPost("1.2.3.4", "fp");
  ASSERT_TRUE(db_->exec("UPDATE posts SET topic_id=? WHERE id=?", std::stoll(topic), postId));
  EXPECT_EQ(post({{"op", "topic_delete"}, {"id", topic}}).status(), 303);
  EXPECT_EQ(count("SELECT COUNT(1) FROM topics WHERE name='晚安'"), 0);
  // Deleting a topic leaves the topic_id on its posts unchanged.
  EXPECT_EQ(count("SELECT topic_id FROM posts WHERE id=" + std::to_string(postId)), std::stoll(topic));

  // Rules are stored with their tags stripped.
  EXPECT_EQ(post({{"op", "rules_save"}, {"rules", "<p>友善交流</p>"}}).status(), 303);
  EXPECT_EQ(setting("community_rules"), "友善交流");
  EXPECT_NE(send("GET", "/admin/notices", boss_).body().find("友善交流</textarea>"), std::string::npos);

  struct Case {
    Fields form;
    int status;
    std::string body;
  };
  // A title made only of tags and spaces counts as empty. 51, 1001 and 3001 are each one over
  // their limits. An unknown id answers 404, a non-numeric id 400. A topic name that is only tags
  // has 0 characters, and an unknown op is refused.
  const std::vector<Case> bad = {
      {{{"op", "notice_create"}, {"title", " <b></b> "}, {"content", "x"}}, 400, "请填写公告标题\n"},
      {{{"op", "notice_create"}, {"title", std::string(51, 't')}}, 400, "公告标题最多 50 个字符\n"},
      {{{"op", "notice_create"}, {"title", "t"}, {"content", std::string(1001, 'c')}}, 400, "公告内容最多 1000 个字符\n"},
      {{{"op", "notice_delete"}, {"id", "424242"}}, 404, "公告不存在\n"},
      {{{"op", "notice_delete"}, {"id", "x"}}, 400, "参数无效\n"},
      {{{"op", "topic_create"}, {"name", repeat("话", 31)}}, 400, "话题名称须为 1-30 个字符\n"},
      {{{"op", "topic_create"}, {"name", "<i></i>"}}, 400, "话题名称须为 1-30 个字符\n"},
      {{{"op", "topic_delete"}, {"id", "424242"}}, 404, "话题不存在\n"},
      {{{"op", "rules_save"}, {"rules", std::string(3001, 'r')}}, 400, "守则最多 3000 个字符\n"},
      {{{"op", "launch"}}, 400, "参数无效\n"},
  };
  for (const auto& c : bad) {
    auto res = post(c.form);
    EXPECT_EQ(res.status(), c.status) << form(c.form);
    EXPECT_EQ(res.body(), c.body) << form(c.form);
  }
  // After every refusal nothing has changed: no notices, one topic, and the same rules.
  EXPECT_EQ(count("SELECT COUNT(1) FROM notices"), 0);
  EXPECT_EQ(count("SELECT COUNT(1) FROM topics"), 1);
  EXPECT_EQ(setting("community_rules"), "友善交流");
}

}  // namespace

// Each SiteSettings test runs once on SQLite and once on MySQL, named by backend.
INSTANTIATE_TEST_SUITE_P(Backends, SiteSettings, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });
