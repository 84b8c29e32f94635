/*
 * Finds posts and comments waiting for review, asks the chat service for a keep, hide or delete
 * verdict on each, and carries the verdict out in one database transaction per item. `startAsync`
 * takes the run lease and starts a thread. That thread runs `runThread`, then `runPatrol`, then
 * `collectTasks`, and then for each task `applyVerdict`, `act` and, when the switch is on,
 * `autoBan`. `runThread` always ends with the end step and `releaseRun`. The timer thread checks
 * the setting and the timer lease on each tick and then calls `startAsync`. `progress_` and
 * `inProgress_` are shared under `mu_`, and every change is copied to a database record that other
 * instances read. `stopping_` stops the timer, the task loop and an in-flight chat request.
 */
#include "ai/patrol.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <tuple>
#include <utility>

#include "core/clock.h"
#include "core/log.h"
#include "core/utf8.h"
#include "db/content.h"
#include "db/generation.h"
#include "db/settings.h"
#include "db/shared_state.h"
#include "media/upload.h"

namespace mq::ai {

namespace {

// The stage shown from the moment a run is accepted until its first task begins.
constexpr std::string_view kStageReading = "正在读取待检查内容";
// The ai_result written by collectTasks into reports closed because their post no longer exists.
constexpr std::string_view kGoneReport = "对应内容已不存在，自动关闭";
// Appended to the AI's reason when a "delete" verdict is turned into "hide"; the joined text is
// trimmed at both ends.
constexpr std::string_view kDowngraded = "；AI 建议删除，已按策略改为隐藏，请人工确认";

// A missing or non-string value becomes "", so an absent action falls to the unknown-action branch
// of applyVerdict.
std::string stringOf(const Value& v) { return v.isString() ? v.asString() : std::string(); }

// The text in double quotes with quotes and backslashes escaped (control
// characters are escaped by the log writer).
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  // For example a"b\c becomes "a\"b\\c" with the outer quotes, so an empty action still shows as
  // "" in the log.
  return out + "\"";
}

// Any kind other than "comment" is labelled as a post.
const char* labelOf(const PatrolTask& t) { return t.kind == "comment" ? "评论" : "帖子"; }

}  // namespace

namespace {

// The progress record's fields under their stored names, read and written
// through the same lists.
constexpr std::pair<const char*, int64_t Progress::*> kProgressCounts[] = {
    {"total", &Progress::total},     {"done", &Progress::done},       {"kept", &Progress::kept},
    {"hidden", &Progress::hidden},   {"deleted", &Progress::deleted}, {"failed", &Progress::failed},
};
// toValue and progressFrom both walk these two tables, so a field listed here is stored and read
// back with no other change; "running" is handled on its own because it is the only bool.
constexpr std::pair<const char*, std::string Progress::*> kProgressTexts[] = {
    {"current", &Progress::current},        {"stage", &Progress::stage},
    {"message", &Progress::message},        {"started_at", &Progress::startedAt},
    {"finished_at", &Progress::finishedAt},
};

}  // namespace

Value Progress::toValue() const {
  Map m{{"running", Value(running)}};
  for (auto [key, field] : kProgressCounts) m.emplace(key, Value(this->*field));
  for (auto [key, field] : kProgressTexts) m.emplace(key, Value(this->*field));
  return m;
}

// Asks for JSON with an action of keep, hide or delete and a reason; empty rules fall back to
// kDefaultRules.
std::string patrolPrompt(std::string_view rules) {
  std::string p = "你是社区内容巡查员。依据社区守则对 <content> 标签内的内容进行分类，只输出 JSON：";
  p += R"({"action": "keep" 或 "hide" 或 "delete", "reason": "简短原因"})";
  p += "。keep=正常保留，hide=违规需隐藏，delete=严重违规需删除。社区守则：";
  p += rules.empty() ? kDefaultRules : rules;
  return p;
}

// Tasks keep a fixed order: reported posts by report id, then the newest unreviewed visible posts,
// then comments, then (with held) held posts and comments; the first entry for an item wins.
Result<std::vector<PatrolTask>> collectTasks(db::Executor& db, bool vision, bool held) {
  // Run before the report query, so reports whose post is gone are closed (status 1) and never
  // read again by the join below.
  if (auto r = db.exec("UPDATE reports SET status=1, ai_result=? WHERE status=0 AND NOT EXISTS "
                       "(SELECT 1 FROM posts p WHERE p.id=reports.post_id)",
                       kGoneReport);
      !r)
    return std::unexpected(r.error());

  std::vector<PatrolTask> tasks;
  std::set<std::string> seen;
  // Keys look like "post:12": a post with reports 5 and 9 pending gets one task carrying report 5,
  // and the same post is not added again from the unreviewed list.
  auto take = [&](PatrolTask t) {
    if (t.content.empty() || !seen.insert(t.kind + ":" + std::to_string(t.id)).second) return;
    tasks.push_back(std::move(t));
  };

  auto reported = db.query(
      "SELECT r.id AS rid, p.id AS pid, IFNULL(p.content,'') AS content FROM reports r "
      "JOIN posts p ON p.id=r.post_id WHERE r.status=0 AND p.status=1 ORDER BY r.id");
  if (!reported) return std::unexpected(reported.error());
  // Fields in order: kind, id, content, images, reportId; only visible posts (status 1) are taken.
  for (const auto& r : *reported) take({"post", r.getInt("pid"), r.getText("content"), {}, r.getInt("rid")});

  auto posts = db.query(
      "SELECT id, IFNULL(content,'') AS content FROM posts WHERE status=1 AND ai_reviewed=0 ORDER BY id DESC LIMIT ?",
      kPatrolBatch);
  if (!posts) return std::unexpected(posts.error());
  for (const auto& r : *posts) take({"post", r.getInt("id"), r.getText("content"), {}, 0});

  auto comments = db.query(
      "SELECT id, IFNULL(content,'') AS content FROM comments WHERE status=1 AND ai_reviewed=0 "
      "ORDER BY id DESC LIMIT ?",
      kPatrolBatch);
  if (!comments) return std::unexpected(comments.error());
  for (const auto& r : *comments) take({"comment", r.getInt("id"), r.getText("content"), {}, 0});

  if (held) {
    // The table name is the kind plus "s" (posts, comments); kind comes only from this fixed list.
    for (std::string_view kind : {"post", "comment"}) {
      auto rows = db.query(fmt::format("SELECT id, IFNULL(content,'') AS content FROM {}s WHERE status=2 AND "
                                       "ai_reviewed=0 ORDER BY id DESC LIMIT ?",
                                       kind),
                           kPatrolBatch);
      if (!rows) return std::unexpected(rows.error());
      // These tasks have held set and no report.
      for (const auto& r : *rows) take({std::string(kind), r.getInt("id"), r.getText("content"), {}, 0, true});
    }
  }

  // Without vision no image lookup is made.
  if (!vision) return tasks;
  std::vector<db::Param> ids;
  std::string in;
  // One placeholder per post task, bound in the same order: three posts give "?,?,?" with their
  // three ids.
  for (const auto& t : tasks) {
    if (t.kind != "post") continue;
    in += in.empty() ? "?" : ",?";
    ids.emplace_back(t.id);
  }
  if (ids.empty()) return tasks;
  auto media = db.queryParams(
      "SELECT post_id, IFNULL(path,'') AS path FROM medias WHERE type='image' AND post_id IN (" + in + ")", ids);
  if (!media) return std::unexpected(media.error());
  // Each image row is attached to the post task with its id; empty paths are skipped, and the
  // image order is whatever the query returns.
  for (const auto& m : *media) {
    std::string path = m.getText("path");
    if (path.empty()) continue;
    for (auto& t : tasks)
      if (t.kind == "post" && t.id == m.getInt("post_id")) t.images.push_back(path);
  }
  return tasks;
}

// ---- Patrol --------------------------------------------------------------------

struct Patrol::RunSettings {
  // Settings are read once when a run starts, so a change during a run takes effect only with the
  // next run.
  Conf conf;
  bool vision = false;
  bool autoDelete = false;
  bool autoBan = false;
  std::string rules;
};

Patrol::Patrol(PatrolDeps deps) : deps_(std::move(deps)) {
  if (!deps_.now) deps_.now = [] { return Now(); };
}

// Stopping here means neither thread can outlive the object it uses.
Patrol::~Patrol() { stop(); }

namespace {

constexpr std::string_view kRunLease = "patrol-run";
constexpr std::string_view kTimerLease = "patrol-timer";
constexpr std::string_view kProgressRecord = "patrol-progress";

Progress progressFrom(const Value& v) {
  Progress p;
  p.running = v.get("running").asBool();
  for (auto [key, field] : kProgressCounts) p.*field = v.get(key).asInt();
  for (auto [key, field] : kProgressTexts) p.*field = v.get(key).asString();
  return p;
}

}  // namespace

// Includes this object's address, so two Patrol objects in one process hold leases as different
// holders.
std::string Patrol::holder() const { return fmt::format("{}:{}", db::instanceId(), static_cast<const void*>(this)); }

// For example a 30 s chat deadline gives a 90 s lease.
int64_t Patrol::leaseSeconds() const {
  // One task waits at most the chat deadline; the lease outlives it with
  // room, and is renewed before every task.
  return std::chrono::duration_cast<std::chrono::seconds>(deps_.chatTimeout).count() + 60;
}

// recordMu_ spans both the change and the database write, so two concurrent updates reach the
// shared record in the order they changed progress_; mu_ is released first so snapshot does not
// wait on the database.
void Patrol::update(const std::function<void(Progress&)>& fn) {
  // Records are written in the order of the changes.
  std::lock_guard order(recordMu_);
  std::string record;
  {
    std::lock_guard lock(mu_);
    fn(progress_);
    record = toJSON(progress_.toValue());
  }
  // Shared so that every instance shows the run, whichever started it; a
  // failed write only leaves the others a step behind.
  if (auto db = db::current()) {
    if (auto st = db::putSharedValue(*db, kProgressRecord, record); !st)
      logWarn("AI 巡查进度写入失败: {}", st.error().message());
  }
}

// During this object's own run the in-memory record is authoritative. Otherwise the shared record
// is read, falling back to memory when there is no database, no record or the JSON does not parse.
Progress Patrol::snapshot() const {
  {
    std::lock_guard lock(mu_);
    if (inProgress_) return progress_;
  }
  auto db = db::current();
  if (!db) {
    std::lock_guard lock(mu_);
    return progress_;
  }
  auto text = db::sharedValue(*db, kProgressRecord);
  auto v = text && !text->empty() ? parseJSON(*text) : Result<Value>(std::unexpected(Error("no record")));
  if (!v) {
    std::lock_guard lock(mu_);
    return progress_;
  }
  Progress p = progressFrom(*v);
  // A run whose instance died says "running" for ever; the lease tells.
  if (p.running) {
    auto holder = db::leaseHolder(*db, kRunLease, unixNow());
    // Only an empty holder counts as a lapsed run; a failed lease lookup leaves the record as
    // read.
    if (holder && holder->empty()) {
      p.running = false;
      p.stage = "巡查完成";
      p.message = "上一轮巡查所在的实例已停止，巡查未完成";
    }
  }
  return p;
}

// Checks in order: stopping, AI configuration, a run already here, then the run lease. The state
// is set under mu_ before the thread exists, so a second concurrent call sees inProgress_ and is
// refused.
bool Patrol::startAsync() {
  if (stopping_) return false;
  if (auto conf = aiConf(); !conf || !*conf) return false;
  {
    std::lock_guard lock(mu_);
    if (inProgress_) return false;
    // One run across every instance on the database: the run lease.
    if (auto db = db::current()) {
      auto got = db::takeLease(*db, kRunLease, holder(), leaseSeconds(), unixNow());
      if (!got) logWarn("AI 巡查锁读取失败: {}", got.error().message());
      // A lease read error refuses the start just as another holder does; without a database only
      // the in-process check applies.
      if (!got || !*got) return false;
    }
    inProgress_ = true;
    progress_ = Progress{};
    progress_.running = true;
    progress_.stage = kStageReading;
    progress_.startedAt = deps_.now();
  }
  std::lock_guard lock(runMu_);
  // Tested again under runMu_: stop() sets the flag before it takes the lock
  // to join, so a run is either joined by it or never started.
  bool started = false;
  if (!stopping_) {
    // The previous run has passed its end step; its thread is finishing.
    if (runner_.joinable()) runner_.join();
    try {
      runner_ = std::thread([this] { runThread(); });
      started = true;
    } catch (const std::system_error& e) {
      logError("AI 巡查无法启动: {}", e.what());
    }
  }
  // A refused or failed thread start still writes the end step and frees the lease, so the record
  // does not stay "running".
  if (!started) {
    update([&](Progress& p) {
      p.running = false;
      p.stage = "巡查完成";
      p.finishedAt = deps_.now();
    });
    releaseRun();
  } else {
    // The empty change publishes the fresh record (running, reading stage, start time) to the
    // shared store.
    update([](Progress&) {});
  }
  return started;
}

// Every exception is caught, so the end step and the lease release follow whatever the run does.
void Patrol::runThread() {
  Status s;
  try {
    s = runPatrol();
  } catch (const std::exception& e) {
    s = fail(e.what());
  } catch (...) {
    s = fail("未知错误");
  }
  if (!s) logError("AI 巡查异常: {}", s.error().message());
  update([&](Progress& p) {
    p.running = false;
    p.finishedAt = deps_.now();
    p.stage = "巡查完成";
    // A message set by the run is kept: its summary, or the lost-lease note. The default appears
    // only when the run returned early, for example with the AI turned off since the start.
    if (p.message.empty()) p.message = s ? "本轮没有需要检查的内容" : "本轮巡查异常中断，详情请查看日志";
  });
  releaseRun();
}

// The lease is released before inProgress_ is cleared, so a start that sees inProgress_ false can
// also take the lease.
void Patrol::releaseRun() {
  if (auto db = db::current()) {
    if (auto st = db::releaseLease(*db, kRunLease, holder()); !st)
      logWarn("AI 巡查锁释放失败: {}", st.error().message());
  }
  std::lock_guard lock(mu_);
  inProgress_ = false;
}

Status Patrol::runPatrol() {
  auto conf = aiConf();
  if (!conf) return fail("读取 AI 设置失败", conf.error());
  auto db = db::current();
  // AI switched off since the start, or no database: the run ends with no tasks and counts as a
  // success.
  if (!*conf || !db) return {};
  RunSettings rs;
  rs.conf = **conf;
  rs.conf.timeout = deps_.chatTimeout;
  // The cancel flag lets stop() interrupt a chat request that is still waiting.
  rs.conf.cancel = &stopping_;
  // These decide what happens to visitors' content: a failed read stops the
  // run instead of running with the switches off.
  auto vision = RequireSetting("ai_vision");
  auto autoDelete = RequireSetting("ai_auto_delete");
  auto autoBan = RequireSetting("ai_auto_ban");
  auto rules = RequireSetting("community_rules");
  auto approve = RequireSetting("review_patrol");
  for (const auto* r : {&vision, &autoDelete, &autoBan, &rules, &approve})
    if (!*r) return fail("读取巡查设置失败", r->error());
  // Only the exact value "1" turns a switch on.
  rs.vision = *vision == "1";
  rs.autoDelete = *autoDelete == "1";
  rs.autoBan = *autoBan == "1";
  rs.rules = *rules;

  auto tasks = collectTasks(*db, rs.vision, *approve == "1");
  if (!tasks) return fail("读取待检查内容失败", tasks.error());
  const auto total = static_cast<int64_t>(tasks->size());
  update([&](Progress& p) { p.total = total; });
  logInfo("AI 巡查开始，共 {} 条待检查", total);

  int64_t i = 0;
  for (const auto& t : *tasks) {
    // A stop ends the loop between tasks; the remaining tasks are never counted in done.
    if (stopping_) break;
    // Renewed before each task; a run that lost its lease (the database
    // was away longer than the lease) stops rather than run beside another.
    if (auto held = db::takeLease(*db, kRunLease, holder(), leaseSeconds(), unixNow()); !held || !*held) {
      update([](Progress& p) { p.message = "巡查锁已失效，本轮提前结束"; });
      break;
    }
    // i counts the tasks begun, so the third of 20 shows "正在检查第 3 / 20 条内容".
    ++i;
    update([&](Progress& p) {
      p.current = fmt::format("{} #{}", labelOf(t), t.id);
      p.stage = fmt::format("正在检查第 {} / {} 条内容", i, total);
    });
    // Returns "keep", "hide", "delete" or "error", and the last counts as failed.
    std::string action = applyVerdict(*db, rs, t);
    update([&](Progress& p) {
      ++p.done;
      if (action == "keep") ++p.kept;
      else if (action == "hide") ++p.hidden;
      else if (action == "delete") ++p.deleted;
      else ++p.failed;
    });
  }

  // inProgress_ is still true here, so snapshot returns this run's in-memory counts; the failure
  // part appears only when some task failed.
  Progress p = snapshot();
  std::string failedPart = p.failed > 0 ? fmt::format(" · 失败 {}", p.failed) : "";
  update([&](Progress& q) {
    q.message = fmt::format("共检查 {} 条：保留 {} · 隐藏 {} · 删除 {}{}", total, p.kept, p.hidden, p.deleted,
                            failedPart);
  });
  logInfo("AI 巡查结束：保留 {}，隐藏 {}，删除 {}，失败 {}", p.kept, p.hidden, p.deleted, p.failed);
  return {};
}

std::string Patrol::applyVerdict(db::Database& db, const RunSettings& rs, const PatrolTask& t) {
  const char* label = labelOf(t);
  std::vector<ChatMsg> msgs(2);
  msgs[0].role = "system";
  msgs[0].content = patrolPrompt(rs.rules);
  msgs[1].role = "user";
  msgs[1].content = wrapContent(t.content);
  // The text goes first among the parts, followed by the loaded images; only post tasks carry
  // images.
  if (rs.vision && t.kind == "post" && !t.images.empty()) {
    msgs[1].parts.push_back({"text", msgs[1].content, ""});
    for (auto& p : loadImagesAsParts(t.images, media::uploadDir())) msgs[1].parts.push_back(std::move(p));
  }

  auto reply = chat(rs.conf, msgs);
  if (!reply) {
    logWarn("AI 巡查请求失败({}{}): {}", label, t.id, reply.error().message());
    return "error";
  }
  auto verdict = extractJSON(*reply);
  if (!verdict) {
    logWarn("AI 巡查返回无法解析({}{}): {}", label, t.id, runePrefix(*reply, 100));
    return "error";
  }
  std::string action = stringOf(verdict->get("action"));
  std::string reason = stringOf(verdict->get("reason"));
  if (action != "keep" && action != "hide" && action != "delete") {
    // Quoting makes an empty or blank action visible in the log.
    logWarn("AI 巡查返回未知动作({}{}): {}", label, t.id, quoted(action));
    return "error";
  }
  // Downgraded before act, so the database change, the log row and the counters all see "hide".
  if (action == "delete" && !rs.autoDelete) {
    action = "hide";
    reason = std::string(trimSpace(reason + std::string(kDowngraded)));
  }
  // A failed transaction has been rolled back and logged by act; the task counts as failed.
  if (!act(db, rs, t, action, reason)) return "error";
  logInfo("AI 处理{} {}: {} ({})", label, t.id, action, reason);
  return action;
}

Status Patrol::act(db::Database& db, const RunSettings& rs, const PatrolTask& t, const std::string& action,
                   const std::string& reason) {
  const bool isPost = t.kind == "post";
  const std::string table = isPost ? "posts" : "comments";
  const std::string now = deps_.now();
  std::string ip, fingerprint;
  std::vector<std::string> paths;

  Status s = db.transaction([&](db::Tx& tx) -> Status {
    // Held items are matched first; a held "delete" falls through to the ordinary delete branches.
    // A held "hide" writes a "hold" row here and the "hide" row below, two log rows in all.
    if (t.held && action == "keep") {
      if (auto r = db::approveHeld(tx, t.kind, t.id); !r) return std::unexpected(r.error());
    } else if (t.held && action == "hide") {
      // Already out of sight: the moderator decides, with the AI's reason.
      auto r = tx.exec("INSERT INTO ai_logs(post_id,action,reason,target,created_at) VALUES(?,?,?,?,?)", t.id, "hold",
                       reason, t.kind, now);
      if (!r) return std::unexpected(r.error());
    } else if (action == "hide" && isPost) {
      if (auto r = tx.exec("UPDATE posts SET status=0 WHERE id=?", t.id); !r) return std::unexpected(r.error());
      if (auto st = db::noteContentChange(tx); !st) return st;
    } else if (action == "delete" && isPost) {
      // The author's address is read before the rows go; a missing row leaves both empty.
      auto who = tx.queryRow("SELECT IFNULL(ip,'') AS ip, IFNULL(fingerprint,'') AS fp FROM posts WHERE id=?", t.id);
      if (!who) return std::unexpected(who.error());
      if (*who) {
        ip = (**who).getText("ip");
        fingerprint = (**who).getText("fp");
      }
      auto gone = db::deletePostRows(tx, t.id);
      if (!gone) return std::unexpected(gone.error());
      // The returned file paths are removed only after the commit, below.
      paths = std::move(*gone);
    } else if (!isPost && action != "keep") {
      // A comment hidden or deleted: its post counts only what stays visible.
      auto row = tx.queryRow("SELECT IFNULL(post_id,0) AS post_id FROM comments WHERE id=?", t.id);
      if (!row) return std::unexpected(row.error());
      // A comment with no row or no post gives 0, and then no recount is made.
      const int64_t postId = *row ? (**row).getInt("post_id") : 0;
      auto r = action == "delete" ? tx.exec("DELETE FROM comments WHERE id=?", t.id)
                                  : tx.exec("UPDATE comments SET status=0 WHERE id=?", t.id);
      if (!r) return std::unexpected(r.error());
      if (postId > 0) {
        if (auto st = db::recountPost(tx, postId); !st) return std::unexpected(st.error());
      }
    }
    if (auto r = tx.exec("INSERT INTO ai_logs(post_id,action,reason,target,created_at) VALUES(?,?,?,?,?)", t.id,
                         action, reason, t.kind, now);
        !r)
      return std::unexpected(r.error());
    // A deleted row has nothing left to mark.
    if (action != "delete") {
      if (auto r = tx.exec("UPDATE " + table + " SET ai_reviewed=1 WHERE id=?", t.id); !r)
        return std::unexpected(r.error());
    }
    // Only reported post tasks have a report id; the report's ai_result receives the reason,
    // including any downgrade note.
    if (t.reportId > 0) {
      if (auto r = tx.exec("UPDATE reports SET status=1, ai_result=? WHERE id=?", reason, t.reportId); !r)
        return std::unexpected(r.error());
    }
    return {};
  });
  if (!s) {
    logError("AI 处理{} {} 失败（已回滚）: {}", labelOf(t), t.id, s.error().message());
    return s;
  }
  // paths is empty for every action but a post deletion; files still referenced by a media row are
  // kept.
  for (const auto& p : db::unreferencedPaths(db, paths)) media::RemoveUpload(p);
  // Bans follow only post deletions that committed, never comment deletions.
  if (isPost && action == "delete" && rs.autoBan) autoBan(db, ip, fingerprint);
  return {};
}

// IP and fingerprint are each handled on their own; one failing does not stop the other, and a
// value already banned is not logged.
void Patrol::autoBan(db::Database& db, const std::string& ip, const std::string& fingerprint) {
  const std::string now = deps_.now();
  for (const auto& [btype, value, what] : {std::tuple{"ip", &ip, "IP"}, std::tuple{"fingerprint", &fingerprint, "指纹"}}) {
    auto added = db::insertBan(db, btype, *value, now);
    if (!added) logError("AI 自动封禁失败: {}", added.error().message());
    else if (*added) logInfo("AI 自动封禁{}: {}", what, *value);
  }
}

// timerMu_ makes concurrent calls start at most one timer, and none after stop.
void Patrol::startTimer(std::chrono::milliseconds interval) {
  std::lock_guard lock(timerMu_);
  if (timer_.joinable() || stopping_) return;
  try {
    timer_ = std::thread([this, interval] {
      std::unique_lock lk(timerMu_);
      // The predicate ends the loop once stopping_ is set; a timeout means a tick. The lock is
      // dropped during the tick so stop() can set the flag meanwhile.
      while (!timerCv_.wait_for(lk, interval, [this] { return stopping_.load(); })) {
        lk.unlock();
        // A read error is not "on": the next tick asks again.
        auto on = ReadSetting("ai_autopatrol");
        // With the switch off timerTurn is not called, so the timer lease is not renewed and
        // another instance may take it.
        if (on && *on == "1" && timerTurn(interval)) startAsync();
        // Counted whether or not a run was started.
        ticks_.fetch_add(1, std::memory_order_release);
        lk.lock();
      }
    });
  } catch (const std::system_error& e) {
    logError("AI 巡查定时器无法启动: {}", e.what());
  }
}

// Without a database every tick is this instance's.
bool Patrol::timerTurn(std::chrono::milliseconds interval) {
  auto db = db::current();
  if (!db) return true;
  // The instance holding the timer lease ticks for all; it renews at each
  // tick, and another takes over one interval after the holder stops.
  int64_t seconds = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(interval).count());
  auto got = db::takeLease(*db, kTimerLease, holder(), seconds, unixNow());
  if (!got) logWarn("AI 巡查定时锁读取失败: {}", got.error().message());
  return got && *got;
}

// The flag is set under timerMu_ so the timer thread cannot miss the wake-up between its check and
// its wait. The thread is joined without the lock, which it needs in order to return. The timer
// ends before the run is awaited, so no new run can follow.
void Patrol::stop() {
  {
    std::lock_guard lock(timerMu_);
    stopping_ = true;
  }
  timerCv_.notify_all();
  std::thread timer;
  {
    std::lock_guard lock(timerMu_);
    timer = std::move(timer_);
  }
  if (timer.joinable()) timer.join();
  waitIdle();
}

// startAsync creates the thread under the same lock, so joining here cannot race with a new start.
void Patrol::waitIdle() {
  std::lock_guard lock(runMu_);
  if (runner_.joinable()) runner_.join();
}

// A function-local static, built on first use with thread-safe initialisation.
Patrol& processPatrol() {
  static Patrol patrol;
  return patrol;
}

void StartPatrol() { processPatrol().startTimer(kPatrolInterval); }
bool StartAsync() { return processPatrol().startAsync(); }
Progress ProgressSnapshot() { return processPatrol().snapshot(); }
void StopPatrol() { processPatrol().stop(); }

}  // namespace mq::ai
