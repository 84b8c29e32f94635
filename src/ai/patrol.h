#pragma once
// The AI patrol: a background run over content waiting for review — posts
// with pending reports, then the newest unreviewed posts and comments —
// that asks the chat service for a verdict per item (keep, hide or delete),
// carries it out, writes a log row per item and keeps a progress record the
// back office polls.
//
// Runs. One run at a time per Patrol: `startAsync` refuses (false) while a
// run is in progress or when the AI is not configured. A run works through
// its tasks one after another on a thread of its own, each waiting for its
// answer up to the chat deadline. Whatever happens inside, the run ends
// with the end step (running false, stage "巡查完成", finished_at set), so
// the record never stays "running".
//
// Tasks (`collectTasks`): reports whose post is gone are closed first; then
// every visible post with a pending report (once per post, with its first
// report), at most kPatrolBatch further unreviewed visible posts (newest
// first) and at most kPatrolBatch unreviewed visible comments. With
// ai_vision "1" a post task carries its image paths (the chat client sends
// at most 8, only from "/uploads/").
//
// Verdicts. "delete" becomes "hide" unless ai_auto_delete is "1". An item's
// action, its log row in ai_logs, marking it reviewed and closing its
// report happen in one transaction: when any of it fails, nothing of it
// stays — the item remains unreviewed, its report pending, the error is
// logged and the task counts as failed. A deleted post's files are removed
// only after that transaction commits, and only those no media row still
// references; with ai_auto_ban "1" its author's address and fingerprint are
// then banned (once per value). Request errors, unreadable replies and
// unknown actions count as failed and change nothing.
//
// Timer. `startTimer` ticks every `interval` (the first tick one interval
// after the start); a tick starts a run when ai_autopatrol is exactly "1".
//
// Several instances on one database. A run holds the lease "patrol-run"
// (db/shared_state.h) from its start to its end, renewed before every
// task: a start on any instance while another's run holds it is refused,
// and the lease of an instance that died lapses after the chat deadline
// plus a minute. Only the holder of the lease "patrol-timer" (one interval
// long, renewed at each tick) starts runs from its timer. The progress
// record is written to the shared record "patrol-progress" at every change,
// and `snapshot` outside an own run reads that record, so every instance
// shows the same run; a "running" record whose run lease has lapsed reads
// as ended. Without a published database all of it stays in the process.
//
// Threads. Any thread may call every member. The progress record is
// guarded by one mutex and read as a copy. `stop` ends the timer, asks an
// in-flight chat request to give up (within about a second) and waits for
// the run; a Patrol cannot start again after it. The run uses the published
// database (db::current()) and the settings store.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ai/client.h"
#include "core/error.h"
#include "core/value.h"
#include "db/database.h"

namespace mq::ai {

inline constexpr std::chrono::minutes kPatrolInterval{10};
inline constexpr int64_t kPatrolBatch = 20;  // unreviewed posts, and comments, per run

// The progress of the current or last run.
struct Progress {
  bool running = false;
  int64_t total = 0;    // tasks of the run
  int64_t done = 0;     // tasks finished
  int64_t kept = 0;     // verdict keep
  int64_t hidden = 0;   // hidden (deletions turned into hiding included)
  int64_t deleted = 0;  // deleted
  int64_t failed = 0;   // no usable verdict, or the action failed
  std::string current;  // "帖子 #12" / "评论 #3"
  std::string stage;
  std::string message;  // summary at the end
  std::string startedAt, finishedAt;

  // {"current", "deleted", "done", "failed", "finished_at", "hidden",
  //  "kept", "message", "running", "stage", "started_at", "total"}
  Value toValue() const;
};

// One item to judge.
struct PatrolTask {
  std::string kind;  // "post" or "comment"
  int64_t id = 0;
  std::string content;
  std::vector<std::string> images;  // upload paths of a post's pictures
  int64_t reportId = 0;             // the pending report that brought the post in
  bool held = false;                // waiting for review (status 2)
};

// Closes the pending reports whose post no longer exists (ai_result
// "对应内容已不存在，自动关闭"), then lists the tasks in order (see the
// header). Items with empty content are skipped.
// With `held`, the unreviewed held posts and comments (newest 20 each)
// follow: a "keep" verdict publishes them, "hide" leaves them held for a
// moderator (with the AI's reason), "delete" deletes them as usual.
Result<std::vector<PatrolTask>> collectTasks(db::Executor& db, bool vision, bool held = false);

// The system prompt of the patrol for the given community rules ("" → the
// built-in rules).
std::string patrolPrompt(std::string_view rules);

// What a Patrol reaches outside itself; tests shorten the deadline.
struct PatrolDeps {
  std::function<std::string()> now;                      // stored time text; default Now
  std::chrono::milliseconds chatTimeout = kChatTimeout;  // per item
};

class Patrol {
 public:
  explicit Patrol(PatrolDeps deps = {});
  ~Patrol();  // stop()
  Patrol(const Patrol&) = delete;
  Patrol& operator=(const Patrol&) = delete;

  // Starts a run in the background; false when the AI is not configured,
  // a run is in progress, or the Patrol is stopping.
  bool startAsync();
  // A copy of the progress record.
  Progress snapshot() const;
  // Starts the timer (once; later calls do nothing).
  void startTimer(std::chrono::milliseconds interval = kPatrolInterval);
  // Timer ticks done since startTimer (each has read the switch and, when
  // on, asked for a run).
  uint64_t ticks() const { return ticks_.load(std::memory_order_acquire); }
  // Ends the timer and the run (see the header). Idempotent.
  void stop();
  // Blocks until the run started last (if any) has ended.
  void waitIdle();

 private:
  struct RunSettings;
  void runThread();
  Status runPatrol();
  std::string applyVerdict(db::Database& db, const RunSettings& rs, const PatrolTask& t);
  Status act(db::Database& db, const RunSettings& rs, const PatrolTask& t, const std::string& action,
             const std::string& reason);
  void autoBan(db::Database& db, const std::string& ip, const std::string& fingerprint);
  void update(const std::function<void(Progress&)>& fn);
  void releaseRun();
  bool timerTurn(std::chrono::milliseconds interval);
  std::string holder() const;
  int64_t leaseSeconds() const;

  PatrolDeps deps_;
  mutable std::mutex mu_;  // progress_ and inProgress_
  Progress progress_;
  bool inProgress_ = false;
  std::mutex recordMu_;  // shared record writes, in order

  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> ticks_{0};
  std::mutex runMu_;  // runner_
  std::thread runner_;
  std::mutex timerMu_;  // timer_ and its wake-up
  std::condition_variable timerCv_;
  std::thread timer_;
};

// The process's patrol.
Patrol& processPatrol();
// Starts its timer (every kPatrolInterval); called once at start-up.
void StartPatrol();
bool StartAsync();
Progress ProgressSnapshot();
// Stops it; called once when the service stops.
void StopPatrol();

}  // namespace mq::ai
