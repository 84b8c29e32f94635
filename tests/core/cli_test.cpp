// The command-line parser: commands, flags, environment defaults and the
// errors that end in usage and exit status 2.
#include "core/cli.h"

#include <gtest/gtest.h>

#include <map>

using namespace mq::cli;

namespace {

// Adapts a map to an EnvLookup. An empty value counts as unset, so {"X", ""} behaves the same as a
// missing X.
EnvLookup envOf(std::map<std::string, std::string> m) {
  return [m](std::string_view k) -> std::optional<std::string> {
    auto it = m.find(std::string(k));
    if (it == m.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
}

}  // namespace

TEST(Cli, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    Command command;
    std::string listen;
    std::optional<std::string> data, uploads;
    std::string out, archive;
  };
  // Sets both PORT and MOONQUILL_PORT. The case using this map expects ":8080", so PORT wins when
  // both are present.
  const std::map<std::string, std::string> full = {{"PORT", "8080"},
                                                   {"MOONQUILL_PORT", "9090"},
                                                   {"MOONQUILL_DATA_DIR", "/env/data"},
                                                   {"MOONQUILL_UPLOAD_DIR", "/env/up"}};
  // With no arguments and no environment the command is Serve on ":16868", and neither directory
  // is set.
  const Case cases[] = {
      {{}, {}, Command::Serve, ":16868", std::nullopt, std::nullopt, "", ""},
      {{"serve"}, {{"MOONQUILL_PORT", "9090"}}, Command::Serve, ":9090", std::nullopt, std::nullopt, "", ""},
      {{}, full, Command::Serve, ":8080", "/env/data", "/env/up", "", ""},
      // Flags win over the environment, in both spellings.
      {{"--listen", "127.0.0.1:7000", "--data=/d", "--uploads", "/u"}, full, Command::Serve, "127.0.0.1:7000", "/d",
       "/u", "", ""},
      {{"serve", "--listen=[::1]:0"}, {}, Command::Serve, "[::1]:0", std::nullopt, std::nullopt, "", ""},
      {{"--help"}, {}, Command::Help, "", std::nullopt, std::nullopt, "", ""},
      {{"backup", "--help"}, {}, Command::Help, "", std::nullopt, std::nullopt, "", ""},
      {{"--version"}, {}, Command::Version, "", std::nullopt, std::nullopt, "", ""},
      {{"backup"}, full, Command::Backup, "", "/env/data", "/env/up", "", ""},
      {{"backup", "--out", "b.zip", "--data", "/d"}, {}, Command::Backup, "", "/d", std::nullopt, "b.zip", ""},
      // Restore takes its upload folder only from the flag.
      {{"restore", "b.zip", "--data", "/new"}, full, Command::Restore, "", "/new", std::nullopt, "", "b.zip"},
      {{"restore", "--data", "/new", "--uploads", "/nu", "b.zip"}, {}, Command::Restore, "", "/new", "/nu", "",
       "b.zip"},
  };
  for (const auto& c : cases) {
    std::string what;
    for (const auto& a : c.args) what += a + " ";
    auto o = parse(c.args, envOf(c.env));
    ASSERT_TRUE(o) << what << o.error().message();
    EXPECT_EQ(o->command, c.command) << what;
    // listen is compared only for Serve, and the directories only for the three commands that use
    // them. out and archive are compared for every case, so they must be empty outside backup and
    // restore.
    if (c.command == Command::Serve) {
      EXPECT_EQ(o->listen, c.listen) << what;
    }
    if (c.command == Command::Serve || c.command == Command::Backup || c.command == Command::Restore) {
      EXPECT_EQ(o->dataDir, c.data) << what;
      EXPECT_EQ(o->uploadDir, c.uploads) << what;
    }
    EXPECT_EQ(o->out, c.out) << what;
    EXPECT_EQ(o->archive, c.archive) << what;
  }
}

TEST(Cli, MigrateKeepsItsArgumentsUntouched) {
  // Everything after migrate lands in rest unparsed, including --help, which elsewhere selects
  // Help.
  auto o = parse({"migrate", "--source", "old.db", "--help"}, envOf({}));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->command, Command::Migrate);
  EXPECT_EQ(o->rest, (std::vector<std::string>{"--source", "old.db", "--help"}));
}

TEST(Cli, RefusedCommandLines) {
  // Each of these must fail to parse with an empty environment. They include unknown flags and
  // commands, stray positional arguments, a flag without its value, a bad listen address, an empty
  // value, a flag used with the wrong command, restore without --data or with zero or two
  // archives, and --version after a command.
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"frobnicate"},
      {"serve", "extra"},
      {"--listen"},
      {"--listen", "8080"},        // no colon
      {"--listen", ":65536"},
      {"--listen", "::1:80"},      // IPv6 without brackets
      {"--listen", "host:"},
      {"--data="},
      {"--out", "x.zip"},          // backup's flag on serve
      {"backup", "--listen", ":1"},
      {"restore", "b.zip"},        // no --data
      {"restore", "--data", "/d"},  // no archive
      {"restore", "a.zip", "b.zip", "--data", "/d"},
      {"backup", "--version"},
  };
  for (const auto& args : cases) {
    std::string what;
    for (const auto& a : args) what += a + " ";
    EXPECT_FALSE(parse(args, envOf({}))) << what;
  }
  // A bad port from the environment is left to the bind, which fails with
  // the start-up error.
  auto env = parse({}, envOf({{"PORT", "http"}}));
  ASSERT_TRUE(env);
  EXPECT_EQ(env->listen, ":http");
}

TEST(Cli, TrustedProxiesComeFromTheFlagOrTheEnvironmentAndAreChecked) {
  const auto env = envOf({{"MOONQUILL_TRUSTED_PROXIES", "::1"}});
  // The flag beats the environment, and its text is kept as given, spaces included.
  auto flag = parse({"--trusted-proxies", "10.0.0.0/8, 10.1.0.5"}, env);
  ASSERT_TRUE(flag);
  EXPECT_EQ(flag->trustedProxies, "10.0.0.0/8, 10.1.0.5");
  auto fromEnv = parse({}, env);
  ASSERT_TRUE(fromEnv);
  EXPECT_EQ(fromEnv->trustedProxies, "::1");
  auto none = parse({}, envOf({}));
  ASSERT_TRUE(none);
  // Without a flag or an environment value the option stays empty instead of holding an empty
  // string.
  EXPECT_FALSE(none->trustedProxies);
  // A list that does not parse stops the start, with the entry named.
  auto bad = parse({"--trusted-proxies=10.0.0.0/99"}, envOf({}));
  ASSERT_FALSE(bad);
  // The error message has to contain the refused entry.
  EXPECT_NE(bad.error().message().find("10.0.0.0/99"), std::string::npos) << bad.error().message();
  EXPECT_FALSE(parse({}, envOf({{"MOONQUILL_TRUSTED_PROXIES", "junk"}})));
  // Only serve accepts the trusted-proxies flag.
  EXPECT_FALSE(parse({"backup", "--trusted-proxies", "::1"}, envOf({})));
}

TEST(Cli, UsageAndVersion) {
  std::string u = usage();
  // The usage text has to name every command, every flag and both environment variables.
  for (const char* word : {"serve", "backup", "restore", "migrate", "--listen", "--data", "--uploads", "--out",
                           "--help", "--version", "MOONQUILL_DATA_DIR", "PORT"})
    EXPECT_NE(u.find(word), std::string::npos) << word;
  // The version text is a fixed prefix followed by a commit.
  EXPECT_TRUE(versionText().starts_with("moonquill 2.1.3 (commit ")) << versionText();
}
