// Self-update for real: a copy of the executable in a folder of its own is
// served by a local update service and updated over HTTP. The build itself
// is never replaced. The "new release" is the small test program
// mq_release_stub, which says it is 9.9.9 and, when run as the service,
// hands over to the built program again, so the restarted process keeps
// serving the same site.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>

#include "ai/stub_peer.h"
#include "core/identity.h"
#include "core/clock.h"
#include "core/password.h"
#include "core/value.h"
#include "ops/update.h"
#include "support/backend.h"
#include "support/elf.h"
#include "support/harness.h"

namespace mqtest {
namespace {
namespace fs = std::filesystem;
using mq::ai::testing::StubPeer;
using mq::ai::testing::StubReply;
using mq::ai::testing::StubRequest;

// Reads the whole file as bytes; a missing file gives an empty string.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fixed marker instead of an empty string makes an unreadable file compare unequal to a real
// digest.
std::string sha(const fs::path& p) { return mq::ops::fileSHA256(p.string()).value_or("unreadable"); }

// Hashes bytes through a scratch file in the given folder, which is removed again.
std::string shaOf(const std::string& bytes, const fs::path& scratch) {
  fs::path p = scratch / "digest.tmp";
  std::ofstream(p, std::ios::binary) << bytes;
  std::string d = sha(p);
  fs::remove(p);
  return d;
}

// What the local update service offers; set by the test, read by the stub.
struct Offer {
  // HTTP status of the release-info answer; the download's own status is the field `status`.
  int infoStatus = 200;
  std::string version = "9.9.9";
  std::string digest{};  // of the download
  std::string url{};     // "" = the stub's own /dl
  // Status, body and delay of the /dl answer.
  int status = 200;
  std::string bytes{};
  std::chrono::milliseconds delay{0};
};

// Runs the real service from a copy of the built program, with a stub update service serving the
// release info and the download.
class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* built = std::getenv("MQ_BIN");
    ASSERT_NE(built, nullptr);
    built_ = built;
    svc_.writeInstalledConfig();
    // The copy lives in a bin folder beside the data folder, so the update replaces the copy and
    // never the build.
    bin_ = fs::path(svc_.dataDir()).parent_path() / "bin";
    fs::create_directories(bin_);
    exe_ = bin_ / "moonquill";
    fs::copy_file(built_, exe_);
    // Digest of the untouched copy, compared after every refused update.
    original_ = sha(exe_);
    stub_ = readAll(MQ_RELEASE_STUB);
    ASSERT_FALSE(stub_.empty());
    svc_.useBinary(exe_.string());
    port_ = freePort();
    // MQ_STUB_NEXT names the built program for the stub to hand over to after a restart.
    ASSERT_TRUE(svc_.start({{"PORT", std::to_string(port_)}, {"MQ_STUB_NEXT", built_}})) << svc_.log();
    auto backend = Backend::make("sqlite");
    db_ = backend->open(svc_);
    ASSERT_TRUE(db_);
    superId_ = admin("boss", "super", "[]");
    helperId_ = admin("helper", "admin", R"(["settings"])");
    // The update address is written straight into the settings table and points at the local
    // stub's /update.
    ASSERT_TRUE(db_->exec("INSERT INTO settings(k,v) VALUES('update_url',?)", peer_.base() + "/update"));
    // The CSRF token is taken from the cookie set on a static file request; apply sends it both as
    // a cookie and as a header.
    token_ = get(port_, "/static/app.css").setCookie("nyx_csrf");
    ASSERT_FALSE(token_.empty());
  }
  void TearDown() override { svc_.stop(); }

  // The password is the literal "x", so these admins are never signed in by form; sessions are
  // signed directly instead.
  int64_t admin(const std::string& name, const std::string& role, const std::string& perms) {
    auto r = db_->exec("INSERT INTO admins(username,password,role,perms,created_at) VALUES(?,?,?,?,?)", name, "x", role,
                       perms, "2026-01-01T00:00:00Z");
    EXPECT_TRUE(r);
    return r ? r->lastInsertId : 0;
  }

  void offer(Offer o) {
    std::lock_guard lock(mu_);
    offer_ = std::move(o);
  }

  // Signed in as `adminId`, with the CSRF token.
  HttpResponse apply(int64_t adminId) {
    // The session is signed with the service's fixed secret and expires an hour from now.
    const std::string session = mq::signSessionWith(Service::kSecret, "nyx_admin", adminId, mq::unixNow() + 3600);
    return fetch(port_, {"POST",
                         "/admin/update/apply",
                         {{"Cookie", "nyx_csrf=" + token_ + "; nyx_admin=" + session},
                          {"X-CSRF-Token", token_},
                          {"X-Requested-With", "XMLHttpRequest"}},
                         ""});
  }
  HttpResponse page(int64_t adminId) {
    const std::string session = mq::signSessionWith(Service::kSecret, "nyx_admin", adminId, mq::unixNow() + 3600);
    return get(port_, "/admin/update", {{"Cookie", "nyx_admin=" + session}});
  }
  // Falls back to the raw body when it is not JSON, so an unexpected answer still shows in the
  // failure message.
  static std::string msgOf(const HttpResponse& r) {
    auto doc = mq::parseJSON(r.body);
    return doc ? doc->get("msg").asString() : r.body;
  }
  // Only the program: no backup, no temporary file left behind.
  void expectUntouched(const std::string& what) {
    // Three checks: same digest as before, the bin folder holds only the program, and the service
    // still answers.
    EXPECT_EQ(sha(exe_), original_) << what;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(bin_)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"moonquill"}) << what;
    EXPECT_EQ(get(port_, "/healthz").status, 200) << what;
  }

  Offer offer_;
  std::mutex mu_;
  // /dl answers with the offered bytes after the offered delay; every other target gets the
  // release info with a single linux-amd64 package.
  StubPeer peer_{[this](const StubRequest& req) {
    std::lock_guard lock(mu_);
    if (req.target == "/dl") return StubReply(offer_.status, offer_.bytes, offer_.delay);
    const std::string url = offer_.url.empty() ? peer_.base() + "/dl" : offer_.url;
    mq::Value info(mq::Map{{"version", mq::Value(offer_.version)},
                           {"notes", mq::Value("修复若干问题")},
                           {"packages", mq::Value(mq::Map{{"linux-amd64", mq::Value(mq::Map{{"url", mq::Value(url)},
                                                                                            {"sha256", mq::Value(offer_.digest)}})}})}});
    return StubReply(offer_.infoStatus, mq::toJSON(info));
  }};
  Service svc_;
  std::string built_, original_, stub_, token_;
  fs::path bin_, exe_;
  int port_ = 0;
  std::shared_ptr<mq::db::Database> db_;
  int64_t superId_ = 0, helperId_ = 0;
};

TEST_F(SelfUpdate, GoodReleaseReplacesTheProgramAndRestartsTheSameProcess) {
  // A post written before the update proves the restarted process serves the same database.
  ASSERT_TRUE(db_->exec("INSERT INTO posts(user_id,nickname,content,ip,fingerprint,status,created_at) "
                        "VALUES(0,'小明','更新前的帖子','1.2.3.4','fp',1,'2026-12-16T00:00:00Z')"));
  const int pid = svc_.pid();
  offer({.digest = shaOf(stub_, bin_), .bytes = stub_});
  auto r = apply(superId_);
  ASSERT_EQ(r.status, 200) << r.body << svc_.log();
  EXPECT_EQ(msgOf(r), "更新完成（2.1.3 → 9.9.9），程序正在重启，页面稍后自动刷新");

  // The process image is replaced: same id, started by the new program.
  const std::string environ = "/proc/" + std::to_string(pid) + "/environ";
  bool restarted = false;
  for (int i = 0; i < 500 && !restarted; ++i) {
    restarted = readAll(environ).find(std::string("MQ_STUB_RAN=9.9.9") + '\0') != std::string::npos &&
                get(port_, "/healthz").status == 200;
    if (!restarted) usleep(20000);
  }
  ASSERT_TRUE(restarted) << svc_.log();
  EXPECT_EQ(svc_.pid(), pid);
  // Signal 0 only checks that the process still exists.
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_EQ(sha(exe_), shaOf(stub_, bin_));
  // The backup holds the original program, and the new one keeps its owner execute bit.
  EXPECT_EQ(sha(bin_ / "moonquill.bak"), original_);
  EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  auto post = get(port_, "/api/v1/posts/1");
  EXPECT_EQ(post.status, 200);
  EXPECT_NE(post.body.find("更新前的帖子"), std::string::npos);
  EXPECT_NE(svc_.log().find("执行一键更新：2.1.3 -> 9.9.9"), std::string::npos);
}

TEST_F(SelfUpdate, BadDownloadsLeaveTheProgramAndTheServiceAlone) {
  // Overwrites bytes in a copy of the stub starting at the given offset.
  auto patched = [&](size_t at, std::string bytes) {
    std::string b = stub_;
    b.replace(at, bytes.size(), bytes);
    return b;
  };
  const std::string incomplete = "下载文件不是完整的 x86_64 Linux 可执行程序";
  struct Case {
    const char* name;
    Offer o;
    int status;
    std::string msg;
  };
  // The four-byte zip signature followed by padding.
  const std::string zip = std::string("PK\x03\x04", 4) + std::string(300, 'z');
  // Offsets 4, 16 and 18 of an ELF header hold the class, the file type and the machine.
  // "truncated ELF" ends one byte before the last loadable segment's end, and "bare header" is the
  // first 64 bytes, the size of an ELF64 header.
  std::vector<Case> cases = {
      {"truncated ELF", {.bytes = stub_.substr(0, loadableEnd(stub_) - 1)}, 400, incomplete},
      {"relocatable object", {.bytes = patched(16, std::string("\x01\x00", 2))}, 400, incomplete},
      {"bare header", {.bytes = stub_.substr(0, 64)}, 400, incomplete},
      {"32-bit", {.bytes = patched(4, "\x01")}, 400, "下载文件不是 64 位 ELF"},
      {"ARM64", {.bytes = patched(18, std::string("\xb7\x00", 2))}, 400, "下载文件不是 x86_64 架构的 ELF"},
      {"zip", {.bytes = zip}, 400, "下载文件不是 ELF 程序（云端是否误传了压缩包？）"},
      {"wrong digest", {.digest = std::string(64, 'a'), .bytes = stub_}, 400,
       "SHA256 校验失败，云端文件与校验值不一致（已放弃更新）"},
      {"announced version differs from the program's", {.version = "9.9.8", .bytes = stub_}, 400,
       "新程序试运行未通过版本检查（已放弃更新）"},
      {"empty", {.bytes = ""}, 502, "下载失败：网络中断或内容为空"},
      {"404", {.status = 404, .bytes = "gone"}, 502, "下载失败：云端返回 404 Stub"},
      {"500", {.status = 500, .bytes = "oops"}, 502, "下载失败：云端返回 500 Stub"},
      {"service answers 500", {.infoStatus = 500}, 502, "更新服务器返回 500 Stub"},
      {"not newer", {.version = "2.1.3"}, 400, "当前已是最新版本（云端 2.1.3）"},
      {"plain http elsewhere", {.url = "http://updates.example.com/moonquill", .bytes = stub_}, 502,
       "下载地址须为 https://（本机地址可用 http://）"},
      {"no digest", {.digest = " ", .bytes = stub_}, 502, "更新接口未提供 SHA256 校验值，为安全起见拒绝自动更新"},
  };
  for (auto& c : cases) {
    // An empty digest is filled with the true one, so each case trips only its own fault; "no
    // digest" uses a blank, which is not empty and so is kept.
    if (c.o.digest.empty()) c.o.digest = shaOf(c.o.bytes, bin_);
    offer(c.o);
    auto r = apply(superId_);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(msgOf(r), c.msg) << c.name;
    // No answer, even a failing one, reveals the folder the program lives in.
    EXPECT_EQ(r.body.find(bin_.string()), std::string::npos) << c.name;
    expectUntouched(c.name);
  }
}

TEST_F(SelfUpdate, UnwritableBackupNeverLosesTheProgram) {
  // A non-empty folder where the backup goes: nothing can be renamed onto it.
  fs::create_directories(bin_ / "moonquill.bak" / "keep");
  offer({.digest = shaOf(stub_, bin_), .bytes = stub_});
  auto r = apply(superId_);
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(msgOf(r), "备份当前程序失败（详情见服务日志）");
  EXPECT_EQ(r.body.find(bin_.string()), std::string::npos);
  // Removed first because expectUntouched requires the bin folder to hold only the program.
  fs::remove_all(bin_ / "moonquill.bak");
  expectUntouched("backup refused");
}

TEST_F(SelfUpdate, OneApplyAtATimeAndOnlyForTheSuperAdministrator) {
  // A slow download that fails its digest: the first apply holds the lock
  // for its whole length.
  offer({.digest = std::string(64, 'b'), .bytes = stub_, .delay = std::chrono::milliseconds(1500)});
  auto first = std::async(std::launch::async, [&] { return apply(superId_); });
  usleep(400000);
  auto second = apply(superId_);
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(msgOf(second), "已有一次更新正在进行，请稍后再试");
  EXPECT_EQ(first.get().status, 400);

  // The helper is refused with 403 even with the settings permission.
  auto refused = apply(helperId_);
  EXPECT_EQ(refused.status, 403);
  // A valid offer lets the update page show a release, so the two views differ only in whether the
  // button appears.
  offer({.digest = shaOf(stub_, bin_), .bytes = stub_});
  auto helperView = page(helperId_);
  EXPECT_EQ(helperView.status, 200);
  EXPECT_NE(helperView.body.find("发现新版本"), std::string::npos);
  EXPECT_NE(helperView.body.find("仅超级管理员可以执行一键更新"), std::string::npos);
  EXPECT_EQ(helperView.body.find("self-update-btn"), std::string::npos);
  auto superView = page(superId_);
  EXPECT_NE(superView.body.find("self-update-btn"), std::string::npos);
  EXPECT_NE(superView.body.find("修复若干问题"), std::string::npos);
  expectUntouched("after the refusals");
}

}  // namespace
}  // namespace mqtest
