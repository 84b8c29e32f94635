// The sample app shipped in examples/guestbook, installed as an
// administrator would (package upload, then enable) and used through the
// site: its public page and form, its JSON list, its back-office page, its
// job and its answer filter, on both databases.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "apps/registry.h"
#include "support/forms.h"
#include "support/zip.h"
#include "web/app_plugins.h"
#include "web/back_office.h"

using namespace mq;
using namespace mqtest;

namespace {

std::string readExample(const std::string& name) {
  std::ifstream in(std::string(MQ_SOURCE_DIR) + "/examples/guestbook/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Guestbook : public BackOffice {
 protected:
  void SetUp() override {
    BackOffice::SetUp();
    if (IsSkipped()) return;
    web::startAppPlugins();
    boss_ = cookieFor(superId_);
    manifest_ = readExample("plugin.json");
    script_ = readExample("main.js");
    ASSERT_FALSE(manifest_.empty() || script_.empty());
    std::string zip = makeZip({{"plugin.json", manifest_}, {"main.js", script_}}, root_);
    http::Headers h;
    h.add("Cookie", boss_);
    h.add("Content-Type", std::string("multipart/form-data; boundary=") + kBoundary);
    auto up = site_->serve(http::Request::make("POST", "/admin/plugins/upload", std::move(h),
                                               multipart({Part("file", zip, "guestbook.zip", "application/zip")})));
    ASSERT_EQ(up.status(), 303) << up.body();
    ASSERT_EQ(send("POST", "/admin/plugins/toggle", boss_, {{"name", "guestbook"}, {"on", "1"}}).status(), 303);
    ASSERT_TRUE(apps::GetApp("guestbook")) << "the app did not start";
  }
  void TearDown() override {
    apps::UnloadAll();
    apps::SetHost({});
    BackOffice::TearDown();
  }
  std::string boss_, manifest_, script_;
};

TEST_P(Guestbook, InstalledAndUsedThroughTheSite) {
  auto empty = send("GET", "/x/guestbook/", "");
  ASSERT_EQ(empty.status(), 200) << empty.body();
  EXPECT_NE(empty.body().find("还没有留言"), std::string::npos);

  // Entries are added through the form; markup in them is shown as text.
  auto added = send("POST", "/x/guestbook/", "", {{"name", "小明"}, {"message", "<b>你好</b> & 再见"}});
  EXPECT_EQ(added.status(), 303) << added.body();
  EXPECT_EQ(added.headers().get("Location"), "/x/guestbook/");
  EXPECT_EQ(send("POST", "/x/guestbook/", "", {{"name", " "}, {"message", "x"}}).status(), 400);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pl_guestbook_entries"), 1);

  auto page = send("GET", "/x/guestbook/", "").body();
  EXPECT_NE(page.find("<b>小明</b>：&lt;b&gt;你好&lt;/b&gt; &amp; 再见"), std::string::npos) << page;
  auto json = send("GET", "/x/guestbook/entries", "").body();
  EXPECT_NE(json.find("\"total\":1"), std::string::npos) << json;
  EXPECT_NE(json.find("\"name\":\"小明\""), std::string::npos) << json;

  // The back-office page needs an administrator.
  EXPECT_EQ(send("GET", "/admin/plugins/guestbook/", "").status(), 302);
  auto admin = send("GET", "/admin/plugins/guestbook/", boss_);
  EXPECT_EQ(admin.status(), 200);
  EXPECT_NE(admin.body().find("共 1 条留言"), std::string::npos) << admin.body();

  // The answer filter adds the count to the open API's answers.
  auto api = send("GET", "/api/v1/topics", "").body();
  EXPECT_NE(api.find("\"guestbook_entries\":1"), std::string::npos) << api;

  // The job keeps the newest 500 entries.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(db_->exec("INSERT INTO pl_guestbook_entries (id, name, message, ip, created_at) VALUES (?, 'a', 'b', "
                          "'', 'x')",
                          1000 + i));
  auto app = apps::GetApp("guestbook");
  ASSERT_EQ(app->regs.Jobs.size(), 1u);
  apps::runJob(*app, app->regs.Jobs[0]);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pl_guestbook_entries"), 3);
  EXPECT_EQ(count("SELECT MIN(id) FROM pl_guestbook_entries"), 1000);
}

INSTANTIATE_TEST_SUITE_P(Backends, Guestbook, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
