#include "internal/hub/delivery.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <span>
#include <utility>

#include "internal/hub/member.h"

namespace pusher {

namespace asio = boost::asio;

namespace {

// Messages handed to receivers in one run before the run makes way for other handlers of its
// thread.
constexpr size_t runBudget = 4096;
// Messages to the same members given to each of them together, at most.
constexpr size_t maxGroup = 32;

}  // namespace

void Delivery::Enable(asio::io_context& io) { asio::use_service<Delivery>(io); }

Delivery* Delivery::Of(asio::execution_context& ctx) {
  return asio::has_service<Delivery>(ctx) ? &asio::use_service<Delivery>(ctx) : nullptr;
}

Delivery::Delivery(asio::execution_context& ctx)
    : service(ctx), io(static_cast<asio::io_context&>(ctx).get_executor()) {}

void Delivery::Post(Encoded bytes, std::shared_ptr<const Receivers> to, const Member* exclude) {
  push(Entry{.bytes = std::move(bytes), .many = std::move(to), .exclude = exclude});
}

void Delivery::Post(Encoded bytes, MemberPtr to) {
  push(Entry{.bytes = std::move(bytes), .one = std::move(to)});
}

void Delivery::push(Entry entry) {
  bool first;
  {
    std::lock_guard lock(mu);
    pending.push_back(std::move(entry));
    first = !scheduled;
    scheduled = true;
  }
  if (first) asio::post(io, [this] { run(); });
}

void Delivery::pushAll(std::vector<Entry>& entries) {
  bool first;
  {
    std::lock_guard lock(mu);
    for (Entry& e : entries) pending.push_back(std::move(e));
    first = !scheduled;
    scheduled = true;
  }
  entries.clear();
  if (first) asio::post(io, [this] { run(); });
}

void DeliveryBatch::Post(Delivery* home, Encoded bytes, std::shared_ptr<const Receivers> to,
                         const Member* exclude) {
  // A handful of Deliveries (one per I/O thread): a look along the list beats a map.
  auto at = std::find_if(held.begin(), held.begin() + static_cast<ptrdiff_t>(used),
                         [home](const auto& h) { return h.first == home; });
  if (at == held.begin() + static_cast<ptrdiff_t>(used)) {
    if (used == held.size()) held.emplace_back();
    at = held.begin() + static_cast<ptrdiff_t>(used++);
    at->first = home;
  }
  at->second.push_back(
      Delivery::Entry{.bytes = std::move(bytes), .many = std::move(to), .exclude = exclude});
}

void DeliveryBatch::Flush() {
  for (size_t i = 0; i < used; ++i) held[i].first->pushAll(held[i].second);
  used = 0;
}

void Delivery::shutdown() {
  std::deque<Entry> dropped;
  {
    std::lock_guard lock(mu);
    dropped.swap(pending);
  }
  working.clear();
  owed.clear();
  all.clear();
  batch.clear();
}

void Delivery::flushOwed() {
  for (const MemberPtr& conn : owed) conn->FlushAtHome();
  owed.clear();
}

void Delivery::run() {
  size_t budget = runBudget;
  while (true) {
    if (working.empty()) {
      // What this pass handed each receiver goes out in one write per receiver (messages of
      // many channels to the same members included), before newer ones are looked at.
      flushOwed();
      std::lock_guard lock(mu);
      if (pending.empty()) {
        scheduled = false;
        return;
      }
      working.swap(pending);
    }
    while (!working.empty()) {
      if (budget == 0) {
        flushOwed();
        // Still scheduled: what is left goes first in the next run, before anything newer.
        asio::post(io, [this] { run(); });
        return;
      }
      Entry& e = working.front();
      if (e.one) {
        if (e.one->DeliverAtHome(std::span(&e.bytes, 1))) owed.push_back(e.one);
        --budget;
        working.pop_front();
        continue;
      }
      // Messages to the same members that follow one another (a burst on one channel) go out
      // together: one write per receiver for all of them.
      size_t group = 1;
      while (group < working.size() && group < maxGroup && working[group].many == e.many &&
             working[group].next == e.next) {
        ++group;
      }
      // Held once for the group rather than once per receiver: the count is shared with the
      // other I/O threads.
      all.clear();
      for (size_t k = 0; k < group; ++k) all.push_back(working[k].bytes);
      const Receivers& to = *e.many;
      size_t next = e.next;
      while (next < to.size() && budget > 0) {
        const MemberPtr& conn = to[next++];
        bool excluded = false;
        for (size_t k = 0; k < group; ++k) excluded = excluded || working[k].exclude == conn.get();
        if (!excluded) {
          if (conn->DeliverAtHome(all)) owed.push_back(conn);
          budget -= std::min(budget, all.size());
          continue;
        }
        batch.clear();
        for (size_t k = 0; k < group; ++k) {
          if (working[k].exclude != conn.get()) batch.push_back(working[k].bytes);
        }
        if (conn->DeliverAtHome(batch)) owed.push_back(conn);
        budget -= std::min(budget, batch.size());
      }
      if (next < to.size()) {
        for (size_t k = 0; k < group; ++k) working[k].next = next;
        continue;
      }
      for (size_t k = 0; k < group; ++k) working.pop_front();
    }
  }
}

}  // namespace pusher
