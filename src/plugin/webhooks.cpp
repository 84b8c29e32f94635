/*
 * Sends webhook deliveries as bounded HTTP POSTs and runs them on a fixed pool of worker threads
 * fed by a capped queue. EnqueueWebhook builds one process-wide WebhookQueue on first use. Its
 * workers call deliver, which calls PostWebhook and logs a warning when it fails. push, run and
 * the destructor share State under one mutex. The destructor sets stop, wakes every worker and
 * joins them, so any delivery still waiting is discarded.
 */
#include "plugin/webhooks.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/curl.h"
#include "core/log.h"

namespace mq::plugin {
namespace {

constexpr long kMaxRedirects = 3;
constexpr size_t kMaxAnswerBytes = 64 << 10;

// Counts answer bytes into the size_t given as WRITEDATA. Returning 0 once the total passes 64 KiB
// makes libcurl stop with CURLE_WRITE_ERROR, which PostWebhook treats as success.
size_t discard(char*, size_t size, size_t n, void* seen) {
  auto* total = static_cast<size_t*>(seen);
  *total += size * n;
  return *total > kMaxAnswerBytes ? 0 : size * n;
}

// Rejects empty text and any control byte (below 0x20, or DEL), so a CR or LF in the event name
// cannot start a new header line.
bool headerSafe(std::string_view v) {
  for (unsigned char c : v)
    if (c < 0x20 || c == 0x7f) return false;
  return !v.empty();
}

void deliver(const Delivery& d) {
  if (auto st = PostWebhook(d); !st) logWarn("插件 Webhook {} 失败: {}", d.event, st.error().message());
}

}  // namespace

Status PostWebhook(const Delivery& d, std::chrono::milliseconds limit) {
  // An address or event name that cannot make a request is dropped quietly.
  if (!headerSafe(d.event) || !headerSafe(d.url)) return {};
  if (curl::globalInit() != CURLE_OK) return fail("libcurl 初始化失败");
  curl::Easy easy(curl_easy_init());
  if (!easy) return fail("libcurl 句柄创建失败");
  CURL* c = easy.get();
  curl::Slist headers;
  if (!curl::append(headers, "Content-Type: application/json") ||
      !curl::append(headers, "X-MoonQuill-Event: " + d.event) || !curl::append(headers, "Expect:"))
    return fail("内存不足");
  char errbuf[CURL_ERROR_SIZE] = {0};
  size_t seen = 0;
  // A failure to set up the request also counts as an unusable address and returns success.
  if (!curl::setHttp(c, d.url, {.timeoutMs = static_cast<long>(limit.count()), .maxRedirects = kMaxRedirects}, errbuf))
    return {};
  curl::setPost(c, d.body, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &seen);
  CURLcode rc = curl_easy_perform(c);
  // A long answer is cut on purpose: the request itself went through.
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && seen > kMaxAnswerBytes)) return {};
  // A malformed URL or unsupported scheme is dropped without error, like the header checks above.
  if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) return {};
  return fail(curl::errorText(rc, errbuf));
}

struct WebhookQueue::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Delivery> waiting;
  size_t capacity = 0;
  bool stop = false;
  std::function<void(const Delivery&)> send;
  std::vector<std::thread> workers;

  void run() {
    for (;;) {
      Delivery d;
      {
        std::unique_lock lock(mu);
        // The predicate covers spurious wakeups. stop is tested first, so workers exit even while
        // deliveries are still queued.
        cv.wait(lock, [this] { return stop || !waiting.empty(); });
        if (stop) return;
        d = std::move(waiting.front());
        waiting.pop_front();
      }
      // Sending runs outside the lock, so a slow receiver never blocks push.
      send(d);
    }
  }
};

WebhookQueue::WebhookQueue(size_t capacity, size_t workers, std::function<void(const Delivery&)> send)
    : s_(std::make_unique<State>()) {
  s_->capacity = capacity;
  s_->send = std::move(send);
  // Workers hold the raw State pointer, which stays valid because the destructor joins them before
  // s_ is freed.
  for (size_t i = 0; i < workers; ++i) s_->workers.emplace_back([s = s_.get()] { s->run(); });
}

WebhookQueue::~WebhookQueue() {
  {
    std::lock_guard lock(s_->mu);
    s_->stop = true;
  }
  s_->cv.notify_all();
  for (auto& t : s_->workers) t.join();
}

bool WebhookQueue::push(Delivery d) {
  {
    std::lock_guard lock(s_->mu);
    // With a capacity of 0, every push is rejected.
    if (s_->waiting.size() >= s_->capacity) return false;
    s_->waiting.push_back(std::move(d));
  }
  s_->cv.notify_one();
  return true;
}

void EnqueueWebhook(Delivery d) {
  // A function-local static is built once on the first call and destroyed at process exit.
  static WebhookQueue pool(kWebhookQueue, kWebhookWorkers, deliver);
  // The event name is copied before d is moved into the queue, so the warning can still use it.
  std::string event = d.event;
  if (!pool.push(std::move(d))) logWarn("插件 Webhook {} 队列已满，本次投递已丢弃", event);
}

}  // namespace mq::plugin
