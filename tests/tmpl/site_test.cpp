// The site functions, the process-wide set with plugin overrides, plugin
// views and concurrent use of a published set.
#include "tmpl/site.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/clock.h"
#include "helpers.h"

namespace fs = std::filesystem;
using mqtest::render;

namespace {

// Concatenates n copies of ch. With a three-byte UTF-8 ideograph, 120 copies make 360 bytes but
// only 120 code points, which is what the snippet test depends on.
std::string fourChars(int n, const std::string& ch) {
  std::string s;
  for (int i = 0; i < n; ++i) s += ch;
  return s;
}

// snippet returns text within the limit unchanged, and cuts longer text to the limit with "..."
// appended. 121 ideographs at limit 120 give the first 120 plus the ellipsis. A byte-based cut
// would fall far short of 120 characters in this 360-byte string, so the equality proves the limit
// counts code points.
TEST(SiteFuncs, SnippetCountsCodePoints) {
  std::string s120 = fourChars(120, "汉");
  std::string s121 = s120 + "字";
  EXPECT_EQ(mq::tmpl::snippet(s120, 120), s120);
  EXPECT_EQ(mq::tmpl::snippet(s121, 120), s120 + "...");
  EXPECT_EQ(mq::tmpl::snippet("", 3), "");
}

// substr0 returns the first UTF-8 character whole, so the four-byte emoji survives intact. An
// empty input gives a fixed placeholder character. A lone 0xFF byte is not valid UTF-8 and comes
// back as U+FFFD, whose UTF-8 encoding is EF BF BD.
TEST(SiteFuncs, Substr0TakesOneCharacter) {
  EXPECT_EQ(mq::tmpl::substr0(""), "匿");
  EXPECT_EQ(mq::tmpl::substr0("😀abc"), "😀");
  EXPECT_EQ(mq::tmpl::substr0("小明"), "小");
  EXPECT_EQ(mq::tmpl::substr0("\xFFx"), "\xEF\xBF\xBD");
}

// TZ is process-wide, so the test saves it and restores it at the end. Every check is an EXPECT
// rather than an ASSERT, so the restore runs even when a check fails.
TEST(SiteFuncs, DatefmtUsesLocalTimeAndKeepsOtherText) {
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  // tzset is needed after setenv so the C library rereads TZ before datefmt converts to local
  // time. 13:06:57Z in a UTC+8 zone shows as 21:06, and the +08:00 form of the same instant lands
  // on the same minute.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  EXPECT_EQ(mq::tmpl::datefmt("2026-12-14T13:06:57Z"), "12-14 21:06");
  EXPECT_EQ(mq::tmpl::datefmt("2026-12-14T21:06:57+08:00"), "12-14 21:06");
  // Text that is not in the stored instant form, including the empty string, is returned as
  // written.
  EXPECT_EQ(mq::tmpl::datefmt("2019/05/01 10:00"), "2019/05/01 10:00");
  EXPECT_EQ(mq::tmpl::datefmt(""), "");
  // Puts back the earlier TZ, or removes it if none was set, and calls tzset again so later tests
  // see the original zone.
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

// The positional reading of the stored form agrees with the general parser
// and strftime for every form, in zones with and without summer time.
TEST(SiteFuncs, DatefmtAgreesWithTheGeneralParser) {
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  // The first group covers the epoch and one second before it, leap days (2000 is a leap year,
  // 2100 is not), both 2024 US clock changes, years 1 and 9999, fractional seconds, lowercase t
  // and z, and offsets including -05:30. The second group has impossible dates or times and
  // malformed layouts that must come back unchanged.
  const char* texts[] = {
      "2026-12-14T13:06:57Z", "1970-01-01T00:00:00Z", "1969-12-31T23:59:59Z", "2000-02-29T12:00:00Z",
      "2100-02-28T23:59:59Z", "2024-03-10T06:59:59Z", "2024-03-10T07:00:00Z", "2024-11-03T05:30:00Z",
      "2024-11-03T06:30:00Z", "9999-12-31T23:59:59Z", "0001-01-01T00:00:00Z", "2026-12-14T13:06:57.123Z",
      "2026-12-14t13:06:57z", "2026-12-14T21:06:57+08:00", "2026-12-14T13:06:57-05:30",
      // Not instants: kept as written.
      "2023-02-29T10:00:00Z", "2100-02-29T10:00:00Z", "2026-13-01T00:00:00Z", "2026-04-31T00:00:00Z",
      "2026-12-14T24:00:00Z", "2026-12-14T23:60:00Z", "2026-12-14T23:59:60Z", "2026-12-14 13:06:57Z",
      "2026-12-14T13:06:57", "2026-12-14T13:06:5xZ", "+026-12-14T13:06:57Z", "2026-12-14T13:06:57ZZ", "", "x"};
  // UTC has no offset, Shanghai a fixed one, New York an hour of summer time, and Lord Howe a
  // half-hour summer shift. Any mistake in applying a zone's offset therefore shows up in the
  // hours or the minutes.
  for (const char* tz : {"UTC", "Asia/Shanghai", "America/New_York", "Australia/Lord_Howe"}) {
    setenv("TZ", tz, 1);
    tzset();
    for (const char* text : texts) {
      int64_t secs = 0;
      // The oracle: if parseRFC3339 accepts the text, the expected value is formatLocalTime with
      // the same pattern datefmt uses. Otherwise the text itself is expected back.
      std::string want = mq::parseRFC3339(text, secs) ? mq::formatLocalTime(secs, "%m-%d %H:%M") : text;
      EXPECT_EQ(mq::tmpl::datefmt(text), want) << text << " in " << tz;
    }
  }
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

// nl2br escapes &, <, > and the single quote (as &#39;) before turning each newline into <br>.
// Markup in the input can therefore never produce a real tag, and only the inserted breaks are
// raw.
TEST(SiteFuncs, Nl2brEscapesThenBreaksLines) {
  EXPECT_EQ(mq::tmpl::nl2br("<script>alert('x')</script>\nline2").text,
            "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;<br>line2");
  // In a template the result is trusted HTML.
  mq::Map d{{"c", "a&b\nc"}, {"n", 5}, {"name", ""}};
  // Inside a template, nl2br's result is not escaped a second time (a&amp;b appears once). plus1
  // and minus1 of 5 give 6 and 4, substr0 of an empty name gives the placeholder, and snippet at
  // limit 1 gives "a...".
  EXPECT_EQ(render("<p>{{nl2br .c}}</p>{{plus1 .n}} {{minus1 .n}} {{substr0 .name}} {{snippet .c 1}}", mq::Value(d),
                   mq::tmpl::siteFuncs()),
            "<p>a&amp;b<br>c</p>6 4 匿 a...");
  // A non-numeric argument makes plus1 fail. The rendered result carries an error naming the
  // function rather than a number.
  EXPECT_NE(render("{{plus1 \"x\"}}", {}, mq::tmpl::siteFuncs()).find("error calling plus1"), std::string::npos);
}

// pageContent executes the template named by .Page inside the set that is running the layout, so a
// page defined in front.html is reachable from layout.html. The page and the footer both escape
// .site.
TEST(SiteFuncs, PageContentRendersFromTheExecutingSetAndContainsFailures) {
  mq::tmpl::TemplateSet set(mq::tmpl::siteFuncs());
  ASSERT_TRUE(set.parse("layout.html", "<main>{{pageContent .Page .}}</main><footer>{{.site}}</footer>"));
  ASSERT_TRUE(set.parse("front.html", "{{define \"pg_ok\"}}<p>{{.site}}</p>{{end}}{{define \"pg_bad\"}}<p>{{index .l 3}}</p>{{end}}"));
  std::string out;
  ASSERT_TRUE(set.execute("layout.html", mq::Value(mq::Map{{"Page", "pg_ok"}, {"site", "<墙>"}}), out));
  EXPECT_EQ(out, "<main><p>&lt;墙&gt;</p></main><footer>&lt;墙&gt;</footer>");

  out.clear();
  // A failing page is reported on stderr, not through execute's result, so stderr is captured
  // around the call.
  testing::internal::CaptureStderr();
  // pg_bad indexes an empty list at 3 and fails. execute still succeeds: pageContent puts a fixed
  // failure text in the page's place, the footer still renders, and the log names the page and its
  // template position.
  ASSERT_TRUE(set.execute("layout.html", mq::Value(mq::Map{{"Page", "pg_bad"}, {"site", "s"}, {"l", mq::List{}}}), out));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "<main><p>页面渲染失败</p></main><footer>s</footer>");
  EXPECT_NE(log.find("[ERROR] 页面模板 pg_bad 渲染失败: template: front.html:1:"), std::string::npos) << log;
}

// --- The process-wide set -------------------------------------------------

const mq::embedded::File kFiles[] = {
    {"static/app.css", "body{}"},
    {"templates/front.html", "{{define \"pg_index\"}}builtin {{shout .site}}{{end}}{{define \"pg_about\"}}about{{end}}"},
    {"templates/layout.html", "<main>{{pageContent .Page .}}</main>"},
};

// Makes a fresh folder under the system temp directory and removes it with everything inside when
// the object is destroyed.
class TempDir {
 public:
  TempDir() {
    // The process id separates concurrent test processes, and the counter separates several
    // folders made within one process.
    path_ = fs::temp_directory_path() / ("mq_tmpl_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload is used so a failed cleanup is ignored instead of throwing from a
    // destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  void write(const std::string& rel, const std::string& text) const {
    // Creates any missing parent folders so nested paths like "good/templates/front.html" can be
    // written directly. An existing file is overwritten.
    fs::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel) << text;
  }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// Renders layout.html from the current process-wide set, returning "no set" or "ERR: " plus the
// message instead of throwing. Every outcome can then be checked with one string comparison.
std::string renderPage(const std::string& page) {
  // The set is taken once. As the override test shows, a set held this way stays usable after a
  // rebuild publishes another.
  auto set = mq::tmpl::currentSet();
  if (!set) return "no set";
  std::string out;
  auto st = set->execute("layout.html", mq::Value(mq::Map{{"Page", page}, {"site", "wall"}}), out);
  if (!st) return "ERR: " + st.error().message();
  return out;
}

// The fixture's templates call a function of the web layer's kind; every
// test that builds the site set registers it (each test may run alone).
void registerShout() {
  // shout returns its first argument as a string with "!" appended, or an empty string when called
  // with no arguments.
  mq::tmpl::RegisterFuncs({{"shout", [](std::span<const mq::Value> a) -> mq::Result<mq::Value> {
                              return mq::Value(a.empty() ? "" : a[0].asString() + "!");
                            }}});
}

// Shows that plugin template folders override the embedded set on rebuild, that a bad folder does
// not undo good ones, and that a rebuild with no folders restores the builtin templates.
TEST(SiteSet, PluginFoldersOverrideAndRebuildsUndoThem) {
  registerShout();
  std::vector<std::string> dirs;
  std::mutex dirsMu;
  // The provider returns a copy of dirs taken under the mutex, so the test can change the list
  // between rebuilds. It captures locals by reference, so it is reset to nullptr before the test
  // returns.
  mq::tmpl::SetTemplateDirsProvider([&] {
    std::lock_guard lock(dirsMu);
    return dirs;
  });
  mq::tmpl::SetupTemplates(kFiles);
  EXPECT_EQ(renderPage("pg_index"), "<main>builtin wall!</main>");

  TempDir plugins;
  // good overrides pg_index. broken has a.html, which parses, and b.html, whose bare {{if}} fails
  // to parse. nohtml holds only a .txt file and a folder whose name ends in .html, and neither
  // counts as a template. The absent folder is never created.
  plugins.write("good/templates/front.html", "{{define \"pg_index\"}}plugin {{.site}}{{end}}");
  plugins.write("broken/templates/a.html", "{{define \"pg_about\"}}changed{{end}}");
  plugins.write("broken/templates/b.html", "{{define \"pg_index\"}}{{if}}{{end}}");
  plugins.write("nohtml/templates/readme.txt", "nothing");
  plugins.write("nohtml/templates/sub.html/x.html", "{{define \"pg_index\"}}from a sub folder{{end}}");
  // Held before the rebuild, to check afterwards that an older set keeps its own templates.
  auto held = mq::tmpl::currentSet();
  {
    std::lock_guard lock(dirsMu);
    dirs = {(plugins.path() / "absent/templates").string(), (plugins.path() / "nohtml/templates").string(),
            (plugins.path() / "good/templates").string(), (plugins.path() / "broken/templates").string()};
  }
  testing::internal::CaptureStderr();
  // Folders are applied in the provider's order. The result shows good's pg_index, plus broken's
  // a.html change to pg_about, while b.html's parse failure is only logged as a warning.
  mq::tmpl::RebuildTemplates();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(renderPage("pg_index"), "<main>plugin wall</main>");
  // The broken folder's file parsed before the failure stays.
  EXPECT_EQ(renderPage("pg_about"), "<main>changed</main>");
  EXPECT_NE(log.find("[INFO] 已应用插件模板覆盖: " + (plugins.path() / "good/templates").string()), std::string::npos) << log;
  EXPECT_NE(log.find("[WARN] 插件模板覆盖失败 " + (plugins.path() / "broken/templates").string() + ": template: b.html:1:"),
            std::string::npos)
      << log;
  // A missing folder, or one with no templates, produces no log line at all.
  EXPECT_EQ(log.find("nohtml"), std::string::npos) << log;
  EXPECT_EQ(log.find("absent"), std::string::npos) << log;

  // A set taken before the rebuild keeps working unchanged.
  std::string out;
  // The held set executes pg_index directly and still shows the builtin output with shout applied.
  ASSERT_TRUE(held->execute("pg_index", mq::Value(mq::Map{{"site", "x"}}), out));
  EXPECT_EQ(out, "builtin x!");

  {
    std::lock_guard lock(dirsMu);
    dirs.clear();
  }
  // With the folder list empty, the rebuild starts again from the embedded files, so earlier
  // overrides do not carry over.
  mq::tmpl::RebuildTemplates();
  EXPECT_EQ(renderPage("pg_index"), "<main>builtin wall!</main>");
  mq::tmpl::SetTemplateDirsProvider(nullptr);
}

// Four readers render 300 times each while another thread rebuilds up to 20 times. Every render
// must see a complete set and produce the builtin page.
TEST(SiteSet, ConcurrentRendersDuringRebuilds) {
  registerShout();
  mq::tmpl::SetupTemplates(kFiles);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        if (renderPage("pg_index") != "<main>builtin wall!</main>") ++bad;
      }
    });
  }
  std::thread rebuilder([&] {
    // stop is checked on each pass, so the rebuilder ends early if the readers finish first.
    for (int i = 0; i < 20 && !stop; ++i) mq::tmpl::RebuildTemplates();
  });
  for (auto& th : threads) th.join();
  stop = true;
  rebuilder.join();
  EXPECT_EQ(bad.load(), 0);
}

// A set that has been parsed but never executed is run first by four threads at once. Its first
// execution must produce the same output in every thread.
TEST(SiteSet, ConcurrentFirstExecutionOfAnUnfinalisedSet) {
  mq::tmpl::TemplateSet set;
  ASSERT_TRUE(set.parse("t", "{{range .}}<a href=\"/p/{{.}}\">{{.}}</a>{{end}}"));
  mq::Value d(mq::List{1, "a b", "<x>"});
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        std::string out;
        // The expected output shows context-aware escaping of the same values. In the href path,
        // "a b" becomes a%20b and "<x>" becomes %3cx%3e. In element text, "<x>" becomes &lt;x&gt;.
        if (!set.execute("t", d, out) || out != "<a href=\"/p/1\">1</a><a href=\"/p/a%20b\">a b</a><a href=\"/p/%3cx%3e\">&lt;x&gt;</a>") ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// RenderTemplate parses the file on every call, so the rewrite at the second call is picked up.
// Site functions such as snippet are available, and a define in the same file can be called. "长文本"
// cut at 2 becomes "长文...".
TEST(SiteViews, RenderTemplateReadsTheFileEachTime) {
  TempDir dir;
  dir.write("list.html", "{{define \"row\"}}<li>{{.}}</li>{{end}}<ul>{{range .items}}{{template \"row\" .}}{{end}}</ul>{{snippet .t 2}}");
  mq::Value d(mq::Map{{"items", mq::List{"a", "<b>"}}, {"t", "长文本"}});
  auto r = mq::tmpl::RenderTemplate(dir.path().string(), "list.html", d);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "<ul><li>a</li><li>&lt;b&gt;</li></ul>长文...");

  dir.write("list.html", "v2");
  r = mq::tmpl::RenderTemplate(dir.path().string(), "list.html", d);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "v2");

  // Parent steps, absolute paths, the empty name, and a path that climbs out after entering a
  // subfolder are all refused with the same fixed message.
  for (const char* name : {"../list.html", "/etc/passwd", "", "a/../../x.html"}) {
    auto e = mq::tmpl::RenderTemplate(dir.path().string(), name, d);
    ASSERT_FALSE(e) << name;
    EXPECT_EQ(e.error().message(), "非法的模板名");
  }
  // A missing file is an error; its message is checked in the next test.
  EXPECT_FALSE(mq::tmpl::RenderTemplate(dir.path().string(), "absent.html", d));
  dir.write("bad.html", "{{.x");
  auto e = mq::tmpl::RenderTemplate(dir.path().string(), "bad.html", d);
  ASSERT_FALSE(e);
  // A parse error names only the file's base name and line, not the folder it was read from.
  EXPECT_EQ(e.error().message(), "template: bad.html:1: unclosed action");
}

// A view reached through a link renders only when the link stays inside the
// folder; the refusal names the template, never where the site lives.
TEST(SiteViews, RenderTemplateFollowsLinksOnlyInsideTheFolder) {
  // outside holds a file with a marker value. app gets leak.html, an absolute link to that file;
  // up, a relative link to the outside folder; and alias.html, a relative link that stays inside
  // app.
  TempDir outside, app;
  outside.write("config.json", "{\"secret\":\"s3cr3t\"}");
  app.write("views/row.html", "row {{.x}}");
  fs::create_symlink(outside.path() / "config.json", app.path() / "leak.html");
  // Both folders sit in the same temp directory, so "../" plus outside's name resolves from app to
  // the outside folder.
  fs::create_symlink("../" + outside.path().filename().string(), app.path() / "up");
  fs::create_symlink("views/row.html", app.path() / "alias.html");
  mq::Value d(mq::Map{{"x", "1"}});
  for (const char* name : {"leak.html", "up/config.json"}) {
    auto e = mq::tmpl::RenderTemplate(app.path().string(), name, d);
    ASSERT_FALSE(e) << name;
    // The refusal must carry neither the linked file's contents nor the outside folder's path.
    EXPECT_EQ(e.error().message().find("s3cr3t"), std::string::npos);
    EXPECT_EQ(e.error().message().find(outside.path().string()), std::string::npos) << e.error().message();
  }
  auto absent = mq::tmpl::RenderTemplate(app.path().string(), "absent.html", d);
  ASSERT_FALSE(absent);
  // A missing view's error likewise does not reveal the app folder's path.
  EXPECT_EQ(absent.error().message().find(app.path().string()), std::string::npos) << absent.error().message();
  // A link whose target stays inside the folder renders normally.
  auto ok = mq::tmpl::RenderTemplate(app.path().string(), "alias.html", d);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "row 1");
}

}  // namespace
