#include "migrate/job.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/clock.h"
#include "core/log.h"
#include "db/database.h"
#include "db/shared_state.h"

namespace mq::migrate {
namespace {

using Clock = std::chrono::steady_clock;

// Shared by every instance on the database: the lease of the running job
// (renewed while it runs) and the record of the last one.
constexpr std::string_view kLease = "migrate-job";
constexpr std::string_view kRecord = "migrate-job";
constexpr int64_t kLeaseSeconds = 60;
constexpr auto kRenewEvery = std::chrono::seconds(20);

struct JobRecord {
  std::mutex mu;
  std::condition_variable ended;
  bool running = false;
  // After the work: the final record is being shared and the lease given
  // back. No new job starts meanwhile, or the lease it takes would be the
  // one given back.
  bool settling = false;
  bool done = false;
  std::string err;
  std::optional<Stats> stats;
  bool dry = false;
  std::optional<Clock::time_point> started;
  int64_t startedUnix = 0;
};

JobRecord& job() {
  static JobRecord r;
  return r;
}

// The record as every instance shows it; the caller holds j.mu.
nlohmann::json recordOf(const JobRecord& j) {
  nlohmann::json s = {{"running", j.running}, {"done", j.done}, {"err", j.err}, {"dry_run", j.dry},
                      {"started_unix", j.startedUnix}};
  if (j.stats) s["stats"] = j.stats->toJSON();
  return s;
}

void share(const nlohmann::json& record) {
  auto db = db::current();
  if (!db) return;
  if (auto st = db::putSharedValue(*db, kRecord, record.dump()); !st)
    logWarn("导入任务记录写入失败: {}", st.error().message());
}

}  // namespace

bool startJob(std::function<Outcome()> work, bool dry, const std::string& removeWhenDone) {
  JobRecord& j = job();
  nlohmann::json record;
  {
    std::lock_guard lock(j.mu);
    if (j.running || j.settling) return false;
    // One job across every instance on the database.
    if (auto db = db::current()) {
      auto got = db::takeLease(*db, kLease, db::instanceId(), kLeaseSeconds, unixNow());
      if (!got || !*got) return false;
    }
    j.running = true;
    j.done = false;
    j.err.clear();
    j.stats.reset();
    j.dry = dry;
    j.started = Clock::now();
    j.startedUnix = unixNow();
    record = recordOf(j);
  }
  share(record);
  std::thread([work = std::move(work), removeWhenDone] {
    JobRecord& j = job();
    // The lease is renewed while the work runs.
    std::thread renew([&j] {
      std::unique_lock lock(j.mu);
      while (!j.ended.wait_for(lock, kRenewEvery, [&] { return !j.running; })) {
        lock.unlock();
        if (auto db = db::current()) (void)db::takeLease(*db, kLease, db::instanceId(), kLeaseSeconds, unixNow());
        lock.lock();
      }
    });
    Outcome out = work();
    if (!removeWhenDone.empty()) ::unlink(removeWhenDone.c_str());
    nlohmann::json record;
    {
      std::lock_guard lock(j.mu);
      j.running = false;
      j.settling = true;
      j.done = true;
      if (out.status) j.stats = std::move(out.stats);
      else j.err = out.status.error().message();  // the partial statistics are dropped
      record = recordOf(j);
    }
    j.ended.notify_all();
    renew.join();
    share(record);
    if (auto db = db::current()) (void)db::releaseLease(*db, kLease, db::instanceId());
    {
      std::lock_guard lock(j.mu);
      j.settling = false;
    }
    j.ended.notify_all();
  }).detach();
  return true;
}

bool startMigrateJob(const std::string& file, const std::string& uploads, bool dry) {
  return startJob([file, uploads, dry] { return Run(file, uploads, dry, siteTarget(), false); }, dry, file);
}

bool jobRunning() {
  {
    std::lock_guard lock(job().mu);
    if (job().running) return true;
  }
  auto db = db::current();
  if (!db) return false;
  auto holder = db::leaseHolder(*db, kLease, unixNow());
  // Unknown counts as busy; this instance's own lease outlives its job by
  // the moment it takes to give it back.
  return !holder || (!holder->empty() && *holder != db::instanceId());
}

nlohmann::json jobSnapshot() {
  JobRecord& j = job();
  nlohmann::json s;
  {
    std::lock_guard lock(j.mu);
    s = recordOf(j);
  }
  // Outside an own job the shared record tells, when it is of a later job
  // (one another instance started).
  if (!s["running"].get<bool>()) {
    if (auto db = db::current()) {
      auto text = db::sharedValue(*db, kRecord);
      if (text && !text->empty()) {
        auto shared = nlohmann::json::parse(*text, nullptr, false);
        if (shared.is_object() && shared.value("started_unix", int64_t{0}) > s.value("started_unix", int64_t{0}))
          s = std::move(shared);
      }
      if (s.value("running", false)) {
        auto holder = db::leaseHolder(*db, kLease, unixNow());
        if (holder && holder->empty()) {
          s["running"] = false;
          s["done"] = true;
          s["err"] = "导入任务所在的实例已停止，任务未完成";
        }
      }
    }
  }
  int64_t started = s.value("started_unix", int64_t{0});
  s.erase("started_unix");
  if (started > 0) s["seconds"] = std::max<int64_t>(0, unixNow() - started);
  return s;
}

void waitForJob() {
  JobRecord& j = job();
  std::unique_lock lock(j.mu);
  j.ended.wait(lock, [&] { return !j.running && !j.settling; });
}

}  // namespace mq::migrate
