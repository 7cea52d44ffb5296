/*
 * Answers gRPC presence calls without blocking gRPC's own threads. BulkGetPresence checks the
 * limits, then posts the Redis lookup to one of two worker pools, chosen by request size, and
 * returns a reactor at once. The worker fills the response and finishes the reactor. When gRPC is
 * done with the call, the reactor reports to callDone, which frees the call's place and, after a
 * large burst, returns memory to the system.
 */
#include "internal/endpoint/presence_service.h"

#include <malloc.h>

#include <boost/asio/post.hpp>
#include <thread>

namespace pusher {
namespace {

// Ids of calls after which their memory is worth giving back (each id costs the request, its
// copy and the answer, some 135 bytes in all).
constexpr size_t trimAfterIds = 200000;

// gRPC deadlines are wall-clock points; contexts count on the steady clock.
std::optional<core::Clock::time_point> steadyDeadline(std::chrono::system_clock::time_point d) {
  // Only the time left is carried over between the clocks; a deadline already past gives a steady
  // point in the past.
  auto left = d - std::chrono::system_clock::now();
  if (left > std::chrono::hours(24 * 365)) return std::nullopt;  // no deadline set
  return core::Clock::now() + std::chrono::duration_cast<core::Clock::duration>(left);
}

}  // namespace

// Lives for one call: created with new in BulkGetPresence and deleted by itself in OnDone, the
// last callback gRPC makes. A client's cancellation ends the context the lookup runs under.
class PresenceReactor : public grpc::ServerUnaryReactor {
 public:
  PresenceReactor(core::CancelFunc cancel, PresenceQuery* owner, size_t ids)
      : cancel(std::move(cancel)), owner(owner), ids(ids) {}
  void OnCancel() override { cancel(); }
  void OnDone() override {
    cancel();
    owner->callDone(counted, ids);
    delete this;
  }
  bool counted = false;  // one of the calls in progress

 private:
  core::CancelFunc cancel;
  PresenceQuery* const owner;
  const size_t ids;
};

// Threads for large requests: enough to keep them moving, few enough to leave Redis's
// connections and the processors to everything else.
constexpr int largeWorkerThreads = 2;

PresenceQuery::PresenceQuery(RedisBridge* bridge, PresenceLimits limits)
    : presenceBridge(bridge),
      presenceLimits(limits),
      workers(
          {"presence", "the gRPC presence query", "a Redis connection of the pool while it asks",
           "BulkGetPresence calls", limits.lowerBy},
          std::max(4u, std::thread::hardware_concurrency())),
      largeWorkers({"presence-big", "the gRPC presence query",
                    "a Redis connection of the pool while it asks",
                    "BulkGetPresence calls of more than largeIds ids", limits.lowerBy},
                   largeWorkerThreads) {}

PresenceQuery::~PresenceQuery() {
  // Posted lookups use this object and its bridge, so both pools must finish before any member is
  // destroyed.
  workers.Join();
  largeWorkers.Join();
}

grpc::Status PresenceStatus(const core::Error& err) {
  if (core::Is(err, core::ErrDeadlineExceeded)) {
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, err.Text());
  }
  if (core::Is(err, core::ErrCanceled)) {
    return grpc::Status(grpc::StatusCode::CANCELLED, err.Text());
  }
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Text());
}

grpc::ServerUnaryReactor* PresenceQuery::BulkGetPresence(grpc::CallbackServerContext* context,
                                                         const BulkGetPresenceRequest* request,
                                                         BulkGetPresenceResponse* response) {
  auto base = core::Context::Background();
  auto [ctx, cancel] = [&] {
    if (auto d = steadyDeadline(context->deadline())) return core::WithDeadline(base, *d);
    return core::WithCancel(base);
  }();
  const size_t ids = static_cast<size_t>(request->channel_ids_size());
  // Refused calls get a reactor too, with counted left false, so that callDone does not give back
  // a place they never held.
  auto* reactor = new PresenceReactor(cancel, this, ids);
  if (ids > presenceLimits.maxIds) {
    reactor->Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                 "too many channel ids: " + std::to_string(ids) + ", at most " +
                                     std::to_string(presenceLimits.maxIds) + " per call"));
    return reactor;
  }
  // Adding before comparing keeps two calls from both taking the last place. With maxCalls at 64,
  // the 65th call sees 64, undoes its own addition and is refused.
  if (inProgress.fetch_add(1, std::memory_order_relaxed) >= presenceLimits.maxCalls) {
    inProgress.fetch_sub(1, std::memory_order_relaxed);
    reactor->Finish(grpc::Status(
        grpc::StatusCode::RESOURCE_EXHAUSTED,
        "too many presence calls in progress: at most " + std::to_string(presenceLimits.maxCalls)));
    return reactor;
  }
  // Set before the work is posted, because the worker may finish the call, and the reactor be
  // deleted, before this method returns.
  reactor->counted = true;
  auto& pool = ids > presenceLimits.largeIds ? largeWorkers : workers;
  boost::asio::post(pool, [this, ctx = ctx, request, response, reactor] {
    std::vector<std::string> ids(request->channel_ids().begin(), request->channel_ids().end());
    auto presence = presenceBridge->GetPresence(ctx, ids);
    if (!presence) {
      reactor->Finish(PresenceStatus(presence.error()));
      return;
    }
    auto& out = *response->mutable_presences();
    for (auto& [channelID, humans] : *presence) {
      auto& entry = out[channelID];
      for (auto& h : humans) entry.add_human_ids(std::move(h));
    }
    // Finish comes last: afterwards gRPC may release the request, the response and the reactor at
    // any moment.
    reactor->Finish(grpc::Status::OK);
  });
  return reactor;
}

void PresenceQuery::callDone(bool counted, size_t ids) {
  // Refused calls add their ids as well, since their requests also took up memory.
  idsSinceTrim.fetch_add(ids, std::memory_order_relaxed);
  // fetch_sub returns the count before the subtraction, hence the minus one for the calls still in
  // progress.
  const size_t left = counted ? inProgress.fetch_sub(1, std::memory_order_relaxed) - 1
                              : inProgress.load(std::memory_order_relaxed);
  // The allocator keeps what a burst freed for later; hand it back once the burst is over.
  if (left == 0 && idsSinceTrim.load(std::memory_order_relaxed) >= trimAfterIds &&
      idsSinceTrim.exchange(0, std::memory_order_relaxed) >= trimAfterIds) {
    // When several calls end together, the exchange hands the total to just one of them, so the
    // costly trim is not repeated. Twenty calls of 10000 ids are enough to reach the threshold.
    malloc_trim(0);
  }
}

}  // namespace pusher
