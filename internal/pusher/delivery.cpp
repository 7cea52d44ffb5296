/*
 * Queues outgoing messages from other threads and hands them to connections in posting order on
 * the io_context. Each Post appends an entry to pending under mu, and the first one while nothing
 * is scheduled starts a run. A run moves pending into working, which it then drains without the
 * lock.
 */
#include "internal/pusher/delivery.h"

#include <boost/asio/post.hpp>
#include <utility>

#include "internal/pusher/conn.h"

namespace pusher {

namespace asio = boost::asio;

namespace {

// Receivers served in one run before the run makes way for other handlers of its thread.
constexpr size_t runBudget = 2048;

}  // namespace

void Delivery::Enable(asio::io_context& io) { asio::use_service<Delivery>(io); }

Delivery* Delivery::Of(asio::execution_context& ctx) {
  return asio::has_service<Delivery>(ctx) ? &asio::use_service<Delivery>(ctx) : nullptr;
}

Delivery::Delivery(asio::execution_context& ctx)
    : service(ctx), io(static_cast<asio::io_context&>(ctx).get_executor()) {}

void Delivery::Post(std::shared_ptr<const std::string> bytes, std::shared_ptr<const Receivers> to,
                    const Conn* exclude) {
  push(Entry{.bytes = std::move(bytes), .many = std::move(to), .exclude = exclude});
}

void Delivery::Post(std::shared_ptr<const std::string> bytes, ConnPtr to) {
  push(Entry{.bytes = std::move(bytes), .one = std::move(to)});
}

void Delivery::push(Entry entry) {
  bool first;
  {
    std::lock_guard lock(mu);
    pending.push_back(std::move(entry));
    // The run clears scheduled under this same lock, and only on finding pending empty, so an
    // entry is either taken by the current run or starts a new one.
    first = !scheduled;
    scheduled = true;
  }
  if (first) asio::post(io, [this] { run(); });
}

void Delivery::shutdown() {
  std::deque<Entry> dropped;
  {
    std::lock_guard lock(mu);
    dropped.swap(pending);
  }
  working.clear();
}

void Delivery::run() {
  size_t budget = runBudget;
  while (true) {
    if (working.empty()) {
      std::lock_guard lock(mu);
      if (pending.empty()) {
        scheduled = false;
        return;
      }
      working.swap(pending);
    }
    while (!working.empty()) {
      if (budget == 0) {
        // Still scheduled: what is left goes first in the next run, before anything newer.
        asio::post(io, [this] { run(); });
        return;
      }
      Entry& e = working.front();
      if (e.one) {
        e.one->DeliverAtHome(e.bytes);
        --budget;
      } else {
        const Receivers& to = *e.many;
        // With 3000 receivers and no exclude, the first run serves 2048 and stops; the next
        // resumes at e.next == 2048 for the other 952.
        while (e.next < to.size() && budget > 0) {
          const ConnPtr& conn = to[e.next++];
          if (conn.get() == e.exclude) continue;
          conn->DeliverAtHome(e.bytes);
          --budget;
        }
        // Receivers remain only when the budget is spent, so the entry stays at the front and the
        // check above reposts the run.
        if (e.next < to.size()) continue;
      }
      working.pop_front();
    }
  }
}

}  // namespace pusher
