/*
 * Keeps channel membership up to date and routes messages between local connections and the Redis
 * bridge. Run sleeps until a queue has an entry or the context ends, picks one ready case at
 * random, and handles it with the group's lock released. Handlers keep two maps in step, channels
 * to members and connections to channel ids, so that a disconnect can find every subscription of
 * its connection. Bridge errors are logged and leave the local change in place.
 */
#include "internal/pusher/hub.h"

#include <array>

#include "internal/core/log.h"
#include "internal/pusher/conn.h"

namespace pusher {

// The queues take group in their initializers, so it has to stay declared before them in the
// class.
Hub::Hub(RedisBridge* bridge, Authorizer* authorizer)
    : group(std::make_shared<QueueGroup>()),
      subscribeCh(group, hubQueueSize),
      unsubscribeCh(group, hubQueueSize),
      broadcastCh(group, hubQueueSize),
      disconnectCh(group, hubQueueSize),
      remoteEventCh(group, hubQueueSize),
      bridge(bridge),
      authorizer(authorizer),
      rng(std::random_device{}()) {}

bool Hub::queueRemoteEvent(const core::Context& ctx, remoteEvent evt) {
  return remoteEventCh.Push(std::move(evt), ctx);
}

void Hub::Run(const core::Context& ctx) {
  // Notifying under the group's lock keeps a cancellation from falling between the wait's check of
  // its condition and its sleep, where the wake-up would be lost.
  core::CancelHook wake(ctx, [g = group] {
    std::lock_guard lock(g->mu);
    g->cv.notify_all();
  });
  enum Case { cancelled, subscribe, unsubscribe, broadcast, disconnect, remote };
  while (true) {
    std::unique_lock lock(group->mu);
    std::array<Case, 6> ready;
    size_t n = 0;
    group->cv.wait(lock, [&] {
      // The predicate runs again after each wake-up, so the list of ready cases is rebuilt from
      // nothing each time.
      n = 0;
      if (ctx.Done()) ready[n++] = cancelled;
      if (!subscribeCh.EmptyLocked()) ready[n++] = subscribe;
      if (!unsubscribeCh.EmptyLocked()) ready[n++] = unsubscribe;
      if (!broadcastCh.EmptyLocked()) ready[n++] = broadcast;
      if (!disconnectCh.EmptyLocked()) ready[n++] = disconnect;
      if (!remoteEventCh.EmptyLocked()) ready[n++] = remote;
      return n > 0;
    });
    // No priority among ready cases, cancellation included.
    Case pick = ready[n == 1 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng)];
    switch (pick) {
      // With two queues also ready, cancellation has one chance in three on each pass, so some
      // entries may still be handled after it. Whatever is queued at the return stays unhandled.
      case cancelled:
        return;
      case subscribe: {
        auto req = subscribeCh.PopLocked();
        // The lock is released before the handler runs, so producers can keep queueing while it
        // waits for the authorizer or Redis.
        lock.unlock();
        handleSubscribe(ctx, req);
        break;
      }
      case unsubscribe: {
        auto req = unsubscribeCh.PopLocked();
        lock.unlock();
        handleUnsubscribe(ctx, req);
        break;
      }
      case broadcast: {
        auto req = broadcastCh.PopLocked();
        lock.unlock();
        handleBroadcast(ctx, req);
        break;
      }
      case disconnect: {
        auto conn = disconnectCh.PopLocked();
        lock.unlock();
        handleDisconnect(ctx, conn);
        // Counted after the handler returns, so whoever sees the new count knows the connection's
        // memberships here are gone.
        disconnectsHandled.fetch_add(1);
        break;
      }
      case remote: {
        auto evt = remoteEventCh.PopLocked();
        lock.unlock();
        handleRemoteEvent(evt);
        break;
      }
    }
    channelGauge.store(channels.size(), std::memory_order_relaxed);
  }
}

void Hub::handleSubscribe(const core::Context& ctx, const subscribeRequest& req) {
  const ConnPtr& conn = req.conn;
  // Its queues are not ordered against each other, so a request may arrive after the
  // connection's disconnect; recording it then would leave it subscribed for ever.
  if (conn->hubDisconnected) return;
  if (auto ok = authorizer->Authorize(ctx, req.channelID, conn->humanID); !ok) {
    conn->Send(ServerMessage{.Type = "error", .Channel = req.channelID, .Message = "unauthorized"});
    return;
  }
  auto it = channels.find(req.channelID);
  if (it == channels.end()) it = channels.emplace(req.channelID, newChannel(req.channelID)).first;
  it->second.addMember(conn, conn->humanID);
  // A repeated subscribe finds the id already in the set and does not raise the gauge a second
  // time.
  if (connChannels[conn].insert(req.channelID).second) subscriptionGauge.fetch_add(1);

  std::vector<std::string> presence;
  if (auto present = bridge->Subscribe(ctx, req.channelID, conn->id, conn->humanID)) {
    presence = std::move(*present);
  } else {
    core::log::Error("redis subscribe failed",
                     {{"channelId", req.channelID}, {"error", present.error()}});
    // Without Redis the answer lists only the humans this pod knows of; the subscription itself
    // stands.
    presence = it->second.localHumanIDs();
  }
  conn->Send(ServerMessage{
      .Type = "subscribed", .Channel = req.channelID, .Presence = std::move(presence)});
}

void Hub::handleUnsubscribe(const core::Context& ctx, const unsubscribeRequest& req) {
  auto it = channels.find(req.channelID);
  if (it == channels.end()) return;
  const ConnPtr& conn = req.conn;
  it->second.removeMember(conn);
  if (auto cc = connChannels.find(conn); cc != connChannels.end()) {
    // erase returns 1 or 0, so leaving a channel the connection never joined does not lower the
    // gauge.
    subscriptionGauge.fetch_sub(cc->second.erase(req.channelID));
  }
  if (auto ok = bridge->Unsubscribe(ctx, req.channelID, conn->id, conn->humanID); !ok) {
    core::log::Error("redis unsubscribe failed",
                     {{"channelId", req.channelID}, {"error", ok.error()}});
  }
  if (it->second.isEmpty()) channels.erase(it);
}

void Hub::handleBroadcast(const core::Context& ctx, const broadcastRequest& req) {
  auto it = channels.find(req.channelID);
  if (it == channels.end()) return;
  const ConnPtr& conn = req.conn;
  if (!it->second.isMember(conn)) {
    conn->sendError("not subscribed to channel: " + req.channelID);
    return;
  }
  // Local members get the message here directly, without the sender; the bridge then gets it for
  // publishing.
  it->second.broadcast(ServerMessage{.Type = "message",
                                     .Channel = req.channelID,
                                     .HumanID = conn->humanID,
                                     .Payload = req.payload},
                       conn.get());
  bridge->Broadcast(ctx, req.channelID, conn->humanID, req.payload);
}

void Hub::handleDisconnect(const core::Context& ctx, const ConnPtr& conn) {
  // Set before the early return, so a connection without subscriptions is marked too and a late
  // subscribe request from it is ignored.
  conn->hubDisconnected = true;
  auto cc = connChannels.find(conn);
  if (cc == connChannels.end()) return;
  for (const std::string& channelID : cc->second) {
    auto it = channels.find(channelID);
    if (it == channels.end()) continue;
    it->second.removeMember(conn);
    // A failure is logged and the loop goes on, so one failed channel does not keep the others
    // from being cleaned up.
    if (auto ok = bridge->Unsubscribe(ctx, channelID, conn->id, conn->humanID); !ok) {
      core::log::Error("redis unsubscribe on disconnect failed",
                       {{"channelId", channelID}, {"error", ok.error()}});
    }
    if (it->second.isEmpty()) channels.erase(it);
  }
  // The set's size is read before the erase below destroys it, which also drops the map's
  // reference to the connection.
  subscriptionGauge.fetch_sub(cc->second.size());
  connChannels.erase(cc);
}

std::array<size_t, 5> Hub::QueueDepths() const {
  // One lock covers all five queues, so the sizes belong to the same moment. Producers waiting for
  // room in a full queue are not counted.
  std::lock_guard lock(group->mu);
  return {subscribeCh.SizeLocked(), unsubscribeCh.SizeLocked(), broadcastCh.SizeLocked(),
          disconnectCh.SizeLocked(), remoteEventCh.SizeLocked()};
}

void Hub::handleRemoteEvent(const remoteEvent& evt) {
  auto it = channels.find(evt.channelID);
  // Channels are erased with their last local member, so an event for an unknown channel has
  // nobody here to receive it.
  if (it == channels.end()) return;
  const std::string& type = evt.event.Type;
  ServerMessage msg;
  if (type == "join" || type == "leave") {
    msg = ServerMessage{.Type = type, .Channel = evt.channelID, .HumanID = evt.event.HumanID};
  } else if (type == "message") {
    msg = ServerMessage{.Type = "message",
                        .Channel = evt.channelID,
                        .HumanID = evt.event.HumanID,
                        .Payload = evt.event.Payload};
  } else {
    return;
  }
  it->second.broadcast(msg, nullptr);
}

}  // namespace pusher
