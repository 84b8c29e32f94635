// Entry names cleaned into paths inside the target folder (the extraction
// itself is exercised with real packages by the theme upload tests).
#include <gtest/gtest.h>

#include "core/unzip.h"

using mq::unzip::confinedPath;

TEST(Unzip, EntryNamesStayInsideTheFolderOrAreRefused) {
  const std::string tooLong(1025, 'n');
  struct {
    std::string_view name;
    std::optional<std::string> path;
  } cases[] = {
      {"style.css", "style.css"},
      {"a/./b//c", "a/b/c"},
      {"a/../b", "b"},
      {"./", ""},
      {"sub/", "sub"},
      {"a/..", ""},
      {"..", std::nullopt},
      {"../x", std::nullopt},
      {"a/../../x", std::nullopt},
      {"/abs/x", std::nullopt},
      {"a\\..\\x", std::nullopt},
      {"a\nb", std::nullopt},
      {std::string_view("a\0b", 3), std::nullopt},
      {tooLong, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(confinedPath(c.name), c.path) << c.name;
  EXPECT_EQ(mq::unzip::lastElement("a/b/"), "b");
  EXPECT_EQ(mq::unzip::lastElement("moon"), "moon");
}
