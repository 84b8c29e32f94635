// The AI patrol against a local chat-completions peer, on SQLite and
// MariaDB: what each verdict (and each kind of failure) leaves in the
// database, on disk and in the counters; a database that refuses the
// delete; task collection; the timer and one run at a time.
#include "ai/patrol.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>

#include "ai/stub_peer.h"
#include "core/random.h"
#include "db/schema.h"
#include "db/settings.h"
#include "media/upload.h"
#include "support/backend.h"

namespace mq::ai {
namespace {

namespace fs = std::filesystem;
using testing::completion;
using testing::StubPeer;
using testing::StubReply;
using testing::StubRequest;
using namespace std::chrono_literals;

// Runs once per backend name ("sqlite" or "mysql"). Each test gets a fresh temp root with an
// uploads folder, a migrated database installed as current, and the upload dir pointed into the
// root. TearDown undoes both globals and deletes the root.
class PatrolTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    backend_ = mqtest::Backend::make(GetParam());
    // A backend that is not usable skips the test here, before anything is created, which leaves
    // root_ empty for TearDown.
    if (!backend_->usable()) GTEST_SKIP() << "MQ_TEST_MYSQL not set";
    const char* t = std::getenv("MQ_TEST_TMP");
    // MQ_TEST_TMP wins only when set and non-empty; the random hex suffix keeps parallel runs from
    // sharing files.
    root_ = fs::path(t && *t ? t : fs::temp_directory_path().string()) / ("mqp_" + RandomHex(6));
    fs::create_directories(root_ / "uploads");
    // SQLite gets a file inside root_ so it is removed with it; MySQL uses the backend's DSN,
    // which is why tests there clear tables themselves.
    auto d = GetParam() == "sqlite" ? db::open("sqlite", (root_ / "site.db").string())
                                    : db::open("mysql", backend_->dsn);
    ASSERT_TRUE(d) << d.error().message();
    db_ = *d;
    ASSERT_TRUE(db::Migrate(*db_));
    // Patrol and SetSetting are handed no database in these tests, so this process-wide current
    // database must be set before any of them runs.
    db::setCurrent(db_);
    media::setUploadDir((root_ / "uploads").string());
  }
  void TearDown() override {
    // Clearing both globals keeps the next parameterised run from seeing this run's database or a
    // deleted upload folder.
    db::setCurrent(nullptr);
    media::setUploadDir("");
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  // ASSERT_TRUE inside a void helper ends only this helper, not the calling test.
  void set(std::string_view k, std::string_view v) { ASSERT_TRUE(SetSetting(k, v)); }
  // Points the AI client at the stub; "/v1" is appended to the stub's base, and the key and model
  // are arbitrary values.
  void configure(const StubPeer& peer) {
    set("ai_enabled", "1");
    set("ai_base", peer.base() + "/v1");
    set("ai_key", "sk-patrol");
    set("ai_model", "m");
  }
  // Returns the insert id, or 0 after recording a non-fatal failure that names the SQL and the
  // error.
  int64_t exec(const std::string& sql) {
    auto r = db_->exec(sql);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  // -1 means the query failed or returned no row, so a missing row is told apart from a real 0.
  int64_t count(const std::string& sql) {
    auto r = db_->queryRow(sql);
    return r && *r ? (**r).getInt(0) : -1;
  }
  std::string text(const std::string& sql) {
    auto r = db_->queryRow(sql);
    return r && *r ? (**r).getText(0) : "<none>";
  }
  int64_t addPost(const std::string& content, int status = 1, const std::string& ip = "1.2.3.4",
                  const std::string& fp = "fp-a") {
    auto r = db_->exec(
        "INSERT INTO posts(nickname,content,ip,fingerprint,status,comment_count,created_at) VALUES('小明',?,?,?,?,0,'x')",
        content, ip, fp, status);
    EXPECT_TRUE(r);
    return r ? r->lastInsertId : 0;
  }
  // A picture on disk and its media row; returns the file.
  fs::path addImage(int64_t postId) {
    // The file goes under root_/uploads/<rel> while the row stores "/uploads/<rel>", so deleting a
    // post must map the stored path back to the file.
    std::string rel = "20261216/" + RandomHex(8) + ".webp";
    fs::create_directories(root_ / "uploads" / "20261216");
    std::ofstream(root_ / "uploads" / rel) << "RIFF-img-" << postId;
    EXPECT_TRUE(db_->exec("INSERT INTO medias(post_id,type,path,created_at) VALUES(?,'image',?,'x')", postId,
                          "/uploads/" + rel));
    return root_ / "uploads" / rel;
  }
  // A report starts pending (status 0); the patrol closes it by setting status 1 and ai_result.
  int64_t addReport(int64_t postId) {
    auto r = db_->exec("INSERT INTO reports(post_id,reason,status,created_at) VALUES(?,'广告',0,'x')", postId);
    EXPECT_TRUE(r);
    return r ? r->lastInsertId : 0;
  }
  // Builds a fresh Patrol with the given chat deadline, starts it, blocks until it is idle and
  // returns the final progress.
  Progress runOnce(std::chrono::milliseconds timeout = 2s) {
    Patrol p({.now = {}, .chatTimeout = timeout});
    EXPECT_TRUE(p.startAsync());
    p.waitIdle();
    return p.snapshot();
  }

  // Chooses the database kind and whether the test can run at all.
  std::unique_ptr<mqtest::Backend> backend_;
  fs::path root_;
  // The same handle that is installed as current, so helper queries see what the patrol wrote.
  std::shared_ptr<db::Database> db_;
};

// Puts the JSON verdict after a non-JSON lead-in, so the patrol must find the object inside the
// text; {{ and }} are fmt escapes. E.g. ("keep","正常") yields 好的：{"action": "keep", "reason":
// "正常"}.
std::string verdict(std::string_view action, std::string_view reason) {
  return completion(fmt::format(R"(好的：{{"action": "{}", "reason": "{}"}})", action, reason));
}

TEST_P(PatrolTest, VerdictsActOnTheDatabaseTheFilesAndTheCounters) {
  struct Case {
    const char* name;
    StubReply reply;
    // Written to ai_auto_delete; autoBan likewise goes to ai_auto_ban.
    const char* autoDelete;
    const char* autoBan;
    const char* counted;  // kept / hidden / deleted / failed
    int postStatus;       // 1 visible, 0 hidden, -1 gone
    const char* logged;   // ai_logs action, "" for no row
    const char* reportResult;  // "" = still pending
    int bans;
  };
  // Expected report result when the AI says delete but auto-delete is off: the reason followed by
  // a note that the item was hidden instead.
  const std::string downgraded = "辱骂；AI 建议删除，已按策略改为隐藏，请人工确认";
  // The last four cases are failures of different kinds; each must leave the post, its file, its
  // report and the logs untouched.
  const Case cases[] = {
      {"keep", {200, verdict("keep", "正常")}, "0", "0", "kept", 1, "keep", "正常", 0},
      {"hide", {200, verdict("hide", "广告")}, "0", "0", "hidden", 0, "hide", "广告", 0},
      {"delete without auto-delete", {200, verdict("delete", "辱骂")}, "0", "1", "hidden", 0, "hide",
       downgraded.c_str(), 0},
      {"delete", {200, verdict("delete", "违法")}, "1", "0", "deleted", -1, "delete", "违法", 0},
      {"delete with auto-ban", {200, verdict("delete", "违法")}, "1", "1", "deleted", -1, "delete", "违法", 2},
      {"unknown action", {200, verdict("ban", "x")}, "1", "1", "failed", 1, "", "", 0},
      {"unreadable reply", {200, completion("我拒绝回答")}, "1", "1", "failed", 1, "", "", 0},
      {"HTTP 500", {500, "upstream down"}, "1", "1", "failed", 1, "", "", 0},
      {"slower than the deadline", {200, verdict("delete", "违法"), 3s}, "1", "1", "failed", 1, "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one database, so every table the patrol touches is emptied before each case.
    for (const char* t : {"posts", "medias", "reports", "ai_logs", "bans", "comments"}) exec(std::string("DELETE FROM ") + t);
    // A new stub per case means a new port, which configure() then writes into ai_base.
    StubPeer peer([&](const StubRequest&) { return c.reply; });
    configure(peer);
    set("ai_auto_delete", c.autoDelete);
    set("ai_auto_ban", c.autoBan);
    int64_t id = addPost("可疑内容");
    fs::path file = addImage(id);
    int64_t report = addReport(id);

    // Only the slow case has a delay: 3 s against a 300 ms deadline, so it times out; the rest get
    // 5 s.
    Progress p = runOnce(c.reply.delay > 0ms ? 300ms : 5s);
    EXPECT_FALSE(p.running);
    EXPECT_EQ(p.stage, "巡查完成");
    EXPECT_EQ(p.total, 1);
    EXPECT_EQ(p.done, 1);
    const std::map<std::string, int64_t> got{
        {"kept", p.kept}, {"hidden", p.hidden}, {"deleted", p.deleted}, {"failed", p.failed}};
    // Exactly one counter is 1, e.g. the "hide" case gives hidden=1 and kept=deleted=failed=0.
    for (const auto& [k, v] : got) EXPECT_EQ(v, k == c.counted ? 1 : 0) << k;
    // One request even for failed verdicts, so a failure is not retried within the run.
    EXPECT_EQ(peer.requests().size(), 1u);

    const std::string post = "FROM posts WHERE id=" + std::to_string(id);
    // -1 means the delete happened: post row, media rows and the image file are all gone.
    if (c.postStatus < 0) {
      EXPECT_EQ(count("SELECT COUNT(1) " + post), 0);
      EXPECT_EQ(count("SELECT COUNT(1) FROM medias"), 0);
      EXPECT_FALSE(fs::exists(file));
    } else {
      EXPECT_EQ(count("SELECT status " + post), c.postStatus);
      // Reviewed exactly when a verdict was carried out.
      EXPECT_EQ(count("SELECT ai_reviewed " + post), *c.logged ? 1 : 0);
      EXPECT_TRUE(fs::exists(file));
    }
    if (*c.logged) {
      EXPECT_EQ(text("SELECT action FROM ai_logs"), c.logged);
      EXPECT_EQ(text("SELECT target FROM ai_logs"), "post");
      EXPECT_EQ(count("SELECT post_id FROM ai_logs"), id);
    } else {
      EXPECT_EQ(count("SELECT COUNT(1) FROM ai_logs"), 0);
    }
    const std::string rep = " FROM reports WHERE id=" + std::to_string(report);
    // The report is closed (status 1) exactly when a result is expected, and its text is the AI's
    // reason or the downgraded note.
    EXPECT_EQ(count("SELECT status" + rep), *c.reportResult ? 1 : 0);
    if (*c.reportResult) {
      EXPECT_EQ(text("SELECT ai_result" + rep), c.reportResult);
    }
    // Two bans are one by IP and one by fingerprint, both taken from the deleted post.
    EXPECT_EQ(count("SELECT COUNT(1) FROM bans"), c.bans);
    if (c.bans) {
      EXPECT_EQ(count("SELECT COUNT(1) FROM bans WHERE btype='ip' AND bvalue='1.2.3.4'"), 1);
      EXPECT_EQ(count("SELECT COUNT(1) FROM bans WHERE btype='fingerprint' AND bvalue='fp-a'"), 1);
      // A second deletion from the same author adds no ban.
      addPost("又一条");
      // The same IP and fingerprint are banned again by this deletion, yet the count stays at 2,
      // so existing bans are not duplicated.
      EXPECT_EQ(runOnce().deleted, 1);
      EXPECT_EQ(count("SELECT COUNT(1) FROM bans"), 2);
    }
  }
}

TEST_P(PatrolTest, ARefusedDeleteLeavesTheItemUnreviewedAndCountsAsFailed) {
  // A trigger makes every DELETE on posts fail: RAISE(ABORT) on SQLite, SIGNAL on MySQL.
  const std::string trigger =
      GetParam() == "sqlite"
          ? "CREATE TRIGGER keep_posts BEFORE DELETE ON posts BEGIN SELECT RAISE(ABORT, 'refused'); END"
          : "CREATE TRIGGER keep_posts BEFORE DELETE ON posts FOR EACH ROW "
            "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'";
  // Some MySQL accounts cannot create triggers; the test is skipped then.
  if (auto r = db_->exec(trigger); !r) GTEST_SKIP() << "no trigger: " << r.error().message();
  StubPeer peer([](const StubRequest&) { return StubReply{200, verdict("delete", "违法")}; });
  configure(peer);
  set("ai_auto_delete", "1");
  set("ai_auto_ban", "1");
  int64_t id = addPost("违规内容");
  fs::path file = addImage(id);
  addReport(id);
  // A hidden comment on the post, to show the comment rows roll back along with the post.
  exec("INSERT INTO comments(post_id,content,status,created_at) VALUES(" + std::to_string(id) + ",'c',0,'x')");

  Progress p = runOnce();
  EXPECT_EQ(p.failed, 1);
  EXPECT_EQ(p.deleted, 0);
  // With a failure the summary gains a trailing failure segment; compare the zero-failure
  // summaries below, which have none.
  EXPECT_EQ(p.message, "共检查 1 条：保留 0 · 隐藏 0 · 删除 0 · 失败 1");
  // The whole item rolled back: its rows, its file, no log, no ban, report pending.
  EXPECT_EQ(count("SELECT ai_reviewed FROM posts WHERE id=" + std::to_string(id)), 0);
  EXPECT_EQ(count("SELECT COUNT(1) FROM comments"), 1);
  EXPECT_EQ(count("SELECT COUNT(1) FROM medias"), 1);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(count("SELECT COUNT(1) FROM ai_logs"), 0);
  EXPECT_EQ(count("SELECT COUNT(1) FROM bans"), 0);
  EXPECT_EQ(count("SELECT status FROM reports"), 0);
}

// Sets up a post with three reports, a hidden post with a report, a report on a post that does not
// exist, an empty post, 21 fresh posts, two images and 21 comments on the reported post.
TEST_P(PatrolTest, CollectsReportedPostsOnceThenTheNewestUnreviewedWork) {
  int64_t reported = addPost("被举报");
  int64_t first = addReport(reported);
  addReport(reported);
  addReport(reported);
  int64_t hidden = addPost("已隐藏", 0);
  int64_t hiddenReport = addReport(hidden);
  int64_t goneReport = addReport(999999);
  addPost("");  // empty content is never sent
  std::vector<int64_t> fresh;
  for (int i = 0; i < 21; ++i) fresh.push_back(addPost("新帖 " + std::to_string(i)));
  fs::path img1 = addImage(reported), img2 = addImage(fresh.back());
  for (int i = 0; i < 21; ++i)
    exec("INSERT INTO comments(post_id,content,status,created_at) VALUES(" + std::to_string(reported) + ",'评论" +
         std::to_string(i) + "',1,'x')");

  // The second argument controls whether image paths are attached to tasks; false gives none.
  auto tasks = collectTasks(*db_, true);
  ASSERT_TRUE(tasks) << tasks.error().message();
  // 41 = the reported post once (not three times) + 20 of the 21 fresh posts + 20 of the 21
  // comments; the hidden and empty posts are not collected.
  ASSERT_EQ(tasks->size(), 1u + 20u + 20u);
  EXPECT_EQ((*tasks)[0].kind, "post");
  EXPECT_EQ((*tasks)[0].id, reported);
  // The task carries the lowest-id report, which is the one a run closes.
  EXPECT_EQ((*tasks)[0].reportId, first);
  EXPECT_EQ((*tasks)[0].images, std::vector<std::string>{"/uploads/20261216/" + img1.filename().string()});
  EXPECT_EQ((*tasks)[1].id, fresh.back());  // newest first
  EXPECT_EQ((*tasks)[1].images.size(), 1u);
  EXPECT_EQ((*tasks)[20].id, fresh[1]);     // the oldest fresh post waits for the next run
  EXPECT_EQ((*tasks)[21].kind, "comment");
  // A report whose post is gone is closed during collection with an auto-close note, without any
  // AI call.
  EXPECT_EQ(count("SELECT status FROM reports WHERE id=" + std::to_string(goneReport)), 1);
  EXPECT_EQ(text("SELECT ai_result FROM reports WHERE id=" + std::to_string(goneReport)), "对应内容已不存在，自动关闭");
  // The hidden post's report stays pending, because that post is not collected.
  EXPECT_EQ(count("SELECT status FROM reports WHERE id=" + std::to_string(hiddenReport)), 0);
  EXPECT_TRUE(collectTasks(*db_, false)->at(0).images.empty());

  // A run checks each task once; the reported post's first report closes.
  StubPeer peer([](const StubRequest&) { return StubReply{200, verdict("keep", "正常")}; });
  // ai_vision is switched on here, which is what puts image_url parts into the request bodies.
  configure(peer);
  set("ai_vision", "1");
  Progress p = runOnce();
  EXPECT_EQ(p.total, 41);
  EXPECT_EQ(p.kept, 41);
  EXPECT_EQ(p.message, "共检查 41 条：保留 41 · 隐藏 0 · 删除 0");
  EXPECT_EQ(peer.requests().size(), 41u);
  EXPECT_NE(peer.requests()[0].body.find("\"image_url\""), std::string::npos);
  // The request carries the patrol's system prompt.
  EXPECT_NE(peer.requests()[0].body.find("你是社区内容巡查员"), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(1) FROM reports WHERE status=0"), 3);  // two on the post, one on the hidden post
  // Only the report linked to the task is closed.
  EXPECT_EQ(count("SELECT status FROM reports WHERE id=" + std::to_string(first)), 1);
  EXPECT_EQ(count("SELECT COUNT(1) FROM ai_logs WHERE target='comment'"), 20);

  // A post with reports still pending is checked again by later runs.
  exec("UPDATE reports SET status=1");
  // Nothing left but the oldest post and comment; then nothing at all.
  EXPECT_EQ(runOnce().total, 2);
  p = runOnce();
  EXPECT_EQ(p.message, "共检查 0 条：保留 0 · 隐藏 0 · 删除 0");
}

// One comment is hidden and one deleted. The post's comment_count is recomputed from its visible
// comments, and auto-ban is ignored for comments.
TEST_P(PatrolTest, CommentVerdictsRecountThePostAndNeverBan) {
  StubPeer peer([](const StubRequest& r) {
    bool del = r.body.find("删我") != std::string::npos;
    return StubReply{200, verdict(del ? "delete" : "hide", "x")};
  });
  configure(peer);
  set("ai_auto_delete", "1");
  set("ai_auto_ban", "1");
  int64_t post = addPost("正常帖子");
  // Marking the post reviewed keeps it out of the run, so only comments are sent; comment_count 3
  // is deliberately wrong so the recount shows.
  exec("UPDATE posts SET ai_reviewed=1, comment_count=3");
  const std::string pid = std::to_string(post);
  int64_t hideMe = exec("INSERT INTO comments(post_id,content,status,created_at) VALUES(" + pid + ",'藏我',1,'x')");
  exec("INSERT INTO comments(post_id,content,status,created_at) VALUES(" + pid + ",'删我',1,'x')");
  // Already reviewed: one stays visible, one is held, one hidden; only the
  // visible one may count once the patrol is done.
  for (int status : {1, 2, 0})
    exec("INSERT INTO comments(post_id,content,status,ai_reviewed,created_at) VALUES(" + pid + ",'旁观'," +
         std::to_string(status) + ",1,'x')");
  Progress p = runOnce();
  EXPECT_EQ(p.hidden, 1);
  EXPECT_EQ(p.deleted, 1);
  // 5 comments less the deleted one leaves 4; of those only the reviewed status-1 onlooker is
  // visible, hence comment_count 1.
  EXPECT_EQ(count("SELECT COUNT(1) FROM comments"), 4);
  EXPECT_EQ(count("SELECT status FROM comments WHERE id=" + std::to_string(hideMe)), 0);
  EXPECT_EQ(count("SELECT comment_count FROM posts"), 1);
  EXPECT_EQ(count("SELECT COUNT(1) FROM bans"), 0);
  EXPECT_EQ(count("SELECT COUNT(1) FROM ai_logs WHERE target='comment'"), 2);
}

// Held items have status 2. With review_patrol on, keep approves them (status 1), while hide
// leaves them held and logs "hold" with the AI's reason.
TEST_P(PatrolTest, HeldContentIsApprovedOnKeepAndLeftHeldOtherwiseOnlyWhenAllowed) {
  StubPeer peer([](const StubRequest& r) {
    return StubReply{200, verdict(r.body.find("BADWORD") != std::string::npos ? "hide" : "keep", "原因")};
  });
  configure(peer);
  int64_t post = addPost("正常帖子");
  // This runs before the held posts are added, so only the first post is marked reviewed.
  exec("UPDATE posts SET ai_reviewed=1");
  int64_t fine = addPost("待审正常", 2), bad = addPost("待审 BADWORD", 2);
  int64_t comment = exec("INSERT INTO comments(post_id,content,status,created_at) VALUES(" + std::to_string(post) +
                         ",'待审评论',2,'x')");
  // Without the switch the patrol leaves the queue to the moderators.
  runOnce();
  EXPECT_EQ(count("SELECT COUNT(1) FROM posts WHERE status=2"), 2);
  EXPECT_EQ(count("SELECT COUNT(1) FROM comments WHERE status=2"), 1);

  set("review_patrol", "1");
  runOnce();
  EXPECT_EQ(count("SELECT status FROM posts WHERE id=" + std::to_string(fine)), 1);
  EXPECT_EQ(count("SELECT status FROM posts WHERE id=" + std::to_string(bad)), 2);
  EXPECT_EQ(count("SELECT status FROM comments WHERE id=" + std::to_string(comment)), 1);
  // Approving the held comment makes the post's count 1, so approval recounts the post too.
  EXPECT_EQ(count("SELECT comment_count FROM posts WHERE id=" + std::to_string(post)), 1);
  EXPECT_EQ(text("SELECT reason FROM ai_logs WHERE action='hold' AND post_id=" + std::to_string(bad)), "原因");
  // Checked once: the held one is not sent again.
  const int64_t calls = count("SELECT COUNT(1) FROM ai_logs");
  runOnce();
  EXPECT_EQ(count("SELECT COUNT(1) FROM ai_logs"), calls);
}

// A peer whose answers wait until the test lets them go.
class Gate {
 public:
  // Counts itself as waiting and notifies before blocking, which is what wakes awaitRequest(); r
  // is returned unchanged once open.
  StubReply wait(StubReply r) {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    return r;
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns as soon as at least one handler is blocked in wait(); calls from before the gate
  // opened also count.
  void awaitRequest() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

TEST_P(PatrolTest, TheTimerStartsOneRunAtATimeOnlyWhenSwitchedOn) {
  Gate gate;
  StubPeer peer([&](const StubRequest&) { return gate.wait({200, verdict("keep", "正常")}); });
  // A Patrol built before configure() refuses to start, since the AI settings are not yet set.
  Patrol idle;
  EXPECT_FALSE(idle.startAsync());  // not configured
  configure(peer);
  addPost("待检查");

  // A 10 s deadline keeps the gated request from timing out while the test inspects the run.
  Patrol p({.now = {}, .chatTimeout = 10s});
  set("ai_autopatrol", "0");
  // Several ticks with the switch off start nothing.
  auto awaitTicks = [&](uint64_t n) {
    for (int i = 0; i < 10000 && p.ticks() < n; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GE(p.ticks(), n);
  };
  p.startTimer(20ms);
  awaitTicks(3);
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_FALSE(p.snapshot().running);

  set("ai_autopatrol", "1");
  // The switch is read on each tick, so the next tick after this starts a run whose one request
  // then blocks in the gate.
  gate.awaitRequest();  // a tick started a run; its request hangs
  EXPECT_TRUE(p.snapshot().running);
  // The fresh database gives the only post id 1.
  EXPECT_EQ(p.snapshot().current, "帖子 #1");
  // A manual start is refused while the timer's run is going.
  EXPECT_FALSE(p.startAsync());
  awaitTicks(p.ticks() + 3);  // several ticks while the run is going
  // Still one request after three more ticks, so ticks during a run start nothing.
  EXPECT_EQ(peer.requests().size(), 1u);
  set("ai_autopatrol", "0");  // so no later tick replaces the record read below
  gate.open();
  p.waitIdle();
  EXPECT_EQ(p.snapshot().kept, 1);
  p.stop();
  // After stop() the instance refuses new runs.
  EXPECT_FALSE(p.startAsync());
}

// Two instances on one database (two Patrols here, each its own holder):
// a start on the second while the first runs is refused, the second shows
// the first's progress, and once the run ends either may start the next.
TEST_P(PatrolTest, OneRunAcrossInstancesWithProgressSeenByAll) {
  Gate gate;
  StubPeer peer([&](const StubRequest&) { return gate.wait({200, verdict("keep", "正常")}); });
  configure(peer);
  addPost("待检查");
  Patrol a({.now = {}, .chatTimeout = 10s}), b({.now = {}, .chatTimeout = 10s});
  ASSERT_TRUE(a.startAsync());
  gate.awaitRequest();
  // The second instance is refused while the first holds the run.
  EXPECT_FALSE(b.startAsync());
  Progress seen = b.snapshot();
  EXPECT_TRUE(seen.running);
  EXPECT_EQ(seen.current, "帖子 #1");
  EXPECT_EQ(seen.total, 1);
  gate.open();
  a.waitIdle();
  seen = b.snapshot();
  EXPECT_FALSE(seen.running);
  EXPECT_EQ(seen.kept, 1);
  EXPECT_TRUE(b.startAsync());  // the lease was given back at the end
  b.waitIdle();
}

// stop() must return promptly even though the peer holds the request and the deadline is a minute;
// the aborted item counts as failed and stays unreviewed.
TEST_P(PatrolTest, StoppingCancelsTheRequestInFlightAndEndsTheRun) {
  Gate gate;
  StubPeer peer([&](const StubRequest&) { return gate.wait({200, verdict("keep", "正常")}); });
  configure(peer);
  addPost("待检查");
  Patrol p({.now = {}, .chatTimeout = 60s});
  ASSERT_TRUE(p.startAsync());
  gate.awaitRequest();
  p.stop();  // would wait out the minute without the cancellation
  Progress s = p.snapshot();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.failed, 1);
  EXPECT_EQ(count("SELECT ai_reviewed FROM posts"), 0);
  // The peer is destroyed before the gate and its thread is still blocked in gate.wait(); opening
  // lets the handler return so the peer's join can finish.
  gate.open();
}

// The parameter text becomes the test-name suffix, e.g. Backends/PatrolTest.X/sqlite.
INSTANTIATE_TEST_SUITE_P(Backends, PatrolTest, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace mq::ai
