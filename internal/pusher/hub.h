// The hub owns all channel state of this pod: which local connections are subscribed to which
// channel. Run() is its one thread, the only code that reads or changes that state; everything
// else reaches it through its five queues.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "internal/core/context.h"
#include "internal/pusher/authorizer.h"
#include "internal/pusher/channel.h"
#include "internal/pusher/queue.h"
#include "internal/pusher/redis_bridge.h"

namespace pusher {

class Conn;
using ConnPtr = std::shared_ptr<Conn>;

struct subscribeRequest {
  ConnPtr conn;
  std::string channelID;
};
struct unsubscribeRequest {
  ConnPtr conn;
  std::string channelID;
};
struct broadcastRequest {
  ConnPtr conn;
  std::string channelID;
  std::string payload;  // raw JSON bytes, possibly empty
};

inline constexpr size_t hubQueueSize = 256;

class Hub : public RemoteEventSink {
 public:
  Hub(RedisBridge* bridge, Authorizer* authorizer);

  // The hub loop, on the calling thread; returns when ctx is cancelled.
  void Run(const core::Context& ctx);

  // Queues a connection's departure; completes once it is queued (waits while full).
  template <class Token>
  auto disconnect(ConnPtr conn, Token&& token) {
    return disconnectCh.AsyncPush(std::move(conn), std::forward<Token>(token));
  }
  bool queueRemoteEvent(const core::Context& ctx, remoteEvent evt) override;

 private:
  std::shared_ptr<QueueGroup> group;

 public:
  // Readers push onto these directly (AsyncPush), waiting while a queue is full.
  Queue<subscribeRequest> subscribeCh;
  Queue<unsubscribeRequest> unsubscribeCh;
  Queue<broadcastRequest> broadcastCh;
  Queue<ConnPtr> disconnectCh;
  Queue<remoteEvent> remoteEventCh;

  // Disconnects handled so far; from any thread (the drain waits for its connections').
  uint64_t DisconnectsHandled() const { return disconnectsHandled.load(); }

  // For metrics, from any thread: entries waiting in subscribeCh, unsubscribeCh, broadcastCh,
  // disconnectCh and remoteEventCh; channels with local members; local subscriptions.
  std::array<size_t, 5> QueueDepths() const;
  size_t ChannelGauge() const { return channelGauge.load(std::memory_order_relaxed); }
  size_t SubscriptionGauge() const { return subscriptionGauge.load(std::memory_order_relaxed); }

  // For tests: the number of channels with local members.
  size_t channelCount() const { return channels.size(); }

 private:
  void handleSubscribe(const core::Context& ctx, const subscribeRequest& req);
  void handleUnsubscribe(const core::Context& ctx, const unsubscribeRequest& req);
  void handleBroadcast(const core::Context& ctx, const broadcastRequest& req);
  void handleDisconnect(const core::Context& ctx, const ConnPtr& conn);
  void handleRemoteEvent(const remoteEvent& evt);

  std::unordered_map<std::string, Channel> channels;
  std::unordered_map<ConnPtr, std::unordered_set<std::string>> connChannels;
  RedisBridge* bridge;
  Authorizer* authorizer;
  std::minstd_rand rng;
  std::atomic<uint64_t> disconnectsHandled{0};
  // Published by the hub's thread after each entry it handled (metrics hooks).
  std::atomic<size_t> channelGauge{0};
  std::atomic<size_t> subscriptionGauge{0};
};

}  // namespace pusher
