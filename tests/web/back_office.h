/*
 * Every test runs against the backend named by its parameter. SetUp replaces both clock services
 * with closures that read now_, so a test moves the site's time by assigning now_. The add and
 * make helpers insert rows with direct SQL and return the new id, or 0 after a failed expectation.
 * cookieFor signs an admin session that send attaches to requests, along with a urlencoded form
 * body. Derived fixtures run BackOffice::SetUp first and must check site_, because a skipped MySQL
 * run leaves it null.
 */
#pragma once
// The back office driven in process through the route table: an
// InProcessSite on SQLite or on a fresh MariaDB database (the test's
// parameter) with an injected clock and a super administrator "boss".
// Requests go straight to the router (no pipeline, so no CSRF token is
// needed).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/identity.h"
#include "core/password.h"
#include "db/database.h"
#include "support/forms.h"
#include "web/context.h"
#include "web/site_fixture.h"

namespace mqtest {

using namespace mq;
using namespace mq::web;
namespace fs = std::filesystem;

// Parses RFC 3339 text into Unix seconds. Bad text fails the current test and yields 0.
inline int64_t at(const std::string& text) {
  int64_t t = 0;
  EXPECT_TRUE(parseRFC3339(text, t)) << text;
  return t;
}

inline const std::string& passwordHash() {
  // The hash is computed once per process and shared by every admin and user the fixture creates,
  // all with password secret1. It is an empty string if hashing fails.
  static const std::string h = HashPassword("secret1").value_or("");
  return h;
}

class BackOffice : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    site_ = InProcessSite::open(GetParam(), [this](Services& svc) {
      // Both closures read now_ through this, so a test that changes now_ moves unixNow and now
      // together.
      svc.unixNow = [this] { return now_; };
      svc.now = [this] { return formatRFC3339(now_); };
    });
    if (!site_) GTEST_SKIP() << "MQ_TEST_MYSQL not set";
    root_ = site_->root;
    db_ = site_->db;
    svc_ = site_->services;
    // Creating "boss" in SetUp means every test starts with a super administrator id for
    // cookieFor.
    superId_ = makeAdmin("boss", "super", "[]");
  }
  void TearDown() override { site_.reset(); }

  int64_t makeAdmin(const std::string& name, const std::string& role, const std::string& perms) {
    auto r = db_->exec("INSERT INTO admins(username,password,role,perms,created_at) VALUES(?,?,?,?,?)", name,
                       passwordHash(), role, perms, "2026-01-01T00:00:00Z");
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  std::string cookieFor(int64_t adminId) {
    // The session is signed for 3600 seconds, measured by the injected clock.
    return "nyx_admin=" + signSession(*svc_, kAdminCookie, adminId, 3600);
  }
  int64_t addPost(const std::string& ip, const std::string& fp, int64_t userId = 0, std::string at = "") {
    // With no timestamp given, the post is dated at the current now_. Posts are always inserted
    // visible (status 1) under the nickname 小明.
    if (at.empty()) at = formatRFC3339(now_);
    auto r = db_->exec(
        "INSERT INTO posts(user_id,nickname,content,ip,fingerprint,status,created_at) VALUES(?,?,?,?,?,1,?)", userId,
        "小明", "内容", ip, fp, at);
    EXPECT_TRUE(r);
    return r ? r->lastInsertId : 0;
  }
  int64_t addUser(const std::string& name) {
    auto r = db_->exec("INSERT INTO users(username,email,password,status,created_at) VALUES(?,?,?,1,?)", name,
                       name + "@example.com", passwordHash(), "2026-01-01T00:00:00Z");
    EXPECT_TRUE(r);
    return r ? r->lastInsertId : 0;
  }

  http::Response send(const std::string& method, const std::string& target, const std::string& cookie,
                      const Fields& fields = {}, std::vector<std::pair<std::string, std::string>> extra = {}) {
    http::Headers h;
    // An empty cookie sends no Cookie header. Only POST gets the urlencoded Content-Type, and
    // extra headers are appended after both.
    if (!cookie.empty()) h.add("Cookie", cookie);
    if (method == "POST") h.add("Content-Type", "application/x-www-form-urlencoded");
    for (const auto& [k, v] : extra) h.add(k, v);
    return site_->serve(http::Request::make(method, target, std::move(h), form(fields)));
  }
  int64_t count(const std::string& sql) { return site_->count(sql); }

  std::unique_ptr<InProcessSite> site_;
  fs::path root_;
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<const Services> svc_;
  int64_t now_ = at("2026-12-16T00:00:00Z");
  int64_t superId_ = 0;
};

}  // namespace mqtest
