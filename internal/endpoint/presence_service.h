// The gRPC presence query: which humans are present on a list of channels, read from the
// shared presence hashes, so any pod answers for any channel. Requests run concurrently on
// pools of their own, since each one waits on Redis: large requests on a small pool apart, so
// that however many of them come, small ones never wait behind them. A request's deadline
// and cancellation reach the Redis commands.
#pragma once

#include <atomic>

#include "internal/bridge/redis_bridge.h"
#include "internal/core/threads.h"
#include "pusher/pusher.grpc.pb.h"

namespace pusher {

// Requests with more ids than maxIds are refused with INVALID_ARGUMENT; those with more than
// largeIds run on the pool for large requests. A call that finds maxCalls in progress (waiting
// for a worker included) is refused at once with RESOURCE_EXHAUSTED: waiting calls hold their
// requests, and a burst of them would hold the pod's memory.
struct PresenceLimits {
  size_t maxIds = 10000;
  size_t largeIds = 100;
  size_t maxCalls = 64;
  int lowerBy = 0;  // nice levels its workers run below the pod's
};

class PresenceQuery : public PusherService::CallbackService {
 public:
  PresenceQuery(RedisBridge* bridge, PresenceLimits limits);
  ~PresenceQuery() override;

  grpc::ServerUnaryReactor* BulkGetPresence(grpc::CallbackServerContext* context,
                                            const BulkGetPresenceRequest* request,
                                            BulkGetPresenceResponse* response) override;

 private:
  friend class PresenceReactor;
  // A call is over (answered and sent); `counted`: it was one of those in progress. Once none
  // is, the memory a burst of them left behind goes back to the system.
  void callDone(bool counted, size_t ids);

  RedisBridge* presenceBridge;
  const PresenceLimits presenceLimits;
  std::atomic<size_t> inProgress{0};
  std::atomic<size_t> idsSinceTrim{0};  // ids of calls over since memory was last given back
  core::Workers workers;
  core::Workers largeWorkers;
};

// The gRPC status for an error of GetPresence: DEADLINE_EXCEEDED or CANCELLED when the
// context's end caused it, UNKNOWN otherwise; the message is the error's whole text.
grpc::Status PresenceStatus(const core::Error& err);

}  // namespace pusher
