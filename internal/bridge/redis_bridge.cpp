#include "internal/bridge/redis_bridge.h"

#include <algorithm>
#include <set>
#include <thread>
#include <unordered_set>
#include <utility>

#include "internal/core/log.h"
#include "internal/core/threads.h"
#include "internal/metrics/metrics.h"

namespace pusher {
namespace {

constexpr std::string_view eventsPrefix = "pusher:events:";
constexpr std::string_view eventsPattern = "pusher:events:*";
constexpr std::string_view connsKeyPrefix = "pusher:ch:";
constexpr std::string_view connsKeySuffix = ":conns";
constexpr std::string_view connsKeyPattern = "pusher:ch:*:conns";
constexpr std::string_view podKeyPrefix = "pusher:pod:";
constexpr std::string_view podAliveValue = "alive";
constexpr int64_t scanCount = 100;
// Presence hashes read per round trip.
constexpr size_t presenceSlice = 256;

constexpr std::string_view eventJoin = "join";
constexpr std::string_view eventLeave = "leave";
constexpr std::string_view eventMessage = "message";

// Events go out with PUBLISH to one Redis and with SPUBLISH on a cluster, where they reach the
// subscribers of the node that owns the channel's slot.
constexpr const char* publishPlain = "PUBLISH";
constexpr const char* publishSharded = "SPUBLISH";

constexpr const char* marshalFailed = "failed to marshal event";

std::string podKey(std::string_view podID) {
  std::string key(podKeyPrefix);
  key.append(podID);
  return key;
}

// A null reply means "no values"; every other failure is passed on.
core::Result<std::vector<std::string>> valuesOrEmpty(core::Result<std::vector<std::string>> r) {
  if (!r && core::Is(r.error(), redis::ErrNil)) return std::vector<std::string>{};
  return r;
}

// The first tick of a period-`period` ticker after `now`, counting from `prev`: a ticker that
// was busy serves one late tick and skips the rest.
core::Clock::time_point nextTick(core::Clock::time_point prev, core::Clock::duration period,
                                 core::Clock::time_point now) {
  auto next = prev + period;
  if (next <= now) next += ((now - next) / period + 1) * period;
  return next;
}

core::Clock::duration positive(std::chrono::milliseconds d) {
  return std::max<core::Clock::duration>(d, std::chrono::milliseconds(1));
}

// Runs fn every period until ctx ends, the first time one period from now; a run that
// overruns is followed by one late run, the missed ones are not made up.
template <class F>
void every(const core::Context& ctx, core::Clock::duration period, F&& fn) {
  auto next = core::Clock::now() + period;
  while (!ctx.Done()) {
    auto now = core::Clock::now();
    if (next > now && ctx.WaitFor(next - now)) break;
    next = nextTick(next, period, core::Clock::now());
    fn();
  }
}

// Walks every presence key in SCAN batches, handing each batch to `fn`. Returns the error of
// the SCAN that failed; batches before it have been handed on.
template <class F>
core::Status scanPresenceKeys(redis::Client& client, const core::Context& ctx, F&& fn) {
  uint64_t cursor = 0;
  do {
    auto batch = client.Scan(ctx, cursor, connsKeyPattern, scanCount);
    if (!batch) return core::Fail(batch.error());
    cursor = batch->first;
    fn(batch->second);
  } while (cursor != 0);
  return {};
}

}  // namespace

// Two constructors rather than a default argument: g++ cannot use a nested type's member
// initializers inside its enclosing class.
RedisBridge::RedisBridge(std::shared_ptr<redis::Client> client, std::string podID)
    : RedisBridge(std::move(client), std::move(podID), Timing{}) {}

RedisBridge::RedisBridge(std::shared_ptr<redis::Client> client, std::string podID, Timing timing)
    : client(std::move(client)), podID(std::move(podID)), timing(timing) {}

RedisBridge::RedisBridge(std::shared_ptr<redis::ClusterClient> cluster, std::string podID)
    : RedisBridge(std::move(cluster), std::move(podID), Timing{}) {}

RedisBridge::RedisBridge(std::shared_ptr<redis::ClusterClient> cluster, std::string podID,
                         Timing timing)
    : cluster(std::move(cluster)), podID(std::move(podID)), timing(timing) {}

std::vector<std::shared_ptr<redis::Client>> RedisBridge::scanTargets() {
  if (cluster) return cluster->Masters();
  return {client};
}

void RedisBridge::SetHub(RemoteEventSink* sink) { hub.store(sink); }

std::string RedisBridge::connField(std::string_view connID) const {
  std::string field;
  field.reserve(podID.size() + 1 + connID.size());
  field.append(podID).push_back(':');
  field.append(connID);
  return field;
}

void RedisBridge::Broadcast(const core::Context& ctx, std::string_view channelID,
                            std::string_view humanID, std::string_view payload) {
  auto compact = CompactJson::From(payload);
  if (!compact) {
    core::log::Error(marshalFailed, {{"error", compact.error()}});
    return;
  }
  publishEvent(
      ctx, channelID,
      redisEvent{std::string(eventMessage), std::string(humanID), podID, std::move(*compact)});
}

void RedisBridge::publishEvent(const core::Context& ctx, std::string_view channelID,
                               const redisEvent& evt) {
  auto data = EncodeRedisEvent(evt);
  if (!data) {
    core::log::Error(marshalFailed, {{"error", data.error()}});
    return;
  }
  std::string channel(eventsPrefix);
  channel.append(channelID);
  auto sent =
      cluster ? cluster->SPublish(ctx, channel, *data) : client->Publish(ctx, channel, *data);
  if (!sent) {
    metrics::Get().eventsPublishFailed.Inc();
    core::log::Error("failed to publish event",
                     {{"channelId", channelID}, {"error", sent.error()}});
  }
}

void RedisBridge::handOver(std::vector<redis::Message>& run, const core::Context& until) {
  std::vector<remoteEvent> evts;
  std::vector<size_t> from;  // the message of each event
  for (size_t i = 0; i < run.size(); ++i) {
    if (auto evt = decodePubSubMessage(run[i])) {
      evts.push_back(std::move(*evt));
      from.push_back(i);
    }
  }
  RemoteEventSink* sink = hub.load();
  // Dropped without a word when the hub has stopped: the pod is ending.
  if (sink == nullptr || sink->QueueRemoteEvents(until, evts) || !until.Done()) {
    run.clear();
    return;
  }
  std::vector<redis::Message> left;
  for (size_t j = from.size() - evts.size(); j < from.size(); ++j) {
    left.push_back(std::move(run[from[j]]));
  }
  run.swap(left);
}

void RedisBridge::StartListening() {
  if (cluster) {
    shardedChannelEvents();
  } else if (eventMode == EventSubscriptions::channels) {
    channelEvents();
  } else if (!patternEvents) {
    // The subscription resubscribes by itself after reconnects.
    redis::Subscription::Tuning tuning;
    tuning.handOver = [this](auto& run, const auto& until) { handOver(run, until); };
    patternEvents = std::make_unique<redis::Subscription>(client->GetOptions(),
                                                          std::string(eventsPattern), tuning);
  }
}

void RedisBridge::StopListening() {
  if (cluster) {
    shardedChannelEvents().Close();
  } else if (eventMode == EventSubscriptions::channels) {
    channelEvents().Close();
  } else if (patternEvents) {
    patternEvents->Close();
  }
}

void RedisBridge::Listen(const core::Context& ctx) {
  StartListening();
  ctx.Wait();
  StopListening();
}

std::optional<remoteEvent> RedisBridge::decodePubSubMessage(const redis::Message& msg) const {
  std::string_view name = msg.channel;
  if (name.starts_with(eventsPrefix)) name.remove_prefix(eventsPrefix.size());
  if (name.empty()) return std::nullopt;

  auto evt = DecodeRedisEvent(msg.payload, payloadDepth);
  if (!evt) {
    core::log::Error("failed to parse pub/sub event", {{"error", evt.error()}});
    return std::nullopt;
  }
  // Our own events come back through Redis; the hub already delivered them locally.
  if (evt->PodID == podID) return std::nullopt;
  return remoteEvent{std::string(name), std::move(*evt)};
}

void RedisBridge::handlePubSubMessage(const core::Context& ctx, const redis::Message& msg) {
  auto evt = decodePubSubMessage(msg);
  if (!evt) return;
  RemoteEventSink* sink = hub.load();
  if (sink == nullptr) return;
  // Waits for room; gives up only when ctx ends, so shutdown is never held up here.
  sink->QueueRemoteEvent(ctx, std::move(*evt));
}

namespace {

using Command = redis::Pipeline::Command;
using Step = std::optional<redis::Pipeline::Step>;
using Replies = std::vector<core::Result<redis::Reply>>;

// One command to send now, another step to follow.
Step one(Command cmd) { return redis::Pipeline::Step{{std::move(cmd)}, false}; }

// The PUBLISH (or SPUBLISH, `verb`) of an event, or nothing when it cannot be encoded (logged,
// as publishEvent does).
std::optional<Command> publishCommand(const char* verb, std::string_view channelID,
                                      const redisEvent& evt) {
  auto data = EncodeRedisEvent(evt);
  if (!data) {
    core::log::Error(marshalFailed, {{"error", data.error()}});
    return std::nullopt;
  }
  std::string channel(eventsPrefix);
  channel.append(channelID);
  return Command{verb, std::move(channel), std::move(*data)};
}

void publishReply(std::string_view channelID, core::Result<redis::Reply> reply) {
  if (auto sent = redis::IntegerReply(std::move(reply), "PUBLISH"); !sent) {
    metrics::Get().eventsPublishFailed.Inc();
    core::log::Error("failed to publish event",
                     {{"channelId", channelID}, {"error", sent.error()}});
  }
}

// The entries of a batch as the hash holds them (field, human), and the humans among them,
// each once, in the order of their first entry.
struct BatchFields {
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<std::string> humans;
};

// What Subscribe's and Unsubscribe's commands share: the connections' fields in the channel's
// hash, the joins or leaves the operation may publish along with its last commands, and whom
// it tells the outcome.
template <class Outcome>
class PresenceOp : public redis::Pipeline::Op {
 public:
  using Done = std::function<void(Outcome)>;
  PresenceOp(std::string channelID, BatchFields entries, std::string podID, const char* publishVerb,
             Done done)
      : publishVerb(publishVerb),
        channelID(std::move(channelID)),
        key(channelConnsKey(this->channelID)),
        entries(std::move(entries)),
        podID(std::move(podID)),
        done(std::move(done)) {}

 protected:
  // Appends the PUBLISH of this human's `eventType` to `step`, unless it cannot be encoded.
  void publish(redis::Pipeline::Step& step, std::string_view eventType,
               const std::string& humanID) {
    if (auto cmd = publishCommand(publishVerb, channelID,
                                  redisEvent{std::string(eventType), humanID, podID, {}})) {
      step.cmds.push_back(std::move(*cmd));
      ++published;
    }
  }
  // Looks at the replies to what publish put first in the step, if anything.
  void checkPublished(Replies& replies) {
    for (size_t i = 0; i < published && i < replies.size(); ++i) {
      publishReply(channelID, std::move(replies[i]));
    }
  }
  // A command of `verb` on the key followed by every entry's field (and human, `withHumans`).
  Command withFields(const char* verb, bool withHumans) const {
    Command cmd{verb, key};
    cmd.reserve(2 + entries.fields.size() * (withHumans ? 2 : 1));
    for (const auto& [field, humanID] : entries.fields) {
      cmd.push_back(field);
      if (withHumans) cmd.push_back(humanID);
    }
    return cmd;
  }

  const char* const publishVerb;
  const std::string channelID, key;
  const BatchFields entries;
  const std::string podID;
  Done done;

 private:
  size_t published = 0;
};

// Subscribe's commands (see RedisBridge::Subscribe), for every entry of a batch at once. A
// command whose successor does not depend on its reply shares a step with it: the joins'
// PUBLISHes go with the last HVALS. The HSET waits for the first HVALS: a failed read must
// leave the hash as it was.
class SubscribeOp : public PresenceOp<RedisBridge::SubscribeBatchOutcome> {
 public:
  using PresenceOp::PresenceOp;

  Step Next(Replies replies) override {
    switch (state) {
      case start:
        state = readBefore;
        return one(Command{"HVALS", key});
      case readBefore: {
        auto before = valuesOrEmpty(redis::StringsReply(std::move(replies[0]), "HVALS"));
        if (!before) return fail(core::Fail(before.error(), "failed to get channel members"));
        std::unordered_set<std::string_view> present(before->begin(), before->end());
        for (const auto& humanID : entries.humans) {
          if (!present.contains(humanID)) joined.push_back(humanID);
        }
        state = written;
        return one(withFields("HSET", true));
      }
      case written: {
        if (auto set = redis::IntegerReply(std::move(replies[0]), "HSET"); !set) {
          return fail(core::Fail(set.error(), "failed to add connection to channel"));
        }
        redis::Pipeline::Step last{{}, true};
        for (const auto& humanID : joined) publish(last, eventJoin, humanID);
        last.cmds.push_back(Command{"HVALS", key});
        state = readAfter;
        return last;
      }
      case readAfter: {
        checkPublished(replies);
        auto after = redis::StringsReply(std::move(replies.back()), "HVALS");
        if (!after) return fail(core::Fail(after.error(), "failed to get channel members"));
        return finish(deduplicateStrings(*after));
      }
    }
    return std::nullopt;
  }

 private:
  Step fail(tl::unexpected<core::Error> err) { return finish(std::move(err)); }
  Step finish(core::Result<std::vector<std::string>> presence) {
    // Past the HSET the new humans' joins have been published (whatever the last HVALS gives).
    if (state != readAfter) joined.clear();
    done(RedisBridge::SubscribeBatchOutcome{std::move(presence), std::move(joined)});
    return std::nullopt;
  }

  enum { start, readBefore, written, readAfter } state = start;
  std::vector<std::string> joined;
};

// Unsubscribe's commands (see RedisBridge::Unsubscribe), for every entry of a batch at once.
// The HVALS goes with the HDEL (a read: after a failed HDEL its reply is not looked at), the
// leaves' PUBLISHes with the DEL of an empty hash.
class UnsubscribeOp : public PresenceOp<RedisBridge::UnsubscribeBatchOutcome> {
 public:
  using PresenceOp::PresenceOp;

  Step Next(Replies replies) override {
    switch (state) {
      case start:
        state = readRemaining;
        return redis::Pipeline::Step{{withFields("HDEL", false), Command{"HVALS", key}}, false};
      case readRemaining: {
        if (auto del = redis::IntegerReply(std::move(replies[0]), "HDEL"); !del) {
          return finish(core::Fail(del.error(), "failed to remove connection from channel"));
        }
        auto remaining = valuesOrEmpty(redis::StringsReply(std::move(replies[1]), "HVALS"));
        if (!remaining) {
          return finish(core::Fail(remaining.error(), "failed to get remaining members"));
        }
        redis::Pipeline::Step last{{}, true};
        std::unordered_set<std::string_view> present(remaining->begin(), remaining->end());
        for (const auto& humanID : entries.humans) {
          if (present.contains(humanID)) continue;
          left.push_back(humanID);
          publish(last, eventLeave, humanID);
        }
        // Its outcome is not looked at.
        if (remaining->empty()) last.cmds.push_back(Command{"DEL", key});
        if (last.cmds.empty()) return finish({});
        state = sent;
        return last;
      }
      case sent:
        checkPublished(replies);
        return finish({});
    }
    return std::nullopt;
  }

 private:
  Step finish(core::Status status) {
    if (!status) left.clear();
    done(RedisBridge::UnsubscribeBatchOutcome{std::move(status), std::move(left)});
    return std::nullopt;
  }

  enum { start, readRemaining, sent } state = start;
  std::vector<std::string> left;
};

class PublishOp : public redis::Pipeline::Op {
 public:
  PublishOp(std::string channelID, Command cmd, std::function<void()> done)
      : channelID(std::move(channelID)), cmd(std::move(cmd)), done(std::move(done)) {}
  Step Next(Replies replies) override {
    if (replies.empty()) return redis::Pipeline::Step{{std::move(cmd)}, true};
    publishReply(channelID, std::move(replies[0]));
    done();
    return std::nullopt;
  }

 private:
  const std::string channelID;
  Command cmd;
  std::function<void()> done;
};

// Runs an operation's commands one after another on the caller's thread and context.
template <class Store>
void runNow(Store& client, const core::Context& ctx, redis::Pipeline::Op& op) {
  std::vector<std::string_view> args;
  for (auto step = op.Next({}); step && !step->cmds.empty();) {
    Replies replies;
    for (const auto& cmd : step->cmds) {
      args.assign(cmd.begin(), cmd.end());
      replies.push_back(client.Do(ctx, args));
    }
    step = op.Next(std::move(replies));
  }
}

}  // namespace

void RedisBridge::makePipeline() {
  if (cluster) {
    clusterPipeline = std::make_unique<redis::ClusterPipeline>(cluster);
  } else {
    pipeline = std::make_unique<redis::Pipeline>(
        client, core::ThreadRole{"bridge-pipe", "the bridge", "its connection to database 5",
                                 "presence commands and PUBLISHes"});
  }
}

void RedisBridge::submit(std::string chain, std::unique_ptr<redis::Pipeline::Op> op) {
  std::call_once(pipelineOnce, [this] { makePipeline(); });
  // A test of one flag set at construction: the standalone path keeps its direct call.
  if (pipeline) {
    pipeline->Submit(std::move(chain), std::move(op));
  } else {
    clusterPipeline->Submit(std::move(chain), std::move(op));
  }
}

redis::ShardedSubscription& RedisBridge::shardedChannelEvents() {
  std::call_once(eventsOnce, [this] {
    redis::ShardedSubscription::Tuning tuning;
    tuning.removeDelay = timing.unsubscribeDelay;
    // A subscribe waits for its channel's node through a failover, about as long as a command
    // keeps retrying one.
    tuning.heardWait = cluster->GetOptions().retryWindow;
    tuning.handOver = [this](auto& run, const auto& until) { handOver(run, until); };
    shardedEvents = std::make_unique<redis::ShardedSubscription>(cluster, tuning);
  });
  return *shardedEvents;
}

redis::ChannelSubscription& RedisBridge::channelEvents() {
  std::call_once(eventsOnce, [this] {
    redis::ChannelSubscription::Tuning tuning;
    tuning.removeDelay = timing.unsubscribeDelay;
    tuning.handOver = [this](auto& run, const auto& until) { handOver(run, until); };
    events = std::make_unique<redis::ChannelSubscription>(client->GetOptions(), tuning);
  });
  return *events;
}

void RedisBridge::submitHeard(std::string_view channelID, std::unique_ptr<redis::Pipeline::Op> op,
                              bool subscribing) {
  std::string channel(channelID);
  // Under the lock, so that no operation of the channel overtakes one held.
  std::lock_guard lock(heldMu);
  if (auto it = held.find(channel); it != held.end()) {
    it->second.push_back(std::move(op));
    return;
  }
  if (cluster && subscribing) {
    // The confirmation comes on the subscription's thread, at once when the channel is heard
    // already; it waits for this lock, so the operation is in `held` by then.
    shardedChannelEvents().Subscribe(std::string(eventsPrefix) + channel,
                                     [this, channel] { releaseHeld(channel); });
    held[channel].push_back(std::move(op));
    return;
  }
  if (!subscribing || channelEvents().Add(std::string(eventsPrefix) + channel,
                                          [this, channel](bool) { releaseHeld(channel); })) {
    submit(std::move(channel), std::move(op));
    return;
  }
  held[channel].push_back(std::move(op));
}

void RedisBridge::releaseHeld(const std::string& channelID) {
  std::lock_guard lock(heldMu);
  auto it = held.find(channelID);
  if (it == held.end()) return;
  for (auto& op : it->second) submit(channelID, std::move(op));
  held.erase(it);
}

void RedisBridge::ReleaseChannel(std::string_view channelID) {
  if (cluster) {
    shardedChannelEvents().Unsubscribe(std::string(eventsPrefix) + std::string(channelID));
    return;
  }
  if (eventMode != EventSubscriptions::channels) return;
  channelEvents().Remove(std::string(eventsPrefix) + std::string(channelID));
}

namespace {

// The entries as the hash holds them, `field` making each connection's field.
template <class Field>
BatchFields batchFields(std::vector<HubBridge::PresenceEntry> entries, Field&& field) {
  BatchFields out;
  out.fields.reserve(entries.size());
  std::unordered_set<std::string> seen;
  for (auto& e : entries) {
    if (seen.insert(e.humanID).second) out.humans.push_back(e.humanID);
    out.fields.emplace_back(field(e.connID), std::move(e.humanID));
  }
  return out;
}

}  // namespace

core::Result<std::vector<std::string>> RedisBridge::Subscribe(const core::Context& ctx,
                                                              std::string_view channelID,
                                                              std::string_view connID,
                                                              std::string_view humanID) {
  std::optional<core::Result<std::vector<std::string>>> out;
  SubscribeOp op(std::string(channelID),
                 batchFields({{std::string(connID), std::string(humanID)}},
                             [this](std::string_view id) { return connField(id); }),
                 podID, cluster ? publishSharded : publishPlain,
                 [&](SubscribeBatchOutcome o) { out.emplace(std::move(o.presence)); });
  onStore([&](auto& store) { runNow(store, ctx, op); });
  return std::move(*out);
}

core::Status RedisBridge::Unsubscribe(const core::Context& ctx, std::string_view channelID,
                                      std::string_view connID, std::string_view humanID) {
  core::Status out;
  UnsubscribeOp op(std::string(channelID),
                   batchFields({{std::string(connID), std::string(humanID)}},
                               [this](std::string_view id) { return connField(id); }),
                   podID, cluster ? publishSharded : publishPlain,
                   [&](UnsubscribeBatchOutcome o) { out = std::move(o.status); });
  onStore([&](auto& store) { runNow(store, ctx, op); });
  return out;
}

void RedisBridge::StartSubscribe(std::string_view channelID, std::string_view connID,
                                 std::string_view humanID,
                                 std::function<void(SubscribeOutcome)> done) {
  StartSubscribeBatch(channelID, {{std::string(connID), std::string(humanID)}},
                      [done = std::move(done)](SubscribeBatchOutcome o) {
                        done(SubscribeOutcome{std::move(o.presence), !o.joined.empty()});
                      });
}

void RedisBridge::StartUnsubscribe(std::string_view channelID, std::string_view connID,
                                   std::string_view humanID,
                                   std::function<void(UnsubscribeOutcome)> done) {
  StartUnsubscribeBatch(channelID, {{std::string(connID), std::string(humanID)}},
                        [done = std::move(done)](UnsubscribeBatchOutcome o) {
                          done(UnsubscribeOutcome{std::move(o.status), !o.left.empty()});
                        });
}

void RedisBridge::StartSubscribeBatch(std::string_view channelID,
                                      std::vector<PresenceEntry> entries,
                                      std::function<void(SubscribeBatchOutcome)> done) {
  auto op = std::make_unique<SubscribeOp>(
      std::string(channelID),
      batchFields(std::move(entries), [this](std::string_view id) { return connField(id); }), podID,
      cluster ? publishSharded : publishPlain, std::move(done));
  if (channelsMode()) {
    // Its presence list is read once the channel's events are heard: a join published after
    // the read then reaches the hub, which passes on what the list does not show.
    submitHeard(channelID, std::move(op), true);
    return;
  }
  submit(std::string(channelID), std::move(op));
}

void RedisBridge::StartUnsubscribeBatch(std::string_view channelID,
                                        std::vector<PresenceEntry> entries,
                                        std::function<void(UnsubscribeBatchOutcome)> done) {
  auto whenDone = [this, channelID = std::string(channelID), entries,
                   done = std::move(done)](UnsubscribeBatchOutcome o) {
    if (!o.status) rememberFailedRemovals(channelID, entries);
    done(std::move(o));
  };
  auto op = std::make_unique<UnsubscribeOp>(
      std::string(channelID),
      batchFields(std::move(entries), [this](std::string_view id) { return connField(id); }), podID,
      cluster ? publishSharded : publishPlain, std::move(whenDone));
  if (channelsMode()) {
    submitHeard(channelID, std::move(op), false);
    return;
  }
  submit(std::string(channelID), std::move(op));
}

void RedisBridge::StartBroadcast(std::string_view channelID, std::string_view humanID,
                                 const CompactJson& payload, std::function<void()> done) {
  auto cmd =
      publishCommand(cluster ? publishSharded : publishPlain, channelID,
                     redisEvent{std::string(eventMessage), std::string(humanID), podID, payload});
  if (!cmd) {
    done();
    return;
  }
  // Not behind the channel's presence operations: a broadcast never waits for them.
  submit("", std::make_unique<PublishOp>(std::string(channelID), std::move(*cmd), std::move(done)));
}

core::Result<std::map<std::string, std::vector<std::string>>> RedisBridge::GetPresence(
    const core::Context& ctx, const std::vector<std::string>& channelIDs) {
  std::map<std::string, std::vector<std::string>> presence;
  // Pipelined in slices: one round trip per slice rather than per channel, and no reply
  // buffer grows with the whole request.
  std::vector<std::string> keys;
  for (size_t from = 0; from < channelIDs.size(); from += presenceSlice) {
    const size_t to = std::min(channelIDs.size(), from + presenceSlice);
    keys.clear();
    for (size_t i = from; i < to; ++i) keys.push_back(channelConnsKey(channelIDs[i]));
    // On a cluster the keys go out grouped by node, each group pipelined on its own.
    auto replies = onStore([&](auto& store) { return store.HValsAll(ctx, keys); });
    for (size_t i = from; i < to; ++i) {
      auto values = valuesOrEmpty(std::move(replies[i - from]));
      if (!values) {
        return core::Fail(values.error(), "failed to get presence for " + channelIDs[i]);
      }
      presence[channelIDs[i]] = deduplicateStrings(*values);
    }
  }
  return presence;
}

void RedisBridge::Heartbeat(const core::Context& ctx) {
  const std::string key = podKey(podID);
  // SET failures are not looked at: a pod that cannot write its key for a whole TTL is stale
  // everywhere, which is the intended outcome.
  auto refresh = [&] {
    (void)onStore([&](auto& store) { return store.Set(ctx, key, podAliveValue, podHeartbeatTTL); });
  };
  refresh();

  // Passes run on a thread of their own: one over many keys may take longer than the key's
  // lifetime, and a refresh that waited behind it would let other pods take this one for dead.
  std::thread passes = core::Threads::Start(
      {"stale-pods", "the heartbeat", "nothing shared", "the stale-pod clean-up passes"},
      [this, ctx] {
        // Failed removals are tried again each second; the stale-pod pass keeps its period.
        const auto period = positive(timing.cleanupInterval);
        const auto tick = std::min<core::Clock::duration>(period, std::chrono::seconds(1));
        auto due = core::Clock::now() + period;
        every(ctx, tick, [&] {
          retryFailedRemovals(ctx);
          if (core::Clock::now() + tick / 2 < due) return;
          due = nextTick(due, period, core::Clock::now());
          cleanupStalePods(ctx);
        });
      });
  every(ctx, positive(timing.heartbeatInterval), refresh);
  // A pass in progress ends soon: every command it sends fails once ctx has ended.
  passes.join();

  // The root context has ended; the clean-up gets a context of its own, each command bounded
  // by the client's default time-outs. The key goes first so that other pods may clean up
  // whatever this pod does not get to.
  const core::Context fresh = core::Context::Background();
  (void)onStore([&](auto& store) { return store.Del(fresh, key); });
  cleanupPod(fresh, podID);
}

void RedisBridge::cleanupStalePods(const core::Context& ctx) {
  std::set<std::string> seen;
  // On a cluster every master holds its share of the keys: a pass scans them all, and a master
  // that cannot be scanned ends it (a pod seen only there could be taken for none).
  for (const auto& target : scanTargets()) {
    auto scanned = scanPresenceKeys(*target, ctx, [&](const std::vector<std::string>& keys) {
      for (const std::string& key : keys) {
        auto fields = onStore([&](auto& store) { return store.HKeys(ctx, key); });
        if (!fields) continue;
        for (const std::string& field : *fields) {
          if (std::string id = extractPodID(field); !id.empty()) seen.insert(std::move(id));
        }
      }
    });
    if (!scanned) {
      core::log::Error("failed to scan channel keys", {{"error", scanned.error()}});
      return;
    }
  }

  std::vector<std::string> stale;
  for (const std::string& id : seen) {
    auto exists = onStore([&](auto& store) { return store.Exists(ctx, podKey(id)); });
    if (!exists || *exists < 1) stale.push_back(id);
  }
  for (const std::string& id : stale) {
    core::log::Info("cleaning up stale pod", {{"podId", id}});
    cleanupPod(ctx, id);
  }
}

void RedisBridge::cleanupPod(const core::Context& ctx, std::string_view stalePodID) {
  // A failed SCAN ends that master's part of the clean-up; whatever is left goes with a later
  // pass.
  for (const auto& target : scanTargets()) {
    (void)scanPresenceKeys(*target, ctx, [&](const std::vector<std::string>& keys) {
      cleanupKeys(ctx, stalePodID, keys);
    });
  }
}

void RedisBridge::announceLeave(const core::Context& ctx, const std::string& channelID,
                                const std::string& humanID) {
  redisEvent leave{std::string(eventLeave), humanID, podID, {}};
  publishEvent(ctx, channelID, leave);
  // This pod's own members hear it too; the reader drops the event itself.
  if (RemoteEventSink* sink = hub.load()) {
    sink->QueueRemoteEvent(ctx, remoteEvent{channelID, std::move(leave)});
  }
}

void RedisBridge::rememberFailedRemovals(std::string_view channelID,
                                         const std::vector<PresenceEntry>& entries) {
  std::lock_guard lock(failedMu);
  for (const auto& e : entries) {
    failedRemovals.push_back({std::string(channelID), e.connID, e.humanID});
  }
}

void RedisBridge::retryFailedRemovals(const core::Context& ctx) {
  std::vector<FailedRemoval> pending;
  {
    std::lock_guard lock(failedMu);
    pending.swap(failedRemovals);
  }
  // The first that fails ends the pass: the store is not back yet.
  size_t done = 0;
  for (; done < pending.size() && !ctx.Done(); ++done) {
    const FailedRemoval& r = pending[done];
    const std::string key = channelConnsKey(r.channelID);
    auto del = onStore([&](auto& store) { return store.HDel(ctx, key, connField(r.connID)); });
    if (!del) break;
    // As the removal would have: a leave once none of the human's connections remains.
    auto remaining = onStore([&](auto& store) { return store.HVals(ctx, key); });
    if (!remaining) break;
    if (!containsString(*remaining, r.humanID)) announceLeave(ctx, r.channelID, r.humanID);
  }
  if (done == pending.size()) return;
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(done));
  std::lock_guard lock(failedMu);
  pending.insert(pending.end(), std::make_move_iterator(failedRemovals.begin()),
                 std::make_move_iterator(failedRemovals.end()));
  failedRemovals.swap(pending);
}

void RedisBridge::cleanupKeys(const core::Context& ctx, std::string_view stalePodID,
                              const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    auto entries = onStore([&](auto& store) { return store.HGetAll(ctx, key); });
    if (!entries) continue;
    const std::string channelID = extractChannelID(key);
    for (const auto& [field, humanID] : *entries) {
      if (extractPodID(field) != stalePodID) continue;
      (void)onStore([&](auto& store) { return store.HDel(ctx, key, field); });
      // Checked after every single removal, so a human with several stale connections gets
      // one leave, and none while a connection of another pod remains.
      auto remaining = onStore([&](auto& store) { return store.HVals(ctx, key); });
      if (!remaining || !containsString(*remaining, humanID)) {
        announceLeave(ctx, channelID, humanID);
      }
    }
  }
}

namespace {

// What a bridge that does not batch has gathered of a batch's entries so far.
template <class Outcome>
struct Gathered {
  std::mutex mu;
  size_t left;
  Outcome outcome;
  std::function<void(Outcome)> done;
  std::unordered_set<std::string> seen;
  // Adds one entry's humans; the last entry's call answers the batch.
  void Add(const std::string& humanID, bool flagged, std::vector<std::string> Outcome::*humans) {
    std::unique_lock lock(mu);
    if (flagged && seen.insert(humanID).second) (outcome.*humans).push_back(humanID);
    if (--left != 0) return;
    lock.unlock();
    done(std::move(outcome));
  }
};

}  // namespace

void HubBridge::StartSubscribeBatch(std::string_view channelID, std::vector<PresenceEntry> entries,
                                    std::function<void(SubscribeBatchOutcome)> done) {
  auto g = std::make_shared<Gathered<SubscribeBatchOutcome>>();
  g->left = entries.size();
  g->done = std::move(done);
  if (entries.empty()) return g->done(SubscribeBatchOutcome{std::vector<std::string>{}, {}});
  for (const auto& e : entries) {
    StartSubscribe(channelID, e.connID, e.humanID, [g, human = e.humanID](SubscribeOutcome o) {
      {
        std::lock_guard lock(g->mu);
        // The last list read; the first failure once there is one.
        if (g->outcome.presence || !o.presence) g->outcome.presence = std::move(o.presence);
      }
      g->Add(human, o.joined, &SubscribeBatchOutcome::joined);
    });
  }
}

void HubBridge::StartUnsubscribeBatch(std::string_view channelID,
                                      std::vector<PresenceEntry> entries,
                                      std::function<void(UnsubscribeBatchOutcome)> done) {
  auto g = std::make_shared<Gathered<UnsubscribeBatchOutcome>>();
  g->left = entries.size();
  g->done = std::move(done);
  if (entries.empty()) return g->done(UnsubscribeBatchOutcome{});
  for (const auto& e : entries) {
    StartUnsubscribe(channelID, e.connID, e.humanID, [g, human = e.humanID](UnsubscribeOutcome o) {
      {
        std::lock_guard lock(g->mu);
        if (g->outcome.status && !o.status) g->outcome.status = std::move(o.status);
      }
      g->Add(human, o.left, &UnsubscribeBatchOutcome::left);
    });
  }
}

std::string channelConnsKey(std::string_view channelID) {
  std::string key;
  key.reserve(connsKeyPrefix.size() + channelID.size() + connsKeySuffix.size());
  key.append(connsKeyPrefix).append(channelID).append(connsKeySuffix);
  return key;
}

std::string extractChannelID(std::string_view key) {
  if (key.starts_with(connsKeyPrefix)) key.remove_prefix(connsKeyPrefix.size());
  if (key.ends_with(connsKeySuffix)) key.remove_suffix(connsKeySuffix.size());
  return std::string(key);
}

std::string extractPodID(std::string_view field) {
  auto colon = field.find(':');
  if (colon == std::string_view::npos) return {};
  return std::string(field.substr(0, colon));
}

bool containsString(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

std::vector<std::string> deduplicateStrings(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  std::unordered_set<std::string_view> seen;
  seen.reserve(list.size());
  for (const std::string& s : list) {
    if (seen.insert(s).second) out.push_back(s);
  }
  return out;
}

}  // namespace pusher
