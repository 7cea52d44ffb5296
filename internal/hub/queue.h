// Bounded queues for one consumer thread. Several queues share one QueueGroup (one lock, one
// wake-up, one order of turns), so the consumer can wait for any of them and take the entry
// whose turn is first across all of them. Producers on Asio coroutines wait asynchronously
// while a queue is full; producer threads wait blocking, bounded by a Context.
//
// An entry may name the producer it counts against (QueueShareOf). Such a producer's entries
// take turns with everyone else's: its first waiting entry has the current turn, its second the
// next, and so on (one that has nothing waiting starts again at the current turn), so an entry that
// goes in waits behind at most one entry of each other producer, however many they hold (fair
// queueing by start time). Entries that count against nobody take the current turn. Within a turn,
// and for each producer, the order of entry is kept. A producer's entries in the group are also
// bounded apart from the room, so that one that pushes without pause cannot fill the room.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/core/context.h"

namespace pusher {

// What the queues keep of one producer, under the group's lock.
struct QueueShare {
  size_t held = 0;        // its entries in the group
  uint64_t nextTurn = 0;  // the earliest turn its next entry may take
};

// The producer an entry counts against; null for entries that count against nobody.
template <class T>
QueueShare* QueueShareOf(T&) {
  return nullptr;
}

// Where an entry stands in the group's order: its turn, then its order of entry.
struct QueueOrder {
  uint64_t turn = 0;
  uint64_t entered = 0;
  friend bool operator<(const QueueOrder& a, const QueueOrder& b) {
    return a.turn != b.turn ? a.turn < b.turn : a.entered < b.entered;
  }
};

struct QueueGroup {
  using Handler = boost::asio::any_completion_handler<void()>;

  // Entries one producer may hold in the group's queues: its push that reaches this many
  // completes only once it is down to half of them. (The producers of interest wait for each
  // push to complete before the next.) Set before use.
  size_t share = SIZE_MAX;
  std::mutex mu;
  std::condition_variable cv;  // consumer and blocked producers wait on it
  uint64_t entered = 0;        // guarded by mu: entries put into any queue of the group so far
  uint64_t turn = 0;           // guarded by mu: the latest turn of an entry taken
  // Guarded by mu: completions held back until their producer is down to half its share. (At
  // one under the share, a producer that pushes without pause was woken for every entry
  // taken; the consumer's wake-ups of its thread were two fifths of its time.)
  std::vector<std::pair<QueueShare*, Handler>> deferred;
  // Guarded by mu: completions that pops made due, run by Release once mu is let go. (Run
  // under it, each one's wake-up of its producer's thread held every other producer's push.)
  std::vector<Handler> due;
  std::vector<Handler> running;  // Release's own: the consumer's thread only

  // The consumer, with mu held by `lock`: lets go of it, then completes what the pops made due.
  void Release(std::unique_lock<std::mutex>& lock) {
    if (due.empty()) {
      lock.unlock();
      return;
    }
    running.swap(due);
    lock.unlock();
    // The consumer never runs on a producer's executor, so none of these completes inline.
    for (Handler& h : running) boost::asio::dispatch(std::move(h));
    running.clear();
  }

  // The caller holds mu. The place of an entry of `producer`'s that goes in now.
  // One with nothing waiting takes the current turn: owed none, it must not wait either
  // behind every newcomer that comes while the turn stands (a reconnect storm's subscribes
  // held a steady sender's next broadcast behind thousands of them).
  QueueOrder orderIn(QueueShare* producer) {
    QueueOrder o{turn, entered++};
    if (producer != nullptr) {
      if (producer->held > 0) o.turn = std::max(turn, producer->nextTurn);
      producer->nextTurn = o.turn + 1;
    }
    return o;
  }
  // The caller holds mu. An entry of `held`'s producer went in: whether it is at its share.
  bool countIn(QueueShare* held) { return held != nullptr && ++held->held >= share; }
  // The caller holds mu. One went out: a completion held back for it is due.
  void countOut(QueueShare* held, const QueueOrder& o) {
    turn = std::max(turn, o.turn);
    if (held == nullptr || --held->held > share / 2) return;
    for (size_t i = 0; i < deferred.size(); ++i) {
      if (deferred[i].first != held) continue;
      // Moved and swapped, never assigned (assignment of this handler type recurses).
      Handler h(std::move(deferred[i].second));
      if (i + 1 != deferred.size()) deferred[i].second.swap(deferred.back().second);
      deferred[i].first = deferred.back().first;
      deferred.pop_back();
      due.push_back(std::move(h));
      return;
    }
  }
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
            if (QueueShare* held = enter(std::move(item)); group->countIn(held)) {
              group->deferred.emplace_back(held, Handler(std::move(handler)));
              lock.unlock();
              group->cv.notify_all();
              return;
            }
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

  // Blocking form for threads: false when `ctx` ended, or `abandon` became true (the consumer
  // has gone), before there was room.
  bool Push(T item, const core::Context& ctx, const std::atomic<bool>* abandon = nullptr) {
    core::CancelHook wake(ctx, [g = group] {
      std::lock_guard lock(g->mu);
      g->cv.notify_all();
    });
    std::unique_lock lock(group->mu);
    while (items.size() >= capacity || !waiters.empty()) {
      if (ctx.Done() || (abandon != nullptr && abandon->load())) return false;
      group->cv.wait_for(lock, std::chrono::milliseconds(100));
    }
    (void)group->countIn(enter(std::move(item)));
    lock.unlock();
    group->cv.notify_all();
    return true;
  }

  // Push for a run, in its order: one lock and one wake-up while there is room for it; at a
  // full queue what is in goes to the consumer, and the rest waits as Push does. False when
  // `ctx` ended, or `abandon` became true, before all were in; what did not go in is left in
  // `run`, the rest taken from it.
  bool PushMany(std::vector<T>& run, const core::Context& ctx,
                const std::atomic<bool>* abandon = nullptr) {
    core::CancelHook wake(ctx, [g = group] {
      std::lock_guard lock(g->mu);
      g->cv.notify_all();
    });
    std::unique_lock lock(group->mu);
    bool added = false, all = true;
    size_t in = 0;
    for (T& item : run) {
      while (items.size() >= capacity || !waiters.empty()) {
        if (added) group->cv.notify_all();
        added = false;
        if (ctx.Done() || (abandon != nullptr && abandon->load())) {
          all = false;
          break;
        }
        group->cv.wait_for(lock, std::chrono::milliseconds(100));
      }
      if (!all) break;
      (void)group->countIn(enter(std::move(item)));
      added = true;
      ++in;
    }
    lock.unlock();
    if (added) group->cv.notify_all();
    run.erase(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(in));
    return all;
  }

  // Consumer side; the caller holds the group's lock.
  bool EmptyLocked() const { return items.empty(); }
  // The place of the queue's first entry in the group's order; the queue must not be empty.
  QueueOrder HeadOrderLocked() const { return items.front().first; }
  // Takes the first entry. The completions it makes due run at the group's Release.
  T PopLocked() {
    std::pop_heap(items.begin(), items.end(), later);
    const QueueOrder o = items.back().first;
    T out = std::move(items.back().second);
    items.pop_back();
    group->countOut(QueueShareOf(out), o);
    if (!waiters.empty()) {
      auto waiter = std::move(waiters.front());
      waiters.pop_front();
      if (QueueShare* held = enter(std::move(waiter.first)); group->countIn(held)) {
        group->deferred.emplace_back(held, std::move(waiter.second));
      } else {
        group->due.push_back(std::move(waiter.second));
      }
    }
    group->cv.notify_all();  // a blocked producer may have room now
    return out;
  }
  size_t SizeLocked() const { return items.size(); }

 private:
  using Handler = QueueGroup::Handler;
  using Entry = std::pair<QueueOrder, T>;
  // Heap order: the first entry at the front.
  static bool later(const Entry& a, const Entry& b) { return b.first < a.first; }
  // The caller holds the group's lock. Returns the entry's producer.
  QueueShare* enter(T item) {
    QueueShare* producer = QueueShareOf(item);
    items.emplace_back(group->orderIn(producer), std::move(item));
    std::push_heap(items.begin(), items.end(), later);
    return producer;
  }

  std::shared_ptr<QueueGroup> group;
  const size_t capacity;
  std::vector<Entry> items;                   // guarded by group->mu, a heap in the group's order
  std::deque<std::pair<T, Handler>> waiters;  // guarded by group->mu
};

}  // namespace pusher
