/*
 * Runs the timed jobs of loaded apps, one detached thread per job. startJobs files a fresh
 * StopSignal for the app's folder in gJobs, and each thread loops in runTicker on that signal
 * until stopJobs fires it. At each tick jobTurn asks the shared database lease whether this
 * instance runs the job, and only then does runJob call the job's function on the app's worker and
 * record the outcome.
 */
#include "apps/jobs.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>

#include "apps/runtime.h"
#include "core/clock.h"
#include "core/log.h"
#include "db/shared_state.h"

namespace mq::apps {
namespace {

std::mutex gJobsMu;
std::map<std::string, std::shared_ptr<StopSignal>, std::less<>> gJobs;

}  // namespace

void StopSignal::fire() {
  {
    std::lock_guard lk(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::waitUntil(Clock::time_point t) {
  std::unique_lock lk(mu_);
  return cv_.wait_until(lk, t, [&] { return fired_; });
}

void runTicker(std::chrono::nanoseconds period, StopSignal& stop, const std::function<void()>& run) {
  auto next = Clock::now() + period;
  while (!stop.waitUntil(next)) {
    run();
    auto now = Clock::now();
    next += period;
    // With period 10 s and a run ending at 35 s, next goes from 10 s to 20 s and then skips to 30
    // s; that tick is already due, so exactly one catch-up run follows at once.
    if (next <= now) next += ((now - next) / period) * period;  // one tick stays pending
  }
}

void stopJobs(std::string_view folder) {
  std::shared_ptr<StopSignal> s;
  {
    std::lock_guard lk(gJobsMu);
    auto it = gJobs.find(folder);
    if (it == gJobs.end()) return;
    // The signal is taken out and erased under the lock, but fired only after the lock is
    // released.
    s = std::move(it->second);
    gJobs.erase(it);
  }
  s->fire();
}

void startJobs(const AppRef& app) {
  if (app->regs.Jobs.empty()) return;
  // Stopping first ends any tickers from an earlier start of the same folder before its entry is
  // replaced.
  stopJobs(app->Dir());
  auto stop = std::make_shared<StopSignal>();
  {
    std::lock_guard lk(gJobsMu);
    gJobs[app->Dir()] = stop;
  }
  for (size_t i = 0; i < app->regs.Jobs.size(); ++i) {
    std::thread([app, stop, i] {
      const JobReg& job = app->regs.Jobs[i];
      runTicker(job.Every, *stop, [&] {
        if (jobTurn(app->slug(), job)) runJob(*app, job);
      });
    }).detach();
  }
  logInfo("插件 {} 已注册 {} 个定时任务", app->slug(), app->regs.Jobs.size());
}

bool jobTurn(std::string_view slug, const JobReg& job) {
  auto db = db::current();
  if (!db) return true;
  // A job every 10 s gets a 12 s lease (10 + max(2, 2)), and one every 60 s gets 75 s; sub-second
  // periods round up to 1 s.
  const int64_t period = std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(job.Every).count());
  const int64_t seconds = period + std::max<int64_t>(2, period / 4);
  auto got = db::takeLease(*db, fmt::format("job:{}:{}", slug, job.Name).substr(0, 64), db::instanceId(), seconds,
                           unixNow());
  if (!got) logWarn("插件 {} 定时任务 {} 的租约读取失败: {}", slug, job.Name, got.error().message());
  return got && *got;
}

void runJob(const App& app, const JobReg& job) {
  if (!app.open()) return;
  auto start = Clock::now();
  std::string fn = job.Fn;
  auto r = app.worker->Do(app.spec->budget(), [fn](Runtime& rt) {
    rt.cur.reset();
    return rt.callFn(fn, {});
  });
  auto elapsed = Clock::now() - start;
  Host host = currentHost();
  if (!r) {
    if (host.logRow) host.logRow(app.slug(), "job:" + job.Name, "执行失败: " + r.error().message(), elapsed);
    noteFailure(app, r.error());
    return;
  }
  noteSuccess(app);
  if (host.logRow) host.logRow(app.slug(), "job:" + job.Name, "执行完成", elapsed);
}

}  // namespace mq::apps
