#pragma once
// The executor of one app: a thread of its own (explicit stack size, the
// context's native stack quota set from it) that owns the app's runtime and
// runs queued calls one at a time, in order.
//
// Do(deadline, fn) queues fn (at most 64 waiting calls; past that the caller
// waits for room until its deadline) and waits for its reply:
//  - every call carries its own deadline; when it passes while the call
//    still waits in the queue, the call is marked abandoned and the worker
//    skips it; when it passes while the call runs, only that call is
//    interrupted (never the next one), the caller waits at most 800 ms more
//    for the interrupt to take effect, and fails with "context deadline
//    exceeded";
//  - while the call runs, the caller samples the process's resident memory
//    every 10 ms (also while the call still waits in the queue, so the
//    first sample follows its start by at most that); growth past the app's
//    memory budget since the call began interrupts it ("插件内存超出限制").
//    A call too short for a sample is measured by the worker when it ends:
//    one that grew past the budget fails with the same message. The sample
//    is process-wide, so a call running beside another app's large
//    allocation may be blamed too;
//  - a C++ exception escaping host code becomes "插件脚本异常: <what>".
// Close() is idempotent: it refuses new calls, interrupts the running call,
// and fails every queued one with "插件运行时已关闭". The runtime is destroyed
// on the worker thread; the destructor joins it.
//
// Do must not be called from the worker's own thread (it would wait for
// itself); such a call fails at once. Call closures must not own the worker
// (or an app holding it): the last owner must drop it off the worker thread.
// Close before dropping; the destructor closes and joins.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>

#include "apps/app.h"
#include "apps/gate.h"
#include "core/error.h"
#include "core/value.h"

struct JSContext;

namespace mq::apps {

class Runtime;
using Clock = std::chrono::steady_clock;
using CallFn = std::function<Result<Value>(Runtime&)>;

inline constexpr size_t kQueueCapacity = 64;
inline constexpr auto kStopGrace = std::chrono::milliseconds(800);

class Worker {
 public:
  // Starts the thread and makes the runtime on it; fails with the runtime's
  // error (the thread is then gone).
  static Result<std::shared_ptr<Worker>> Start(std::shared_ptr<const AppSpec> spec);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  Result<Value> Do(Clock::time_point deadline, CallFn fn);
  Result<Value> Do(std::chrono::milliseconds budget, CallFn fn) { return Do(Clock::now() + budget, std::move(fn)); }
  bool Closed() const;
  void Close();
  const AppSpec& spec() const { return *spec_; }
  bool onWorkerThread() const;

 private:
  struct Call;
  explicit Worker(std::shared_ptr<const AppSpec> spec);
  static void* threadMain(void* self);
  void loop();
  void interrupt(uint64_t callId, StopReason why);
  Result<Value> call(Clock::time_point deadline, CallFn fn);

  std::shared_ptr<const AppSpec> spec_;
  CallGate gate_;
  pthread_t thread_{};
  bool started_ = false;

  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_, ready_;
  std::deque<std::shared_ptr<Call>> queue_;
  bool closed_ = false;
  bool readyDone_ = false;
  std::optional<Error> startError_;
  uint64_t seq_ = 0;

  // Guards the context pointer against destruction during an interrupt
  // request from another thread.
  std::mutex cxMu_;
  JSContext* cx_ = nullptr;
  std::unique_ptr<Runtime> rt_;  // touched only on the worker thread
};

// The process's resident set in bytes (0 when it cannot be read).
size_t residentBytes();

}  // namespace mq::apps
