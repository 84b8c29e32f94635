#pragma once
// Timed jobs of loaded apps. Each job has a thread of its own that ticks at
// the job's period: the first run one full period after the start; a run
// that lasts longer than the period leaves at most one tick pending, later
// ones are dropped. The stop signals are filed per plugin folder under a
// lock of their own; stopping a folder ends all its tickers at their next
// wake-up (a run in progress finishes first).
//
// Several instances on one database load the same apps, so each tick first
// asks `jobTurn`: the job's lease "job:<slug>:<name>" (db/shared_state.h)
// is held by the instance that runs it and renewed at its ticks; the
// others' ticks find it held and skip. The lease lasts one period plus a
// margin (a quarter period, at least 2 s), so the holder's next tick renews
// it before it lapses even when ticks drift or the clock's second turns.
// When the holder stops, the lease lapses within that time and the next
// tick elsewhere takes it, so the job runs once per period in total, not
// once per instance. The holder is this process's db::instanceId(), which
// the service logs at start.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "apps/registry.h"

namespace mq::apps {

class StopSignal {
 public:
  void fire();
  // Waits until `t` or the signal; true when the signal fired.
  bool waitUntil(Clock::time_point t);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

// Calls `run` at every tick of `period` until `stop` fires.
void runTicker(std::chrono::nanoseconds period, StopSignal& stop, const std::function<void()>& run);

// Stops the folder's jobs still running, then starts one ticker per job of
// the app (nothing when it has none).
// Whether this instance runs the job at this tick (true without a
// database; false when the lease cannot be read).
bool jobTurn(std::string_view slug, const JobReg& job);

void startJobs(const AppRef& app);
void stopJobs(std::string_view folder);

}  // namespace mq::apps
