// What the three kinds of subscription (a pattern, a set of channels, sharded channels on a
// cluster) share: the delivery queue between a subscription's thread and its Receive, and the
// reading of a subscribed-mode push.
#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/log.h"
#include "internal/metrics/metrics.h"
#include "internal/redis/subscription.h"

namespace redis::detail {

// The kind of a subscribed-mode push ("pmessage", "smessage", "pong", ...), lower case.
inline std::string KindOf(const Reply& r) {
  if (r.type != Reply::Type::array || r.elements.empty()) return "";
  std::string k = r.elements[0].str;
  std::transform(k.begin(), k.end(), k.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return k;
}

// The delivery queue between a subscription's thread and its Receive. Messages go in and come
// out as runs: what one read of the socket parsed is one lock and one wake-up, and the reader
// takes everything queued at once.
class Inbox {
 public:
  // With a hand-over, runs go to it and not into the queue; `life` ends with the subscription.
  Inbox(size_t size, std::chrono::milliseconds wait, HandOver handOver = {},
        Context life = Context::Background())
      : size(size), wait(wait), handOver(std::move(handOver)), life(std::move(life)) {}

  // Queues the run in its order and leaves it empty. While the queue is full, each message
  // left waits for room up to the delivery wait, as on its own it would, and is dropped with
  // the error line if none comes. With a hand-over the run waits there for as long, and what
  // it leaves is dropped the same way.
  void Deliver(std::vector<Message>& run) {
    if (run.empty()) return;
    metrics::Get().pubsubReceived.Inc(run.size());
    if (handOver) {
      auto [until, cancel] = core::WithTimeout(life, wait);
      handOver(run, until);
      cancel();
      if (!life.Done()) {
        for (const Message& msg : run) dropped(msg);
      }
      run.clear();
      return;
    }
    std::unique_lock lock(mu);
    bool added = false;
    for (Message& msg : run) {
      if (closed) break;
      if (queue.size() >= size) {
        // What is in already goes to the reader now, not after the wait.
        if (added) cv.notify_all();
        added = false;
        bool room = cv.wait_for(lock, wait, [&] { return closed || queue.size() < size; });
        if (closed) break;
        if (!room) {
          lock.unlock();
          dropped(msg);
          lock.lock();
          continue;
        }
      }
      queue.push_back(std::move(msg));
      added = true;
    }
    if (added) cv.notify_all();
    run.clear();
  }

  // Every message queued, at least one, in `out` (what it held is replaced); false when ctx
  // ends or the inbox was closed first.
  bool ReceiveMany(const Context& ctx, const std::shared_ptr<void>& owner,
                   std::vector<Message>& out) {
    out.clear();
    std::optional<core::CancelHook> wake;  // outlives the lock: its removal may wait for it
    std::unique_lock lock(mu);
    if (!waitForAny(ctx, owner, lock, wake)) return false;
    out.swap(queue);
    cv.notify_all();  // room for a waiting delivery
    return true;
  }

  std::optional<Message> Receive(const Context& ctx, const std::shared_ptr<void>& owner) {
    std::optional<core::CancelHook> wake;
    std::unique_lock lock(mu);
    if (!waitForAny(ctx, owner, lock, wake)) return std::nullopt;
    Message m = std::move(queue.front());
    queue.erase(queue.begin());
    cv.notify_all();  // room for a waiting delivery
    return m;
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
  static void dropped(const Message& msg) {
    metrics::Get().pubsubDropped.Inc();
    core::log::Error("redis: pubsub delivery queue full, message dropped",
                     {{"channel", msg.channel}});
  }

  // With `lock` held: true once something is queued, false when ctx ended or closed first.
  // Only a wait arms `wake`, so that a busy reader costs no registration.
  bool waitForAny(const Context& ctx, const std::shared_ptr<void>& owner,
                  std::unique_lock<std::mutex>& lock, std::optional<core::CancelHook>& wake) {
    if (closed) return false;
    if (!queue.empty()) return true;
    lock.unlock();
    std::weak_ptr<void> weak = owner;
    wake.emplace(ctx, [this, weak] {
      if (auto alive = weak.lock()) {
        std::lock_guard l(mu);
        cv.notify_all();
      }
    });
    auto deadline = ctx.Deadline();
    lock.lock();
    while (true) {
      if (closed) return false;
      if (!queue.empty()) return true;
      if (ctx.Done()) return false;
      if (deadline) {
        cv.wait_until(lock, *deadline);
      } else {
        cv.wait(lock);
      }
    }
  }

  const size_t size;
  const std::chrono::milliseconds wait;
  const HandOver handOver;
  const Context life;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Message> queue;  // guarded by mu
  bool closed = false;         // guarded by mu
};

}  // namespace redis::detail
