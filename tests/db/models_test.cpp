/*
 * Covers the model helpers in two groups. Pure functions come first: badge JSON and its display
 * rules, Unicode case folding and trimming, Admin permission checks, and the conversion of records
 * into template values. Then, on each database kind, come the loaders, the QueryInt and QueryStr
 * shortcuts and the reserved admin nicknames. All of these read through the handle published by
 * db::setCurrent. ModelsTest migrates and publishes the scratch handle before each test, and
 * clearing it turns every helper's answer into an empty or false result.
 */
#include "db/models.h"

#include <gtest/gtest.h>

#include "db/db_fixture.h"
#include "db/schema.h"
#include "db/settings.h"

namespace mq {
namespace {

using Strings = std::vector<std::string>;

TEST(Badges, EncodeParseMergeDisplay) {
  EXPECT_EQ(BadgesJSON({}), "");
  EXPECT_EQ(BadgesJSON({"VIP", "<b>&"}), R"(["VIP","\u003cb\u003e\u0026"])");
  EXPECT_EQ(ParseBadges(BadgesJSON({"管理员", "<b>"})), (Strings{"管理员", "<b>"}));

  struct Case { std::string raw; Strings parsed; };
  // Anything other than a JSON array made only of strings parses to an empty list, including a
  // mixed array and a bare string. Spaces inside an entry are kept.
  const Case parse[] = {
      {"", {}},           {"  \n", {}},        {"null", {}},       {"not json", {}},
      {"{\"a\":1}", {}},  {"[1, \"a\"]", {}},  {"\"VIP\"", {}},    {" [\"a\", \" b \"] ", {"a", " b "}},
  };
  for (const auto& c : parse) EXPECT_EQ(ParseBadges(c.raw), c.parsed) << c.raw;

  // Entries are trimmed (including U+3000), empties are dropped, and duplicates are removed by
  // first appearance. " a ", "b", "a", "c", "b " gives a, b, c.
  EXPECT_EQ(MergeBadges({{" a ", "", "b"}, {"a", "c", "b ", "\u3000"}}), (Strings{"a", "b", "c"}));
  EXPECT_EQ(MergeBadges({}), Strings{});

  // With 1 the "管理员" badge comes first, even for empty raw text, and trimmed duplicates are
  // dropped. With 0, raw text that is not JSON shows nothing. With 2 no such badge is added.
  EXPECT_EQ(DisplayBadges(1, R"(["管理员","VIP"," VIP "])"), (Strings{"管理员", "VIP"}));
  EXPECT_EQ(DisplayBadges(1, ""), (Strings{"管理员"}));
  EXPECT_EQ(DisplayBadges(0, "管理员"), Strings{});
  EXPECT_EQ(DisplayBadges(2, R"(["VIP","VIP"])"), (Strings{"VIP"}));
}

TEST(TextFolding, SimpleCaseFoldingAcrossScripts) {
  struct Case { const char* a; const char* b; bool equal; };
  // Folding is one-to-one: "ß" does not match "SS" and dotless "ı" does not match "I". The Kelvin
  // sign matches "K", long "ſ" matches "S", and final "ς" matches "Σ". Fullwidth letters fold only
  // to fullwidth.
  const Case cases[] = {
      {"Admin", "aDMIN", true},          {"ÀÉÎÕÜ", "àéîõü", true},      {"Straße", "STRASSE", false},
      {"ŁÓDŹ", "łódź", true},            {"ĲĳĿŊŸ", "ĳĳŀŋÿ", true},      {"ΣΟΦΊΑ", "σοφία", true},
      {"ς", "Σ", true},                  {"ПРИВЕТ Ёж", "привет ёж", true}, {"ＡＢＣ", "ａｂｃ", true},
      {"ＡＢＣ", "abc", false},          {"K", "\u212A", true},         {"ſ", "S", true},
      {"Ѣѣ", "ѣѣ", true},                {"Ệ", "ệ", true},              {"管理员", "管理员", true},
      {"管理员", "管理", false},         {"I", "ı", false},             {"ab", "abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(text::equalFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
  // Unicode spaces (U+3000, no-break space, em space) count as blank, alongside ASCII whitespace.
  EXPECT_EQ(text::trimSpace("\u3000 \t站长\u00a0\n"), "站长");
  EXPECT_EQ(text::trimSpace("\xe3\x80"), "\xe3\x80");  // a cut sequence is not blank
  EXPECT_EQ(text::trimSpace(" \u2003 "), "");
}

TEST(AdminRecord, HasPermAndTemplateValue) {
  // For role "custom", a permission must be an exact entry in a JSON array of strings. "post" does
  // not match "posts", and perms that do not parse grant nothing.
  Admin custom{1, "ed", "hash", "custom", R"(["posts","reports"])", "t"};
  EXPECT_TRUE(custom.HasPerm("posts"));
  EXPECT_FALSE(custom.HasPerm("post"));
  EXPECT_FALSE(custom.HasPerm("admins"));
  // Role "super" passes any permission name, whatever its perms list holds.
  Admin super{2, "root", "hash", "super", "[]", "t"};
  EXPECT_TRUE(super.HasPerm("anything"));
  for (const char* perms : {"", "[]", "null", "garbage", R"({"posts":true})", R"(["posts",1])"}) {
    Admin a{3, "x", "h", "custom", perms, "t"};
    EXPECT_FALSE(a.HasPerm("posts")) << perms;
  }
  // The free HasPerm treats a null pointer or an empty optional as having no permissions.
  EXPECT_FALSE(HasPerm(nullptr, "posts"));
  EXPECT_FALSE(HasPerm(std::optional<Admin>(), "posts"));
  EXPECT_TRUE(HasPerm(std::optional<Admin>(custom), "reports"));

  // toValue builds a Record of type "Admin". Its methods map exposes HasPerm as a callable that
  // takes a span of Values and returns a result.
  Value v = custom.toValue();
  const Record* r = v.asRecord();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->type, "Admin");
  EXPECT_EQ(v.get("Username"), Value("ed"));
  EXPECT_TRUE(v.get("Password").isNull());  // hashes stay out of page data
  auto call = r->methods.at("HasPerm");
  Value arg("posts");
  EXPECT_EQ(*call(std::span<const Value>(&arg, 1)), Value(true));
  Value other("admins");
  EXPECT_EQ(*call(std::span<const Value>(&other, 1)), Value(false));
}

TEST(PostRecord, FieldNames) {
  Post p;
  p.ID = 7;
  p.BadgesRaw = R"(["VIP"])";
  Value v = p.toValue();
  EXPECT_EQ(v.get("ID"), Value(7));
  EXPECT_EQ(v.get("BadgesRaw"), Value(R"(["VIP"])"));
  // The count pins the Post record at 13 fields, so adding or removing a field must change this
  // number.
  EXPECT_EQ(v.asRecord()->fields.size(), 13u);
}

class ModelsTest : public mq::testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // Returning here is needed because an ASSERT failure in DbTest::SetUp stops only that
    // function, not this override.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(db::Migrate(*db));
    db::setCurrent(db);
  }
};

TEST_P(ModelsTest, LoadersAndQueryShortcuts) {
  // avatar is inserted as NULL; below it reads back as "".
  ASSERT_TRUE(db->exec("INSERT INTO users(username,email,password,avatar,status,created_at) VALUES(?,?,?,?,?,?)",
                       "小明", "m@example.com", "$2b$hash", nullptr, 1, "2026-12-14T13:06:57Z"));
  ASSERT_TRUE(db->exec("INSERT INTO admins(username,password,role,perms) VALUES(?,?,?,?)", "editor", "h", "custom",
                       nullptr));
  ASSERT_TRUE(db->exec("INSERT INTO admins(username,password,role,perms) VALUES(?,?,?,?)", "root", "h", "super",
                       nullptr));

  auto u = GetUserByID(1);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Username, "小明");
  EXPECT_EQ(u->Avatar, "");
  EXPECT_EQ(u->Status, 1);
  EXPECT_EQ(u->CreatedAt, "2026-12-14T13:06:57Z");
  EXPECT_FALSE(GetUserByID(99));

  // The admins rows were inserted with NULL perms and no created_at. They load as "[]" and "", and
  // so grant no custom permissions.
  auto editor = GetAdminByID(1);
  ASSERT_TRUE(editor);
  EXPECT_EQ(editor->Perms, "[]");
  EXPECT_EQ(editor->CreatedAt, "");
  EXPECT_FALSE(editor->HasPerm("posts"));
  EXPECT_TRUE(GetAdminByID(2)->HasPerm("admins"));

  // QueryInt returns 0 for a non-integer value, for no row and for an SQL error alike, so 0 cannot
  // tell these apart from a real zero. QueryStr renders a count as text and NULL as "".
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM admins WHERE role=?", "custom"), 1);
  EXPECT_EQ(QueryInt("SELECT username FROM users"), 0);    // not an integer
  EXPECT_EQ(QueryInt("SELECT id FROM users WHERE id=?", 5), 0);  // no row
  EXPECT_EQ(QueryInt("SELECT nonsense FROM nowhere"), 0);  // error
  EXPECT_EQ(QueryStr("SELECT email FROM users WHERE id=?", 1), "m@example.com");
  EXPECT_EQ(QueryStr("SELECT COUNT(*) FROM users"), "1");
  EXPECT_EQ(QueryStr("SELECT avatar FROM users"), "");     // NULL

  // With no published handle, every loader and shortcut returns its empty result instead of
  // failing hard.
  db::setCurrent(nullptr);
  EXPECT_FALSE(GetUserByID(1));
  EXPECT_FALSE(GetAdminByID(1));
  EXPECT_EQ(QueryInt("SELECT 1"), 0);
  EXPECT_EQ(QueryStr("SELECT 'x'"), "");
}

TEST_P(ModelsTest, AdminNicknamesFromTheSetting) {
  // Unreadable is not "none reserved".
  ASSERT_TRUE(db->exec("ALTER TABLE settings RENAME TO settings_away"));
  EXPECT_FALSE(IsAdminNickname("站长"));
  ASSERT_TRUE(db->exec("ALTER TABLE settings_away RENAME TO settings"));

  EXPECT_EQ(AdminNicknames(), Strings{});
  EXPECT_EQ(IsAdminNickname("站长"), false);
  // Entries are split on ASCII and fullwidth commas and semicolons and on newlines, then trimmed,
  // and empty entries are dropped.
  ASSERT_TRUE(SetSetting("admin_nicknames", " 站长，Admin；Moderator\nΣοφία\r\n, ;ＭＯＯＮ"));
  EXPECT_EQ(AdminNicknames(), (Strings{"站长", "Admin", "Moderator", "Σοφία", "ＭＯＯＮ"}));
  struct Case { const char* name; bool reserved; };
  // Matching trims the name and case-folds both sides. " ADMIN " matches "Admin" and "ｍｏｏｎ"
  // matches "ＭＯＯＮ", but "moon" does not. Blank names are never reserved.
  const Case cases[] = {{"站长", true},  {" ADMIN ", true}, {"moderator", true}, {"ΣΟΦΊΑ", true},
                        {"ｍｏｏｎ", true}, {"moon", false},  {"Admin2", false},   {"", false},
                        {"  ", false}};
  for (const auto& c : cases) EXPECT_EQ(IsAdminNickname(c.name), c.reserved) << c.name;
}

MQ_INSTANTIATE_DB_TEST(ModelsTest);

}  // namespace
}  // namespace mq
