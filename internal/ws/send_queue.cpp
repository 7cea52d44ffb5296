#include "internal/ws/send_queue.h"

namespace pusher {

SendQueue::Pushed SendQueue::Push(Encoded message) {
  const size_t size = message->size();
  std::lock_guard lock(mu);
  if (closed) return Pushed::closed;
  // Counted in bytes too: a few large messages that a client does not read would otherwise
  // hold far more than the queue's entries suggest.
  const bool fits = bytes == 0 || bytes + size <= maxBytes;
  if (!fits || items.size() >= maxMessages) return Pushed::full;
  items.push_back(std::move(message));
  bytes += size;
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
  bytes -= n;
}

void SendQueue::Close() {
  std::lock_guard lock(mu);
  closed = true;
  while (!items.empty()) {
    bytes -= items.front()->size();
    items.pop_front();
  }
  items.clear();
}

bool SendQueue::Closed() const {
  std::lock_guard lock(mu);
  return closed;
}

}  // namespace pusher
