#include "internal/authz/authorize_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace pusher {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A pairs query the test can hold: "h" is a member of every network but "n2", and "broken"
// makes the whole query fail. Each call's pairs are recorded.
struct HeldQuery {
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false;
  int running = 0;
  std::vector<Pairs> calls;

  PairsCheck check() {
    return [this](const core::Context&, const Pairs& asked) -> core::Result<std::vector<bool>> {
      std::unique_lock lock(mu);
      calls.push_back(asked);
      ++running;
      cv.notify_all();
      cv.wait(lock, [&] { return !holding; });
      --running;
      std::vector<bool> out;
      for (const auto& [n, h] : asked) {
        if (n == "broken") return core::Fail("connection refused");
        out.push_back(h == "h" && n != "n2");
      }
      return out;
    };
  }
  void Release() {
    std::lock_guard lock(mu);
    holding = false;
    cv.notify_all();
  }
  bool WaitRunning(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return running == n; });
  }
};

// Deliveries, each run at once on the caller's thread and counted.
struct Outcomes {
  std::mutex mu;
  std::condition_variable cv;
  int deliveries = 0;
  std::vector<std::pair<std::string, core::Status>> got;  // channel, outcome

  AuthorizeQueue::Deliver deliver() {
    return [this](std::function<void()> task) {
      task();
      std::lock_guard lock(mu);
      ++deliveries;
      cv.notify_all();
    };
  }
  AuthorizeQueue::Done done(std::string channelID) {
    return [this, channelID](const core::Status& st) {
      std::lock_guard lock(mu);
      got.emplace_back(channelID, st);
    };
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= n; });
  }
};

// A queue's surroundings: a membership check that holds until released, and the outcomes.
class AuthorizeQueueTest : public ::testing::Test {
 protected:
  AuthorizeQueueTest() { query.holding = true; }
  HeldQuery query;
  Outcomes outcomes;
  Authorizer authorizer{nullptr, nullptr, query.check()};
  const core::Context ctx = core::Context::Background();
};

// Requests queued while a query runs go into the next query together, each pair once, and
// their outcomes come back in one delivery, each as Authorize decides it; a query that fails
// fails each request that waited on it, and a form refused without a query stays refused.
TEST_F(AuthorizeQueueTest, WaitingRequestsShareOneQueryAndOneDelivery) {
  AuthorizeQueue queue(&authorizer, outcomes.deliver(), &ctx, 1);

  queue.Authorize("network:n1", "h", outcomes.done("first"));
  ASSERT_TRUE(query.WaitRunning(1));
  const std::vector<std::pair<std::string, std::string>> waiting = {
      {"network:n1", "h"}, {"stream:n1:a", "h"}, {"network:n2", "h"},
      {"network:n1", "x"}, {"stream:n1", "h"},   {"network:n3", "h"}};
  for (const auto& [ch, h] : waiting) queue.Authorize(ch, h, outcomes.done(ch + "/" + h));
  query.Release();
  ASSERT_TRUE(outcomes.WaitFor(1 + waiting.size()));
  {
    std::lock_guard lock(query.mu);
    ASSERT_EQ(query.calls.size(), 2u);
    EXPECT_EQ(query.calls[1], (Pairs{{"n1", "h"}, {"n2", "h"}, {"n1", "x"}, {"n3", "h"}}));
  }
  std::lock_guard lock(outcomes.mu);
  EXPECT_EQ(outcomes.deliveries, 2);
  ASSERT_EQ(outcomes.got.size(), 1 + waiting.size());
  const std::vector<std::pair<std::string, bool>> want = {
      {"first", true},         {"network:n1/h", true},  {"stream:n1:a/h", true},
      {"network:n2/h", false}, {"network:n1/x", false}, {"stream:n1/h", false},
      {"network:n3/h", true}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(outcomes.got[i].first, want[i].first);
    EXPECT_EQ(outcomes.got[i].second.has_value(), want[i].second) << want[i].first;
    if (!want[i].second) {
      EXPECT_TRUE(outcomes.got[i].second.error() == ErrUnauthorized) << want[i].first;
    }
  }
}

TEST_F(AuthorizeQueueTest, AFailedQueryFailsEachRequestThatWaitedOnIt) {
  AuthorizeQueue queue(&authorizer, outcomes.deliver(), &ctx, 1);
  queue.Authorize("network:n1", "h", outcomes.done("first"));
  ASSERT_TRUE(query.WaitRunning(1));
  for (const char* ch : {"network:n1", "network:broken", "stream:n3:x", "Network:n1"}) {
    queue.Authorize(ch, "h", outcomes.done(ch));
  }
  query.Release();
  ASSERT_TRUE(outcomes.WaitFor(5));
  std::lock_guard lock(outcomes.mu);
  EXPECT_TRUE(outcomes.got[0].second.has_value());
  for (size_t i = 1; i < 4; ++i) {
    ASSERT_FALSE(outcomes.got[i].second.has_value()) << outcomes.got[i].first;
    EXPECT_EQ(outcomes.got[i].second.error().Text(), "connection refused");
  }
  ASSERT_FALSE(outcomes.got[4].second.has_value());
  EXPECT_TRUE(outcomes.got[4].second.error() == ErrUnauthorized);
}

// Requests still queued when the queue goes are decided before it is gone: their callers are
// waiting for an answer.
TEST_F(AuthorizeQueueTest, GoingDecidesWhatIsQueued) {
  {
    AuthorizeQueue queue(&authorizer, outcomes.deliver(), &ctx, 1);
    queue.Authorize("network:n1", "h", outcomes.done("a"));
    ASSERT_TRUE(query.WaitRunning(1));
    queue.Authorize("network:n1", "h", outcomes.done("b"));
    query.Release();
  }
  std::lock_guard lock(outcomes.mu);
  EXPECT_EQ(outcomes.got.size(), 2u);
}

}  // namespace
}  // namespace pusher
