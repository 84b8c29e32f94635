// Declarative hooks over real plugin folders and settings: slots with
// escaped configuration values, the content-filter chain and its
// replacement templates, guards and badges, and which plugins count.
#include <re2/re2.h>

#include "plugin/hooks.h"
#include "plugin/plugin_fixture.h"

using namespace mqtest;
using namespace mq;
using namespace mq::plugin;

namespace {

// Compiles the pattern, records a bad one as a test failure, and runs ReplaceAll with its default
// limit. An empty result, meaning the output grew too long, shows as the marker string.
std::string replaced(const std::string& pattern, const std::string& text, const std::string& tmpl) {
  re2::RE2 re(pattern);
  EXPECT_TRUE(re.ok()) << pattern;
  return ReplaceAll(re, text, tmpl).value_or("<too long>");
}

}  // namespace

TEST(Replacement, TemplatesAndEmptyMatches) {
  struct Case {
    std::string pattern, text, tmpl, want;
  };
  // The cases cover $n, ${n} and $name groups, $$ as a literal dollar, missing or
  // non-participating groups expanding to nothing, and where empty matches fall.
  const std::vector<Case> cases = {
      {R"((\d{3})\d{4}(\d{4}))", "电话13812345678，备用13900001111", "$1****$2", "电话138****5678，备用139****1111"},
      {R"((?P<a>\w+)@(?P<b>\w+))", "me@host", "${b}/${a}", "host/me"},
      {R"((?P<a>\w+)@(?P<b>\w+))", "me@host", "$b.$a", "host.me"},
      {"(a)", "a", "$1x", "ax"},          // digits end at the first letter
      {"(a)", "a", "${1}x", "ax"},
      {"(a)", "a", "$$1 costs $", "$1 costs $"},
      {"(a)", "a", "$9|$nope|${nope}|${", "|||${"},  // missing groups are empty; an open brace stays
      {"(a)|(b)", "b", "[$1]", "[]"},    // a group that took no part
      {"x*", "abc", "-", "-a-b-c-"},     // empty matches between characters
      {"a*", "baaac", "-", "-b-c-"},     // no empty match right after a match
      {"", "月光", "|", "|月|光|"},       // steps over whole characters
      {"^", "ab", ">", ">ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(replaced(c.pattern, c.text, c.tmpl), c.want) << c.pattern << " / " << c.tmpl;

  // The empty pattern matches at 1001 places in 1000 characters, so 1001 copies of a 2000-byte
  // template (about 2 MB) go past the 1 MiB limit of 1u << 20, and no value comes back.
  re2::RE2 everywhere("");
  EXPECT_FALSE(ReplaceAll(everywhere, std::string(1000, 'x'), std::string(2000, 'y'), 1u << 20));
}

TEST(Placeholders, ExpandEscapedOrAsIs) {
  const std::map<std::string, std::string> cfg{{"title", "<b>\"T&'</b>"}, {"a-b_1", "v"}};
  // With escaping on, <, >, & and both quote kinds become entities.
  EXPECT_EQ(ExpandConfig("<h1>{config:title}</h1>", cfg, true), "<h1>&lt;b&gt;&#34;T&amp;&#39;&lt;/b&gt;</h1>");
  EXPECT_EQ(ExpandConfig("{config:title}", cfg, false), "<b>\"T&'</b>");
  // Keys may hold letters, digits, hyphen and underscore, and an unknown key expands to nothing.
  // An empty key, a key with a space and an unclosed placeholder stay literal.
  EXPECT_EQ(ExpandConfig("{config:a-b_1}{config:missing}|{config:}|{config:a b}|{config:title", cfg, false),
            "v|{config:}|{config:a b}|{config:title");
}

class Hooks : public PluginDir {};

TEST_F(Hooks, SlotsCollectEnabledSnippetsWithEscapedValues) {
  // Hook names and types match exactly, so the Footer_html entry and the filter-typed entry stay
  // out of the footer slot.
  write("one", {{"plugin.json", R"({"name":"one","config":[{"key":"title","default":"d"}],"hooks":[
                   {"type":"html","hook":"footer_html","html":"<p class=one>{config:title}</p>"},
                   {"type":"html","hook":"Footer_html","html":"wrong case"},
                   {"type":"filter","hook":"footer_html","html":"wrong type"}]})"}});
  write("two", {{"plugin.json", R"({"name":"two","hooks":[{"type":"html","hook":"footer_html","html":"@f.html"}]})"},
                {"f.html", "<p>two</p>"}});
  write("off", {{"plugin.json", R"({"name":"off","hooks":[{"type":"html","hook":"footer_html","html":"off"}]})"}});
  enable("one");
  enable("two");
  ASSERT_TRUE(SetSetting("plugin.one.title", "<b>x</b>"));
  // The stored setting overrides the config default and is escaped. An @-prefixed html value is
  // read from that file in the plugin folder, snippets join with no separator, and the disabled
  // plugin adds nothing.
  EXPECT_EQ(CallHTML(dir_, "footer_html"), "<p class=one>&lt;b&gt;x&lt;/b&gt;</p><p>two</p>");
  EXPECT_EQ(CallHTML(dir_, "header_html"), "");
}

TEST_F(Hooks, FiltersChainSkipBrokenPatternsAndFollowTheEnabledSet) {
  write("mask", {{"plugin.json", R"j({"name":"mask","hooks":[
                    {"type":"filter","hook":"content_filter","match":"(\\d{3})\\d{4}(\\d{4})","replace":"$1****$2"},
                    {"type":"filter","hook":"content_filter","match":"(","replace":"never"},
                    {"type":"filter","hook":"content_filter","match":"\\*{4}","replace":"[masked]"},
                    {"type":"filter","hook":"content_filter","match":"","replace":"ignored: empty match"}]})j"}});
  EXPECT_EQ(CallFilter(dir_, "call 13812345678"), "call 13812345678");
  enable("mask");
  // Filters run in manifest order, each on the previous output. The mask gives 138****5678, the
  // unparseable pattern is skipped, the four stars become the marker, and the empty-pattern rule
  // has no effect.
  EXPECT_EQ(CallFilter(dir_, "call 13812345678"), "call 138[masked]5678");
  EXPECT_EQ(CallFilter(dir_, ""), "");
  // A changed manifest counts at once after an install, removal or toggle.
  write("mask", {{"plugin.json", R"({"name":"mask","hooks":[
                    {"type":"filter","hook":"content_filter","match":"call","replace":"ring"}]})"}});
  // The rewritten manifest counts on the very next call.
  EXPECT_EQ(CallFilter(dir_, "call 13812345678"), "ring 13812345678");
  ASSERT_TRUE(SetEnabled("mask", false));
  EXPECT_EQ(CallFilter(dir_, "call"), "call");
}

TEST_F(Hooks, GuardsAndBadges) {
  write("guard", {{"plugin.json", R"({"name":"guard","config":[{"key":"who","default":"站长"}],"hooks":[
                     {"type":"guard","hook":"compose_guard","nicknames":"{config:who}，Admin","require":"admin",
                      "label":"认证","message":"请验证 {config:who}"},
                     {"type":"guard","hook":"compose_guard","nicknames":"admin","label":"第二","message":"second"},
                     {"type":"guard","hook":"compose_guard","nicknames":"guest","label":"访客"},
                     {"type":"badge","hook":"post_badge","nicknames":"admin;ADMIN","label":"元老"},
                     {"type":"badge","hook":"post_badge","nicknames":"admin","label":""}]})"}});
  write("other", {{"plugin.json", R"({"name":"other","hooks":[
                     {"type":"guard","hook":"compose_guard","nicknames":"mod","require":"Admin"},
                     {"type":"badge","hook":"post_badge","nicknames":"admin","label":"{config:none}!"}]})"}});
  EXPECT_FALSE(CheckComposeGuard(dir_, "admin"));
  enable("guard");
  enable("other");

  // Nicknames are trimmed and compared without regard to case. Matching entries join their labels
  // in order, an admin requirement makes Require true, and the first entry's message has its
  // placeholder filled from the config default.
  auto g = CheckComposeGuard(dir_, "  admin ");
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->Require);
  EXPECT_EQ(g->Labels, (std::vector<std::string>{"认证", "第二"}));
  EXPECT_EQ(g->Message, "请验证 站长");

  auto guest = CheckComposeGuard(dir_, "Guest");
  ASSERT_TRUE(guest);  // matched without reserving: only the label counts
  EXPECT_FALSE(guest->Require);
  EXPECT_EQ(guest->Labels, (std::vector<std::string>{"访客"}));
  EXPECT_FALSE(CheckComposeGuard(dir_, "nobody"));
  EXPECT_FALSE(CheckComposeGuard(dir_, "  "));

  // Only exactly "admin" reserves a name.
  EXPECT_EQ(GuardNicknames(dir_), (std::vector<std::string>{"站长", "Admin"}));
  // Badges come from every enabled plugin. An empty label adds nothing, and the unknown
  // placeholder expands to empty, which leaves only the exclamation mark.
  EXPECT_EQ(NicknameBadges(dir_, "Admin"), (std::vector<std::string>{"元老", "!"}));
  EXPECT_TRUE(NicknameBadges(dir_, " ").empty());
}

TEST(Meta, EventAndTimeReplacePayloadEntries) {
  Map payload{{"post_id", Value(7)}, {"event", Value("forged")}};
  // Event and time overwrite payload entries of the same name in the returned map, while the
  // caller's payload keeps its forged event.
  Map out = WithMeta("post_created", payload, "2026-12-16T00:00:00Z");
  EXPECT_EQ(toJSON(Value(out)), R"({"event":"post_created","post_id":7,"time":"2026-12-16T00:00:00Z"})");
  EXPECT_EQ(payload.at("event").asString(), "forged");
}
