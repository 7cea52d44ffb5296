// Sharded pub/sub on a Redis Cluster: each channel SSUBSCRIBEd on the master serving its slot,
// one connection per node that serves subscribed channels, all of them read by one thread of
// the subscription's own. The subscription keeps itself whole: when a node says a channel has
// moved (MOVED, or a "sunsubscribe" it sends when the channel's slot leaves it), when a
// connection is lost (a failover) or a probe goes unanswered, it refreshes the slot map and
// subscribes the channel again on its owner, retrying until it succeeds. Received messages wait
// in a delivery queue, as Subscription's do.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/redis/cluster.h"
#include "internal/redis/subscription.h"

namespace redis {

class ShardedSubscription {
 public:
  struct Tuning {
    size_t queueSize = 100;
    std::chrono::milliseconds deliveryWait{60000};
    HandOver handOver;  // as Subscription's
    std::chrono::milliseconds probeInterval{1000};
    std::chrono::milliseconds retryPause{250};
    // How long an unsubscribed channel stays subscribed, so that one subscribed again soon
    // costs nothing (0: dropped at once).
    std::chrono::milliseconds removeDelay{0};
    // How long a channel's first callers wait for its confirmation while its node cannot be
    // reached; then they are called all the same, and the subscription follows later.
    std::chrono::milliseconds heardWait{5000};
  };
  ShardedSubscription(std::shared_ptr<ClusterClient> client, Tuning tuning);
  ~ShardedSubscription();  // Close()
  ShardedSubscription(const ShardedSubscription&) = delete;
  ShardedSubscription& operator=(const ShardedSubscription&) = delete;

  // Adds `channel`; `confirmed` runs once, on the subscription's thread, when its node has
  // confirmed it (at once there when it already is), or after the heard wait while its node
  // cannot be reached. It must not wait. Never waits; from any thread. A channel subscribed
  // twice is one subscription, confirmed for both callers; a subscribe within the remove delay
  // keeps the channel.
  void Subscribe(std::string channel, std::function<void()> confirmed = {});
  // Drops `channel` after the remove delay; its messages already queued are still delivered.
  // Never waits.
  void Unsubscribe(std::string channel);
  // Whether `channel` is subscribed and confirmed by its node right now.
  bool Confirmed(const std::string& channel) const;

  // The next message (its pattern empty); nothing when ctx ends or the subscription was closed.
  std::optional<Message> Receive(const Context& ctx);
  // Every message waiting, at least one, in order (what `out` held is replaced); false when
  // ctx ends or the subscription was closed first.
  bool ReceiveMany(const Context& ctx, std::vector<Message>& out);
  // Ends the subscription: its thread stops and Receive returns nothing from then on.
  void Close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl;
};

}  // namespace redis
