#include "internal/redis/cluster.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/redis/cluster_pipeline.h"
#include "internal/redis/sharded_subscription.h"
#include "internal/redis/slot.h"
#include "tests/support/cluster.h"

namespace {

using namespace std::chrono_literals;
using core::Context;
using testsupport::Eventually;
using testsupport::RedisCluster;

const Context bg = Context::Background();

std::shared_ptr<redis::ClusterClient> connect(const RedisCluster& c) {
  redis::ClusterOptions opts;
  opts.seeds = redis::ParseSeeds(c.Seeds()).value();
  auto client = redis::ClusterClient::Connect(bg, opts);
  if (!client) throw std::runtime_error(client.error().Text());
  return *client;
}

// A key for every slot is too many; one key per 64 slots covers every node and every range.
std::vector<std::string> spreadKeys(const std::string& prefix, int n = 256) {
  std::vector<std::string> keys;
  for (int i = 0; i < n; ++i) keys.push_back(prefix + std::to_string(i));
  return keys;
}

// Counts finished operations, and the commands whose reply was an error, per key.
struct Tally {
  std::mutex mu;
  std::condition_variable cv;
  int finished = 0;
  std::map<std::string, std::string> failed;  // key: the last error

  bool WaitFor(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return finished >= n; });
  }
};

// One step of commands on one key, the first command's key counted in the tally.
class Commands : public redis::Pipeline::Op {
 public:
  Commands(std::vector<redis::Pipeline::Command> cmds, Tally& t) : cmds(std::move(cmds)), t(t) {}
  std::optional<redis::Pipeline::Step> Next(std::vector<core::Result<redis::Reply>> r) override {
    if (r.empty()) return redis::Pipeline::Step{cmds, true};
    std::lock_guard lock(t.mu);
    for (size_t i = 0; i < r.size(); ++i) {
      if (!r[i]) t.failed[cmds[i][1]] = r[i].error().Text();
    }
    ++t.finished;
    t.cv.notify_all();
    return std::nullopt;
  }

 private:
  std::vector<redis::Pipeline::Command> cmds;
  Tally& t;
};

// Channels spread over every master, as the bridge names them.
std::vector<std::string> eventChannels(const std::string& tag, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("pusher:events:" + tag + std::to_string(i));
  return out;
}

// Subscribes `channels` and waits until each has been confirmed (once each).
testing::AssertionResult subscribeAll(redis::ShardedSubscription& sub,
                                      const std::vector<std::string>& channels) {
  auto confirmed = std::make_shared<std::atomic<int>>(0);
  for (const auto& c : channels) sub.Subscribe(c, [confirmed] { ++*confirmed; });
  if (!Eventually([&] { return *confirmed == static_cast<int>(channels.size()); }, 20s)) {
    return testing::AssertionFailure() << *confirmed << " of " << channels.size() << " confirmed";
  }
  for (const auto& c : channels) {
    if (!sub.Confirmed(c)) return testing::AssertionFailure() << c << " not confirmed";
  }
  return testing::AssertionSuccess();
}

// Publishes to each channel until its message arrives (a channel being subscribed again misses
// what is published meanwhile); the channels that never heard theirs within `timeout`.
std::set<std::string> hearEach(redis::ClusterClient& client, redis::ShardedSubscription& sub,
                               const std::vector<std::string>& channels,
                               std::chrono::milliseconds timeout) {
  std::set<std::string> deaf(channels.begin(), channels.end());
  const auto until = std::chrono::steady_clock::now() + timeout;
  int round = 0;
  while (!deaf.empty() && std::chrono::steady_clock::now() < until) {
    const std::string payload = "m" + std::to_string(round++);
    for (const auto& c : deaf) (void)client.SPublish(bg, c, payload);
    auto [ctx, cancel] = core::WithTimeout(bg, 300ms);
    while (auto m = sub.Receive(ctx)) {
      if (m->payload == payload) deaf.erase(m->channel);
    }
  }
  return deaf;
}

class ClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cluster = new RedisCluster(); }
  static void TearDownTestSuite() {
    delete cluster;
    cluster = nullptr;
  }
  void SetUp() override {
    cluster->FlushAll();
    client = connect(*cluster);
  }
  // The value of `key` read straight from the master that serves it: a key on the wrong node
  // is a MOVED error, which throws.
  static std::string onOwner(const std::string& key) {
    return cluster->Command(cluster->MasterOf(redis::KeySlot(key)), {"GET", key}).str;
  }

  // A live master other than `addr`, as a reshard's target.
  static std::string otherMaster(const std::string& addr) {
    for (const auto& n : cluster->Nodes()) {
      if (n.master && !n.failed && !n.slots.empty() && n.addr != addr) return n.addr;
    }
    return "";
  }

  static RedisCluster* cluster;
  std::shared_ptr<redis::ClusterClient> client;
};

RedisCluster* ClusterTest::cluster = nullptr;

// Our slot of each key is the one the cluster itself computes.
TEST_F(ClusterTest, KeySlotMatchesTheCluster) {
  const std::string addr = cluster->Addrs().front();
  const std::vector<std::string> keys = {
      "",
      "a",
      "123456789",
      "pusher:ch:general:conns",
      "pusher:ch:net_01hx5d3v:room-7:conns",
      "pusher:pod:pod-7f9c-0",
      "pusher:events:general",
      "pusher:events:net_01hx5d3v:room-7",
      "{user1000}.following",
      "pusher:ch:{room}:conns",
      "pusher:events:{room}",
      "{}",
      "{}{room}",
      "foo{}bar",
      "{",
      "}",
      "}{",
      "foo{bar",
      "foo}bar{zap}",
      "{{bar}}",
      "{a}{b}",
      std::string("bin\0ary{\xff\xfe}", 12),
      "\xc3\xa9t\xc3\xa9",
      std::string(1000, 'k'),
  };
  for (const auto& key : keys) {
    auto want = cluster->Command(addr, {"CLUSTER", "KEYSLOT", key});
    EXPECT_EQ(redis::KeySlot(key), want.integer) << testing::PrintToString(key);
  }
}

// Each command lands on the master serving its key, a batch spread over every node keeps each
// command's result in order, and multi-key commands go only where all keys share a slot.
TEST_F(ClusterTest, RoutesCommandsByTheirKeysSlot) {
  auto keys = spreadKeys("k");
  std::set<std::string> nodes;
  for (const auto& k : keys) {
    ASSERT_TRUE(client->Set(bg, k, "v" + k)) << k;
    nodes.insert(cluster->MasterOf(redis::KeySlot(k)));
  }
  EXPECT_EQ(nodes.size(), 3u);
  for (const auto& k : keys) EXPECT_EQ(onOwner(k), "v" + k);

  std::vector<std::vector<std::string>> cmds;
  for (const auto& k : keys) cmds.push_back({"GET", k});
  cmds.push_back({"HVALS", keys[0]});  // a string: the server's error, for this one only
  auto replies = client->Batch(bg, cmds);
  ASSERT_EQ(replies.size(), cmds.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    ASSERT_TRUE(replies[i]) << keys[i];
    EXPECT_EQ(replies[i]->str, "v" + keys[i]);
  }
  ASSERT_FALSE(replies.back());
  EXPECT_TRUE(replies.back().error().Text().starts_with("WRONGTYPE"))
      << replies.back().error().Text();

  auto crossed = client->Do(bg, {"DEL", "a", "b"});
  ASSERT_FALSE(crossed);
  EXPECT_TRUE(crossed.error().Text().starts_with("CROSSSLOT"));
  ASSERT_TRUE(client->Set(bg, "{t}a", "1"));
  ASSERT_TRUE(client->Set(bg, "{t}b", "2"));
  auto together = client->Do(bg, {"DEL", "{t}a", "{t}b"});
  ASSERT_TRUE(together);
  EXPECT_EQ(together->integer, 2);

  // SCAN on each master sees that master's keys only, and all of them together every key.
  std::set<std::string> scanned;
  auto masters = client->Masters();
  EXPECT_EQ(masters.size(), 3u);
  for (const auto& m : masters) {
    uint64_t cursor = 0;
    do {
      auto batch = m->Scan(bg, cursor, "k*", 100);
      ASSERT_TRUE(batch);
      cursor = batch->first;
      for (auto& k : batch->second) {
        EXPECT_EQ(cluster->MasterOf(redis::KeySlot(k)), m->GetOptions().addr) << k;
        scanned.insert(k);
      }
    } while (cursor != 0);
  }
  EXPECT_EQ(scanned, std::set<std::string>(keys.begin(), keys.end()));
}

// Steps whose commands live on several nodes are answered as a whole, each command by the node
// of its key; thousands of operations share one connection per node.
TEST_F(ClusterTest, PipelineRoutesEachCommandOnOneConnectionPerNode) {
  auto connections = [&] {
    int64_t n = 0;
    for (const auto& a : cluster->Addrs()) {
      auto info = cluster->Command(a, {"INFO", "stats"}).str;
      auto pos = info.find("total_connections_received:");
      n += std::stoll(info.substr(pos + 27));
    }
    return n;
  };
  auto keys = spreadKeys("p", 1000);
  Tally tally;
  const int64_t before = connections();
  {
    redis::ClusterPipeline pipe(client);
    for (size_t i = 0; i < keys.size(); ++i) {
      // A step on two keys, most often on two nodes.
      const std::string& other = keys[(i + 1) % keys.size()];
      pipe.Submit(i % 2 ? "" : "chain" + std::to_string(i % 7),
                  std::make_unique<Commands>(
                      std::vector<redis::Pipeline::Command>{{"SET", keys[i], "v" + keys[i]},
                                                            {"HSET", "h" + other, "f", "x"}},
                      tally));
    }
    ASSERT_TRUE(tally.WaitFor(static_cast<int>(keys.size()), 20s)) << tally.finished;
  }
  // Three pipelines' connections and the map's loads; not one per command.
  EXPECT_LT(connections() - before, 20);
  EXPECT_TRUE(tally.failed.empty()) << testing::PrintToString(tally.failed);
  for (size_t i = 0; i < keys.size(); i += 37) {
    EXPECT_EQ(onOwner(keys[i]), "v" + keys[i]);
    EXPECT_EQ(cluster
                  ->Command(cluster->MasterOf(redis::KeySlot("h" + keys[i])),
                            {"HGET", "h" + keys[i], "f"})
                  .str,
              "x");
  }
}

}  // namespace

// SSUBSCRIBE on the node of each channel's slot, confirmed per channel; SPUBLISH on any node's
// channel reaches its subscriber, from the client and from a pipeline; a dropped channel is
// heard no more while the others still are.
TEST_F(ClusterTest, ShardedPubSubAcrossNodes) {
  auto channels = eventChannels("s", 30);
  std::set<std::string> nodes;
  for (const auto& c : channels) nodes.insert(cluster->MasterOf(redis::KeySlot(c)));
  ASSERT_EQ(nodes.size(), 3u);

  redis::ShardedSubscription sub(client, {});
  ASSERT_TRUE(subscribeAll(sub, channels));
  // A second subscriber of a confirmed channel is told at once.
  std::atomic<bool> again{false};
  sub.Subscribe(channels[0], [&] { again = true; });
  EXPECT_TRUE(Eventually([&] { return again.load(); }, 5s));

  for (const auto& c : channels) {
    auto n = client->SPublish(bg, c, "hello " + c);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(*n, 1) << c;
  }
  std::map<std::string, std::string> got;
  auto [ctx, cancel] = core::WithTimeout(bg, 10s);
  while (got.size() < channels.size()) {
    auto m = sub.Receive(ctx);
    ASSERT_TRUE(m) << got.size() << " received";
    got[m->channel] = m->payload;
  }
  for (const auto& c : channels) EXPECT_EQ(got[c], "hello " + c);

  sub.Unsubscribe(channels[1]);
  ASSERT_TRUE(Eventually([&] { return !sub.Confirmed(channels[1]); }, 5s));
  ASSERT_TRUE(Eventually([&] { return *client->SPublish(bg, channels[1], "x") == 0; }, 5s));
  Tally t;
  {
    redis::ClusterPipeline pipe(client);
    pipe.Submit("", std::make_unique<Commands>(
                        std::vector<redis::Pipeline::Command>{{"SPUBLISH", channels[1], "gone"},
                                                              {"SPUBLISH", channels[2], "piped"}},
                        t));
    ASSERT_TRUE(t.WaitFor(1, 10s));
  }
  EXPECT_TRUE(t.failed.empty());
  auto m = sub.Receive(ctx);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->channel, channels[2]);
  EXPECT_EQ(m->payload, "piped");
}

// Channels whose slots a reshard moves are subscribed again on their new owner (the old one
// sends "sunsubscribe"); every channel is heard again once the move ends.
TEST_F(ClusterTest, ShardedSubscriptionFollowsAReshard) {
  auto channels = eventChannels("r", 300);
  redis::ShardedSubscription sub(client, {});
  ASSERT_TRUE(subscribeAll(sub, channels));
  const std::string from = cluster->MasterOf(0);
  const std::string to = otherMaster(from);
  std::vector<std::string> before;
  for (const auto& c : channels) before.push_back(cluster->MasterOf(redis::KeySlot(c)));
  cluster->Reshard(from, to, 500);
  int moved = 0;
  for (size_t i = 0; i < channels.size(); ++i) {
    moved += cluster->MasterOf(redis::KeySlot(channels[i])) != before[i] ? 1 : 0;
  }
  ASSERT_GT(moved, 0);
  EXPECT_TRUE(hearEach(*client, sub, channels, 20s).empty());
  for (const auto& c : channels) EXPECT_TRUE(sub.Confirmed(c)) << c;
}

namespace {

// Rounds of one SET per key through a pipeline, each round waited for, until stopped; what
// failed, with the key, is kept per round.
class Writer {
 public:
  Writer(redis::ClusterPipeline& pipe, std::vector<std::string> keys)
      : pipe(pipe), keys(std::move(keys)), thread([this] { run(); }) {}
  ~Writer() { Stop(); }
  void Stop() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  // Every key whose command failed in some round so far.
  std::map<std::string, std::string> Failed() {
    std::lock_guard lock(mu);
    return failed;
  }
  int Rounds() const { return rounds; }

 private:
  void run() {
    while (!stop) {
      Tally t;
      for (const auto& k : keys) {
        pipe.Submit(
            "", std::make_unique<Commands>(
                    std::vector<redis::Pipeline::Command>{{"SET", k, std::to_string(rounds)}}, t));
      }
      if (!t.WaitFor(static_cast<int>(keys.size()), 30s)) {
        std::lock_guard lock(mu);
        failed["(round)"] = "did not finish";
        return;
      }
      std::lock_guard lock(mu);
      failed.insert(t.failed.begin(), t.failed.end());
      ++rounds;
    }
  }

  redis::ClusterPipeline& pipe;
  const std::vector<std::string> keys;
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::mutex mu;
  std::map<std::string, std::string> failed;  // guarded by mu
  std::thread thread;
};

}  // namespace

// Slots moved while commands flow: nothing fails outside the moving slots, the client follows
// the moved slots to their new owner, and every command succeeds once the move is over.
TEST_F(ClusterTest, FollowsSlotsMovedByAReshard) {
  auto keys = spreadKeys("r", 3000);
  std::vector<std::string> owners(redis::slotCount);
  for (int s = 0; s < redis::slotCount; ++s) owners[s] = cluster->MasterOf(s);
  const std::string from = owners[0];
  const std::string to = otherMaster(from);
  redis::ClusterPipeline pipe(client);
  {
    Writer w(pipe, keys);
    ASSERT_TRUE(Eventually([&] { return w.Rounds() >= 1; }, 20s));
    cluster->Reshard(from, to, 300);
    const int after = w.Rounds();
    ASSERT_TRUE(Eventually([&] { return w.Rounds() >= after + 2; }, 20s));
    w.Stop();
    std::set<int> moved;
    for (int s = 0; s < redis::slotCount; ++s) {
      if (cluster->MasterOf(s) != owners[s]) moved.insert(s);
    }
    ASSERT_EQ(moved.size(), 300u);
    for (const auto& [key, err] : w.Failed()) {
      EXPECT_TRUE(moved.count(redis::KeySlot(key))) << key << ": " << err;
    }
    int onMoved = 0;
    for (const auto& k : keys) {
      if (!moved.count(redis::KeySlot(k))) continue;
      ++onMoved;
      EXPECT_EQ(client->NodeOf(redis::KeySlot(k)), to) << k;
    }
    EXPECT_GT(onMoved, 0);
  }
  // The last round's values, each on the node that serves its key now.
  Tally t;
  for (const auto& k : keys) {
    pipe.Submit("", std::make_unique<Commands>(
                        std::vector<redis::Pipeline::Command>{{"SET", k, "final"}}, t));
  }
  ASSERT_TRUE(t.WaitFor(static_cast<int>(keys.size()), 20s));
  EXPECT_TRUE(t.failed.empty()) << testing::PrintToString(t.failed);
  for (size_t i = 0; i < keys.size(); i += 11) EXPECT_EQ(onOwner(keys[i]), "final") << keys[i];
  EXPECT_EQ(*client->Get(bg, keys[0]), "final");
}

// A master killed: its replica is promoted (node time-out 2 s), the client finds it on its own
// and commands on the lost master's slots succeed again within seconds; commands on the other
// masters' slots never fail.
TEST(ClusterFailover, CommandsReachThePromotedReplica) {
  RedisCluster cluster;
  auto client = connect(cluster);
  auto nodes = cluster.Nodes();
  const std::string victim = cluster.MasterOf(0);
  std::string victimID, replica;
  for (const auto& n : nodes) {
    if (n.addr == victim) victimID = n.id;
  }
  for (const auto& n : nodes) {
    if (n.masterID == victimID) replica = n.addr;
  }
  ASSERT_FALSE(replica.empty());

  auto channels = eventChannels("f", 30);
  redis::ShardedSubscription sub(client, {});
  ASSERT_TRUE(subscribeAll(sub, channels));

  auto keys = spreadKeys("f", 1000);
  redis::ClusterPipeline pipe(client);
  Writer w(pipe, keys);
  ASSERT_TRUE(Eventually([&] { return w.Rounds() >= 1; }, 20s));
  cluster.Kill(victim);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return cluster.MasterOf(0) == replica; }, 20s));
  const auto promoted = std::chrono::steady_clock::now();
  // Commands succeed again: a direct one, then whole rounds of the pipeline.
  ASSERT_TRUE(Eventually([&] { return client->Set(bg, keys[0], "x").has_value(); }, 10s));
  const int after = w.Rounds();
  ASSERT_TRUE(Eventually([&] { return w.Rounds() >= after + 2; }, 10s));
  const auto served = std::chrono::steady_clock::now();
  w.Stop();
  for (const auto& [key, err] : w.Failed()) {
    EXPECT_EQ(cluster.MasterOf(redis::KeySlot(key)), replica) << key << ": " << err;
  }
  EXPECT_EQ(client->NodeOf(0), replica);
  EXPECT_LT(served - promoted, 5s);
  // The subscription's channels on the lost master are subscribed again on the replica.
  EXPECT_TRUE(hearEach(*client, sub, channels, 10s).empty());
  const auto heard = std::chrono::steady_clock::now();
  EXPECT_LT(heard - promoted, 10s);
  std::cerr << "promoted after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(promoted - killed).count()
            << " ms, served again "
            << std::chrono::duration_cast<std::chrono::milliseconds>(served - promoted).count()
            << " ms later; failed commands: " << w.Failed().size() << "\n";
}
