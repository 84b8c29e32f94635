#pragma once
// A fresh, empty database of each kind for one test: an SQLite file in a
// temporary directory, or a MariaDB database created through the account
// in MQ_TEST_MYSQL (e.g. "mq:mqpass@tcp(127.0.0.1:3399)/") and dropped
// afterwards. The MySQL variants are skipped when MQ_TEST_MYSQL is unset.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/random.h"
#include "db/database.h"

namespace mq::testing {

inline std::string mysqlAccount() {
  const char* v = std::getenv("MQ_TEST_MYSQL");
  return v ? std::string(v) : std::string();
}

// The account's DSN with a database name put in after the last '/'.
inline std::string withDatabase(const std::string& dsn, const std::string& name) {
  size_t slash = dsn.rfind('/');
  size_t q = dsn.find('?', slash);
  std::string params = q == std::string::npos ? "" : dsn.substr(q);
  return dsn.substr(0, slash + 1) + name + params;
}

inline std::filesystem::path tempRoot() {
  const char* t = std::getenv("MQ_TEST_TMP");
  return t && *t ? std::filesystem::path(t) : std::filesystem::temp_directory_path();
}

// Owns one scratch database and removes it on destruction.
class ScratchDb {
 public:
  // Empty `error` and non-null db on success; `skip` when the kind is not
  // available here.
  explicit ScratchDb(const std::string& kind) : kind_(kind) {
    if (kind == "sqlite") {
      dir_ = tempRoot() / ("mq-db-test-" + RandomHex(6));
      std::filesystem::create_directories(dir_);
      dsn_ = (dir_ / "test.db").string();
    } else {
      std::string account = mysqlAccount();
      if (account.empty()) {
        skip = true;
        return;
      }
      auto admin = db::open("mysql", account);
      if (!admin) {
        error = admin.error().message();
        return;
      }
      admin_ = *admin;
      name_ = "mqtest_" + RandomHex(6);
      if (auto r = admin_->exec("CREATE DATABASE " + name_ + " CHARACTER SET utf8mb4"); !r) {
        error = r.error().message();
        return;
      }
      dsn_ = withDatabase(account, name_);
    }
    auto d = db::open(kind, dsn_);
    if (!d) {
      error = d.error().message();
      return;
    }
    db = *d;
  }
  ~ScratchDb() {
    db.reset();
    if (admin_) (void)admin_->exec("DROP DATABASE IF EXISTS " + name_);
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  ScratchDb(const ScratchDb&) = delete;
  ScratchDb& operator=(const ScratchDb&) = delete;

  // A second, independent handle on the same database.
  std::shared_ptr<db::Database> reopen() const {
    auto d = db::open(kind_, dsn_);
    return d ? *d : nullptr;
  }
  const std::string& dsn() const { return dsn_; }
  const std::filesystem::path& dir() const { return dir_; }

  std::shared_ptr<db::Database> db;
  std::string error;
  bool skip = false;

 private:
  std::string kind_;
  std::string dsn_;
  std::filesystem::path dir_;
  std::shared_ptr<db::Database> admin_;
  std::string name_;
};

// Parameterised over "sqlite" and "mysql".
class DbTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    scratch_ = std::make_unique<ScratchDb>(GetParam());
    if (scratch_->skip) GTEST_SKIP() << "MQ_TEST_MYSQL is not set";
    ASSERT_TRUE(scratch_->error.empty()) << scratch_->error;
    db = scratch_->db;
  }
  void TearDown() override {
    db::setCurrent(nullptr);
    db.reset();
    scratch_.reset();
  }
  bool isMysql() const { return GetParam() == "mysql"; }

  std::unique_ptr<ScratchDb> scratch_;
  std::shared_ptr<db::Database> db;
};

inline std::string kindName(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

#define MQ_INSTANTIATE_DB_TEST(Suite) \
  INSTANTIATE_TEST_SUITE_P(Kinds, Suite, ::testing::Values("sqlite", "mysql"), ::mq::testing::kindName)

}  // namespace mq::testing
