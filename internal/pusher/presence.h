// The gRPC presence query: which humans are present on a list of channels, read from the
// shared presence hashes, so any pod answers for any channel. Requests run concurrently on a
// small pool of their own, since each one waits on Redis; a request's deadline and cancellation
// reach the Redis commands.
#pragma once

#include <boost/asio/thread_pool.hpp>

#include "pusher/pusher.grpc.pb.h"
#include "internal/pusher/redis_bridge.h"

namespace pusher {

class PresenceQuery : public PusherService::CallbackService {
 public:
  explicit PresenceQuery(RedisBridge* bridge);
  ~PresenceQuery() override;

  grpc::ServerUnaryReactor* BulkGetPresence(grpc::CallbackServerContext* context,
                                            const BulkGetPresenceRequest* request,
                                            BulkGetPresenceResponse* response) override;

 private:
  RedisBridge* presenceBridge;
  boost::asio::thread_pool workers;
};

// The gRPC status for an error of GetPresence: DEADLINE_EXCEEDED or CANCELLED when the
// context's end caused it, UNKNOWN otherwise; the message is the error's whole text.
grpc::Status presenceStatus(const core::Error& err);

}  // namespace pusher
