// Bounded first-in-first-out queues for one consumer thread. Several queues share one
// QueueGroup (one lock, one wake-up), so the consumer can wait for any of them and take a
// random ready one. Producers on Asio coroutines wait asynchronously while a queue is full;
// producer threads wait blocking, bounded by a Context.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "internal/core/context.h"

namespace pusher {

struct QueueGroup {
  std::mutex mu;
  std::condition_variable cv;  // consumer and blocked producers wait on it
};

template <class T>
class Queue {
 public:
  Queue(std::shared_ptr<QueueGroup> group, size_t capacity)
      : group(std::move(group)), capacity(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Puts `item` into the queue and completes (on the handler's executor) once it is in:
  // at once when there is room, otherwise when the consumer has made room. Order among
  // waiting producers is kept.
  template <class Token>
  auto AsyncPush(T item, Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this](auto handler, T item) {
          std::unique_lock lock(group->mu);
          if (items.size() < capacity && waiters.empty()) {
            items.push_back(std::move(item));
            lock.unlock();
            group->cv.notify_all();
            auto ex = boost::asio::get_associated_executor(handler);
            boost::asio::post(ex, std::move(handler));
            return;
          }
          waiters.emplace_back(std::move(item), Handler(std::move(handler)));
        },
        token, std::move(item));
  }

  // Blocking form for threads: false when `ctx` ended before there was room.
  bool Push(T item, const core::Context& ctx) {
    core::CancelHook wake(ctx, [g = group] {
      std::lock_guard lock(g->mu);
      g->cv.notify_all();
    });
    std::unique_lock lock(group->mu);
    while (items.size() >= capacity || !waiters.empty()) {
      if (ctx.Done()) return false;
      group->cv.wait_for(lock, std::chrono::milliseconds(100));
    }
    items.push_back(std::move(item));
    lock.unlock();
    group->cv.notify_all();
    return true;
  }

  // Consumer side; the caller holds the group's lock.
  bool EmptyLocked() const { return items.empty(); }
  T PopLocked() {
    T out = std::move(items.front());
    items.pop_front();
    if (!waiters.empty()) {
      auto waiter = std::move(waiters.front());
      waiters.pop_front();
      items.push_back(std::move(waiter.first));
      // The consumer never runs on a producer's executor, so this never completes inline.
      boost::asio::dispatch(std::move(waiter.second));
    }
    group->cv.notify_all();  // a blocked producer may have room now
    return out;
  }
  size_t SizeLocked() const { return items.size(); }

 private:
  using Handler = boost::asio::any_completion_handler<void()>;
  std::shared_ptr<QueueGroup> group;
  const size_t capacity;
  std::deque<T> items;  // guarded by group->mu
  std::deque<std::pair<T, Handler>> waiters;  // guarded by group->mu
};

}  // namespace pusher
