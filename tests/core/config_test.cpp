/*
 * Tests Config's Load and Save against a fresh temporary folder per test, with both directory
 * variables cleared before and after each test. Load looks in the folder named by
 * MOONQUILL_DATA_DIR for config.json. The environment overrides the file's own directory fields,
 * and fields the file lacks or gets wrong fall back to defaults. Save writes the file back in
 * field order with owner-only permissions, and Load reads it again.
 */
#include "core/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace mq {
namespace fs = std::filesystem;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep concurrent runs and tests apart. remove_all clears
    // anything left by an earlier run.
    dir_ = fs::temp_directory_path() / ("mq-config-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::unsetenv("MOONQUILL_DATA_DIR");
    ::unsetenv("MOONQUILL_UPLOAD_DIR");
  }
  void TearDown() override {
    ::unsetenv("MOONQUILL_DATA_DIR");
    ::unsetenv("MOONQUILL_UPLOAD_DIR");
    fs::remove_all(dir_);
  }
  // Creates the parent folders first, since an ofstream cannot open a path whose folder is
  // missing.
  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  fs::path dir_;
};

TEST_F(ConfigTest, EnvironmentWinsOverTheFileItNamed) {
  fs::path envDir = dir_ / "env";
  write(envDir / "config.json", R"({"installed":true,"data_dir":")" + (dir_ / "other").string() +
                                    R"(","upload_dir":"up2","db_type":"mysql","secret":"s"})");
  ::setenv("MOONQUILL_DATA_DIR", envDir.c_str(), 1);
  Config c;
  c.Load();
  // DataDir stays the environment's folder even though the file names another. UploadDir,
  // Installed and DBType still come from the file.
  EXPECT_EQ(c.DataDir, envDir.string());
  EXPECT_EQ(c.UploadDir, "up2");
  EXPECT_TRUE(c.Installed);
  EXPECT_EQ(c.DBType, "mysql");
  ::setenv("MOONQUILL_UPLOAD_DIR", "/tmp/u", 1);
  // A second Load sees the new variable, so the environment is read again each time.
  c.Load();
  EXPECT_EQ(c.UploadDir, "/tmp/u");
}

TEST_F(ConfigTest, MalformedOrMissingFileKeepsDefaults) {
  ::setenv("MOONQUILL_DATA_DIR", (dir_ / "none").c_str(), 1);
  Config c;
  c.Secret = "stale";
  // Load resets every field first, so the stale secret is gone when no file exists.
  c.Load();
  EXPECT_FALSE(c.Installed);
  EXPECT_EQ(c.Secret, "");
  EXPECT_EQ(c.UploadDir, "uploads");
  EXPECT_EQ(c.Version, "2.1.3");

  write(dir_ / "bad" / "config.json", R"({"installed": "yes", "secret": "abc", "upload_dir": ""})");
  ::setenv("MOONQUILL_DATA_DIR", (dir_ / "bad").c_str(), 1);
  c.Load();
  EXPECT_FALSE(c.Installed);  // wrong type: not taken
  EXPECT_EQ(c.Secret, "abc");
  EXPECT_EQ(c.UploadDir, "uploads");  // empty becomes the default

  write(dir_ / "broken" / "config.json", "{not json");
  ::setenv("MOONQUILL_DATA_DIR", (dir_ / "broken").c_str(), 1);
  // Unparseable JSON leaves the defaults, which drops the secret the previous load read.
  c.Load();
  EXPECT_EQ(c.Secret, "");
}

TEST_F(ConfigTest, SaveWritesPrivateFileInFieldOrderAndLoadsBack) {
  Config c;
  c.DataDir = (dir_ / "d" / "nested").string();
  c.Installed = true;
  c.Secret = std::string(64, 'a');
  c.DBType = "sqlite";
  // Save creates the missing nested folders itself.
  ASSERT_TRUE(c.Save());
  struct stat st{};
  ASSERT_EQ(::stat(c.File().c_str(), &st), 0);
  // The saved file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(c.File());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_LT(text.find("\"installed\""), text.find("\"db_type\""));
  EXPECT_LT(text.find("\"upload_dir\""), text.find("\"version\""));
  // Keys are written in field order, each indented by two spaces on its own line.
  EXPECT_NE(text.find("\n  \"secret\": \"aaaa"), std::string::npos);

  ::setenv("MOONQUILL_DATA_DIR", c.DataDir.c_str(), 1);
  Config back;
  back.Load();
  EXPECT_TRUE(back.Installed);
  EXPECT_EQ(back.Secret, c.Secret);
}

}  // namespace mq
