// The bridge between this pod and the others: cross-pod events over Redis pub/sub, presence
// in one Redis hash per channel, and pod heartbeats with the clean-up after pods that are gone.
// Fixed after start-up; its operations are called from the hub's thread, the event
// subscription's reader, the heartbeat's and gRPC's, each on the caller's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/redis/client.h"
#include "internal/redis/cluster.h"
#include "internal/redis/cluster_pipeline.h"
#include "internal/redis/pipeline.h"
#include "internal/redis/sharded_subscription.h"
#include "internal/redis/subscription.h"
#include "internal/wire/messages.h"

namespace pusher {

// What the hub receives from the event subscription's reader.
struct remoteEvent {
  std::string channelID;
  redisEvent event;
};

// The one thing the bridge needs from the hub: a way to queue a remote event, waiting while
// the queue is full. Returns false when `ctx` ended before there was room.
class RemoteEventSink {
 public:
  virtual ~RemoteEventSink() = default;
  virtual bool QueueRemoteEvent(const core::Context& ctx, remoteEvent evt) = 0;
  // A run of them in its order; false as above, with what did not go in left in `run`.
  virtual bool QueueRemoteEvents(const core::Context& ctx, std::vector<remoteEvent>& run) {
    size_t in = 0;
    while (in < run.size() && QueueRemoteEvent(ctx, std::move(run[in]))) ++in;
    run.erase(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(in));
    return run.empty();
  }
};

// What the hub needs from the bridge: cross-pod presence and broadcasts, started without
// waiting. Subscribe, Unsubscribe and Broadcast with the same outcomes and log lines as the
// bridge's own, sent through a pipeline (no cancellation; each command is bounded by the
// client's time-outs). A channel's Subscribe and Unsubscribe operations run one after another
// in the order they were started, and a broadcast's PUBLISH is written after every command of
// an operation started before it. `done` runs on the pipeline's thread and must not wait.
// `joined` and `left`: whether the operation found the human new to the channel, or gone from
// it, and so published a join or a leave. A Subscribe is done only once the pod hears the
// channel's events (or Redis is out of reach), so that nothing published after it is missed;
// ReleaseChannel says that the hub holds no member of the channel and has no subscribe to it
// in progress, so the pod may stop hearing them.
class HubBridge {
 public:
  struct SubscribeOutcome {
    core::Result<std::vector<std::string>> presence;
    bool joined = false;
  };
  struct UnsubscribeOutcome {
    core::Status status;
    bool left = false;
  };
  virtual ~HubBridge() = default;
  virtual void StartSubscribe(std::string_view channelID, std::string_view connID,
                              std::string_view humanID,
                              std::function<void(SubscribeOutcome)> done) = 0;
  virtual void StartUnsubscribe(std::string_view channelID, std::string_view connID,
                                std::string_view humanID,
                                std::function<void(UnsubscribeOutcome)> done) = 0;
  virtual void StartBroadcast(std::string_view channelID, std::string_view humanID,
                              const CompactJson& payload, std::function<void()> done) = 0;
  virtual void ReleaseChannel(std::string_view channelID) { (void)channelID; }

  // Many connections' presence in one channel as one step: every entry written (or removed)
  // before the one read, and a join (or leave) published once for each human that the step
  // found new to the channel (or gone from it). `presence` is the list read after all the
  // entries were written; `joined` and `left` hold each such human once. A bridge that does
  // not batch runs the entries one by one and answers once the last is done.
  struct PresenceEntry {
    std::string connID;
    std::string humanID;
  };
  struct SubscribeBatchOutcome {
    core::Result<std::vector<std::string>> presence;
    std::vector<std::string> joined;
  };
  struct UnsubscribeBatchOutcome {
    core::Status status;
    std::vector<std::string> left;
  };
  virtual void StartSubscribeBatch(std::string_view channelID, std::vector<PresenceEntry> entries,
                                   std::function<void(SubscribeBatchOutcome)> done);
  virtual void StartUnsubscribeBatch(std::string_view channelID, std::vector<PresenceEntry> entries,
                                     std::function<void(UnsubscribeBatchOutcome)> done);
};

// How a pod hears other pods' events: a SUBSCRIBE per channel it has members of, or one
// pattern for every channel (PUSHER_EVENT_SUBSCRIPTIONS).
enum class EventSubscriptions { channels, pattern };

inline constexpr std::chrono::seconds podHeartbeatTTL{60};
inline constexpr std::chrono::seconds podHeartbeatInterval{30};
inline constexpr std::chrono::seconds cleanupInterval{60};
// How long a channel's events are still heard after its last member here left: a client that
// drops and reconnects (its first retries come within a second or two, a drain's within one)
// finds the subscription in place, and a channel whose one member flickers costs no
// SUBSCRIBE and UNSUBSCRIBE each time.
inline constexpr std::chrono::seconds eventsUnsubscribeDelay{5};

class RedisBridge : public HubBridge {
 public:
  // Tests may shorten the intervals; the service never does.
  struct Timing {
    std::chrono::milliseconds heartbeatInterval = podHeartbeatInterval;
    std::chrono::milliseconds cleanupInterval = pusher::cleanupInterval;
    std::chrono::milliseconds unsubscribeDelay = eventsUnsubscribeDelay;
  };

  RedisBridge(std::shared_ptr<redis::Client> client, std::string podID);
  RedisBridge(std::shared_ptr<redis::Client> client, std::string podID, Timing timing);
  // On a Redis Cluster: the same keys and events, the events through sharded pub/sub (SPUBLISH,
  // SSUBSCRIBE per channel; the event subscriptions setting does not apply).
  RedisBridge(std::shared_ptr<redis::ClusterClient> cluster, std::string podID);
  RedisBridge(std::shared_ptr<redis::ClusterClient> cluster, std::string podID, Timing timing);

  void SetHub(RemoteEventSink* hub);
  // How deep the payload of an event from Redis may nest; deeper ones are dropped as bad
  // events. Call before Listen.
  void SetPayloadDepth(int depth) { payloadDepth = depth; }
  // Before Listen and the hub's first call; channels unless set.
  void SetEventSubscriptions(EventSubscriptions mode) { eventMode = mode; }
  const std::string& PodID() const { return podID; }

  // The pod hears other pods' events from now on: each run that the subscription's thread
  // reads goes from there to the hub, with no thread of the bridge's own in between. Once.
  void StartListening();
  // Nothing more reaches the hub from the subscription; its thread has ended.
  void StopListening();
  // StartListening, and StopListening once ctx ends.
  void Listen(const core::Context& ctx);

  core::Result<std::map<std::string, std::vector<std::string>>> GetPresence(
      const core::Context& ctx, const std::vector<std::string>& channelIDs);

  // The hub's calls (HubBridge), on the bridge's pipeline.
  void StartSubscribe(std::string_view channelID, std::string_view connID, std::string_view humanID,
                      std::function<void(SubscribeOutcome)> done) override;
  void StartUnsubscribe(std::string_view channelID, std::string_view connID,
                        std::string_view humanID,
                        std::function<void(UnsubscribeOutcome)> done) override;
  void StartBroadcast(std::string_view channelID, std::string_view humanID,
                      const CompactJson& payload, std::function<void()> done) override;
  void ReleaseChannel(std::string_view channelID) override;
  // One HVALS, one HSET of every entry's field, one PUBLISH per new human and one HVALS; for
  // leaves one HDEL of every field with one HVALS, then one PUBLISH per human gone.
  void StartSubscribeBatch(std::string_view channelID, std::vector<PresenceEntry> entries,
                           std::function<void(SubscribeBatchOutcome)> done) override;
  void StartUnsubscribeBatch(std::string_view channelID, std::vector<PresenceEntry> entries,
                             std::function<void(UnsubscribeBatchOutcome)> done) override;

  // Keeps this pod's heartbeat key alive and cleans up after stale pods until ctx ends; then
  // removes this pod's key and presence entries and returns. The passes run on a thread of
  // their own, so that a long one never holds up the refresh.
  void Heartbeat(const core::Context& ctx);

 private:
  // Tests of the pieces call the ones below directly.
  friend class RedisBridgeTestAccess;

  // Publishes a "message" event with this pod's id; failures, a payload that is not one JSON
  // value among them, are logged.
  void Broadcast(const core::Context& ctx, std::string_view channelID, std::string_view humanID,
                 std::string_view payload);
  // The hub's presence operations run to their end on the caller's thread and context.
  core::Result<std::vector<std::string>> Subscribe(const core::Context& ctx,
                                                   std::string_view channelID,
                                                   std::string_view connID,
                                                   std::string_view humanID);
  core::Status Unsubscribe(const core::Context& ctx, std::string_view channelID,
                           std::string_view connID, std::string_view humanID);

  // podID + ":" + connection id.
  std::string connField(std::string_view connID) const;
  // A removal whose commands failed (Redis down, a failover longer than the cluster client's
  // retries) is tried again on the clean-up thread until it goes through: its connection is
  // gone, and its entry would otherwise stay in the hash for as long as this pod lives.
  void rememberFailedRemovals(std::string_view channelID,
                              const std::vector<PresenceEntry>& entries);
  void retryFailedRemovals(const core::Context& ctx);
  // A leave of this pod's, published and handed to the hub here (our own events come back
  // dropped).
  void announceLeave(const core::Context& ctx, const std::string& channelID,
                     const std::string& humanID);
  void publishEvent(const core::Context& ctx, std::string_view channelID, const redisEvent& evt);
  void handlePubSubMessage(const core::Context& ctx, const redis::Message& msg);
  // The event a message carries for the hub: none for a bad one (logged) or our own.
  std::optional<remoteEvent> decodePubSubMessage(const redis::Message& msg) const;
  // A run the subscription read, handed to the hub in one push on the subscription's thread;
  // the messages of the events that found no room before `until` are left in `run`.
  void handOver(std::vector<redis::Message>& run, const core::Context& until);
  void cleanupStalePods(const core::Context& ctx);
  void cleanupPod(const core::Context& ctx, std::string_view podID);
  void cleanupKeys(const core::Context& ctx, std::string_view podID,
                   const std::vector<std::string>& keys);
  // Channels mode: queues a presence operation behind those of its channel that wait for the
  // channel's events to be heard; a subscribe asks for them first.
  void submitHeard(std::string_view channelID, std::unique_ptr<redis::Pipeline::Op> op,
                   bool subscribing);
  // The channel's events are heard (or Redis is out of reach): its waiting operations go.
  void releaseHeld(const std::string& channelID);

  // Submits to whichever pipeline the bridge runs on.
  void submit(std::string chain, std::unique_ptr<redis::Pipeline::Op> op);
  // Runs `fn` with the store: the one Redis, or the cluster (same typed calls).
  template <class F>
  decltype(auto) onStore(F&& fn) {
    return cluster ? fn(*cluster) : fn(*client);
  }
  // One client per master on a cluster, the one client otherwise: where SCANs go.
  std::vector<std::shared_ptr<redis::Client>> scanTargets();
  bool channelsMode() const { return cluster || eventMode == EventSubscriptions::channels; }

  // One of the two is set.
  std::shared_ptr<redis::Client> client;
  std::shared_ptr<redis::ClusterClient> cluster;
  std::string podID;
  Timing timing;
  int payloadDepth = defaultPayloadDepth;
  EventSubscriptions eventMode = EventSubscriptions::channels;
  // Set once before the tasks start; atomic so that a late SetHub is still safe to read.
  std::atomic<RemoteEventSink*> hub{nullptr};
  struct FailedRemoval {
    std::string channelID, connID, humanID;
  };
  std::mutex failedMu;
  std::vector<FailedRemoval> failedRemovals;  // guarded by failedMu
  // Made on first use (a bridge that only answers queries needs no thread); last, so that
  // its thread ends before the rest of the bridge goes.
  std::mutex heldMu;
  // Channels mode: by channel, the presence operations waiting for its SUBSCRIBE's answer, in
  // the order the hub started them.
  std::unordered_map<std::string, std::vector<std::unique_ptr<redis::Pipeline::Op>>>
      held;  // guarded by heldMu
  std::once_flag pipelineOnce;
  std::unique_ptr<redis::Pipeline> pipeline;                // standalone
  std::unique_ptr<redis::ClusterPipeline> clusterPipeline;  // cluster
  void makePipeline();
  // Channels mode: the subscriptions to the channels with members here. Last: its thread,
  // which releases held operations, ends first.
  std::once_flag eventsOnce;
  std::unique_ptr<redis::ChannelSubscription> events;
  redis::ChannelSubscription& channelEvents();
  // On a cluster: the same, sharded.
  std::unique_ptr<redis::ShardedSubscription> shardedEvents;
  // Pattern mode: the one PSUBSCRIBE, from StartListening.
  std::unique_ptr<redis::Subscription> patternEvents;
  redis::ShardedSubscription& shardedChannelEvents();
};

std::string channelConnsKey(std::string_view channelID);
std::string extractChannelID(std::string_view key);
std::string extractPodID(std::string_view field);
bool containsString(const std::vector<std::string>& list, std::string_view text);
std::vector<std::string> deduplicateStrings(const std::vector<std::string>& list);

}  // namespace pusher
