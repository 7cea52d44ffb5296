// The hub owns all channel state of this pod: which local connections are subscribed to which
// channel. Run() is its one thread, the only code that reads or changes that state; everything
// else reaches it through its five queues. It never waits for a store: store work is started
// here and runs elsewhere, and its completion comes back as a task that Run() applies.
//
// How requests keep their meaning while many are in flight:
// - Requests are taken in turns across all five queues: a connection's first waiting entry has the
//   current turn, its next one the turn after, so a request waits behind at most one of each other
//   connection's, however many a flooding client holds; within a turn they go in their order of
//   entry, and disconnects go ahead of subscribes. A reader puts its next request in only once the
//   last one is in, and after a subscribe only once the hub has answered it, so a connection's
//   requests take effect in the order it sent them. Its disconnect goes in only after all of them,
//   also when the connection broke with requests read and not yet handed on, so it never overtakes
//   one of its own requests, whichever queue that waits in.
// - A subscribe is taken, authorized on a worker of the hub's own (PostgreSQL; the subscribes
//   waiting at once share one query), then written to the presence hash through the bridge's
//   pipeline (Redis), and only then recorded here and answered: the subscription takes effect at
//   the moment of its answer. Other pods' joins and leaves that came in meanwhile follow the
//   answer, unless the connection already held the channel and heard them live: then they are
//   folded into its presence list instead.
// - Unsubscribes and disconnects take effect here at once; their presence work follows. A
//   departing connection lets go of its channels a slice per turn, with the queues served in
//   between, so that one with thousands holds nobody up; nothing reaches it meanwhile but what
//   is sent to every member of a channel it still holds.
// - Revalidation checks one connection at a time, all of its networks in one membership query
//   on a worker of its own: it never holds more than one PostgreSQL connection, and the hub's
//   share of it (reading the connection's channels, removing those refused) is a turn per
//   connection and a slice per turn.
// - A channel has at most one presence step at the bridge; the subscribes and leaves that come
//   meanwhile wait here in their order, and each run of one kind goes as the next step (every
//   entry written, then one read; a join or leave once per human found new or gone). The
//   bridge runs a channel's steps one after another, so the hash and the events come out as if
//   handled one at a time. The members a batch finds hear its new humans; the batch's own get
//   the list read after it, which shows them, and no join of them.
// - Broadcasts are delivered here at once and published in the order taken, never behind the
//   channel's presence work; remote events need no store at all. Remote events that are next
//   in the order are taken as a run in one turn, up to the first request that went in between
//   or a completion, and their deliveries go to each I/O thread in one hand-over at its end.
// - The pod hears a channel's events while the channel has a member here or a subscribe in
//   progress: the bridge completes a subscribe only once they are heard, and the hub tells it
//   when the last of both is gone.
// - At most maxInFlight store operations (subscribes in progress, presence removals, publishes)
//   are outstanding; at the bound no request is taken until one completes, so readers wait as
//   they do for a full queue. Remote events go on. Subscribes may hold three quarters of the
//   bound, so that a reconnect storm leaves room for the broadcasts and departures of members,
//   and departures start removals only below three quarters, so that thousands of them leave
//   room for broadcasts.
// - One connection holds at most hubQueueShare requests of the queues' room, so that a client
//   that sends without pause cannot make every other client's request wait behind a full queue.
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "internal/authz/authorize_queue.h"
#include "internal/authz/authorizer.h"
#include "internal/bridge/redis_bridge.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/owner.h"
#include "internal/core/threads.h"
#include "internal/hub/channel.h"
#include "internal/hub/member.h"
#include "internal/hub/queue.h"

namespace pusher {

struct subscribeRequest {
  MemberPtr conn;
  std::string channelID;
  uint64_t presenceFrom = 0;  // the hub's: where its channel's presence log stood at the start
  bool reserved = false;      // the hub's: counted in its human's subscriptions while in progress
  bool held = false;          // the hub's: the connection held the channel at the start
};
struct unsubscribeRequest {
  MemberPtr conn;
  std::string channelID;
};
struct broadcastRequest {
  MemberPtr conn;
  std::string channelID;
  CompactJson payload;  // possibly empty
};

inline QueueShare* QueueShareOf(subscribeRequest& r) { return &r.conn->hubQueued; }
inline QueueShare* QueueShareOf(unsubscribeRequest& r) { return &r.conn->hubQueued; }
inline QueueShare* QueueShareOf(broadcastRequest& r) { return &r.conn->hubQueued; }
inline QueueShare* QueueShareOf(MemberPtr& conn) { return &conn->hubQueued; }

inline constexpr size_t hubQueueSize = 256;
// Requests one connection may have in the hub's queues at once: a client that sends without
// pause takes this much of the room and is woken once per half of it, while the turns keep
// another client's request behind at most one of each such client's. (At 4, one sender's
// window, not the hub's work, bounded its rate across pods.)
inline constexpr size_t hubQueueShare = 16;
// Store operations in flight at once unless PUSHER_HUB_MAX_INFLIGHT says otherwise: room for a
// reconnect storm of thousands without letting queued publishes of large payloads grow past a
// few hundred megabytes.
inline constexpr size_t defaultMaxInFlight = 4096;
inline constexpr size_t maxMaxInFlight = 1000000;
// Channels one connection may hold unless MAX_SUBSCRIPTIONS says otherwise: far above any real
// client, low enough that one client's leave cannot stall everyone else's traffic.
inline constexpr size_t defaultMaxSubscriptions = 1000;
// Subscriptions one human may hold on a pod, over all of its connections, unless
// MAX_SUBSCRIPTIONS_PER_HUMAN says otherwise: ten connections at the bound above, more than
// the tabs and devices of any real client, while a human opening hundreds of connections
// cannot make the pod hold hundreds of thousands of subscriptions for it.
inline constexpr size_t defaultMaxHumanSubscriptions = 10000;
// Channels a departing connection lets go of, and revalidation's refusals applied, per turn.
inline constexpr size_t hubSliceSize = 64;
// Remote events handled in one turn at most, when they are next in the order.
inline constexpr size_t hubRemoteBatch = 64;

class Hub : public RemoteEventSink {
 public:
  // A null bridge (tests of the endpoint alone) keeps presence local.
  Hub(HubBridge* bridge, Authorizer* authorizer, size_t maxInFlight = defaultMaxInFlight);
  // Queues these connections for a check that their humans may still hold each channel they
  // hold: one membership query per connection for all of its networks, one connection at a
  // time, off the hub's thread (a connection already queued is not queued again). A
  // subscription whose check is refused is removed as an unsubscribe would remove it, and its
  // client gets the "unauthorized" error for that channel. A failed query removes nothing.
  // From any thread.
  void RevalidateMemberships(std::vector<MemberPtr> conns);
  // Before Run: a subscribe past `n` channels on one connection is refused with an "error".
  void SetMaxSubscriptions(size_t n) { maxSubscriptions = n; }
  // Before Run: so is one past `n` channels held, or being subscribed, by one human's
  // connections together.
  void SetMaxHumanSubscriptions(size_t n) { maxHumanSubscriptions = n; }
  ~Hub() override;  // waits for membership queries in progress

  // The hub loop, on the calling thread; returns when ctx is cancelled.
  void Run(const core::Context& ctx);

  // Lets go of `held` on the hub's thread, where most messages are made: glibc frees a block
  // under the lock of the arena it came from, and thousands freed at once by other threads
  // held up the hub's own allocations. From any thread.
  void Dispose(std::shared_ptr<void> held) {
    post([held = std::move(held)]() mutable { held.reset(); });
  }
  // Queues a connection's departure; completes once it is queued (waits while full).
  template <class Token>
  auto disconnect(MemberPtr conn, Token&& token) {
    return disconnectCh.AsyncPush(std::move(conn), std::forward<Token>(token));
  }
  // Waits for room; false when ctx ended or the hub loop has ended.
  bool QueueRemoteEvent(const core::Context& ctx, remoteEvent evt) override;
  // The same for a run, in its order, with one wake-up of the hub; what did not go in is left
  // in `run`.
  bool QueueRemoteEvents(const core::Context& ctx, std::vector<remoteEvent>& run) override;

 private:
  std::shared_ptr<QueueGroup> group;

 public:
  // Readers push onto these directly (AsyncPush), waiting while a queue is full.
  Queue<subscribeRequest> subscribeCh;
  Queue<unsubscribeRequest> unsubscribeCh;
  Queue<broadcastRequest> broadcastCh;
  Queue<MemberPtr> disconnectCh;
  Queue<remoteEvent> remoteEventCh;

  // Disconnects handled so far, each once its connection has let go of every channel; from any
  // thread (the drain waits for its connections').
  uint64_t DisconnectsHandled() const { return disconnectsHandled.load(); }

  // For metrics, from any thread: entries waiting in subscribeCh, unsubscribeCh, broadcastCh,
  // disconnectCh and remoteEventCh; channels with local members; local subscriptions.
  std::array<size_t, 5> QueueDepths() const;
  size_t ChannelGauge() const { return channelGauge.load(std::memory_order_relaxed); }
  size_t SubscriptionGauge() const { return subscriptionGauge.load(std::memory_order_relaxed); }
  // Store operations started and not yet applied (subscribes, presence removals, publishes).
  // Publishes that completed while the hub slept count as done already.
  size_t InFlight() const {
    const size_t done = publishesDone.load();
    const size_t gauge = inFlightGauge.load();
    return gauge > done ? gauge - done : 0;
  }
  // Subscribes and leaves waiting behind their channel's presence step in progress.
  size_t PresenceWaiting() const { return presenceWaitingGauge.load(std::memory_order_relaxed); }

 private:
  using Task = std::function<void()>;
  // Hands a completion to the hub loop; from any thread.
  void post(Task task);
  // A publish has completed; from any thread. Counted rather than posted: at tens of thousands
  // a second a task each kept the queues' lock busy and woke the hub for every one. The hub
  // is woken only while something waits for room under the bound.
  void publishDone();
  // On the hub's thread: the publishes completed since the last call leave the in-flight
  // count.
  void applyPublishes();
  // With group->mu held: whether a request or a departure waits for room under the bound.
  bool waitsForRoom() const;

  // The queue to take from next (the ready entry that went in first; requests only while the
  // bound leaves room), or none; with group->mu held.
  enum class Pick : uint8_t { none, subscribe, unsubscribe, broadcast, disconnect, remote };
  Pick nextPick();
  // Pops the picked entry, lets go of `lock` (group->mu) and handles the entry.
  void take(Pick pick, std::unique_lock<std::mutex>& lock);
  void handleSubscribe(const subscribeRequest& req);
  void authorized(const subscribeRequest& req, const core::Status& ok);
  // Records one subscribe of a batch whose joins were announced, with the batch's list.
  void subscribed(const subscribeRequest& req, const core::Result<std::vector<std::string>>& read);
  void handleUnsubscribe(const unsubscribeRequest& req);
  void handleBroadcast(const broadcastRequest& req);
  void handleDisconnect(const MemberPtr& conn);
  // The work left over from earlier turns, done a bounded slice after each turn: the front
  // departure's next channels, then revalidation's next step. `backgroundReady` holds the
  // group's lock.
  bool backgroundReady() const;
  void stepBackground();
  void stepDeparture();
  void stepRevalidation();
  // The human's subscriptions (recorded and in progress) change by `delta`.
  void countHuman(const std::string& humanID, int64_t delta);
  // Its deliveries wait in remoteDeliveries for the end of the turn.
  void handleRemoteEvent(const remoteEvent& evt);
  std::vector<remoteEvent> remoteBatch;  // the turn's
  DeliveryBatch remoteDeliveries;        // the turn's
  // Starts the removal of a connection's presence entry; `failure` is the log line for a
  // failed one. The remaining local members hear the leave if the human is gone.
  void startUnsubscribe(const MemberPtr& conn, const std::string& channelID, const char* failure);
  // A channel's presence steps: the one at the bridge, and those waiting for it in order.
  struct pendingLeave {
    MemberPtr conn;
    const char* failure;
  };
  using PresenceStep = std::variant<subscribeRequest, pendingLeave>;
  struct PresenceQueue {
    bool running = false;
    std::deque<PresenceStep> waiting;
  };
  std::unordered_map<std::string, PresenceQueue> presenceQueues;
  void queuePresence(const std::string& channelID, PresenceStep step);
  // Starts the channel's next step, the longest run at the front of one kind, unless one runs.
  void runPresence(const std::string& channelID);
  void subscribedBatch(const std::string& channelID, std::vector<subscribeRequest>& reqs,
                       RedisBridge::SubscribeBatchOutcome& outcome);
  void leftBatch(const std::string& channelID, const std::vector<pendingLeave>& leaves,
                 const RedisBridge::UnsubscribeBatchOutcome& outcome);
  // A subscribe that ends without being recorded (refused, or its connection gone first).
  void dropSubscribe(const subscribeRequest& req);
  // Tells the bridge when the channel has no member here and no subscribe in progress, so that
  // the pod stops hearing its events.
  void releaseIfUnused(const std::string& channelID);
  // Sends a join or leave to the channel's local members but `exclude` (may be null).
  void announce(const std::string& type, const std::string& channelID, const std::string& humanID,
                const Member* exclude);

  core::ThreadOwner owner;  // the thread in Run()
  // Owned by the hub's thread.
  std::unordered_map<std::string, Channel> channels;
  std::unordered_map<MemberPtr, std::unordered_set<std::string>> connChannels;
  HubBridge* bridge;
  Authorizer* authorizer;
  const size_t maxInFlight;
  const size_t maxSubscribing;  // subscribes in progress at most: three quarters of the bound
  // Departures start presence removals only while fewer than this are in flight (half way
  // between the subscribes' share and the bound), so that a broadcast never waits for room
  // behind them, and a storm's subscribes cannot hold every removal back (the presence hashes,
  // and each subscribe's read of them, then grew with the backlog until Redis was saturated).
  const size_t departureRoom;
  size_t maxSubscriptions = defaultMaxSubscriptions;
  size_t maxHumanSubscriptions = defaultMaxHumanSubscriptions;
  std::unordered_map<std::string, size_t> humanSubscriptions;  // by human: held or in progress
  // Departed connections with channels still to let go of, in the order they departed.
  struct Departure {
    MemberPtr conn;
    std::unordered_set<std::string> channels;
  };
  std::deque<Departure> departures;
  // Revalidation: the connections waiting for their check, and where the one in turn stands.
  std::deque<MemberPtr> revalidationQueue;               // guarded by group->mu
  std::unordered_set<const Member*> revalidationQueued;  // guarded by group->mu
  bool revalidating = false;                             // its membership query is in progress
  struct Refusals {
    MemberPtr conn;
    std::vector<std::string> channels;
    size_t next = 0;  // the first not yet removed
  };
  std::optional<Refusals> refusals;  // its outcome, being applied
  size_t inFlight = 0;
  size_t subscribing = 0;  // of inFlight, subscribes in progress
  // Remote joins and leaves of the channels with subscribes in progress. A subscribe's presence
  // list is read in Redis while such events may still be on their way here, so a new member
  // also gets those that came in since its subscribe began and that its list does not show.
  struct PresenceLog {
    uint64_t base = 0;                                // the number of events.front()
    std::deque<std::pair<bool, std::string>> events;  // join (or leave), human
    std::multiset<uint64_t> waiting;                  // where each subscribe in progress began
  };
  std::unordered_map<std::string, PresenceLog> presenceLogs;
  uint64_t watchPresence(const std::string& channelID);
  // Ends a subscribe's watch; with `shown` (the presence list its connection is sent), gives
  // the joins and leaves logged since it began that `shown` does not already reflect.
  [[nodiscard]] std::vector<ServerMessage> unwatchPresence(const subscribeRequest& req,
                                                           const std::vector<std::string>* shown);
  core::Context runCtx = core::Context::Background();  // the loop's, for membership queries

  std::vector<Task> completions;         // guarded by group->mu
  std::atomic<size_t> publishesDone{0};  // completed, not yet taken off inFlight
  std::atomic<bool> roomAwaited{false};  // the hub sleeps while something waits for room
  std::atomic<bool> stopped{false};
  // Last: membership queries still running when the hub goes finish before the rest goes.
  AuthorizeQueue authQueue;
  core::Workers revalidationWorker{
      // one query at a time, beside the subscribes'
      {"hub-revalidate", "the hub", "one PostgreSQL connection while it asks",
       "revalidation's membership queries"},
      1};
  std::atomic<uint64_t> disconnectsHandled{0};
  // Published by the hub's thread after each entry it handled (metrics hooks).
  std::atomic<size_t> channelGauge{0};
  std::atomic<size_t> subscriptionGauge{0};
  std::atomic<size_t> inFlightGauge{0};
  std::atomic<size_t> presenceWaitingGauge{0};
  size_t presenceWaiting = 0;  // of the queues' `waiting`, in all
  void publishGauges();        // on the hub's thread, after each entry or batch of completions
};

}  // namespace pusher
