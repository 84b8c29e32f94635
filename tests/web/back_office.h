#pragma once
// The back office driven in process through the route table: a site on
// SQLite or on a fresh MariaDB database (the test's parameter), its own
// data and upload folders, an injected clock, the embedded templates and a
// super administrator "boss". Requests go straight to the router (no
// pipeline, so no CSRF token is needed).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/identity.h"
#include "core/password.h"
#include "core/random.h"
#include "db/database.h"
#include "db/schema.h"
#include "http/router.h"
#include "media/upload.h"
#include "support/backend.h"
#include "support/forms.h"
#include "tmpl/site.h"
#include "web/app.h"
#include "web/context.h"

namespace mqtest {

using namespace mq;
using namespace mq::web;
namespace fs = std::filesystem;

inline int64_t at(const std::string& text) {
  int64_t t = 0;
  EXPECT_TRUE(parseRFC3339(text, t)) << text;
  return t;
}


inline const std::string& passwordHash() {
  static const std::string h = HashPassword("secret1").value_or("");
  return h;
}

class BackOffice : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    backend_ = Backend::make(GetParam());
    if (!backend_->usable()) GTEST_SKIP() << "MQ_TEST_MYSQL not set";
    const char* t = std::getenv("MQ_TEST_TMP");
    root_ = fs::path(t && *t ? t : fs::temp_directory_path().string()) / ("mqa_" + RandomHex(6));
    fs::create_directories(root_ / "uploads");
    auto db = GetParam() == "sqlite" ? db::open("sqlite", (root_ / "site.db").string())
                                     : db::open("mysql", backend_->dsn);
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    ASSERT_TRUE(db::Migrate(*db_));
    media::setUploadDir((root_ / "uploads").string());
    auto svc = std::make_shared<Services>(*Services::fromProcess());
    svc->installed = true;
    svc->database = db_;
    svc->secret = std::string(64, 'a');
    svc->uploadDir = (root_ / "uploads").string();
    svc->unixNow = [this] { return now_; };
    svc->now = [this] { return formatRFC3339(now_); };
    svc_ = svc;
    publishServices(svc);
    router_ = std::make_unique<http::Router>(buildMux());
    // The pages render from the embedded template set, built once.
    static const bool templates = [] {
      tmpl::SetupTemplates();
      return true;
    }();
    (void)templates;
    superId_ = makeAdmin("boss", "super", "[]");
  }
  void TearDown() override {
    publishServices(Services::fromProcess());
    db::setCurrent(nullptr);
    media::setUploadDir("");
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  int64_t makeAdmin(const std::string& name, const std::string& role, const std::string& perms) {
    auto r = db_->exec("INSERT INTO admins(username,password,role,perms,created_at) VALUES(?,?,?,?,?)", name,
                       passwordHash(), role, perms, "2026-01-01T00:00:00Z");
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  std::string cookieFor(int64_t adminId) {
    return "nyx_admin=" + signSession(*svc_, kAdminCookie, adminId, 3600);
  }
  int64_t addPost(const std::string& ip, const std::string& fp, int64_t userId = 0, std::string at = "") {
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
    if (!cookie.empty()) h.add("Cookie", cookie);
    if (method == "POST") h.add("Content-Type", "application/x-www-form-urlencoded");
    for (const auto& [k, v] : extra) h.add(k, v);
    http::Response res;
    auto req = http::Request::make(method, target, std::move(h), form(fields));
    router_->serve(req, res);
    return res;
  }
  int64_t count(const std::string& sql) {
    auto r = db_->queryRow(sql);
    return r && *r ? (**r).getInt(0) : -1;
  }

  std::unique_ptr<Backend> backend_;
  fs::path root_;
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<const Services> svc_;
  std::unique_ptr<http::Router> router_;
  int64_t now_ = at("2026-12-16T00:00:00Z");
  int64_t superId_ = 0;
};

}  // namespace mqtest
