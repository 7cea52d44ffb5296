#include "internal/ws/send_queue.h"

namespace pusher {

SendQueue::Pushed SendQueue::Push(Encoded message) {
  const size_t size = message->size();
  std::lock_guard lock(mu);
  if (closed) return Pushed::closed;
  // Counted in bytes too: a few large messages that a client does not read would otherwise
  // hold far more than the queue's entries suggest.
  const size_t held = bytes.load(std::memory_order_relaxed);
  const bool fits = held == 0 || held + size <= maxBytes;
  if (!fits || items.size() >= maxMessages) return Pushed::full;
  items.push_back(std::move(message));
  bytes.store(held + size, std::memory_order_relaxed);
  if (pooled != nullptr) pooled->fetch_add(size, std::memory_order_relaxed);
  if (!sleeping) return Pushed::queued;
  sleeping = false;
  return Pushed::wake;
}

size_t SendQueue::Take(Encoded* out, size_t max, bool sleep) {
  std::lock_guard lock(mu);
  size_t n = 0;
  for (; n < max && !items.empty(); ++n) {
    out[n] = std::move(items.front());
    items.pop_front();
  }
  if (n == 0 && sleep) sleeping = true;
  return n;
}

void SendQueue::Written(size_t n) {
  std::lock_guard lock(mu);
  bytes.store(bytes.load(std::memory_order_relaxed) - n, std::memory_order_relaxed);
  // A closed queue gave all of its bytes back at Close.
  if (pooled != nullptr && !closed) pooled->fetch_sub(n, std::memory_order_relaxed);
}

Ring<Encoded> SendQueue::CloseAndTake() {
  Ring<Encoded> out;
  std::lock_guard lock(mu);
  if (!closed && pooled != nullptr) {
    pooled->fetch_sub(bytes.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
  closed = true;
  size_t held = bytes.load(std::memory_order_relaxed);
  for (size_t i = 0, n = items.size(); i < n; ++i) {
    held -= items.front()->size();
    out.push_back(std::move(items.front()));
    items.pop_front();
  }
  bytes.store(held, std::memory_order_relaxed);
  return out;
}

// What waited is let go of after the lock, when the caller drops it.
void SendQueue::Close() { (void)CloseAndTake(); }

bool SendQueue::Closed() const {
  std::lock_guard lock(mu);
  return closed;
}

}  // namespace pusher
