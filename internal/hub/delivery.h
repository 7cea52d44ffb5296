// Hands encoded messages from any thread to the connections of one io_context that one thread
// runs: one post per burst, then one pass on that thread that gives each message to each of its
// receivers there (Member::DeliverAtHome), in the order the messages were handed in, and writes
// what the pass gave each receiver once at its end (Member::FlushAtHome). A broadcast
// to thousands thus costs its sender one hand-over per I/O thread, and each receiver no
// cross-thread wake-up and no strand post of its own.
//
// Every message for a connection served this way goes through its io_context's Delivery (the
// hub's and its own reader's alike), which is what keeps a connection's messages in the order
// they were sent.
#pragma once

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/wire/deflate.h"

namespace pusher {

class Member;
using MemberPtr = std::shared_ptr<Member>;
// Receivers of one io_context, shared by every message sent to them until membership changes.
using Receivers = std::vector<MemberPtr>;

class Delivery : public boost::asio::execution_context::service {
 public:
  using key_type = Delivery;
  inline static boost::asio::execution_context::id id;

  // Serves the connections made on `io` from now on through its Delivery. Only for an
  // io_context that exactly one thread runs: the pass touches each connection's state outside
  // its strand, which is safe only there. Call before serving.
  static void Enable(boost::asio::io_context& io);
  // The io_context's Delivery, or null when it was not enabled.
  static Delivery* Of(boost::asio::execution_context& ctx);

  explicit Delivery(boost::asio::execution_context& ctx);

  // From any thread; never waits. `bytes` goes to every connection of `to` but `exclude` (may
  // be null).
  void Post(Encoded bytes, std::shared_ptr<const Receivers> to, const Member* exclude);
  // The same for one connection.
  void Post(Encoded bytes, MemberPtr to);

 private:
  friend class DeliveryBatch;
  struct Entry {
    Encoded bytes;
    std::shared_ptr<const Receivers> many;  // or
    MemberPtr one;
    const Member* exclude = nullptr;
    size_t next = 0;  // receivers of `many` already served
  };

  void shutdown() override;
  void push(Entry entry);
  // All of them behind what is pending, in their order, with one post at most.
  void pushAll(std::vector<Entry>& entries);
  // On the io_context's thread: serves what is queued, a bounded number of receivers at a
  // time, so that writes completing meanwhile (and the readers) get their turn between.
  void run();

  const boost::asio::io_context::executor_type io;
  std::mutex mu;
  std::deque<Entry> pending;  // guarded by mu
  bool scheduled = false;     // guarded by mu: a run is posted or running
  std::deque<Entry> working;  // the run's own
  // The run's own: the messages of a group, and those of them for a receiver that sent some.
  std::vector<Encoded> all, batch;
  // The run's own: receivers handed messages whose write waits for the end of the pass.
  std::vector<MemberPtr> owed;
  void flushOwed();
};

// Posts that one thread holds back for a while and then hands over together, one hand-over
// per Delivery for all of them, each Delivery's in the order they were added. Not thread-safe:
// one owner, which must not post to those Deliveries directly while it holds any.
class DeliveryBatch {
 public:
  void Post(Delivery* home, Encoded bytes, std::shared_ptr<const Receivers> to,
            const Member* exclude);
  void Flush();

 private:
  // By Delivery; the vectors keep their room from one batch to the next.
  std::vector<std::pair<Delivery*, std::vector<Delivery::Entry>>> held;
  size_t used = 0;  // entries of `held` in use in this batch
};

}  // namespace pusher
