#pragma once
// Webhook deliveries of declarative "http" hooks: a POST of a JSON body to
// the hook's address with "Content-Type: application/json" and
// "X-MoonQuill-Event: <event>", at most kWebhookLimit in all (connecting,
// redirects and the answer included), redirects followed at most 3 times,
// http and https only. The answer is read and thrown away (at most 64 KiB).
// A delivery that fails is logged at level warn ("插件 Webhook %s 失败: %v")
// and never retried; one whose address cannot be used is dropped silently.
//
// Deliveries run on a small pool of background workers fed by a bounded
// queue, so a burst of events or a receiver that never answers costs at
// most kWebhookWorkers threads and kWebhookQueue waiting bodies: when the
// queue is full the delivery is dropped and logged. The pool starts on the
// first delivery and is stopped (waiting for deliveries under way) when the
// process ends.
//
// Threading: EnqueueWebhook and PostWebhook may be called from any thread.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "core/error.h"

namespace mq::plugin {

inline constexpr std::chrono::seconds kWebhookLimit{10};
inline constexpr size_t kWebhookWorkers = 4;
inline constexpr size_t kWebhookQueue = 256;

struct Delivery {
  std::string url, event, body;
};

// Sends one delivery now, on the calling thread.
Status PostWebhook(const Delivery& d, std::chrono::milliseconds limit = kWebhookLimit);

// A bounded queue served by worker threads, each running `send`.
class WebhookQueue {
 public:
  WebhookQueue(size_t capacity, size_t workers, std::function<void(const Delivery&)> send);
  ~WebhookQueue();  // drops what waits, joins the workers
  WebhookQueue(const WebhookQueue&) = delete;
  WebhookQueue& operator=(const WebhookQueue&) = delete;
  // False (and nothing queued) when the queue is full.
  bool push(Delivery d);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Queues a delivery on the process's pool; a full queue drops it with a
// warning.
void EnqueueWebhook(Delivery d);

}  // namespace mq::plugin
