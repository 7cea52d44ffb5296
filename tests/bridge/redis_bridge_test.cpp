// The Redis bridge against a real redis-server: event bytes on the wire, the listener, the
// presence hashes, and the heartbeat with its stale-pod clean-up.
#include "internal/bridge/redis_bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/log.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/stores.h"

namespace pusher {

// The bridge's pieces that the service reaches only through the hub's calls and its tasks.
class RedisBridgeTestAccess {
 public:
  explicit RedisBridgeTestAccess(RedisBridge& bridge) : bridge(bridge) {}
  template <class... A>
  auto Subscribe(A&&... a) {
    return bridge.Subscribe(std::forward<A>(a)...);
  }
  template <class... A>
  auto Unsubscribe(A&&... a) {
    return bridge.Unsubscribe(std::forward<A>(a)...);
  }
  template <class... A>
  void Broadcast(A&&... a) {
    bridge.Broadcast(std::forward<A>(a)...);
  }
  std::string connField(std::string_view connID) const { return bridge.connField(connID); }
  void handlePubSubMessage(const core::Context& ctx, const redis::Message& msg) {
    bridge.handlePubSubMessage(ctx, msg);
  }
  void cleanupStalePods(const core::Context& ctx) { bridge.cleanupStalePods(ctx); }
  void cleanupPod(const core::Context& ctx, std::string_view podID) {
    bridge.cleanupPod(ctx, podID);
  }

 private:
  RedisBridge& bridge;
};

namespace {

using namespace std::chrono_literals;
using Access = RedisBridgeTestAccess;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

constexpr int presenceDB = 5;
constexpr const char* ownPod = "pod-a";
constexpr const char* sentinelChannel = "pusher:events:~end";

std::string event(const std::string& type, const std::string& human, const std::string& pod) {
  return R"({"type":")" + type + R"(","humanId":")" + human + R"(","podId":")" + pod + R"("})";
}

// Every log line written while it lives.
using testsupport::LogCapture;

struct PubSubMessage {
  std::string channel;
  std::string payload;
  bool operator==(const PubSubMessage&) const = default;
};
void PrintTo(const PubSubMessage& m, std::ostream* os) { *os << m.channel << " " << m.payload; }

// A plain hiredis subscriber on "pusher:events:*", independent of the client under test.
class RawSubscriber {
 public:
  explicit RawSubscriber(const testsupport::RedisServer& server) : server(server) {
    c = redisConnect(server.Host().c_str(), 6379);
    if (c == nullptr || c->err != 0) throw std::runtime_error("raw subscriber cannot connect");
    timeval tv{5, 0};
    redisSetTimeout(c, tv);
    // The reply is the confirmation: from here on nothing published is missed.
    auto* r = static_cast<redisReply*>(redisCommand(c, "PSUBSCRIBE pusher:events:*"));
    if (r == nullptr) throw std::runtime_error("raw subscriber cannot subscribe");
    freeReplyObject(r);
  }
  ~RawSubscriber() { redisFree(c); }

  // Everything received before a sentinel published now; Redis delivers in order, so this is
  // everything published before this call.
  std::vector<PubSubMessage> Drain() {
    server.Command(presenceDB, {"PUBLISH", sentinelChannel, "end"});
    std::vector<PubSubMessage> out;
    while (true) {
      void* raw = nullptr;
      if (redisGetReply(c, &raw) != REDIS_OK || raw == nullptr) {
        ADD_FAILURE() << "raw subscriber: no sentinel";
        return out;
      }
      auto* r = static_cast<redisReply*>(raw);
      PubSubMessage m;
      if (r->type == REDIS_REPLY_ARRAY && r->elements == 4) {
        m.channel.assign(r->element[2]->str, r->element[2]->len);
        m.payload.assign(r->element[3]->str, r->element[3]->len);
      }
      freeReplyObject(r);
      if (m.channel == sentinelChannel) return out;
      out.push_back(std::move(m));
    }
  }

 private:
  const testsupport::RedisServer& server;
  redisContext* c = nullptr;
};

// Records what the bridge hands the hub.
class RecordingSink : public RemoteEventSink {
 public:
  bool QueueRemoteEvent(const core::Context&, remoteEvent evt) override {
    std::lock_guard lock(mu);
    events.push_back(std::move(evt));
    return true;
  }
  std::vector<remoteEvent> Events() {
    std::lock_guard lock(mu);
    return events;
  }

 private:
  std::mutex mu;
  std::vector<remoteEvent> events;
};

// A hub whose queue stays full: waits for room until the context ends.
class FullSink : public RemoteEventSink {
 public:
  bool QueueRemoteEvent(const core::Context& ctx, remoteEvent) override {
    entered = true;
    ctx.Wait();
    return false;
  }
  std::atomic<bool> entered{false};
};

// A long-running operation on its own thread under a context of its own. Leaving the scope
// cancels it and waits; one that never returns stops the binary rather than hanging it.
class Task {
 public:
  explicit Task(std::function<void(const core::Context&)> fn) {
    auto [c, cancelFn] = core::WithCancel(core::Context::Background());
    cancel = cancelFn;
    done = std::async(std::launch::async, [fn = std::move(fn), c = c] { fn(c); });
  }
  ~Task() {
    if (!Stop(30s)) {
      std::fprintf(stderr, "task did not return after cancellation\n");
      std::abort();
    }
  }
  // Cancels and waits up to `limit`; whether the task has returned.
  bool Stop(std::chrono::seconds limit = 10s) {
    cancel();
    return done.wait_for(limit) == std::future_status::ready;
  }

 private:
  core::CancelFunc cancel;
  std::future<void> done;
};

class BridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new testsupport::RedisServer(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  void SetUp() override {
    server->FlushAll();
    Allow();
    client = server->Client(presenceDB);
  }
  void TearDown() override { Allow(); }

  RedisBridge Bridge(const std::string& podID = ownPod, RedisBridge::Timing timing = {}) {
    return RedisBridge(client, podID, timing);
  }

  // Makes the server refuse one command to every client, so that exactly that step fails.
  static void Deny(const std::string& command) {
    server->Command(0, {"ACL", "SETUSER", "default", "-" + command});
  }
  static void Allow() {
    server->Command(0, {"ACL", "SETUSER", "default", "on", "nopass", "~*", "&*", "+@all"});
  }

  static redis::Reply Cmd(const std::vector<std::string>& args) {
    return server->Command(presenceDB, args);
  }
  static std::map<std::string, std::string> Hash(const std::string& key) {
    auto r = Cmd({"HGETALL", key});
    std::map<std::string, std::string> out;
    for (size_t i = 0; i + 1 < r.elements.size(); i += 2) {
      out[r.elements[i].str] = r.elements[i + 1].str;
    }
    return out;
  }
  static bool KeyExists(const std::string& key) { return Cmd({"EXISTS", key}).integer == 1; }
  static int64_t PatternSubscribers() { return server->Command(0, {"PUBSUB", "NUMPAT"}).integer; }
  // Subscribers of the channel's events, as Redis counts them.
  static int64_t Listeners(const std::string& channelID) {
    auto r = server->Command(0, {"PUBSUB", "NUMSUB", "pusher:events:" + channelID});
    return r.elements.size() == 2 ? r.elements[1].integer : -1;
  }
  // SUBSCRIBE commands Redis has run since its start (or the last CONFIG RESETSTAT).
  static int64_t SubscribeCalls() {
    const std::string stats = server->Command(0, {"INFO", "commandstats"}).str;
    auto at = stats.find("cmdstat_subscribe:calls=");
    return at == std::string::npos ? 0 : std::stoll(stats.substr(at + 24));
  }

  static testsupport::RedisServer* server;
  std::shared_ptr<redis::Client> client;
  core::Context bg = core::Context::Background();
};

testsupport::RedisServer* BridgeTest::server = nullptr;

TEST(BridgeHelpers, KeysAndFields) {
  for (std::string id : {"network:n1", "stream:net_1:a:b", "x", "conns", ":conns"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(channelConnsKey(id), "pusher:ch:" + id + ":conns");
    EXPECT_EQ(extractChannelID(channelConnsKey(id)), id);
  }
  EXPECT_EQ(extractChannelID("other"), "other");

  struct {
    const char* field;
    const char* pod;
  } fields[] = {
      {"pod-a:3f1c1a9e-0000-4000-8000-000000000000", "pod-a"},
      {"a:b:c", "a"},
      {"nocolon", ""},
      {":conn", ""},
      {"", ""},
  };
  for (auto& f : fields) EXPECT_EQ(extractPodID(f.field), f.pod) << f.field;

  EXPECT_THAT(deduplicateStrings({"b", "a", "b", "c", "a"}), ElementsAre("b", "a", "c"));
  EXPECT_THAT(deduplicateStrings({}), IsEmpty());
  EXPECT_TRUE(containsString({"x", "Ab"}, "Ab"));
  EXPECT_FALSE(containsString({"x", "Ab"}, "ab"));
  EXPECT_FALSE(containsString({}, ""));
}

TEST_F(BridgeTest, ConnFieldIsPodColonConnection) {
  auto bridge = Bridge();
  std::string field = Access(bridge).connField("3f1c1a9e-0000-4000-8000-000000000000");
  EXPECT_EQ(field, "pod-a:3f1c1a9e-0000-4000-8000-000000000000");
  EXPECT_EQ(extractPodID(field), ownPod);
}

TEST_F(BridgeTest, PublishedEventBytes) {
  LogCapture logs;
  RawSubscriber sub(*server);
  auto bridge = Bridge();
  const std::string ch = "pusher:events:stream:n1:s";

  ASSERT_TRUE(Access(bridge).Subscribe(bg, "stream:n1:s", "c1", "h1"));
  Access(bridge).Broadcast(bg, "stream:n1:s", "h1", R"({ "text" : "a  b\"c", "n": 1.50 })");
  Access(bridge).Broadcast(bg, "stream:n1:s", "h1", R"("just text")");
  Access(bridge).Broadcast(bg, "stream:n1:s", "h1", "null");
  Access(bridge).Broadcast(bg, "stream:n1:s", "h1", "");
  Access(bridge).Broadcast(bg, "stream:n1:s", "h1", "{not json");
  ASSERT_TRUE(Access(bridge).Unsubscribe(bg, "stream:n1:s", "c1", "h1"));

  const std::string msg = R"({"type":"message","humanId":"h1","podId":"pod-a")";
  EXPECT_THAT(
      sub.Drain(),
      ElementsAre(PubSubMessage{ch, event("join", "h1", ownPod)},
                  PubSubMessage{ch, msg + R"(,"payload":{"text":"a  b\"c","n":1.50}})"},
                  PubSubMessage{ch, msg + R"(,"payload":"just text"})"},
                  PubSubMessage{ch, msg + R"(,"payload":null})"}, PubSubMessage{ch, msg + "}"},
                  PubSubMessage{ch, event("leave", "h1", ownPod)}));
  auto marshal = logs.Matching("failed to marshal event");
  ASSERT_EQ(marshal.size(), 1u);
  EXPECT_THAT(marshal[0], HasSubstr("ERROR failed to marshal event error="));
}

TEST_F(BridgeTest, IncomingMessagesReachTheHubOnlyFromOtherPods) {
  LogCapture logs;
  auto bridge = Bridge();
  RecordingSink sink;

  const redis::Message early{"pusher:events:*", "pusher:events:room", R"({"type":"join"})"};
  Access(bridge).handlePubSubMessage(bg, early);  // no hub yet: dropped
  bridge.SetHub(&sink);

  struct {
    std::string channel;
    std::string payload;
    std::optional<remoteEvent> want;
  } cases[] = {
      {"pusher:events:room:1", R"({"type":"join","humanId":"h1","podId":"pod-b"})",
       remoteEvent{"room:1", {"join", "h1", "pod-b", {}}}},
      {"pusher:events:room:1", R"({"type":"join","humanId":"h2","podId":"pod-a"})", {}},
      // Checked and compacted on the way in: the hub only appends it.
      {"pusher:events:room:1", R"({"type":"message","payload":{"k": [1, "<"]},"humanId":"h3"})",
       remoteEvent{"room:1",
                   {"message", "h3", "", CompactJson::From(R"({"k":[1,"\u003c"]})").value()}}},
      {"pusher:events:room:2", R"({"type":"wave","podId":"pod-c","extra":1})",
       remoteEvent{"room:2", {"wave", "", "pod-c", {}}}},
      {"pusher:events:", R"({"type":"join","humanId":"h4","podId":"pod-b"})", {}},
      {"elsewhere", R"({"type":"leave","humanId":"h5","podId":"pod-b"})",
       remoteEvent{"elsewhere", {"leave", "h5", "pod-b", {}}}},
      {"pusher:events:room:3", R"({"type":7})", {}},
      {"pusher:events:room:3", "not json", {}},
  };
  std::vector<remoteEvent> want;
  for (auto& c : cases) {
    Access(bridge).handlePubSubMessage(bg, {"pusher:events:*", c.channel, c.payload});
    if (c.want) want.push_back(*c.want);
  }

  auto got = sink.Events();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].channelID + " " + want[i].event.Type);
    EXPECT_EQ(got[i].channelID, want[i].channelID);
    EXPECT_EQ(got[i].event.Type, want[i].event.Type);
    EXPECT_EQ(got[i].event.HumanID, want[i].event.HumanID);
    EXPECT_EQ(got[i].event.PodID, want[i].event.PodID);
    EXPECT_EQ(got[i].event.Payload.View(), want[i].event.Payload.View());
  }
  // Only the two undecodable messages are logged; everything else is dropped quietly.
  auto all = logs.All();
  ASSERT_EQ(all.size(), 2u);
  for (auto& l : all) EXPECT_THAT(l, HasSubstr("ERROR failed to parse pub/sub event error="));
}

TEST_F(BridgeTest, ListenHandsOnOtherPodsEventsAndClosesOnCancel) {
  auto bridge = Bridge();
  bridge.SetEventSubscriptions(EventSubscriptions::pattern);
  RecordingSink sink;
  bridge.SetHub(&sink);
  Task task([&](const core::Context& ctx) { bridge.Listen(ctx); });
  ASSERT_TRUE(testsupport::Eventually([] { return PatternSubscribers() == 1; }));

  Cmd({"PUBLISH", "pusher:events:room", event("join", "h1", ownPod)});
  Cmd({"PUBLISH", "pusher:events:room", event("join", "h2", "pod-b")});
  Cmd({"PUBLISH", "pusher:events:room", event("leave", "h2", "pod-b")});
  ASSERT_TRUE(testsupport::Eventually([&] { return sink.Events().size() >= 2; }));
  auto got = sink.Events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].event.Type, "join");
  EXPECT_EQ(got[0].event.HumanID, "h2");
  EXPECT_EQ(got[1].event.Type, "leave");
  EXPECT_EQ(got[1].channelID, "room");

  ASSERT_TRUE(task.Stop());
  EXPECT_TRUE(testsupport::Eventually([] { return PatternSubscribers() == 0; }));
}

TEST_F(BridgeTest, ListenEndsOnCancelWhileTheHubIsFull) {
  auto bridge = Bridge();
  bridge.SetEventSubscriptions(EventSubscriptions::pattern);
  FullSink sink;
  bridge.SetHub(&sink);
  Task task([&](const core::Context& ctx) { bridge.Listen(ctx); });
  ASSERT_TRUE(testsupport::Eventually([] { return PatternSubscribers() == 1; }));

  Cmd({"PUBLISH", "pusher:events:room", event("join", "h1", "pod-b")});
  ASSERT_TRUE(testsupport::Eventually([&] { return sink.entered.load(); }));
  ASSERT_TRUE(task.Stop());
  EXPECT_TRUE(testsupport::Eventually([] { return PatternSubscribers() == 0; }));
}

TEST_F(BridgeTest, PresenceSequences) {
  enum Op { Sub, Unsub, Preset };
  struct Step {
    Op op;
    std::string conn;  // for Preset: the whole field
    std::string human;
    std::vector<std::string> want = {};  // Subscribe's answer, in any order
  };
  struct {
    const char* name;
    std::vector<Step> steps;
    std::map<std::string, std::string> hash;
    std::vector<std::string> events;
  } cases[] = {
      {"same connection twice",
       {{Sub, "c1", "h1", {"h1"}}, {Sub, "c1", "h1", {"h1"}}},
       {{"pod-a:c1", "h1"}},
       {event("join", "h1", ownPod)}},
      {"two connections of one human, leave at the last",
       {{Sub, "c1", "h1", {"h1"}},
        {Sub, "c2", "h1", {"h1"}},
        {Unsub, "c1", "h1"},
        {Unsub, "c2", "h1"}},
       {},
       {event("join", "h1", ownPod), event("leave", "h1", ownPod)}},
      {"human already present on another pod",
       {{Preset, "pod-b:c9", "h1"}, {Sub, "c1", "h1", {"h1"}}, {Unsub, "c1", "h1"}},
       {{"pod-b:c9", "h1"}},
       {}},
      {"two humans",
       {{Sub, "c1", "h1", {"h1"}}, {Sub, "c2", "h2", {"h1", "h2"}}, {Unsub, "c1", "h1"}},
       {{"pod-a:c2", "h2"}},
       {event("join", "h1", ownPod), event("join", "h2", ownPod), event("leave", "h1", ownPod)}},
      {"absent connection, others remain",
       {{Preset, "pod-b:c9", "h2"}, {Unsub, "c1", "h1"}},
       {{"pod-b:c9", "h2"}},
       {event("leave", "h1", ownPod)}},
      {"absent connection, empty channel",
       {{Unsub, "c1", "h1"}},
       {},
       {event("leave", "h1", ownPod)}},
  };

  const std::string key = "pusher:ch:network:n1:conns";
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->FlushAll();
    RawSubscriber sub(*server);
    auto bridge = Bridge();
    for (auto& s : c.steps) {
      if (s.op == Preset) {
        Cmd({"HSET", key, s.conn, s.human});
      } else if (s.op == Sub) {
        auto present = Access(bridge).Subscribe(bg, "network:n1", s.conn, s.human);
        ASSERT_TRUE(present) << present.error().Text();
        EXPECT_THAT(*present, UnorderedElementsAreArray(s.want));
      } else {
        auto ok = Access(bridge).Unsubscribe(bg, "network:n1", s.conn, s.human);
        ASSERT_TRUE(ok) << ok.error().Text();
      }
    }
    EXPECT_EQ(Hash(key), c.hash);
    EXPECT_EQ(KeyExists(key), !c.hash.empty());
    std::vector<PubSubMessage> want;
    for (auto& e : c.events) want.push_back({"pusher:events:network:n1", e});
    EXPECT_EQ(sub.Drain(), want);
  }
}

TEST_F(BridgeTest, PresenceFailuresKeepTheirCause) {
  const std::string key = "pusher:ch:network:n1:conns";
  struct {
    const char* deny;
    bool subscribe;  // otherwise Unsubscribe of pod-a:c1
    const char* context;
    std::map<std::string, std::string> hash;
  } cases[] = {
      {"hvals", true, "failed to get channel members", {{"pod-b:c2", "h2"}}},
      {"hset", true, "failed to add connection to channel", {{"pod-b:c2", "h2"}}},
      {"hdel",
       false,
       "failed to remove connection from channel",
       {{"pod-a:c1", "h1"}, {"pod-b:c2", "h2"}}},
      {"hvals", false, "failed to get remaining members", {{"pod-b:c2", "h2"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.context) + " / -" + c.deny);
    server->FlushAll();
    Cmd({"HSET", key, "pod-b:c2", "h2"});
    if (!c.subscribe) Cmd({"HSET", key, "pod-a:c1", "h1"});
    RawSubscriber sub(*server);
    auto bridge = Bridge();

    Deny(c.deny);
    std::optional<core::Error> err;
    if (c.subscribe) {
      if (auto r = Access(bridge).Subscribe(bg, "network:n1", "c1", "h1"); !r) err = r.error();
    } else {
      if (auto r = Access(bridge).Unsubscribe(bg, "network:n1", "c1", "h1"); !r) err = r.error();
    }
    Allow();

    ASSERT_TRUE(err);
    ASSERT_NE(err->Cause(), nullptr);
    EXPECT_THAT(err->Cause()->Text(), HasSubstr("NOPERM"));
    EXPECT_EQ(err->Text(), std::string(c.context) + ": " + err->Cause()->Text());
    EXPECT_EQ(Hash(key), c.hash);
    EXPECT_THAT(sub.Drain(), IsEmpty());
  }
}

// A removal that failed is tried again on the clean-up thread until the store takes it: the
// entry leaves the hash and the leave is published, and heard here, once.
TEST_F(BridgeTest, AFailedRemovalIsTriedAgainUntilItGoesThrough) {
  const std::string key = "pusher:ch:network:n1:conns";
  auto bridge = Bridge();
  RecordingSink sink;
  bridge.SetHub(&sink);
  ASSERT_TRUE(Access(bridge).Subscribe(bg, "network:n1", "c1", "h1"));
  RawSubscriber sub(*server);
  Deny("hdel");
  std::promise<core::Status> left;
  bridge.StartUnsubscribe("network:n1", "c1", "h1",
                          [&](RedisBridge::UnsubscribeOutcome o) { left.set_value(o.status); });
  auto failed = left.get_future();
  ASSERT_EQ(failed.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(failed.get());
  Task task([&](const core::Context& ctx) { bridge.Heartbeat(ctx); });
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Hash(key).size(), 1u) << "gone while the store refused it";
  Allow();
  EXPECT_TRUE(testsupport::Eventually([&] { return Hash(key).empty(); }, 5s));
  EXPECT_TRUE(testsupport::Eventually([&] { return sink.Events().size() == 1; }, 5s));
  auto heard = sink.Events();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].channelID, "network:n1");
  EXPECT_EQ(heard[0].event.Type, "leave");
  EXPECT_EQ(heard[0].event.HumanID, "h1");
  size_t leaves = 0;
  for (const auto& m : sub.Drain()) leaves += m.payload.find("\"leave\"") != std::string::npos;
  EXPECT_EQ(leaves, 1u);
  ASSERT_TRUE(task.Stop());
}

TEST_F(BridgeTest, FailedPublishDoesNotFailPresence) {
  LogCapture logs;
  auto bridge = Bridge();
  Deny("publish");
  auto present = Access(bridge).Subscribe(bg, "network:n1", "c1", "h1");
  auto left = Access(bridge).Unsubscribe(bg, "network:n1", "c2", "h2");
  Allow();

  ASSERT_TRUE(present) << present.error().Text();
  EXPECT_THAT(*present, ElementsAre("h1"));
  EXPECT_TRUE(left) << left.error().Text();
  EXPECT_EQ(Hash("pusher:ch:network:n1:conns"),
            (std::map<std::string, std::string>{{"pod-a:c1", "h1"}}));
  auto lines = logs.Matching("failed to publish event");
  ASSERT_EQ(lines.size(), 2u);  // the join and the leave
  for (auto& l : lines) {
    EXPECT_THAT(l, HasSubstr("ERROR failed to publish event channelId=network:n1 error=\"NOPERM"));
  }
}

TEST_F(BridgeTest, GetPresenceReadsEveryChannelOnce) {
  Cmd({"HSET", "pusher:ch:a:conns", "pod-a:c1", "h1", "pod-b:c2", "h1", "pod-b:c3", "h2"});
  auto bridge = Bridge();
  auto got = bridge.GetPresence(bg, {"a", "missing", "a"});
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_THAT(got->at("a"), UnorderedElementsAre("h1", "h2"));
  EXPECT_THAT(got->at("missing"), IsEmpty());
}

TEST_F(BridgeTest, GetPresenceFailureNamesTheChannel) {
  Cmd({"HSET", "pusher:ch:a:conns", "pod-a:c1", "h1"});
  Cmd({"SET", "pusher:ch:b:conns", "not a hash"});
  auto bridge = Bridge();
  auto got = bridge.GetPresence(bg, {"a", "b", "a"});
  ASSERT_FALSE(got);
  ASSERT_NE(got.error().Cause(), nullptr);
  EXPECT_THAT(got.error().Cause()->Text(), StartsWith("WRONGTYPE"));
  EXPECT_EQ(got.error().Text(), "failed to get presence for b: " + got.error().Cause()->Text());
}

TEST_F(BridgeTest, GetPresenceKeepsAnEndedContextBehindTheError) {
  auto bridge = Bridge();
  {
    auto [ctx, cancel] = core::WithCancel(bg);
    cancel();
    auto got = bridge.GetPresence(ctx, {"a"});
    ASSERT_FALSE(got);
    EXPECT_TRUE(core::Is(got.error(), core::ErrCanceled)) << got.error().Text();
    EXPECT_THAT(got.error().Text(), StartsWith("failed to get presence for a: "));
  }
  {
    // The server holds every command for a second, past the deadline of the read.
    server->Command(0, {"CLIENT", "PAUSE", "1000", "ALL"});
    auto [ctx, cancel] = core::WithTimeout(bg, 200ms);
    auto got = bridge.GetPresence(ctx, {"a"});
    cancel();
    ASSERT_FALSE(got);
    EXPECT_TRUE(core::Is(got.error(), core::ErrDeadlineExceeded)) << got.error().Text();
    EXPECT_THAT(got.error().Text(), StartsWith("failed to get presence for a: "));
  }
}

TEST(BridgeStoppedServer, GetPresence) {
  testsupport::RedisServer own;
  RedisBridge bridge(own.Client(presenceDB), ownPod);
  own.Stop();
  auto bg = core::Context::Background();

  // An empty request sends nothing, so it cannot notice the server is gone.
  auto none = bridge.GetPresence(bg, {});
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_THAT(*none, IsEmpty());

  auto got = bridge.GetPresence(bg, {"network:n1"});
  ASSERT_FALSE(got);
  ASSERT_NE(got.error().Cause(), nullptr);
  EXPECT_EQ(got.error().Text(),
            "failed to get presence for network:n1: " + got.error().Cause()->Text());
}

// The stale-pod pass over one database that holds every kind of entry a pass meets.
TEST_F(BridgeTest, StalePodPass) {
  const std::string n1 = "pusher:ch:network:n1:conns";
  const std::string s1 = "pusher:ch:stream:n1:a:b:conns";
  Cmd({"HSET", n1, "stale:c1", "h1", "live:c2", "h1",  // h1 stays through the live pod
       "stale:c3", "h2", "stale:c4", "h2",             // two stale connections, one leave
       "nocolon", "h3", ":c5", "h4",                   // no pod named: never touched
       "pod-a:c7", "h6"});                             // the cleaning pod itself, without a key
  Cmd({"HSET", s1, "stale:c6", "h5"});
  Cmd({"SET", "pusher:ch:junk:conns", "a string"});  // unreadable as a hash: skipped
  Cmd({"SET", "pusher:pod:live", "alive"});

  LogCapture logs;
  RawSubscriber sub(*server);
  auto bridge = Bridge();
  Access(bridge).cleanupStalePods(bg);

  EXPECT_EQ(Hash(n1), (std::map<std::string, std::string>{
                          {"live:c2", "h1"}, {"nocolon", "h3"}, {":c5", "h4"}}));
  EXPECT_FALSE(KeyExists(s1));
  EXPECT_EQ(Cmd({"GET", "pusher:ch:junk:conns"}).str, "a string");
  EXPECT_THAT(sub.Drain(),
              UnorderedElementsAre(
                  PubSubMessage{"pusher:events:network:n1", event("leave", "h2", ownPod)},
                  PubSubMessage{"pusher:events:network:n1", event("leave", "h6", ownPod)},
                  PubSubMessage{"pusher:events:stream:n1:a:b", event("leave", "h5", ownPod)}));
  auto lines = logs.Matching("cleaning up stale pod");
  ASSERT_EQ(lines.size(), 2u);
  std::vector<std::string> tails;
  for (auto& l : lines) tails.push_back(l.substr(l.find("INFO ")));
  EXPECT_THAT(tails, UnorderedElementsAre("INFO cleaning up stale pod podId=stale\n",
                                          "INFO cleaning up stale pod podId=pod-a\n"));
}

TEST_F(BridgeTest, CleanupWalksEveryScanBatch) {
  constexpr int channels = 350;
  for (int i = 0; i < channels; ++i) {
    Cmd({"HSET", "pusher:ch:network:" + std::to_string(i) + ":conns", "gone:c", "h"});
  }
  auto bridge = Bridge();
  Access(bridge).cleanupPod(bg, "gone");
  EXPECT_THAT(Cmd({"KEYS", "pusher:ch:*"}).elements, IsEmpty());
}

TEST_F(BridgeTest, StalePodPassStepFailures) {
  const std::string key = "pusher:ch:network:n1:conns";
  {
    SCOPED_TRACE("SCAN fails: nothing removed, one ERROR");
    Cmd({"HSET", key, "stale:c1", "h1"});
    LogCapture logs;
    auto bridge = Bridge();
    Deny("scan");
    Access(bridge).cleanupStalePods(bg);
    Access(bridge).cleanupPod(bg, "stale");  // ends silently
    Allow();
    EXPECT_EQ(Hash(key), (std::map<std::string, std::string>{{"stale:c1", "h1"}}));
    auto all = logs.All();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_THAT(all[0], HasSubstr("ERROR failed to scan channel keys error=\"NOPERM"));
  }
  {
    SCOPED_TRACE("EXISTS fails: the pod counts as stale");
    server->FlushAll();
    Cmd({"HSET", key, "live:c1", "h1"});
    Cmd({"SET", "pusher:pod:live", "alive"});
    LogCapture logs;
    auto bridge = Bridge();
    Deny("exists");
    Access(bridge).cleanupStalePods(bg);
    Allow();
    EXPECT_FALSE(KeyExists(key));
    EXPECT_EQ(logs.Matching("INFO cleaning up stale pod podId=live").size(), 1u);
  }
}

TEST_F(BridgeTest, HeartbeatRefreshesCleansAndRemovesItselfAtTheEnd) {
  LogCapture logs;
  auto bridge = Bridge(ownPod, {.heartbeatInterval = 50ms, .cleanupInterval = 100ms});
  Task task([&](const core::Context& ctx) { bridge.Heartbeat(ctx); });

  const std::string podKey = "pusher:pod:pod-a";
  ASSERT_TRUE(testsupport::Eventually([&] { return KeyExists(podKey); }));
  EXPECT_EQ(Cmd({"GET", podKey}).str, "alive");
  auto ttl = Cmd({"TTL", podKey}).integer;
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 60);
  Cmd({"DEL", podKey});
  EXPECT_TRUE(testsupport::Eventually([&] { return KeyExists(podKey); })) << "no refresh";

  // A pod without a key is cleaned by a later pass.
  Cmd({"HSET", "pusher:ch:network:n1:conns", "ghost:c1", "h9"});
  EXPECT_TRUE(testsupport::Eventually([&] { return !KeyExists("pusher:ch:network:n1:conns"); }));
  EXPECT_EQ(logs.Matching("cleaning up stale pod podId=ghost").size(), 1u);

  ASSERT_TRUE(Access(bridge).Subscribe(bg, "network:n2", "c1", "h1"));
  ASSERT_TRUE(Access(bridge).Subscribe(bg, "network:n3", "c1", "h1"));
  RawSubscriber sub(*server);
  ASSERT_TRUE(task.Stop(20s));

  EXPECT_FALSE(KeyExists(podKey));
  EXPECT_THAT(Cmd({"KEYS", "pusher:ch:*"}).elements, IsEmpty());
  EXPECT_THAT(sub.Drain(),
              UnorderedElementsAre(
                  PubSubMessage{"pusher:events:network:n2", event("leave", "h1", ownPod)},
                  PubSubMessage{"pusher:events:network:n3", event("leave", "h1", ownPod)}));
  EXPECT_THAT(logs.Matching("podId=pod-a"), IsEmpty()) << "own pod cleaned while alive";
}

// A pass over many keys takes longer than many refresh periods; the refresh goes on meanwhile,
// so the pod's own key never waits for the pass to end.
TEST_F(BridgeTest, RefreshDoesNotWaitBehindALongPass) {
  LogCapture logs;
  constexpr int keys = 30000;
  Cmd({"EVAL",
       "for i = 1, tonumber(ARGV[1]) do redis.call('HSET', 'pusher:ch:bulk:' .. i .. ':conns', "
       "'ghost:c1', 'h1') end",
       "0", std::to_string(keys)});
  auto bridge = Bridge(ownPod, {.heartbeatInterval = 50ms, .cleanupInterval = 50ms});
  Task task([&](const core::Context& ctx) { bridge.Heartbeat(ctx); });
  const std::string podKey = "pusher:pod:pod-a";
  auto ghostKeys = [&] { return Cmd({"DBSIZE"}).integer - (KeyExists(podKey) ? 1 : 0); };
  // The pass has found the ghost pod and is removing its entries.
  ASSERT_TRUE(testsupport::Eventually([&] { return ghostKeys() < keys; }, 60s));
  Cmd({"DEL", podKey});
  ASSERT_TRUE(testsupport::Eventually([&] { return KeyExists(podKey); }, 60s)) << "no refresh";
  const int64_t left = ghostKeys();
  EXPECT_GT(left, 0) << "the refresh came only after the pass";
  ASSERT_TRUE(task.Stop(120s));
}

TEST_F(BridgeTest, HeartbeatEndsAtOnceWithTheServiceIntervals) {
  auto bridge = Bridge();
  Task task([&](const core::Context& ctx) { bridge.Heartbeat(ctx); });
  ASSERT_TRUE(testsupport::Eventually([&] { return KeyExists("pusher:pod:pod-a"); }));
  // Well inside the first 30-second refresh: the task waits on the context, not on a timer.
  ASSERT_TRUE(task.Stop());
  EXPECT_FALSE(KeyExists("pusher:pod:pod-a"));
}

// The hub's subscribe through the bridge in channels mode: whether Redis already counted this
// pod as a listener of the channel when the operation completed, and its presence.
struct Started {
  int64_t listenersAtDone = -1;
  core::Result<std::vector<std::string>> presence;
};
Started startSubscribe(RedisBridge& bridge, const std::string& channelID, const std::string& conn,
                       const std::string& human,
                       const std::function<int64_t()>& listeners = nullptr) {
  std::promise<Started> p;
  bridge.StartSubscribe(channelID, conn, human, [&](HubBridge::SubscribeOutcome o) {
    p.set_value(Started{listeners ? listeners() : -1, std::move(o.presence)});
  });
  auto f = p.get_future();
  if (f.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "subscribe never completed";
    std::abort();
  }
  return f.get();
}
void startUnsubscribe(RedisBridge& bridge, const std::string& channelID, const std::string& conn,
                      const std::string& human) {
  std::promise<void> p;
  bridge.StartUnsubscribe(channelID, conn, human,
                          [&](HubBridge::UnsubscribeOutcome) { p.set_value(); });
  ASSERT_EQ(p.get_future().wait_for(20s), std::future_status::ready);
}

// A pod hears the channels it has members of, and only those: each subscribe completes only
// once Redis counts the pod as a listener of its channel, whatever the order of concurrent ones.
TEST_F(BridgeTest, ChannelsModeHearsOnlyItsChannelsFromBeforeTheFirstAnswer) {
  auto bridge = Bridge();
  RecordingSink sink;
  bridge.SetHub(&sink);
  Task task([&](const core::Context& ctx) { bridge.Listen(ctx); });
  EXPECT_EQ(Listeners("room"), 0);
  auto first = startSubscribe(bridge, "room", "c1", "h1", [] { return Listeners("room"); });
  EXPECT_EQ(first.listenersAtDone, 1);
  ASSERT_TRUE(first.presence);
  EXPECT_THAT(*first.presence, ElementsAre("h1"));
  // Several first subscribers at once, on several channels: one SUBSCRIBE each, and each
  // answered after it.
  const int64_t callsBefore = SubscribeCalls();
  std::mutex mu;
  std::map<std::string, int64_t> atDone;
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) {
    std::string ch = "busy:" + std::to_string(i % 4);
    bridge.StartSubscribe(ch, "c" + std::to_string(i), "h" + std::to_string(i),
                          [&, ch, i](HubBridge::SubscribeOutcome o) {
                            int64_t n = Listeners(ch);
                            std::lock_guard lock(mu);
                            atDone["#" + std::to_string(i)] = o.presence ? n : -2;
                            ++done;
                          });
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return done == 20; }));
  for (auto& [op, n] : atDone) EXPECT_EQ(n, 1) << op;
  EXPECT_LE(SubscribeCalls() - callsBefore, 4);
  EXPECT_EQ(PatternSubscribers(), 0);

  Cmd({"PUBLISH", "pusher:events:elsewhere", event("join", "h8", "pod-b")});
  Cmd({"PUBLISH", "pusher:events:room", event("join", "h9", "pod-b")});
  ASSERT_TRUE(testsupport::Eventually([&] { return !sink.Events().empty(); }));
  ASSERT_TRUE(task.Stop());
  auto got = sink.Events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].channelID, "room");
  EXPECT_EQ(got[0].event.HumanID, "h9");
}

// Redis's count of calls of `command` since the last CONFIG RESETSTAT.
int64_t Calls(const testsupport::RedisServer& server, const std::string& command) {
  const std::string stats = server.Command(0, {"INFO", "commandstats"}).str;
  const std::string tag = "cmdstat_" + command + ":calls=";
  auto at = stats.find(tag);
  return at == std::string::npos ? 0 : std::stoll(stats.substr(at + tag.size()));
}

template <class Outcome, class Start>
Outcome awaitBatch(Start&& start) {
  std::promise<Outcome> p;
  start([&](Outcome o) { p.set_value(std::move(o)); });
  auto f = p.get_future();
  if (f.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "batch never completed";
    std::abort();
  }
  return f.get();
}

// Many connections' presence in one step: one HSET of every field, one read before and one
// after, a join for each human new to the channel (bob's two connections make one, ann is there
// already); the leaves likewise, a leave only for a human with no entry left, the hash gone
// with its last entry. A failed write leaves the hash as it was and publishes nothing.
TEST_F(BridgeTest, BatchedPresenceWritesEveryEntryInOneStepAndAnnouncesEachHumanOnce) {
  const std::string ch = "network:n1", key = "pusher:ch:network:n1:conns";
  auto bridge = Bridge();
  RecordingSink sink;
  bridge.SetHub(&sink);
  Task task([&](const core::Context& ctx) { bridge.Listen(ctx); });
  RawSubscriber sub(*server);
  Cmd({"HSET", key, "pod-b:x", "ann"});
  server->Command(0, {"CONFIG", "RESETSTAT"});
  using Entries = std::vector<HubBridge::PresenceEntry>;
  auto joined = awaitBatch<HubBridge::SubscribeBatchOutcome>([&](auto done) {
    bridge.StartSubscribeBatch(
        ch, Entries{{"c1", "ann"}, {"c2", "bob"}, {"c3", "bob"}, {"c4", "dan"}}, done);
  });
  ASSERT_TRUE(joined.presence) << joined.presence.error().Text();
  EXPECT_THAT(*joined.presence, UnorderedElementsAre("ann", "bob", "dan"));
  EXPECT_THAT(joined.joined, ElementsAre("bob", "dan"));
  EXPECT_EQ(Hash(key), (std::map<std::string, std::string>{{"pod-a:c1", "ann"},
                                                           {"pod-a:c2", "bob"},
                                                           {"pod-a:c3", "bob"},
                                                           {"pod-a:c4", "dan"},
                                                           {"pod-b:x", "ann"}}));
  EXPECT_EQ(Calls(*server, "hset"), 1);
  EXPECT_EQ(Calls(*server, "hvals"), 2);
  const std::string events = "pusher:events:" + ch;
  EXPECT_EQ(sub.Drain(), (std::vector<PubSubMessage>{{events, event("join", "bob", ownPod)},
                                                     {events, event("join", "dan", ownPod)}}));

  // bob keeps c3, ann keeps pod-b's entry: only dan is gone.
  auto left = awaitBatch<HubBridge::UnsubscribeBatchOutcome>([&](auto done) {
    bridge.StartUnsubscribeBatch(ch, Entries{{"c1", "ann"}, {"c2", "bob"}, {"c4", "dan"}}, done);
  });
  ASSERT_TRUE(left.status) << left.status.error().Text();
  EXPECT_THAT(left.left, ElementsAre("dan"));
  EXPECT_EQ(Calls(*server, "hdel"), 1);
  EXPECT_EQ(Hash(key),
            (std::map<std::string, std::string>{{"pod-a:c3", "bob"}, {"pod-b:x", "ann"}}));
  Cmd({"HDEL", key, "pod-b:x"});
  left = awaitBatch<HubBridge::UnsubscribeBatchOutcome>([&](auto done) {
    bridge.StartUnsubscribeBatch(ch, Entries{{"c3", "bob"}}, done);
  });
  EXPECT_THAT(left.left, ElementsAre("bob"));
  EXPECT_FALSE(KeyExists(key));
  EXPECT_EQ(sub.Drain(), (std::vector<PubSubMessage>{{events, event("leave", "dan", ownPod)},
                                                     {events, event("leave", "bob", ownPod)}}));

  Cmd({"HSET", key, "pod-b:x", "ann"});
  Deny("hset");
  auto failed = awaitBatch<HubBridge::SubscribeBatchOutcome>([&](auto done) {
    bridge.StartSubscribeBatch(ch, Entries{{"c5", "eve"}, {"c6", "fay"}}, done);
  });
  Allow();
  ASSERT_FALSE(failed.presence);
  EXPECT_THAT(failed.presence.error().Text(), HasSubstr("failed to add connection to channel"));
  EXPECT_THAT(failed.joined, IsEmpty());
  EXPECT_EQ(Hash(key), (std::map<std::string, std::string>{{"pod-b:x", "ann"}}));
  EXPECT_THAT(sub.Drain(), IsEmpty());
  EXPECT_THAT(sink.Events(), IsEmpty());
}

// A hub that takes nothing until released, then records.
class GatedSink : public RecordingSink {
 public:
  bool QueueRemoteEvent(const core::Context& ctx, remoteEvent evt) override {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return open || ctx.Done(); });
    }
    return RecordingSink::QueueRemoteEvent(ctx, std::move(evt));
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
};

// While the subscription connection cannot take a new SUBSCRIBE yet (its reader waits for room
// behind a hub that is behind), a first subscribe waits too, however quick its presence work,
// and completes once the channel is heard.
TEST_F(BridgeTest, ChannelsModeFirstSubscribeWaitsUntilTheChannelIsHeard) {
  auto bridge = Bridge();
  GatedSink sink;
  bridge.SetHub(&sink);
  Task task([&](const core::Context& ctx) { bridge.Listen(ctx); });
  ASSERT_TRUE(startSubscribe(bridge, "busy", "c1", "h1").presence);
  // More than the delivery queue holds: the subscription's reader is left waiting for room.
  for (int i = 0; i < 150; ++i) Cmd({"PUBLISH", "pusher:events:busy", event("join", "x", "pod-b")});
  std::this_thread::sleep_for(200ms);
  std::promise<int64_t> heard;
  bridge.StartSubscribe("late", "c2", "h2",
                        [&](HubBridge::SubscribeOutcome) { heard.set_value(Listeners("late")); });
  auto f = heard.get_future();
  EXPECT_EQ(f.wait_for(500ms), std::future_status::timeout) << "answered before it was heard";
  sink.Open();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.get(), 1);
}

// A channel released by the hub stays subscribed for the delay, so that a member coming back
// within it costs no SUBSCRIBE; past the delay it is unsubscribed, and subscribed again on the
// next first member.
TEST_F(BridgeTest, ChannelsModeUnsubscribesAReleasedChannelAfterTheDelay) {
  auto bridge = Bridge(ownPod, {.unsubscribeDelay = 1500ms});
  Task task([&](const core::Context& ctx) { bridge.Listen(ctx); });
  ASSERT_TRUE(startSubscribe(bridge, "room", "c1", "h1").presence);
  startUnsubscribe(bridge, "room", "c1", "h1");
  bridge.ReleaseChannel("room");
  const int64_t calls = SubscribeCalls();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Listeners("room"), 1) << "unsubscribed within the delay";
  auto back = startSubscribe(bridge, "room", "c2", "h1", [] { return Listeners("room"); });
  EXPECT_EQ(back.listenersAtDone, 1);
  EXPECT_EQ(SubscribeCalls(), calls) << "the member that came back cost a SUBSCRIBE";
  // The release was cancelled: still subscribed well past the first delay.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(Listeners("room"), 1);

  bridge.ReleaseChannel("room");
  const auto released = std::chrono::steady_clock::now();
  ASSERT_TRUE(testsupport::Eventually([] { return Listeners("room") == 0; }, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - released, 1400ms);
  auto again = startSubscribe(bridge, "room", "c3", "h1", [] { return Listeners("room"); });
  EXPECT_EQ(again.listenersAtDone, 1);
}

// A channel's operations keep the order the hub started them in while its subscribe waits for
// the SUBSCRIBE's answer: an unsubscribe started right after it does not overtake it.
TEST_F(BridgeTest, ChannelsModeOperationsWaitingForTheSubscriptionKeepTheirOrder) {
  auto bridge = Bridge();
  Task task([&](const core::Context& ctx) { bridge.Listen(ctx); });
  for (int i = 0; i < 20; ++i) {
    const std::string ch = "order:" + std::to_string(i);
    std::promise<void> subscribed, unsubscribed;
    bridge.StartSubscribe(ch, "c1", "h1",
                          [&](HubBridge::SubscribeOutcome) { subscribed.set_value(); });
    bridge.StartUnsubscribe(ch, "c1", "h1",
                            [&](HubBridge::UnsubscribeOutcome) { unsubscribed.set_value(); });
    ASSERT_EQ(subscribed.get_future().wait_for(20s), std::future_status::ready);
    ASSERT_EQ(unsubscribed.get_future().wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(KeyExists(channelConnsKey(ch))) << ch;
  }
}

// The subscription connection lost (killed by the server): every channel with members is
// subscribed again, in commands of many channels each, and events flow again.
TEST_F(BridgeTest, ChannelsModeSubscribesEveryChannelAgainAfterAReconnect) {
  LogCapture logs;
  auto bridge = Bridge();
  RecordingSink sink;
  bridge.SetHub(&sink);
  Task task([&](const core::Context& ctx) { bridge.Listen(ctx); });
  constexpr int channels = 2500;  // more than one SUBSCRIBE's worth
  std::atomic<int> done{0};
  for (int i = 0; i < channels; ++i) {
    bridge.StartSubscribe("many:" + std::to_string(i), "c" + std::to_string(i), "h1",
                          [&](HubBridge::SubscribeOutcome) { ++done; });
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return done == channels; }, 30s));
  auto count = [] {
    return server->Command(0, {"PUBSUB", "CHANNELS", "pusher:events:many:*"}).elements.size();
  };
  EXPECT_EQ(count(), size_t{channels});

  server->Command(0, {"CLIENT", "KILL", "TYPE", "pubsub"});
  ASSERT_TRUE(testsupport::Eventually([&] { return count() == size_t{channels}; }, 20s));
  EXPECT_EQ(logs.Matching("redis: pubsub connection lost, reconnecting").size(), 1u);
  for (int i : {0, 1234, channels - 1}) {
    Cmd({"PUBLISH", "pusher:events:many:" + std::to_string(i), event("join", "x", "pod-b")});
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return sink.Events().size() >= 3; }));
  EXPECT_EQ(sink.Events().size(), 3u);
}

// With Redis gone a first subscribe does not wait for the outage to end: it completes with the
// presence error, and the channel is subscribed once Redis is back.
TEST(BridgeStoppedServer, ChannelsModeSubscribeCompletesWhileRedisIsGone) {
  LogCapture logs;
  testsupport::RedisServer own;
  RedisBridge bridge(own.Client(presenceDB), ownPod);
  Task task([&](const core::Context& ctx) { bridge.Listen(ctx); });
  own.Stop();
  auto during = startSubscribe(bridge, "room", "c1", "h1");
  EXPECT_FALSE(during.presence);
  own.Start();
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        auto r = own.Command(0, {"PUBSUB", "NUMSUB", "pusher:events:room"});
        return r.elements.size() == 2 && r.elements[1].integer == 1;
      },
      20s));
}

TEST(BridgeStoppedServer, HeartbeatEndsWhenRedisIsGone) {
  LogCapture logs;  // the passes' scan errors
  testsupport::RedisServer own;
  RedisBridge bridge(own.Client(presenceDB), ownPod,
                     {.heartbeatInterval = 50ms, .cleanupInterval = 100ms});
  Task task([&](const core::Context& ctx) { bridge.Heartbeat(ctx); });
  ASSERT_TRUE(testsupport::Eventually([&] {
    return own.Command(presenceDB, {"EXISTS", "pusher:pod:pod-a"}).integer == 1;
  }));
  own.Stop();
  ASSERT_TRUE(task.Stop(30s));
}

}  // namespace
}  // namespace pusher
