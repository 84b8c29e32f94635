#pragma once
// A data folder with a plugins folder and a published SQLite database
// holding the settings (enabled set, configuration values), removed again
// after the test. Plugins are written to disk as folders or installed from
// zip archives built by the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/random.h"
#include "db/database.h"
#include "db/schema.h"
#include "db/settings.h"
#include "plugin/registry.h"

namespace mqtest {

class PluginDir : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("MQ_TEST_TMP");
    root_ = std::filesystem::path(tmp && *tmp ? tmp : std::filesystem::temp_directory_path().string()) /
            ("mqp_" + mq::RandomHex(6));
    std::filesystem::create_directories(root_ / "plugins");
    auto db = mq::db::open("sqlite", (root_ / "site.db").string());
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    ASSERT_TRUE(mq::db::Migrate(*db_));
    mq::db::setCurrent(db_);
    dir_ = root_.string();
  }
  void TearDown() override {
    mq::db::setCurrent(nullptr);
    db_.reset();
    mq::plugin::InvalidatePluginCache();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Writes plugins/<folder>/<file> for each file.
  void write(const std::string& folder, const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [name, text] : files) {
      auto p = root_ / "plugins" / folder / name;
      std::filesystem::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << text;
    }
    mq::plugin::InvalidatePluginCache();
  }
  void enable(const std::string& name) { ASSERT_TRUE(mq::plugin::SetEnabled(name, true)); }

  std::filesystem::path root_;
  std::string dir_;
  std::shared_ptr<mq::db::Database> db_;
};

}  // namespace mqtest
