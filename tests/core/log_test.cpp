#include "core/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace mq {
namespace {

// Runs `f` with standard error sent to a temporary file; returns what was written.
template <class F>
std::string captureStderr(F f) {
  std::FILE* tmp = std::tmpfile();
  int saved = ::dup(2);
  ::dup2(::fileno(tmp), 2);
  f();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::string out;
  std::rewind(tmp);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
  std::fclose(tmp);
  return out;
}

std::string afterLevel(const std::string& line) {
  size_t i = line.find("] ");
  return i == std::string::npos ? line : line.substr(i + 2);
}

TEST(Log, ValuesFromOutsideCannotForgeLines) {
  struct Case { std::string value, logged; };
  const std::vector<Case> cases = {
      {"/a\n2026/01/01 00:00:00 [ERROR] forged", "/a\\n2026/01/01 00:00:00 [ERROR] forged"},
      {"/a\r\nb", "/a\\r\\nb"},
      {"\x1b[31mred\t\x7f", "\\x1b[31mred\\t\\x7f"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"/帖子/月 ok", "/帖子/月 ok"},
  };
  for (const auto& c : cases) {
    std::string fromString = captureStderr([&] { logInfo("{} {} {}", "GET", c.value, 7); });
    EXPECT_EQ(afterLevel(fromString), "GET " + c.logged + " 7\n") << c.logged;
    // string_view and C-string arguments are escaped alike.
    std::string fromView = captureStderr([&] { logWarn("{}", std::string_view(c.value)); });
    EXPECT_EQ(afterLevel(fromView), c.logged + "\n") << c.logged;
  }
  // Line breaks the program writes itself stay; precision applies as usual.
  std::string own = captureStderr([] { logPlain("第一行\n提示: {:.3}", "abc\ndef"); });
  EXPECT_NE(own.find("第一行\n提示: abc\n"), std::string::npos) << own;
  EXPECT_EQ(own.find("def"), std::string::npos) << own;
}

}  // namespace
}  // namespace mq
