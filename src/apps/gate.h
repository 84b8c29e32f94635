#pragma once
// What a worker and its callers share about the call that runs now, without
// the script engine's headers.
#include <atomic>
#include <cstdint>

namespace mq::apps {

// Why a running call was cut off; read by the interrupt callback and by the
// runtime when it words the error.
enum class StopReason : int { None, Deadline, Memory, Closed };

// Shared between the worker thread and callers: the call that runs now, the
// call that must stop, and why. An interrupt only ends the call whose id
// equals `kill`, so a late request never hits the next call.
struct CallGate {
  std::atomic<uint64_t> running{0};
  std::atomic<uint64_t> kill{0};
  std::atomic<int> reason{0};
  // The running call's deadline as steady-clock nanoseconds since its epoch
  // (0: none), so a native call can clip its own waits to what is left.
  std::atomic<int64_t> deadlineNs{0};

  // Whether the running call has been told to stop.
  bool stopping() const {
    uint64_t r = running.load();
    return r != 0 && kill.load() == r;
  }
};

inline constexpr const char* kClosedMessage = "插件运行时已关闭";
inline constexpr const char* kDeadlineMessage = "context deadline exceeded";
inline constexpr const char* kMemoryMessage = "插件内存超出限制";

}  // namespace mq::apps
