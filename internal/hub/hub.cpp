#include "internal/hub/hub.h"

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <thread>

#include "internal/core/log.h"
#include "internal/core/owner.h"
#include "internal/hub/member.h"

namespace pusher {

Hub::Hub(HubBridge* bridge, Authorizer* authorizer, size_t maxInFlight)
    : group(std::make_shared<QueueGroup>()),
      subscribeCh(group, hubQueueSize),
      unsubscribeCh(group, hubQueueSize),
      broadcastCh(group, hubQueueSize),
      disconnectCh(group, hubQueueSize),
      remoteEventCh(group, hubQueueSize),
      bridge(bridge),
      authorizer(authorizer),
      maxInFlight(std::max<size_t>(1, maxInFlight)),
      maxSubscribing(std::max<size_t>(1, this->maxInFlight - this->maxInFlight / 4)),
      departureRoom(maxSubscribing + (this->maxInFlight - maxSubscribing) / 2),
      authQueue(
          authorizer, [this](std::function<void()> task) { post(std::move(task)); }, &runCtx) {
  group->share = hubQueueShare;
}

Hub::~Hub() { revalidationWorker.Join(); }

bool Hub::QueueRemoteEvent(const core::Context& ctx, remoteEvent evt) {
  if (stopped.load()) return false;
  return remoteEventCh.Push(std::move(evt), ctx, &stopped);
}

bool Hub::QueueRemoteEvents(const core::Context& ctx, std::vector<remoteEvent>& run) {
  if (stopped.load()) return false;
  return remoteEventCh.PushMany(run, ctx, &stopped);
}

void Hub::post(Task task) {
  {
    std::lock_guard lock(group->mu);
    completions.push_back(std::move(task));
  }
  // The condition variable is shared with producers waiting for room: wake the hub for sure.
  group->cv.notify_all();
}

void Hub::publishDone() {
  publishesDone.fetch_add(1);
  // Seen set here, or the hub's check after setting it sees this publish: never neither.
  if (roomAwaited.load()) {
    std::lock_guard lock(group->mu);
    group->cv.notify_all();
  }
}

void Hub::applyPublishes() {
  if (publishesDone.load(std::memory_order_relaxed) != 0) inFlight -= publishesDone.exchange(0);
}

bool Hub::waitsForRoom() const {
  return !subscribeCh.EmptyLocked() || !unsubscribeCh.EmptyLocked() || !broadcastCh.EmptyLocked() ||
         !disconnectCh.EmptyLocked() || !departures.empty();
}

void Hub::publishGauges() {
  channelGauge.store(channels.size(), std::memory_order_relaxed);
  inFlightGauge.store(inFlight, std::memory_order_relaxed);
  presenceWaitingGauge.store(presenceWaiting, std::memory_order_relaxed);
}

Hub::Pick Hub::nextPick() {
  Pick pick = Pick::none;
  QueueOrder first{UINT64_MAX, UINT64_MAX};
  auto consider = [&](Pick p, const auto& q) {
    if (!q.EmptyLocked() && q.HeadOrderLocked() < first) {
      first = q.HeadOrderLocked();
      pick = p;
    }
  };
  if (inFlight < maxInFlight) {
    consider(Pick::unsubscribe, unsubscribeCh);
    consider(Pick::broadcast, broadcastCh);
    consider(Pick::disconnect, disconnectCh);
  }
  consider(Pick::remote, remoteEventCh);
  // Subscribes leave a quarter of the bound to the others: a reconnect storm does not hold up
  // the broadcasts and departures of members already recorded. And departures go ahead of
  // them, their presence removals too: under overload the connections that are gone leave the
  // presence hashes first, rather than the hashes (and every read of them) growing with the
  // backlog until Redis is saturated. No connection's own order changes: nothing of it follows
  // its subscribe into the queues before the answer.
  if (inFlight < maxInFlight && subscribing < maxSubscribing && disconnectCh.EmptyLocked() &&
      departures.empty()) {
    consider(Pick::subscribe, subscribeCh);
  }
  return pick;
}

void Hub::take(Pick pick, std::unique_lock<std::mutex>& lock) {
  switch (pick) {
    case Pick::none:
      group->Release(lock);
      break;
    case Pick::subscribe: {
      auto req = subscribeCh.PopLocked();
      group->Release(lock);
      handleSubscribe(req);
      break;
    }
    case Pick::unsubscribe: {
      auto req = unsubscribeCh.PopLocked();
      group->Release(lock);
      handleUnsubscribe(req);
      break;
    }
    case Pick::broadcast: {
      auto req = broadcastCh.PopLocked();
      group->Release(lock);
      handleBroadcast(req);
      break;
    }
    case Pick::disconnect: {
      auto conn = disconnectCh.PopLocked();
      group->Release(lock);
      handleDisconnect(conn);
      break;
    }
    case Pick::remote: {
      // The run of remote events that are next in the order anyway, taken at once (unless a
      // completion came in): their deliveries go to each I/O thread in one hand-over, not one
      // per event.
      remoteBatch.clear();
      do {
        remoteBatch.push_back(remoteEventCh.PopLocked());
      } while (remoteBatch.size() < hubRemoteBatch && completions.empty() &&
               nextPick() == Pick::remote);
      group->Release(lock);
      for (const remoteEvent& evt : remoteBatch) handleRemoteEvent(evt);
      remoteDeliveries.Flush();
      remoteBatch.clear();
      break;
    }
  }
}

void Hub::Run(const core::Context& ctx) {
  owner.Claim();
  runCtx = ctx;
  core::CancelHook wake(ctx, [g = group] {
    std::lock_guard lock(g->mu);
    g->cv.notify_all();
  });
  std::vector<Task> done;
  while (true) {
    std::unique_lock lock(group->mu);
    Pick pick = Pick::none;
    group->cv.wait(lock, [&] {
      if (ctx.Done() || !completions.empty()) return true;
      applyPublishes();
      pick = nextPick();
      if (pick != Pick::none || backgroundReady()) return true;
      if (!waitsForRoom()) {
        roomAwaited.store(false, std::memory_order_relaxed);
        return false;
      }
      // Held back by the bound: the next completed publish must wake the hub.
      roomAwaited.store(true);
      applyPublishes();
      pick = nextPick();
      return pick != Pick::none || backgroundReady();
    });
    roomAwaited.store(false, std::memory_order_relaxed);
    if (ctx.Done()) break;
    if (!completions.empty()) {
      // Completions first: each one frees room under the bound and may let a reader go on.
      done.swap(completions);
      lock.unlock();
      for (Task& task : done) task();
      done.clear();
      publishGauges();
      continue;
    }
    take(pick, lock);
    stepBackground();
    publishGauges();
  }
  // Store work still running completes into a queue nobody reads; the process is ending.
  stopped.store(true);
  group->cv.notify_all();
}

void Hub::handleSubscribe(const subscribeRequest& req) {
  PUSHER_OWNED(owner.Current());
  // Requests of a connection are taken in their order, and its disconnect comes last; this
  // guards against recording a connection that is gone all the same.
  if (req.conn->hubDisconnected) {
    req.conn->SubscribeDone();
    return;
  }
  // A channel it already holds does not count again. (A connection has at most one subscribe
  // in progress: its reader waits for each answer.)
  auto cc = connChannels.find(req.conn);
  const bool held = cc != connChannels.end() && cc->second.contains(req.channelID);
  if (!held && cc != connChannels.end() && cc->second.size() >= maxSubscriptions) {
    req.conn->sendError("too many subscriptions: at most " + std::to_string(maxSubscriptions) +
                        " per connection");
    req.conn->SubscribeDone();
    return;
  }
  // Those of its human's other connections count, and so do their subscribes in progress.
  if (auto hs = humanSubscriptions.find(req.conn->humanID);
      !held && hs != humanSubscriptions.end() && hs->second >= maxHumanSubscriptions) {
    req.conn->sendError("too many subscriptions: at most " + std::to_string(maxHumanSubscriptions) +
                        " per human");
    req.conn->SubscribeDone();
    return;
  }
  ++inFlight;
  ++subscribing;
  subscribeRequest watched = req;
  watched.presenceFrom = watchPresence(req.channelID);
  watched.reserved = !held;
  if (watched.reserved) countHuman(req.conn->humanID, 1);
  watched.held = held;
  // The subscribes waiting at once share one membership query and one completion.
  authQueue.Authorize(
      req.channelID, req.conn->humanID,
      [this, req = std::move(watched)](const core::Status& ok) { authorized(req, ok); });
}

void Hub::authorized(const subscribeRequest& req, const core::Status& ok) {
  PUSHER_OWNED(owner.Current());
  const MemberPtr& conn = req.conn;
  if (!ok || conn->hubDisconnected) {
    dropSubscribe(req);
    if (!ok) {
      conn->Send(
          ServerMessage{.Type = "error", .Channel = req.channelID, .Message = "unauthorized"});
    }
    conn->SubscribeDone();
    return;
  }
  if (bridge == nullptr) {
    subscribed(req, core::Fail("no presence store"));
    return;
  }
  queuePresence(req.channelID, req);
}

void Hub::dropSubscribe(const subscribeRequest& req) {
  --inFlight;
  --subscribing;
  if (req.reserved) countHuman(req.conn->humanID, -1);
  (void)unwatchPresence(req, nullptr);
  releaseIfUnused(req.channelID);
}

void Hub::queuePresence(const std::string& channelID, PresenceStep step) {
  PresenceQueue& q = presenceQueues[channelID];
  q.waiting.push_back(std::move(step));
  ++presenceWaiting;
  if (!q.running) runPresence(channelID);
}

void Hub::runPresence(const std::string& channelID) {
  auto it = presenceQueues.find(channelID);
  if (it == presenceQueues.end() || it->second.running) return;
  PresenceQueue& q = it->second;
  while (!q.waiting.empty()) {
    std::vector<HubBridge::PresenceEntry> entries;
    if (std::holds_alternative<subscribeRequest>(q.waiting.front())) {
      std::vector<subscribeRequest> reqs;
      while (!q.waiting.empty() && std::holds_alternative<subscribeRequest>(q.waiting.front())) {
        auto req = std::get<subscribeRequest>(std::move(q.waiting.front()));
        q.waiting.pop_front();
        --presenceWaiting;
        // Gone while it waited: nothing of it was written, so nothing needs taking away.
        if (req.conn->hubDisconnected) {
          dropSubscribe(req);
          req.conn->SubscribeDone();
          continue;
        }
        entries.push_back({req.conn->id, req.conn->humanID});
        reqs.push_back(std::move(req));
      }
      if (reqs.empty()) continue;
      q.running = true;
      bridge->StartSubscribeBatch(
          channelID, std::move(entries),
          [this, channelID,
           reqs = std::move(reqs)](RedisBridge::SubscribeBatchOutcome out) mutable {
            post([this, channelID, reqs = std::move(reqs), out = std::move(out)]() mutable {
              subscribedBatch(channelID, reqs, out);
            });
          });
      return;
    }
    std::vector<pendingLeave> leaves;
    while (!q.waiting.empty() && std::holds_alternative<pendingLeave>(q.waiting.front())) {
      leaves.push_back(std::get<pendingLeave>(std::move(q.waiting.front())));
      q.waiting.pop_front();
      --presenceWaiting;
      entries.push_back({leaves.back().conn->id, leaves.back().conn->humanID});
    }
    q.running = true;
    bridge->StartUnsubscribeBatch(
        channelID, std::move(entries),
        [this, channelID,
         leaves = std::move(leaves)](RedisBridge::UnsubscribeBatchOutcome out) mutable {
          post([this, channelID, leaves = std::move(leaves), out = std::move(out)] {
            leftBatch(channelID, leaves, out);
          });
        });
    return;
  }
  presenceQueues.erase(it);
}

void Hub::subscribedBatch(const std::string& channelID, std::vector<subscribeRequest>& reqs,
                          RedisBridge::SubscribeBatchOutcome& outcome) {
  // The members there before the batch hear its new humans; its own members find them listed.
  // Also a human whose connections are all gone meanwhile: its join went to the other pods, and
  // its leave follows here as there.
  for (const auto& humanID : outcome.joined) {
    const Member* exclude = nullptr;
    for (const auto& req : reqs) {
      if (req.conn->humanID != humanID || req.conn->hubDisconnected) continue;
      if (req.held && exclude == nullptr) exclude = req.conn.get();
    }
    announce("join", channelID, humanID, exclude);
  }
  for (const auto& req : reqs) subscribed(req, outcome.presence);
  auto it = presenceQueues.find(channelID);
  it->second.running = false;
  runPresence(channelID);
}

void Hub::leftBatch(const std::string& channelID, const std::vector<pendingLeave>& leaves,
                    const RedisBridge::UnsubscribeBatchOutcome& outcome) {
  inFlight -= leaves.size();
  if (!outcome.status) {
    for (const auto& leave : leaves) {
      core::log::Error(leave.failure,
                       {{"channelId", channelID}, {"error", outcome.status.error()}});
    }
  }
  for (const auto& humanID : outcome.left) announce("leave", channelID, humanID, nullptr);
  auto it = presenceQueues.find(channelID);
  it->second.running = false;
  runPresence(channelID);
}

void Hub::subscribed(const subscribeRequest& req,
                     const core::Result<std::vector<std::string>>& read) {
  PUSHER_OWNED(owner.Current());
  const MemberPtr& conn = req.conn;
  if (conn->hubDisconnected) {
    --inFlight;
    --subscribing;
    if (req.reserved) countHuman(conn->humanID, -1);
    (void)unwatchPresence(req, nullptr);
    // Gone while its entry was being written: take the entry away again.
    startUnsubscribe(conn, req.channelID, "redis unsubscribe on disconnect failed");
    releaseIfUnused(req.channelID);
    conn->SubscribeDone();
    return;
  }
  --inFlight;
  --subscribing;
  auto it = channels.find(req.channelID);
  if (it == channels.end()) it = channels.emplace(req.channelID, newChannel(req.channelID)).first;
  auto& mine = connChannels[conn];
  // Held from the start of this subscribe to its answer (only a revalidation could take the
  // channel away meanwhile, and no other request of the connection comes between): the
  // connection heard every remote join and leave of the channel live.
  const bool heardLive = req.held && mine.contains(req.channelID);
  it->second.addMember(conn, conn->humanID);
  const bool added = mine.insert(req.channelID).second;
  if (added) subscriptionGauge.fetch_add(1);
  // Reserved for a channel it did not hold: the reservation is the subscription now.
  if (added != req.reserved) countHuman(conn->humanID, added ? 1 : -1);

  std::vector<std::string> presence;
  if (read) {
    presence = *read;
  } else {
    if (bridge != nullptr) {
      core::log::Error("redis subscribe failed",
                       {{"channelId", req.channelID}, {"error", read.error()}});
    }
    presence = it->second.localHumanIDs();
  }
  // A list read from Redis can miss what other pods did since; the local one has nothing to add.
  auto since = unwatchPresence(req, read ? &presence : nullptr);
  if (heardLive) {
    // Not again: its list shows where they left the channel instead.
    for (const auto& msg : since) {
      if (msg.Type == "join") {
        presence.push_back(msg.HumanID);
      } else {
        std::erase(presence, msg.HumanID);
      }
    }
    since.clear();
  }
  conn->Send(ServerMessage{
      .Type = "subscribed", .Channel = req.channelID, .Presence = std::move(presence)});
  for (const auto& msg : since) conn->Send(msg);
  conn->SubscribeDone();
}

uint64_t Hub::watchPresence(const std::string& channelID) {
  PresenceLog& log = presenceLogs[channelID];
  const uint64_t from = log.base + log.events.size();
  log.waiting.insert(from);
  return from;
}

std::vector<ServerMessage> Hub::unwatchPresence(const subscribeRequest& req,
                                                const std::vector<std::string>* shown) {
  std::vector<ServerMessage> since;
  auto it = presenceLogs.find(req.channelID);
  if (it == presenceLogs.end()) return since;
  PresenceLog& log = it->second;
  if (shown != nullptr && req.presenceFrom < log.base + log.events.size()) {
    std::unordered_set<std::string_view> present(shown->begin(), shown->end());
    for (uint64_t i = std::max(req.presenceFrom, log.base); i < log.base + log.events.size(); ++i) {
      const auto& [join, humanID] = log.events[i - log.base];
      // As the client sees it: a join of someone listed, or a leave of someone not, is old news.
      if (join == present.contains(humanID)) continue;
      if (join) {
        present.insert(humanID);
      } else {
        present.erase(humanID);
      }
      since.push_back(ServerMessage{
          .Type = join ? "join" : "leave", .Channel = req.channelID, .HumanID = humanID});
    }
  }
  if (auto w = log.waiting.find(req.presenceFrom); w != log.waiting.end()) log.waiting.erase(w);
  if (log.waiting.empty()) {
    presenceLogs.erase(it);
    return since;
  }
  // Nobody waits for what came before the oldest subscribe still in progress.
  while (!log.events.empty() && log.base < *log.waiting.begin()) {
    log.events.pop_front();
    ++log.base;
  }
  return since;
}

void Hub::handleUnsubscribe(const unsubscribeRequest& req) {
  PUSHER_OWNED(owner.Current());
  auto it = channels.find(req.channelID);
  if (it == channels.end()) return;
  const MemberPtr& conn = req.conn;
  it->second.removeMember(conn);
  if (auto cc = connChannels.find(conn); cc != connChannels.end()) {
    if (cc->second.erase(req.channelID) != 0) {
      subscriptionGauge.fetch_sub(1);
      countHuman(conn->humanID, -1);
    }
  }
  if (it->second.isEmpty()) channels.erase(it);
  startUnsubscribe(conn, req.channelID, "redis unsubscribe failed");
  releaseIfUnused(req.channelID);
}

void Hub::releaseIfUnused(const std::string& channelID) {
  if (bridge == nullptr || channels.contains(channelID) || presenceLogs.contains(channelID)) return;
  bridge->ReleaseChannel(channelID);
}

void Hub::RevalidateMemberships(std::vector<MemberPtr> conns) {
  {
    std::lock_guard lock(group->mu);
    for (auto& conn : conns) {
      if (revalidationQueued.insert(conn.get()).second)
        revalidationQueue.push_back(std::move(conn));
    }
  }
  group->cv.notify_all();
}

bool Hub::backgroundReady() const {
  return (!departures.empty() && inFlight < departureRoom) || refusals.has_value() ||
         (!revalidating && !revalidationQueue.empty());
}

void Hub::stepBackground() {
  PUSHER_OWNED(owner.Current());
  if (!departures.empty() && inFlight < departureRoom) stepDeparture();
  stepRevalidation();
}

void Hub::stepRevalidation() {
  if (refusals) {
    Refusals& r = *refusals;
    const MemberPtr& conn = r.conn;
    auto cc = connChannels.find(conn);
    for (size_t n = 0; n < hubSliceSize && r.next < r.channels.size(); ++n, ++r.next) {
      if (conn->hubDisconnected || cc == connChannels.end()) break;
      const std::string& channelID = r.channels[r.next];
      // Let go of since its query began: nothing to take away.
      if (!cc->second.contains(channelID)) continue;
      handleUnsubscribe(unsubscribeRequest{conn, channelID});
      conn->Send(ServerMessage{.Type = "error", .Channel = channelID, .Message = "unauthorized"});
    }
    if (conn->hubDisconnected || cc == connChannels.end() || r.next >= r.channels.size()) {
      refusals.reset();
    }
    return;
  }
  if (revalidating) return;
  // The next connection that holds anything; those gone or holding nothing cost a look each.
  for (size_t n = 0; n < hubSliceSize; ++n) {
    MemberPtr conn;
    {
      std::lock_guard lock(group->mu);
      if (revalidationQueue.empty()) return;
      conn = std::move(revalidationQueue.front());
      revalidationQueue.pop_front();
      revalidationQueued.erase(conn.get());
    }
    auto cc = connChannels.find(conn);
    if (conn->hubDisconnected || cc == connChannels.end()) continue;
    std::vector<std::string> held(cc->second.begin(), cc->second.end());
    revalidating = true;
    boost::asio::post(revalidationWorker, [this, conn = std::move(conn), held = std::move(held)] {
      auto refused = authorizer->RefusedChannels(runCtx, conn->humanID, held);
      post([this, conn, refused = std::move(refused)]() mutable {
        revalidating = false;
        // Only a refusal counts: a store that fails says nothing about the member.
        if (refused && !refused->empty()) refusals = Refusals{conn, std::move(*refused)};
      });
    });
    return;
  }
}

void Hub::countHuman(const std::string& humanID, int64_t delta) {
  auto [it, added] = humanSubscriptions.try_emplace(humanID, 0);
  it->second = static_cast<size_t>(static_cast<int64_t>(it->second) + delta);
  if (it->second == 0) humanSubscriptions.erase(it);
}

void Hub::startUnsubscribe(const MemberPtr& conn, const std::string& channelID,
                           const char* failure) {
  if (bridge == nullptr) return;
  ++inFlight;
  queuePresence(channelID, pendingLeave{conn, failure});
}

void Hub::handleBroadcast(const broadcastRequest& req) {
  PUSHER_OWNED(owner.Current());
  auto it = channels.find(req.channelID);
  if (it == channels.end()) return;
  const MemberPtr& conn = req.conn;
  if (!it->second.isMember(conn)) {
    conn->sendError("not subscribed to channel: " + req.channelID);
    return;
  }
  it->second.broadcast(ServerMessage{.Type = "message",
                                     .Channel = req.channelID,
                                     .HumanID = conn->humanID,
                                     .Payload = req.payload},
                       conn.get());
  if (bridge == nullptr) return;
  ++inFlight;
  bridge->StartBroadcast(req.channelID, conn->humanID, req.payload, [this] { publishDone(); });
}

void Hub::handleDisconnect(const MemberPtr& conn) {
  PUSHER_OWNED(owner.Current());
  conn->hubDisconnected = true;
  auto cc = connChannels.find(conn);
  if (cc == connChannels.end()) {
    disconnectsHandled.fetch_add(1);
    return;
  }
  // Gone for every count at once; the channels follow a slice per turn (stepDeparture).
  subscriptionGauge.fetch_sub(cc->second.size());
  countHuman(conn->humanID, -static_cast<int64_t>(cc->second.size()));
  departures.push_back(Departure{conn, std::move(cc->second)});
  connChannels.erase(cc);
}

void Hub::stepDeparture() {
  Departure& d = departures.front();
  for (size_t n = 0; n < hubSliceSize && !d.channels.empty(); ++n) {
    auto node = d.channels.extract(d.channels.begin());
    const std::string& channelID = node.value();
    auto it = channels.find(channelID);
    if (it == channels.end()) continue;
    it->second.removeMember(d.conn);
    if (it->second.isEmpty()) channels.erase(it);
    startUnsubscribe(d.conn, channelID, "redis unsubscribe on disconnect failed");
    releaseIfUnused(channelID);
  }
  if (d.channels.empty()) {
    departures.pop_front();
    disconnectsHandled.fetch_add(1);
  }
}

void Hub::announce(const std::string& type, const std::string& channelID,
                   const std::string& humanID, const Member* exclude) {
  auto it = channels.find(channelID);
  if (it == channels.end()) return;
  it->second.broadcast(ServerMessage{.Type = type, .Channel = channelID, .HumanID = humanID},
                       exclude);
}

std::array<size_t, 5> Hub::QueueDepths() const {
  std::lock_guard lock(group->mu);
  return {subscribeCh.SizeLocked(), unsubscribeCh.SizeLocked(), broadcastCh.SizeLocked(),
          disconnectCh.SizeLocked(), remoteEventCh.SizeLocked()};
}

void Hub::handleRemoteEvent(const remoteEvent& evt) {
  PUSHER_OWNED(owner.Current());
  const std::string& type = evt.event.Type;
  if (type == "join" || type == "leave") {
    if (auto log = presenceLogs.find(evt.channelID); log != presenceLogs.end()) {
      log->second.events.emplace_back(type == "join", evt.event.HumanID);
    }
  }
  auto it = channels.find(evt.channelID);
  if (it == channels.end()) return;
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
  it->second.broadcast(msg, nullptr, &remoteDeliveries);
}

}  // namespace pusher
