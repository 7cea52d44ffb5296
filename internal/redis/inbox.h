// The delivery queue between a subscription's thread and its Receive, shared by the three
// kinds of subscription (a pattern, a set of channels, sharded channels on a cluster).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/core/context.h"
#include "internal/core/log.h"
#include "internal/metrics/metrics.h"
#include "internal/redis/subscription.h"

namespace redis::detail {

// The delivery queue between a subscription's thread and its Receive.
class Inbox {
 public:
  Inbox(size_t size, std::chrono::milliseconds wait) : size(size), wait(wait) {}

  // Waits for room up to the delivery wait; a message that still finds no room is dropped.
  void Deliver(Message msg) {
    metrics::Get().pubsubReceived.Inc();
    std::unique_lock lock(mu);
    bool room = cv.wait_for(lock, wait, [&] { return closed || queue.size() < size; });
    if (closed) return;
    if (!room) {
      lock.unlock();
      metrics::Get().pubsubDropped.Inc();
      core::log::Error("redis: pubsub delivery queue full, message dropped",
                       {{"channel", msg.channel}});
      return;
    }
    queue.push_back(std::move(msg));
    cv.notify_all();
  }

  std::optional<Message> Receive(const Context& ctx, const std::shared_ptr<void>& owner) {
    std::weak_ptr<void> weak = owner;
    core::CancelHook wake(ctx, [this, weak] {
      if (auto alive = weak.lock()) {
        std::lock_guard lock(mu);
        cv.notify_all();
      }
    });
    auto deadline = ctx.Deadline();
    std::unique_lock lock(mu);
    while (true) {
      if (closed) return std::nullopt;
      if (!queue.empty()) {
        Message m = std::move(queue.front());
        queue.pop_front();
        cv.notify_all();  // room for a waiting delivery
        return m;
      }
      if (ctx.Done()) return std::nullopt;
      if (deadline) {
        cv.wait_until(lock, *deadline);
      } else {
        cv.wait(lock);
      }
    }
  }

  void Close() {
    {
      std::lock_guard lock(mu);
      closed = true;
      queue.clear();
    }
    cv.notify_all();
  }

 private:
  const size_t size;
  const std::chrono::milliseconds wait;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Message> queue;  // guarded by mu
  bool closed = false;        // guarded by mu
};

}  // namespace redis::detail
