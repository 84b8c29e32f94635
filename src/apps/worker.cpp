/*
 * Runs every call of an app on one pthread of its own that owns the app's script runtime, while
 * callers queue work and wait for it. Start spawns the thread and blocks until the runtime is made
 * or has failed. Call queues a Call, bounded by kQueueCapacity. The loop runs the calls in order
 * and sets the shared CallGate (reason, deadline, running id), so that interrupt stops only the
 * call now running. Meanwhile the caller samples resident memory and interrupts on overrun or
 * deadline. Close wakes both sides; the loop then destroys the runtime and fails what is still
 * queued.
 */
#include "apps/worker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "apps/runtime.h"
#include "core/metrics.h"

namespace mq::apps {
namespace {

#if defined(__SANITIZE_ADDRESS__)
// Instrumented frames are several times larger.
constexpr size_t kStackBytes = size_t{64} << 20;
constexpr size_t kStackMargin = size_t{8} << 20;
#else
constexpr size_t kStackBytes = size_t{8} << 20;
// The runtime's stack quota is the stack size less this margin, 8 MiB − 512 KiB = 7.5 MiB, so the
// engine reports too much recursion before the thread's real stack runs out.
constexpr size_t kStackMargin = size_t{512} << 10;
#endif

// How often a waiting caller looks at the memory of its running call.
constexpr auto kMemorySample = std::chrono::milliseconds(10);

// Abandoned is set by a caller whose deadline passed while its call was still queued; the loop
// then skips that call.
enum class CallState { Queued, Running, Done, Abandoned };

}  // namespace

// Shared by the caller and the worker; `m` guards state, startRss and result, and `cv` wakes the
// caller when the call is Done.
struct Worker::Call {
  uint64_t id = 0;
  CallFn fn;
  std::mutex m;
  std::condition_variable cv;
  CallState state = CallState::Queued;
  size_t startRss = 0;
  Clock::time_point deadline{};
  Result<Value> result;
};

// The second statm field is resident pages, multiplied here by the page size. Any failure returns
// 0, and a 0 never passes the `rss > startRss` checks.
size_t residentBytes() {
  // Read at every call of every app: one descriptor kept open for the
  // process (a fresh open walks the /proc path each time) and read from
  // its start, which makes the kernel write the figures anew.
  static const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[128];
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  buf[n] = 0;
  unsigned long long size = 0, resident = 0;
  if (std::sscanf(buf, "%llu %llu", &size, &resident) != 2) return 0;
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

Worker::Worker(std::shared_ptr<const AppSpec> spec) : spec_(std::move(spec)) {}

// Start's shared_ptr keeps the Worker alive while the thread gets its raw pointer, and the
// destructor joins that thread.
Result<std::shared_ptr<Worker>> Worker::Start(std::shared_ptr<const AppSpec> spec) {
  InitEngine();
  std::shared_ptr<Worker> w(new Worker(std::move(spec)));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackBytes);
  int rc = pthread_create(&w->thread_, &attr, &Worker::threadMain, w.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail("无法启动插件执行线程");
  w->started_ = true;
  std::unique_lock lk(w->mu_);
  // loop sets readyDone_ whether or not the runtime was made.
  w->ready_.wait(lk, [&] { return w->readyDone_; });
  if (w->startError_) {
    Error e = *w->startError_;
    lk.unlock();
    // The thread has already returned from loop, so this join does not block for long; clearing
    // started_ keeps the destructor from joining it again.
    pthread_join(w->thread_, nullptr);
    w->started_ = false;
    return std::unexpected(e);
  }
  return w;
}

void* Worker::threadMain(void* self) {
  static_cast<Worker*>(self)->loop();
  return nullptr;
}

void Worker::loop() {
  // The context is bound to the thread that makes it, so it is created here, not in Start.
  auto made = Runtime::create(spec_, gate_, kStackBytes - kStackMargin);
  {
    std::lock_guard lk(mu_);
    if (!made) startError_ = made.error();
    readyDone_ = true;
  }
  if (!made) {
    ready_.notify_all();
    return;
  }
  rt_ = std::move(*made);
  {
    // interrupt reads cx_ under cxMu_ from other threads, so it sees either the live context or
    // null.
    std::lock_guard lk(cxMu_);
    cx_ = rt_->cx();
  }
  ready_.notify_all();

  for (;;) {
    std::shared_ptr<Call> c;
    {
      std::unique_lock lk(mu_);
      notEmpty_.wait(lk, [&] { return closed_ || !queue_.empty(); });
      // Calls still queued on close are failed after the loop, not run.
      if (closed_) break;
      c = std::move(queue_.front());
      queue_.pop_front();
    }
    notFull_.notify_one();
    {
      std::lock_guard lk(c->m);
      if (c->state == CallState::Abandoned) continue;
      c->state = CallState::Running;
      c->startRss = residentBytes();
    }
    // The running id is stored last. A stale `kill` from an earlier call never matches it, because
    // ids only grow.
    gate_.reason.store(static_cast<int>(StopReason::None));
    gate_.deadlineNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(c->deadline.time_since_epoch()).count());
    gate_.running.store(c->id);
    Result<Value> r;
    try {
      r = c->fn(*rt_);
    } catch (const std::exception& e) {
      r = fail(std::string("插件脚本异常: ") + e.what());
    } catch (...) {
      r = fail("插件脚本异常: 未知错误");
    }
    // Drops the promise jobs of a terminated call before the next call can see them.
    rt_->afterCall();
    // Calls that end between two of the caller's samples are measured here
    // (one read of a descriptor kept open).
    if (r && spec_->memoryBytes > 0) {
      size_t rss = residentBytes();
      if (rss > c->startRss && rss - c->startRss > spec_->memoryBytes) r = fail(kMemoryMessage);
    }
    // Zero means idle, so a late interrupt or Close finds nothing to stop.
    gate_.running.store(0);
    gate_.deadlineNs.store(0);
    {
      std::lock_guard lk(c->m);
      c->state = CallState::Done;
      c->result = std::move(r);
    }
    c->cv.notify_all();
  }

  {
    // Cleared before the runtime is destroyed, so interrupt never touches a dead context.
    std::lock_guard lk(cxMu_);
    cx_ = nullptr;
  }
  rt_.reset();
  std::deque<std::shared_ptr<Call>> left;
  {
    std::lock_guard lk(mu_);
    left.swap(queue_);
  }
  for (auto& c : left) {
    {
      std::lock_guard lk(c->m);
      c->state = CallState::Done;
      c->result = fail(kClosedMessage);
    }
    c->cv.notify_all();
  }
}

void Worker::interrupt(uint64_t callId, StopReason why) {
  std::lock_guard lk(cxMu_);
  // An id of zero means no call is running.
  if (!cx_ || callId == 0) return;
  gate_.reason.store(static_cast<int>(why));
  gate_.kill.store(callId);
  JS_RequestInterruptCallback(cx_);
}

bool Worker::onWorkerThread() const { return started_ && pthread_equal(pthread_self(), thread_); }

// Every call of every app is counted here, with the time its caller waited
// (queue included: that is what the site's request spent on it).
Result<Value> Worker::Do(Clock::time_point deadline, CallFn fn) {
  const auto started = Clock::now();
  auto r = call(deadline, std::move(fn));
  metrics::add(metrics::Counter::AppCalls);
  if (!r) metrics::add(metrics::Counter::AppFailures);
  metrics::add(metrics::Counter::AppCallMicros,
               static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count()));
  return r;
}

Result<Value> Worker::call(Clock::time_point deadline, CallFn fn) {
  if (Closed()) return fail(kClosedMessage);
  // Waiting on the worker's own queue from its own thread would never return.
  if (onWorkerThread()) return fail("插件调用不能在自身执行线程上嵌套");
  auto call = std::make_shared<Call>();
  call->fn = std::move(fn);
  call->deadline = deadline;
  {
    std::unique_lock lk(mu_);
    // A timeout fails only if the queue is still full; a slot freed at the deadline still admits
    // the call.
    while (!closed_ && queue_.size() >= kQueueCapacity)
      if (notFull_.wait_until(lk, deadline) == std::cv_status::timeout && !closed_ &&
          queue_.size() >= kQueueCapacity)
        return fail(kDeadlineMessage);
    if (closed_) return fail(kClosedMessage);
    // Ids start at 1, which keeps 0 free to mean idle.
    call->id = ++seq_;
    queue_.push_back(call);
  }
  notEmpty_.notify_one();

  std::unique_lock cl(call->m);
  bool memoryStopped = false;
  for (;;) {
    if (call->state == CallState::Done) return std::move(call->result);
    auto now = Clock::now();
    if (now >= deadline) break;
    // memoryStopped limits this to one interrupt; the caller then waits for the call to finish or
    // for the deadline.
    if (call->state == CallState::Running && !memoryStopped) {
      size_t rss = residentBytes();
      if (rss > call->startRss && rss - call->startRss > spec_->memoryBytes) {
        memoryStopped = true;
        cl.unlock();
        interrupt(call->id, StopReason::Memory);
        cl.lock();
        continue;
      }
    }
    // Queued calls are looked at again too: the worker does not wake the
    // caller when it starts the call, and the watchdog must see it run.
    if (call->state != CallState::Done) call->cv.wait_until(cl, std::min(deadline, now + kMemorySample));
  }
  // A call the worker never started is marked Abandoned so the loop skips it.
  if (call->state == CallState::Queued) {
    call->state = CallState::Abandoned;
    return fail(kDeadlineMessage);
  }
  cl.unlock();
  interrupt(call->id, StopReason::Deadline);
  cl.lock();
  // Gives the worker kStopGrace to stop the call; whatever it returns, the caller gets the
  // deadline error.
  call->cv.wait_for(cl, kStopGrace, [&] { return call->state == CallState::Done; });
  return fail(kDeadlineMessage);
}

bool Worker::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void Worker::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  notEmpty_.notify_all();
  notFull_.notify_all();
  // Stops the running call, if there is one; with none running, the id is 0 and interrupt does
  // nothing.
  interrupt(gate_.running.load(), StopReason::Closed);
}

Worker::~Worker() {
  Close();
  if (!started_) return;
  // A Worker destroyed on its own thread cannot join itself, so that thread is detached instead.
  if (onWorkerThread()) pthread_detach(thread_);
  else pthread_join(thread_, nullptr);
}

}  // namespace mq::apps
