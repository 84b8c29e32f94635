// The plugin store against a local cloud: what the page shows of the
// cloud's list, installs taken from the list rather than from the form,
// the install report, and who may point the site at another cloud or
// update service.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "ai/stub_peer.h"
#include "core/value.h"
#include "http/forms.h"
#include "ops/update.h"
#include "support/zip.h"
#include "web/back_office.h"

namespace mqtest {
namespace {
using mq::ai::testing::StubPeer;
using mq::ai::testing::StubReply;
using mq::ai::testing::StubRequest;

// The manifest packed as plugin.json; its name matches the slug hello used by the list entries and
// the stub's download route.
constexpr std::string_view kManifest = R"({"name": "hello", "version": "1.0", "description": "问候"})";

// Writes the bytes to a scratch file, hashes them with ops::fileSHA256 and deletes the file; an
// unreadable file yields an empty string.
std::string digestOf(const std::string& bytes, const fs::path& scratch) {
  fs::path p = scratch / "digest.tmp";
  std::ofstream(p, std::ios::binary) << bytes;
  std::string d = ops::fileSHA256(p.string()).value_or("");
  fs::remove(p);
  return d;
}

// One entry of the cloud's list, with a fixed description, author and counters; only the
// identifying fields and kind vary.
Value entry(const std::string& slug, const std::string& name, const std::string& version, const std::string& sha,
            const std::string& kind = "declarative") {
  return Value(Map{{"slug", Value(slug)}, {"name", Value(name)}, {"version", Value(version)},
                   {"sha256", Value(sha)}, {"kind", Value(kind)}, {"description", Value("一个插件")},
                   {"author", Value("作者")}, {"downloads", Value(int64_t(12))}, {"installs", Value(int64_t(3))}});
}

// Adds a stub cloud to the back office site; the stub's list and download answers are swapped by
// the test under mu_, because the stub's handler reads them while requests are in flight.
class Store : public BackOffice {
 protected:
  void SetUp() override {
    BackOffice::SetUp();
    if (IsSkipped()) return;
    boss_ = cookieFor(superId_);
    good_ = makeZip({{"plugin.json", kManifest}}, root_);
    ASSERT_FALSE(good_.empty());
    // The setting ends in a slash, yet the targets matched by the stub and by requestsTo start
    // with a single-slash /api/v1 path.
    ASSERT_TRUE(svc_->setSetting("cloud_api", cloud_.base() + "/"));
    // The install report is expected to carry this name as its site field.
    ASSERT_TRUE(svc_->setSetting("site_name", "月光墙"));
    // By default the list carries the real digest and the download serves the real zip, so a plain
    // install of hello 1.0 succeeds.
    list({entry("hello", "hello", "1.0", digestOf(good_, root_))});
    serveDownload(good_);
  }

  // Replaces the whole list answer; the stub returns it for any target starting with the plugins
  // path, whatever the query string.
  void list(List entries) {
    std::lock_guard lock(mu_);
    list_ = toJSON(Value(Map{{"ok", Value(true)}, {"plugins", Value(std::move(entries))}}));
  }
  void serveDownload(std::string bytes, int status = 200) {
    std::lock_guard lock(mu_);
    download_ = std::move(bytes);
    downloadStatus_ = status;
  }
  // Keeps the recorded requests whose target starts with prefix, so a target with a query string
  // still matches.
  std::vector<StubRequest> requestsTo(const std::string& prefix) {
    std::vector<StubRequest> out;
    for (auto& r : cloud_.requests())
      if (r.target.starts_with(prefix)) out.push_back(r);
    return out;
  }
  http::Response install(const std::string& slug, const std::string& version, const std::string& sha) {
    return send("POST", "/admin/store/install", boss_, {{"slug", slug}, {"version", version}, {"sha256", sha}});
  }
  std::string storeErr(const std::string& msg) { return "/admin/store?err=" + http::queryEscape(msg); }
  // Nothing unpacked, nothing left over from the download.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(svc_->dataDir))
      if (e.path().string().find("plugins/") != std::string::npos ||
          e.path().filename().string().starts_with(".store-download-"))
        out.push_back(e.path().string());
    return out;
  }

  std::mutex mu_;
  std::string list_, download_;
  int downloadStatus_ = 200;
  // Downloads are served only for hello 1.0, so any other slug or version gets 404. The report is
  // accepted with an empty object.
  StubPeer cloud_{[this](const StubRequest& req) {
    std::lock_guard lock(mu_);
    if (req.target.starts_with("/api/v1/store/plugins")) return StubReply(200, list_);
    if (req.target == "/api/v1/store/download/hello/1.0") return StubReply(downloadStatus_, download_);
    if (req.target == "/api/v1/store/report") return StubReply(200, "{}");
    return StubReply(404, "{}");
  }};
  std::string boss_, good_;
};

TEST_P(Store, RefusedInstallsLeaveNothingUnderPlugins) {
  const std::string goodSha = digestOf(good_, root_);
  std::string tampered = good_;
  // Flips bits in the middle byte, so the size stays the same but the digest no longer matches.
  tampered[tampered.size() / 2] ^= 0x5a;
  const std::string notZip = "这不是压缩包";
  struct Case {
    const char* name;
    std::string listedSha;  // the cloud's list entry for hello 1.0
    std::string served;     // what the download answers
    std::string slug, version, formSha;
    std::string err;
  };
  const std::string mismatch = "插件信息与云端列表不一致，请刷新页面后重试";
  const std::string badDigest = "安装包校验失败（SHA256 不匹配），已阻止安装";
  // The first two cases show the list decides: a form digest equal to the real one still gives the
  // mismatch message when the list says otherwise, and with no form digest the listed one is
  // checked against the download. "oversized" is (50 << 20) + 1 = 52,428,801 bytes, one byte over
  // 50 MiB.
  std::vector<Case> cases = {
      {"form digest matches only the download", std::string(64, 'c'), good_, "hello", "1.0", goodSha, mismatch},
      {"listed digest does not match the download", std::string(64, 'c'), good_, "hello", "1.0", "", badDigest},
      {"listed without digest", "", good_, "hello", "1.0", "", badDigest},
      {"unlisted slug", goodSha, good_, "ghost", "1.0", goodSha, "云端插件列表中没有该插件"},
      {"unlisted version", goodSha, good_, "hello", "0.9", goodSha, mismatch},
      {"dot-dot slug", goodSha, good_, "..", "1.0", goodSha, "插件信息无效"},
      {"slash in version", goodSha, good_, "hello", "1.0/../../x", goodSha, "插件信息无效"},
      {"tampered bytes", goodSha, tampered, "hello", "1.0", goodSha, badDigest},
      {"oversized", goodSha, std::string((50u << 20) + 1, 'x'), "hello", "1.0", goodSha, "下载失败：安装包超过 50 MiB"},
      {"not a zip", digestOf(notZip, root_), notZip, "hello", "1.0", "", "安装失败：无效的 zip 包"},
      {"missing", goodSha, good_, "", "1.0", goodSha, "缺少插件信息"},
  };
  for (auto& c : cases) {
    list({entry("hello", "hello", "1.0", c.listedSha)});
    serveDownload(std::move(c.served));
    auto r = install(c.slug, c.version, c.formSha);
    EXPECT_EQ(r.status(), 303) << c.name;
    EXPECT_EQ(r.headers().get("Location"), storeErr(c.err)) << c.name;
    // Checked after every case, so a leftover from one refusal cannot be masked by a later case.
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.name;
  }
  serveDownload("gone", 404);
  list({entry("hello", "hello", "1.0", goodSha)});
  // The error text carries the stub's status and reason phrase.
  EXPECT_EQ(install("hello", "1.0", goodSha).headers().get("Location"), storeErr("下载失败：云端返回 404 Stub"));
  // Not one of the refused installs above, the 404 included, was reported to the cloud.
  EXPECT_EQ(requestsTo("/api/v1/store/report").size(), 0u);
}

TEST_P(Store, GoodInstallUnpacksReportsAndShowsInstalled) {
  auto r = install("hello", "1.0", digestOf(good_, root_));
  ASSERT_EQ(r.status(), 303);
  EXPECT_EQ(r.headers().get("Location"),
            "/admin/store?msg=" + http::queryEscape("插件「hello」安装成功，请在插件管理中启用"));
  EXPECT_TRUE(fs::exists(fs::path(svc_->dataDir) / "plugins" / "hello" / "plugin.json"));
  // The report may arrive after the redirect, so this polls up to 200 times at 10 ms, about two
  // seconds.
  for (int i = 0; i < 200 && requestsTo("/api/v1/store/report").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto reports = requestsTo("/api/v1/store/report");
  ASSERT_EQ(reports.size(), 1u);
  auto body = parseJSON(reports[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->get("slug").asString(), "hello");
  EXPECT_EQ(body->get("version").asString(), "1.0");
  EXPECT_EQ(body->get("site").asString(), "月光墙");
  auto page = send("GET", "/admin/store", boss_);
  EXPECT_NE(page.body().find("已安装"), std::string::npos);
  EXPECT_NE(page.body().find("去启用"), std::string::npos);

  // With the report turned off, a second install tells the cloud nothing.
  ASSERT_TRUE(svc_->setSetting("store_report", "0"));
  // Only the status is checked: 303 is also the status of a refusal.
  ASSERT_EQ(install("hello", "1.0", "").status(), 303);
  // The absence of a report cannot be polled for, so a fixed 300 ms wait precedes the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(requestsTo("/api/v1/store/report").size(), 1u);
}

TEST_P(Store, PageEscapesCloudTextsAndShowsAtMostFiftyCards) {
  List many;
  // Sixty entries, plus the hostile one inserted in front, make 61, more than the 50 cards the
  // page may show.
  for (int i = 0; i < 60; ++i) many.push_back(entry("p" + std::to_string(i), "插件" + std::to_string(i), "1.0", "ab"));
  // An app-kind entry whose name, description and page_url each carry markup or a script URL that
  // must not reach the page unescaped.
  Map h = entry("evil", "<img src=x onerror=alert(1)>", "1.0", "ab", "app").asMap();
  h["page_url"] = Value("javascript:alert(1)");
  h["permissions"] = Value(List{Value("db"), Value("net")});
  h["description"] = Value("</p><script>alert(2)</script>");
  many.insert(many.begin(), Value(std::move(h)));
  list(std::move(many));
  auto page = send("GET", "/admin/store?q=" + http::queryEscape("a b&c") + "&kind=APP", boss_);
  ASSERT_EQ(page.status(), 200);
  const std::string& body = page.body();
  size_t cards = 0;
  // Counting "store-card" with its closing quote skips longer class names that begin the same way.
  for (size_t at = body.find("store-card\""); at != std::string::npos; at = body.find("store-card\"", at + 1)) ++cards;
  EXPECT_EQ(cards, 50u);
  EXPECT_EQ(body.find("<img src=x"), std::string::npos);
  EXPECT_EQ(body.find("<script>alert(2)"), std::string::npos);
  EXPECT_EQ(body.find("javascript:alert(1)"), std::string::npos);
  EXPECT_NE(body.find("应用型"), std::string::npos);
  // The permissions list is shown joined by a space.
  EXPECT_NE(body.find("db net"), std::string::npos);
  // The search reaches the cloud escaped, and a kind in capitals is dropped.
  auto asked = requestsTo("/api/v1/store/plugins");
  ASSERT_FALSE(asked.empty());
  // The page asks the cloud for 50 entries, matching the card limit.
  EXPECT_EQ(asked.back().target, "/api/v1/store/plugins?limit=50&q=" + http::queryEscape("a b&c"));

  // A cloud that is not https (and not this machine) is never asked.
  ASSERT_TRUE(svc_->setSetting("cloud_api", "http://cloud.example.com"));
  auto refused = send("GET", "/admin/store", boss_);
  EXPECT_EQ(refused.status(), 200);
  EXPECT_NE(refused.body().find("地址须为 https://"), std::string::npos);
}

TEST_P(Store, OnlyTheSuperAdministratorPointsTheSiteAtAnotherService) {
  // The helper holds the settings permission, which is not enough to change either service
  // address.
  const int64_t helper = makeAdmin("helper", "admin", R"(["settings"])");
  const std::string helperCookie = cookieFor(helper);
  auto save = [&](const std::string& cookie, const std::string& key, const std::string& value) {
    return send("POST", "/admin/settings", cookie, {{key, value}, {"site_name", "月光墙"}});
  };
  const std::string current = svc_->setting("update_url");
  // Both refusals are 403 even though the helper may save other settings.
  EXPECT_EQ(save(helperCookie, "update_url", "https://mine.example.com/update").status(), 403);
  EXPECT_EQ(save(helperCookie, "cloud_api", "https://mine.example.com").status(), 403);
  EXPECT_EQ(svc_->setting("update_url"), current);
  EXPECT_EQ(save(helperCookie, "update_url", current).status(), 303);  // unchanged is fine
  // For the super administrator a non-https scheme is rejected with 400 rather than saved.
  for (const char* bad : {"http://cloud.example.com/update", "file:///usr/bin/moonquill", "ftp://127.0.0.1/x"}) {
    auto r = save(boss_, "update_url", bad);
    EXPECT_EQ(r.status(), 400) << bad;
  }
  EXPECT_EQ(save(boss_, "update_url", "https://cloud.example.com/update").status(), 303);
  EXPECT_EQ(svc_->setting("update_url"), "https://cloud.example.com/update");
  // Plain http is accepted for a loopback cloud address.
  EXPECT_EQ(save(boss_, "cloud_api", "http://127.0.0.1:9").status(), 303);
}

// The suite runs on SQLite only.
INSTANTIATE_TEST_SUITE_P(Backends, Store, ::testing::Values("sqlite"), [](const auto& info) { return info.param; });

}  // namespace
}  // namespace mqtest
