// Webhook deliveries against a receiver on a free loopback port: what one
// POST carries, which failures are reported and which are dropped quietly,
// and the bounded queue that keeps a burst from costing a thread each.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "ai/stub_peer.h"
#include "plugin/webhooks.h"

using namespace mq;
using namespace mq::plugin;
using mq::ai::testing::StubPeer;
using mq::ai::testing::StubReply;

TEST(Webhook, PostsTheBodyWithTheEventHeader) {
  StubPeer peer([](const auto&) { return StubReply(500, "ignored"); });
  ASSERT_TRUE(PostWebhook(Delivery{peer.base() + "/hook?x=1", "post_created", R"({"post_id":7})"}));
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/hook?x=1");
  EXPECT_EQ(reqs[0].headers["x-moonquill-event"], "post_created");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  EXPECT_EQ(reqs[0].body, R"({"post_id":7})");
}

TEST(Webhook, FailuresAreReportedUnusableTargetsDroppedQuietly) {
  StubPeer silent([](const auto&) { return StubReply(200, "", std::chrono::seconds(30)); });
  auto late = PostWebhook(Delivery{silent.base() + "/", "e", "{}"}, std::chrono::milliseconds(200));
  EXPECT_FALSE(late);
  EXPECT_EQ(silent.requests().size(), 1u);

  int port = 0;
  {
    StubPeer gone([](const auto&) { return StubReply(); });
    port = std::stoi(gone.base().substr(gone.base().rfind(':') + 1));
  }
  EXPECT_FALSE(PostWebhook(Delivery{"http://127.0.0.1:" + std::to_string(port) + "/", "e", "{}"}));

  StubPeer peer([](const auto&) { return StubReply(); });
  for (const Delivery& d : {Delivery{"ftp://127.0.0.1/x", "e", "{}"}, Delivery{"not a url", "e", "{}"},
                            Delivery{peer.base() + "/", "e\r\nX-Evil: 1", "{}"}, Delivery{"", "e", "{}"}})
    EXPECT_TRUE(PostWebhook(d)) << d.url << " " << d.event;
  EXPECT_TRUE(peer.requests().empty());
}

TEST(Webhook, QueueHoldsAtMostItsCapacity) {
  std::mutex mu;
  std::condition_variable cv;
  bool busy = false, release = false;
  std::vector<std::string> sent;
  {
    WebhookQueue q(2, 1, [&](const Delivery& d) {
      std::unique_lock lock(mu);
      busy = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      sent.push_back(d.event);
    });
    ASSERT_TRUE(q.push({"u", "1", ""}));
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return busy; });  // the only worker is held by the first delivery
    }
    EXPECT_TRUE(q.push({"u", "2", ""}));
    EXPECT_TRUE(q.push({"u", "3", ""}));
    EXPECT_FALSE(q.push({"u", "4", ""}));
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
  }  // the queue stops: what still waits is dropped, the worker is joined
  EXPECT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), "1");
  EXPECT_LE(sent.size(), 3u);
}
