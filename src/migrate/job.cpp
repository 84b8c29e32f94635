#include "migrate/job.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace mq::migrate {
namespace {

using Clock = std::chrono::steady_clock;

struct JobRecord {
  std::mutex mu;
  std::condition_variable ended;
  bool running = false;
  bool done = false;
  std::string err;
  std::optional<Stats> stats;
  bool dry = false;
  std::optional<Clock::time_point> started;
};

JobRecord& job() {
  static JobRecord r;
  return r;
}

}  // namespace

bool startJob(std::function<Outcome()> work, bool dry, const std::string& removeWhenDone) {
  JobRecord& j = job();
  {
    std::lock_guard lock(j.mu);
    if (j.running) return false;
    j.running = true;
    j.done = false;
    j.err.clear();
    j.stats.reset();
    j.dry = dry;
    j.started = Clock::now();
  }
  std::thread([work = std::move(work), removeWhenDone] {
    Outcome out = work();
    if (!removeWhenDone.empty()) ::unlink(removeWhenDone.c_str());
    JobRecord& j = job();
    std::lock_guard lock(j.mu);
    j.running = false;
    j.done = true;
    if (out.status) j.stats = std::move(out.stats);
    else j.err = out.status.error().message();  // the partial statistics are dropped
    j.ended.notify_all();
  }).detach();
  return true;
}

bool startMigrateJob(const std::string& file, const std::string& uploads, bool dry) {
  return startJob([file, uploads, dry] { return Run(file, uploads, dry, siteTarget(), false); }, dry, file);
}

bool jobRunning() {
  std::lock_guard lock(job().mu);
  return job().running;
}

nlohmann::json jobSnapshot() {
  JobRecord& j = job();
  std::lock_guard lock(j.mu);
  nlohmann::json s = {{"running", j.running}, {"done", j.done}, {"err", j.err}, {"dry_run", j.dry}};
  if (j.stats) s["stats"] = j.stats->toJSON();
  if (j.started)
    s["seconds"] = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *j.started).count();
  return s;
}

void waitForJob() {
  JobRecord& j = job();
  std::unique_lock lock(j.mu);
  j.ended.wait(lock, [&] { return !j.running; });
}

}  // namespace mq::migrate
