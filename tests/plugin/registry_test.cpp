// The plugin registry on a real folder and settings store: the catalogue
// scan (duplicates, snippet files, bad manifests), packages installed whole
// or not at all, the enabled set, configuration values, removal and the
// template folders of enabled plugins.
#include <algorithm>

#include "plugin/plugin_fixture.h"
#include "support/forms.h"
#include "support/zip.h"

using namespace mqtest;
using namespace mq;
using namespace mq::plugin;
namespace fs = std::filesystem;

namespace {

// Takes a copy and sorts it, so comparisons do not depend on directory iteration order.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class Registry : public PluginDir {
 protected:
  // Builds the archive in memory and installs it. If the archive cannot be opened, the test is
  // marked failed and an empty InstallFailure is returned, so a caller's ASSERT stops the test
  // instead of reading a result.
  std::expected<std::string, InstallFailure> install(const std::vector<ZipEntry>& entries) {
    std::string bytes = makeZip(entries, root_);
    auto zip = unzip::Archive::openMemory(bytes);
    EXPECT_TRUE(zip);
    if (!zip) return std::unexpected(InstallFailure{});
    return Install(dir_, *zip);
  }
  // Regular files only, relative to the plugins folder and sorted; empty folders do not show up
  // here.
  std::vector<std::string> files() { return sorted(filesUnder(root_ / "plugins")); }
};

}  // namespace

TEST_F(Registry, ScanSkipsBadManifestsAndResolvesSnippetFiles) {
  // Two folders declare the same name. The expectation below keeps only the one whose version is
  // "2", from the "b-second" folder.
  write("a-first", {{"plugin.json", R"({"name":"same","version":"1"})"}});
  write("b-second", {{"plugin.json", R"({"name":"same","version":"2"})"}});
  // Invalid JSON, an empty name and a dot-prefixed folder must each be left out of the catalogue.
  write("broken", {{"plugin.json", "{"}});
  write("nameless", {{"plugin.json", R"({"name":""})"}});
  write(".incoming-x", {{"plugin.json", R"({"name":"hidden"})"}});
  // Expected below: hook a gets top.html's text and never views/top.html's; a bare "@", a missing
  // file and "@.." give empty html; the filter hook keeps its "@" text unresolved; inline html is
  // kept as it is.
  write("snips", {{"plugin.json", R"({"name":"snips","hooks":[
                     {"type":"html","hook":"a","html":"@views/top.html"},
                     {"type":"html","hook":"b","html":"@"},
                     {"type":"html","hook":"c","html":"@missing.html"},
                     {"type":"html","hook":"d","html":"@.."},
                     {"type":"filter","hook":"e","html":"@top.html"},
                     {"type":"html","hook":"f","html":"inline"}]})"},
                  {"top.html", "<b>top</b>"},
                  {"views/top.html", "<i>never read</i>"}});
  // A plain file directly in the plugins folder must be ignored by the scan.
  std::ofstream(root_ / "plugins" / "stray.txt") << "not a folder";

  Catalogue cat = Load(dir_);
  std::vector<std::string> names;
  for (const auto& [n, p] : cat) names.push_back(n);
  // Only the two valid names remain, listed in catalogue order.
  EXPECT_EQ(names, (std::vector<std::string>{"same", "snips"}));
  EXPECT_EQ(cat.at("same").version, "2");
  const auto& hooks = cat.at("snips").hooks;
  std::vector<std::string> html;
  for (const auto& h : hooks) html.push_back(h.html);
  EXPECT_EQ(html, (std::vector<std::string>{"<b>top</b>", "", "", "", "@top.html", "inline"}));
}

TEST_F(Registry, PackagesInstallFromTheManifestsFolderAndReplaceWhole) {
  const std::string manifest = R"({"name":"demo"})";
  // Wrapped in one top-level folder, with a stray file beside it.
  auto first = install({{"demo-1.0/", "", ZipEntry::Folder},
                        {"demo-1.0/plugin.json", manifest},
                        {"demo-1.0/templates/front.html", "v1"},
                        {"demo-1.0/old.txt", "old"},
                        {"README.txt", "outside the package folder"}});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, "demo");
  // The package lands under the manifest's name, with the wrapper folder "demo-1.0" dropped and
  // the README outside that folder left out.
  EXPECT_EQ(files(), (std::vector<std::string>{"demo/old.txt", "demo/plugin.json", "demo/templates/front.html"}));
  EXPECT_TRUE(Load(dir_).contains("demo"));

  // The shallowest manifest names the package, wherever it sits in the archive.
  auto second = install({{"docs/plugin.json", R"({"name":"docs"})"},
                         {"plugin.json", manifest},
                         {"templates/front.html", "v2"}});
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*second, "demo");
  // old.txt from the first install is gone, so an install replaces the folder whole.
  // docs/plugin.json, deeper than the root manifest, is kept as an ordinary file.
  EXPECT_EQ(files(), (std::vector<std::string>{"demo/docs/plugin.json", "demo/plugin.json", "demo/templates/front.html"}));
  EXPECT_EQ(readFile(root_ / "plugins/demo/templates/front.html"), "v2");

  // A refused package leaves the installed one as it was.
  auto refused = install({{"plugin.json", manifest}, {"../evil.txt", "x"}});
  // The "../evil.txt" entry refuses the whole package, with an error marked visitor.
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().visitor);
  EXPECT_EQ(readFile(root_ / "plugins/demo/templates/front.html"), "v2");
  EXPECT_FALSE(fs::exists(root_ / "evil.txt"));
  // No staging or partial folders may remain beside the installed plugin.
  for (const auto& e : fs::directory_iterator(root_ / "plugins"))
    EXPECT_EQ(e.path().filename(), "demo") << "left behind: " << e.path();
}

TEST_F(Registry, ManifestProblemsRefuseThePackage) {
  struct Case {
    std::string what;
    std::vector<ZipEntry> entries;
    std::string message;
  };
  // The manifest is preceded by a UTF-8 byte-order mark and must fail to parse.
  const std::string bom = "\xEF\xBB\xBF{\"name\":\"x\"}";
  // A 70-character name, longer than the slug limit in the expected message.
  const std::string longSlug = R"({"name":")" + std::string(70, 'a') + "\"}";
  const std::vector<Case> cases = {
      {"no manifest", {{"readme.md", "hi"}}, "压缩包中未找到 plugin.json"},
      {"manifest is a folder", {{"plugin.json/", "", ZipEntry::Folder}}, "压缩包中未找到 plugin.json"},
      {"no name", {{"plugin.json", R"({"version":"1"})"}}, "plugin.json 解析失败（需包含 name 字段）"},
      {"byte-order mark", {{"plugin.json", bom}}, "plugin.json 解析失败（需包含 name 字段）"},
      {"name ..", {{"plugin.json", R"({"name":"a/.."})"}}, "plugin.json 解析失败（需包含 name 字段）"},
      {"control character", {{"plugin.json", R"({"name":"a\u0007"})"}}, "plugin.json 的 name 含有控制字符"},
      {"long slug", {{"plugin.json", longSlug}}, "插件标识 slug 过长（最多 64 个字符）"},
  };
  // Every case must fail with a visitor error carrying exactly its message.
  for (const auto& c : cases) {
    auto r = install(c.entries);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().visitor) << c.what;
    EXPECT_EQ(r.error().message, c.message) << c.what;
  }
  EXPECT_TRUE(files().empty());
  // files() counts only regular files, so this also checks that no empty folders were left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "plugins"), fs::directory_iterator()), 0);
}

TEST_F(Registry, EnabledSetConfigurationAndRemoval) {
  // Expected config: "title" defaults to "on", "plain" has no default and reads as "", and the
  // entry with an empty key is dropped.
  write("demo", {{"plugin.json", R"({"name":"demo","config":[
                    {"key":"title","default":"on"},{"key":"plain"},{"key":"","default":"ignored"}]})"},
                 {"templates/front.html", "x"}});
  write("bare", {{"plugin.json", R"({"name":"bare"})"}});

  // Reads the raw stored value; "<absent>" stands for a failed query or a missing row.
  auto setting = [&](const std::string& k) {
    auto r = db_->queryRow("SELECT v FROM settings WHERE k=?", k);
    return r && *r ? (**r).getText(0) : std::string("<absent>");
  };
  ASSERT_TRUE(SetEnabled("demo", true));
  ASSERT_TRUE(SetEnabled("bare", true));
  // A name with no installed folder is still recorded in the enabled set.
  ASSERT_TRUE(SetEnabled("never-installed", true));
  EXPECT_EQ(*EnabledSet(), (std::set<std::string>{"bare", "demo", "never-installed"}));
  // Only demo has a templates folder, so it is the only directory returned.
  EXPECT_EQ(EnabledTemplateDirs(dir_), (std::vector<std::string>{(root_ / "plugins/demo/templates").string()}));

  const Plugin demo = Load(dir_).at("demo");
  EXPECT_EQ(GetConfig(demo), (std::map<std::string, std::string>{{"plain", ""}, {"title", "on"}}));
  // The saved values have their tags stripped and are trimmed (" <i>y</i> " becomes "y"), and the
  // unknown key "stranger" is not stored.
  ASSERT_TRUE(SaveConfig(demo, {{"title", "<b>x</b>"}, {"plain", " <i>y</i> "}, {"stranger", "z"}}));
  EXPECT_EQ(setting("plugin.demo.title"), "x");
  EXPECT_EQ(setting("plugin.demo.stranger"), "<absent>");
  EXPECT_EQ(GetConfig(demo).at("plain"), "y");
  // An empty value gives the default back.
  ASSERT_TRUE(SaveConfig(demo, {{"title", ""}}));
  EXPECT_EQ(GetConfig(demo).at("title"), "on");

  // Removing demo deletes its folder, and with it demo's template directory disappears from the
  // enabled list.
  ASSERT_TRUE(Remove(dir_, "demo"));
  EXPECT_FALSE(fs::exists(root_ / "plugins/demo"));
  EXPECT_TRUE(fs::exists(root_ / "plugins/bare"));
  EXPECT_TRUE(EnabledTemplateDirs(dir_).empty());
  // ".." reports success, yet the sibling plugin must still exist afterwards.
  ASSERT_TRUE(Remove(dir_, ".."));
  EXPECT_TRUE(fs::exists(root_ / "plugins/bare"));
  ASSERT_TRUE(SetEnabled("bare", false));
  ASSERT_TRUE(SetEnabled("never-installed", false));
  // Once every name is disabled, the stored value is the text "null".
  EXPECT_EQ(setting("enabled_plugins"), "null");
  EXPECT_TRUE(EnabledSet()->empty());

  // A stored value that cannot be parsed reads as an empty set, and the next SetEnabled writes a
  // proper JSON array over it.
  ASSERT_TRUE(SetSetting("enabled_plugins", "not json"));
  EXPECT_TRUE(EnabledSet()->empty());
  ASSERT_TRUE(SetEnabled("bare", true));
  EXPECT_EQ(setting("enabled_plugins"), R"(["bare"])");
}
