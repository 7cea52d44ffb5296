// A connection's send machinery: the outbound queue of encoded messages (bounded in messages
// and in bytes, safe from any thread) and its storage. Senders on other threads reach the
// connection's thread through its io_context's Delivery.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "internal/wire/deflate.h"

namespace pusher {

// Storage that holds nothing until items wait, doubles up to what is pushed, and is given back
// once drained after a burst. Not thread-safe.
template <class T>
class Ring {
  static constexpr size_t keptSlots = 16;

 public:
  size_t size() const { return count; }
  bool empty() const { return count == 0; }
  template <class U>
  void push_back(U&& item) {
    if (count == capacity) grow();
    slots[(head + count) % capacity].emplace(std::forward<U>(item));
    ++count;
  }
  T& front() { return *slots[head]; }
  void pop_front() {
    slots[head].reset();
    head = (head + 1) % capacity;
    if (--count == 0) {
      head = 0;
      if (capacity > keptSlots) clear();
    }
  }
  void swap(Ring& other) {
    slots.swap(other.slots);
    std::swap(capacity, other.capacity);
    std::swap(head, other.head);
    std::swap(count, other.count);
  }
  void clear() {
    slots.reset();
    capacity = head = count = 0;
  }

 private:
  void grow() {
    size_t next = capacity == 0 ? 4 : capacity * 2;
    auto grown = std::make_unique<std::optional<T>[]>(next);
    for (size_t i = 0; i < count; ++i) grown[i] = std::move(slots[(head + i) % capacity]);
    slots = std::move(grown);
    capacity = next;
    head = 0;
  }
  std::unique_ptr<std::optional<T>[]> slots;
  uint32_t capacity = 0, head = 0, count = 0;
};

// One connection's outbound queue. Senders push from any thread and never wait; the writer
// takes from its own thread. The writer goes to sleep when it finds the queue empty, and the
// push that finds it asleep is told to wake it: exactly one wake-up per sleep.
class SendQueue {
 public:
  // `pooled`, when given, counts the bytes of every open queue that shares it: what this one
  // holds is added to it while it is open, and all of it leaves at Close (the write in progress
  // included, since it is about to go), so that a pod-wide bound sees only what open
  // connections may still make it hold.
  SendQueue(size_t maxMessages, size_t maxBytes, std::atomic<size_t>* pooled = nullptr)
      : maxMessages(maxMessages), maxBytes(maxBytes), pooled(pooled) {}

  enum class Pushed { queued, wake, full, closed };
  // Queues the message unless the queue is closed or full: sendBufferSize messages, or bytes
  // past the bound (counting those being written; one message alone always fits). `wake`:
  // queued, and the writer sleeps; the caller wakes it.
  Pushed Push(Encoded bytes);
  // Moves up to `max` messages to `out` (the writer's side); with none, puts the writer to
  // sleep (unless `sleep` is false) and returns 0.
  size_t Take(Encoded* out, size_t max, bool sleep = true);
  // Written bytes leave the count of what the connection holds.
  void Written(size_t bytes);
  // Drops what waits; later pushes are refused.
  void Close();
  // The same, handing what waited to the caller, to let go of when it suits it: a full queue's
  // messages freed all at once (200 slow clients closing together) held up every thread that
  // allocates.
  Ring<Encoded> CloseAndTake();
  bool Closed() const;
  // Bytes queued or being written, as of a moment ago; from any thread, without the lock.
  size_t Held() const { return bytes.load(std::memory_order_relaxed); }

 private:
  const size_t maxMessages, maxBytes;
  std::atomic<size_t>* const pooled;
  mutable std::mutex mu;
  Ring<Encoded> items;           // guarded by mu
  std::atomic<size_t> bytes{0};  // written under mu: queued or being written
  bool sleeping = false;         // guarded by mu
  bool closed = false;           // guarded by mu
};

}  // namespace pusher
