// plugin.json: the strict and lenient reads (sizes, byte-order mark, types,
// names that cannot serve as identities) and the values derived from a
// manifest (kind, slug, budget, permissions, tables, entry, compatibility).
#include <gtest/gtest.h>

#include <string>

#include "plugin/manifest.h"

using namespace mq;
using namespace mq::plugin;

namespace {

// Builds a manifest of exactly total bytes by filling the description with x characters. The total
// must be at least the head and tail lengths.
std::string padded(size_t total) {
  std::string head = R"({"name":"p","description":")";
  std::string tail = "\"}";
  return head + std::string(total - head.size() - tail.size(), 'x') + tail;
}

// Parses leniently, prints the error message on failure, and returns a default Plugin so that
// later expectations still run.
Plugin parsed(const std::string& json) {
  auto p = ParseLenient(json);
  EXPECT_TRUE(p) << json << ": " << (p ? "" : p.error().message());
  return p ? *p : Plugin{};
}

}  // namespace

TEST(Manifest, ReadsRefuseWhatTheyMust) {
  struct Case {
    std::string what, bytes;
    std::string strict;   // "" = accepted, else the start of the message
    std::string lenient;  // same
  };
  // The strict read refuses the byte-order mark by name, while the lenient read fails only at the
  // JSON parse.
  const std::string bom = "\xEF\xBB\xBF";
  // The 1 MiB limit is inclusive, and both reads refuse wrong JSON types, including a fraction for
  // the integer timeout. Only a blank name divides them. Control characters, names unusable as a
  // folder and slugs over 64 characters fail both, and nulls count as absent.
  const std::vector<Case> cases = {
      {"exactly 1 MiB", padded(1u << 20), "", ""},
      {"one byte over 1 MiB", padded((1u << 20) + 1), "plugin.json 过大（超过 1MB）", "plugin.json 过大"},
      {"byte-order mark", bom + R"({"name":"p"})", "plugin.json 含有 UTF-8 BOM", "plugin.json 解析失败: "},
      {"not JSON", "{name:", "plugin.json 解析失败: ", "plugin.json 解析失败: "},
      {"an array", "[]", "plugin.json 解析失败: ", "plugin.json 解析失败: "},
      {"number for a text", R"({"name":"p","version":2})", "plugin.json 解析失败: ", "plugin.json 解析失败: "},
      {"text for a list", R"({"name":"p","permissions":"db"})", "plugin.json 解析失败: ", "plugin.json 解析失败: "},
      {"fraction for the budget", R"({"name":"p","runtime":{"timeout_ms":1.5}})", "plugin.json 解析失败: ",
       "plugin.json 解析失败: "},
      {"blank name", R"({"name":"  "})", "plugin.json 缺少 name 字段", ""},
      {"no name", R"({"slug":"x"})", "plugin.json 缺少 name 字段", "plugin.json 缺少 name 字段"},
      {"NUL in the name", std::string(R"({"name":"a\u0000b"})"), "plugin.json 的 name 含有控制字符",
       "plugin.json 的 name 含有控制字符"},
      {"line break in the name", R"({"name":"a\nb"})", "plugin.json 的 name 含有控制字符",
       "plugin.json 的 name 含有控制字符"},
      {"hidden folder", R"({"name":"team/.cache"})", "plugin.json 的 name 不能用作插件目录名",
       "plugin.json 的 name 不能用作插件目录名"},
      {"folder ..", R"({"name":".."})", "plugin.json 的 name 不能用作插件目录名",
       "plugin.json 的 name 不能用作插件目录名"},
      {"slug of 65", R"({"name":"p","slug":")" + std::string(65, 's') + "\"}", "插件标识 slug 过长",
       "插件标识 slug 过长"},
      {"slug of 64", R"({"name":"p","slug":")" + std::string(64, 's') + "\"}", "", ""},
      {"long name, short slug", R"({"name":")" + std::string(100, 'n') + R"(","slug":"n"})", "", ""},
      {"nulls are absent", R"({"name":"p","version":null,"hooks":null})", "", ""},
  };
  for (const auto& c : cases) {
    auto s = ParseStrict(c.bytes);
    auto l = ParseLenient(c.bytes);
    // Messages are matched by prefix because parse failures add the parser's detail after the
    // colon.
    if (c.strict.empty()) EXPECT_TRUE(s) << c.what << ": " << s.error().message();
    else EXPECT_TRUE(!s && s.error().message().starts_with(c.strict)) << c.what << ": " << (s ? "accepted" : s.error().message());
    if (c.lenient.empty()) EXPECT_TRUE(l) << c.what << ": " << l.error().message();
    else EXPECT_TRUE(!l && l.error().message().starts_with(c.lenient)) << c.what << ": " << (l ? "accepted" : l.error().message());
  }
}

TEST(Manifest, KeysMatchInAnyCaseAndEveryMemberIsRead) {
  // Member names match in any letter case, unknown members are skipped, and kind and permission
  // values are trimmed and lower-cased when used.
  Plugin p = parsed(R"({
    "NAME": "夜间模式", "Kind": " APP ", "slug": "", "Version": "1.2", "author": "a", "DESCRIPTION": "d",
    "requires": "2.0", "Runtime": {"ENGINE": "js", "Entry": "src\\main.js", "timeout_ms": 30000},
    "permissions": ["db", " Net "],
    "config": [{"key": "title", "Label": "标题", "type": "select", "default": "x", "help": "h", "options": ["x", "y"]}],
    "hooks": [{"hook": "footer_html", "TYPE": "html", "html": "<p>", "match": "m", "replace": "r", "url": "u",
               "nicknames": "n", "require": "admin", "label": "l", "message": "msg"}],
    "unknown": {"anything": [1, 2]}
  })");
  EXPECT_EQ(p.name, "夜间模式");
  EXPECT_EQ(p.KindOf(), "app");
  // The empty slug falls back to a derived one, because a name of only Chinese characters
  // normalizes to nothing.
  EXPECT_EQ(p.SlugOf(), "plugin-e32be03e");
  EXPECT_EQ(p.version, "1.2");
  EXPECT_EQ(p.minVersion, "2.0");
  ASSERT_TRUE(p.runtime);
  EXPECT_EQ(p.runtime->engine, "js");
  EXPECT_EQ(p.EntryPath(), "src/main.js");
  EXPECT_EQ(p.Timeout(), std::chrono::milliseconds(30000));
  EXPECT_TRUE(p.HasPermission(" NET"));
  ASSERT_EQ(p.config.size(), 1u);
  EXPECT_EQ(p.config[0].label, "标题");
  EXPECT_EQ(p.config[0].defaultValue, "x");
  EXPECT_EQ(p.config[0].options, (std::vector<std::string>{"x", "y"}));
  ASSERT_EQ(p.hooks.size(), 1u);
  const HookDef& h = p.hooks[0];
  EXPECT_EQ(h.hook + h.type + h.html + h.match + h.replace + h.url + h.nicknames + h.require + h.label + h.message,
            "footer_htmlhtml<p>mrunadminlmsg");
}

TEST(Manifest, DerivedValues) {
  // Normalization lower-cases, turns each run of other characters into one hyphen, trims hyphens
  // at the ends and keeps underscores.
  EXPECT_EQ(NormalizeSlug("My Plugin!"), "my-plugin");
  EXPECT_EQ(NormalizeSlug("a - b"), "a-b");
  EXPECT_EQ(NormalizeSlug("__x__"), "__x__");
  EXPECT_EQ(NormalizeSlug("--Hello  World--"), "hello-world");
  EXPECT_EQ(NormalizeSlug("夜间模式"), "");
  EXPECT_EQ(parsed(R"({"name":"Visit Counter"})").SlugOf(), "visit-counter");
  EXPECT_EQ(parsed(R"({"name":"x","slug":"Own Slug"})").SlugOf(), "own-slug");

  Plugin counter = parsed(R"({"name":"x","slug":"visit-counter"})");
  // Table names join pl_ and the slug with hyphens as underscores. A suffix that normalizes to
  // nothing gives an empty name.
  EXPECT_EQ(counter.TablePrefix(), "pl_visit_counter_");
  EXPECT_EQ(counter.TableName("Daily Visits"), "pl_visit_counter_daily_visits");
  EXPECT_EQ(counter.TableName("!!"), "");

  for (auto [json, kind] : {std::pair{R"({"name":"x","kind":" APP "})", "app"},
                            {R"({"name":"x","kind":"application"})", "declarative"},
                            {R"({"name":"x"})", "declarative"}})
    EXPECT_EQ(parsed(json).KindOf(), kind) << json;

  // Timeouts from 1 to 30000 ms are kept, while zero, negative or larger values become 1500 ms.
  for (auto [ms, want] : {std::pair{30000, 30000}, {30001, 1500}, {0, 1500}, {-5, 1500}, {1, 1}}) {
    Plugin p = parsed(R"({"name":"x","runtime":{"timeout_ms":)" + std::to_string(ms) + "}}");
    EXPECT_EQ(p.Timeout(), std::chrono::milliseconds(want)) << ms;
  }
  EXPECT_EQ(parsed(R"({"name":"x"})").Timeout(), kDefaultTimeout);

  // Entries are trimmed and backslashes become slashes. Absolute paths, any .. part and empty
  // entries give an empty path. The doubled backslashes are JSON escapes for one backslash.
  for (auto [entry, want] : {std::pair{"..\\\\main.js", ""}, {"/srv/main.js", ""}, {"src\\\\main.js", "src/main.js"},
                             {" main.js ", "main.js"}, {"a/../b.js", ""}, {"", ""}}) {
    Plugin p = parsed(std::string(R"({"name":"x","runtime":{"entry":")") + entry + "\"}}");
    EXPECT_EQ(p.EntryPath(), want) << entry;
  }
  EXPECT_EQ(parsed(R"({"name":"x"})").EntryPath(), "");

  Plugin perms = parsed(R"({"name":"x","permissions":["db"]})");
  // The check trims and ignores case but needs the whole name, so db does not grant db.admin.
  EXPECT_TRUE(perms.HasPermission(" DB "));
  EXPECT_FALSE(perms.HasPermission("db.admin"));
  EXPECT_FALSE(perms.HasPermission("  "));
}

TEST(Manifest, CompatibilityWarning) {
  struct Case {
    std::string hooks, minVersion, want;
  };
  const std::string version = "该插件要求表白墙版本 ≥ ";
  const std::vector<Case> cases = {
      {"", "2.1.3", ""},
      {"", "2.1.4", version + "2.1.4，当前版本为 2.1.3"},
      {"", "2.2", version + "2.2，当前版本为 2.1.3"},
      {"", "3", version + "3，当前版本为 2.1.3"},
      {"", "2.1.3-beta", ""},
      {"", "2.1.3.9", ""},
      {"", "v9", ""},
      {R"({"type":"html"},{"type":"sms"},{"type":"sms"},{"type":"push"},{"type":""})", "9.0",
       "该插件使用了当前版本不支持的钩子类型：sms、push，请升级表白墙后再启用"},
  };
  for (const auto& c : cases) {
    Plugin p = parsed(R"({"name":"x","requires":")" + c.minVersion + R"(","hooks":[)" + c.hooks + "]}");
    EXPECT_EQ(p.CheckCompat(), c.want) << c.minVersion << " " << c.hooks;
  }
  // A missing trailing part counts as zero, and parts compare as numbers.
  EXPECT_TRUE(VersionLess("2.1", "2.1.1"));
  EXPECT_FALSE(VersionLess("2.1", "2.1.0"));
  EXPECT_FALSE(VersionLess("2.10", "2.9"));
}

TEST(Manifest, NameListsSplitOnEveryListMark) {
  // Names split on ASCII and full-width commas and semicolons and on line breaks. Each piece is
  // trimmed, and empty pieces are dropped.
  EXPECT_EQ(SplitNames(" 站长，Admin ;a,,b\r\nc；d\n"),
            (std::vector<std::string>{"站长", "Admin", "a", "b", "c", "d"}));
  EXPECT_TRUE(SplitNames(" , ; ").empty());
}
