// The hub on its own, with members and a bridge that are small fakes recording what reaches
// them in one log, and a membership check the test can hold: revalidation's cost and its place
// behind live work, a departure's slices between other requests, and the per-human bound.
#include "internal/hub/hub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace pusher {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

// Everything the members and the bridge saw, in the order they saw it.
class Log {
 public:
  void Add(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu);
    return lines;
  }
  size_t Count(const std::string& prefix) const {
    std::lock_guard lock(mu);
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.starts_with(prefix); });
  }

 private:
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

class FakeMember : public Member {
 public:
  FakeMember(std::string id, std::string humanID, Log& log)
      : Member(std::move(id), std::move(humanID)), log(log) {}
  void Send(const ServerMessage& msg) override { SendEncoded(mustEncode(msg)); }
  void SendEncoded(Encoded bytes) override { log.Add(id + " <- " + bytes->Text()); }
  void sendError(std::string_view text) override { log.Add(id + " <- error " + std::string(text)); }
  void SubscribeDone() override { answers.fetch_add(1); }
  Delivery* HomeDelivery() const override { return nullptr; }
  bool DeliverAtHome(std::span<const Encoded>) override { return false; }
  void FlushAtHome() override {}

  std::atomic<int> answers{0};

 private:
  static Encoded mustEncode(const ServerMessage& msg) {
    return MakeEncoded(EncodeServerMessage(msg).value());
  }
  Log& log;
};

// Presence always answers at once, but subscribes when `holdSubscribes` (the test completes
// them) and the first broadcast after `gateBroadcast` (which waits, on the hub's thread, until
// released).
class FakeBridge : public HubBridge {
 public:
  explicit FakeBridge(Log& log) : log(log) {}
  void StartSubscribe(std::string_view, std::string_view, std::string_view,
                      std::function<void(SubscribeOutcome)> done) override {
    {
      std::lock_guard lock(mu);
      if (holdSubscribes) {
        held.push_back(std::move(done));
        return;
      }
    }
    done(SubscribeOutcome{std::vector<std::string>{}, false});
  }
  void StartUnsubscribe(std::string_view channelID, std::string_view connID, std::string_view,
                        std::function<void(UnsubscribeOutcome)> done) override {
    log.Add("unsubscribe " + std::string(connID) + " " + std::string(channelID));
    {
      std::lock_guard lock(mu);
      if (holdUnsubscribes) {
        heldUnsubscribes.push_back(std::move(done));
        return;
      }
    }
    done(UnsubscribeOutcome{{}, true});
  }
  size_t HeldUnsubscribes() {
    std::lock_guard lock(mu);
    return heldUnsubscribes.size();
  }
  // Stops holding them and completes those held.
  void CompleteUnsubscribes() {
    std::vector<std::function<void(UnsubscribeOutcome)>> done;
    {
      std::lock_guard lock(mu);
      holdUnsubscribes = false;
      done.swap(heldUnsubscribes);
    }
    for (auto& d : done) d(UnsubscribeOutcome{{}, true});
  }
  void StartBroadcast(std::string_view, std::string_view, const CompactJson&,
                      std::function<void()> done) override {
    std::unique_lock lock(mu);
    if (holdPublishes) {
      heldPublishes.push_back(std::move(done));
      return;
    }
    if (gateBroadcast) {
      gateBroadcast = false;
      inGate = true;
      cv.notify_all();
      cv.wait(lock, [&] { return !inGate; });
    }
    lock.unlock();
    done();
  }
  bool WaitInGate() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return inGate; });
  }
  void ReleaseGate() {
    std::lock_guard lock(mu);
    inGate = false;
    cv.notify_all();
  }
  size_t Held() {
    std::lock_guard lock(mu);
    return held.size();
  }
  // Completes the publishes held so far, on the calling thread.
  void CompletePublishes() {
    std::vector<std::function<void()>> done;
    {
      std::lock_guard lock(mu);
      done.swap(heldPublishes);
    }
    for (auto& d : done) d();
  }
  void CompleteHeld() {
    std::function<void(SubscribeOutcome)> done;
    {
      std::lock_guard lock(mu);
      done = std::move(held.front());
      held.erase(held.begin());
    }
    done(SubscribeOutcome{std::vector<std::string>{}, false});
  }

  bool holdSubscribes = false;    // guarded by mu
  bool holdUnsubscribes = false;  // guarded by mu
  bool gateBroadcast = false;     // guarded by mu
  bool holdPublishes = false;     // guarded by mu
  std::mutex mu;

 private:
  Log& log;
  std::condition_variable cv;
  bool inGate = false;
  std::vector<std::function<void(SubscribeOutcome)>> held;
  std::vector<std::function<void(UnsubscribeOutcome)>> heldUnsubscribes;
  std::vector<std::function<void()>> heldPublishes;
};

// Memberships for the test: everybody is a member of every network but those in `refused`,
// and `failing` makes the batch queries fail (revalidation's and the subscribes'). While `holding`,
// a check for a human whose id starts with "crowd" waits until released; the checks waiting at once
// are counted.
class Memberships {
 public:
  MembershipCheck one() {
    return [this](const core::Context&, std::string_view networkID,
                  std::string_view humanID) -> core::Result<bool> {
      Waiting w(*this, humanID);
      std::lock_guard lock(mu);
      return !refused.contains({std::string(humanID), std::string(networkID)});
    };
  }
  MembershipsCheck many() {
    return [this](const core::Context&, std::string_view humanID,
                  const std::vector<std::string>& networkIDs)
               -> core::Result<std::vector<std::string>> {
      Waiting w(*this, humanID);
      std::lock_guard lock(mu);
      batches.emplace_back(humanID, std::set<std::string>(networkIDs.begin(), networkIDs.end()));
      if (failing) return core::Fail("connection refused");
      std::vector<std::string> out;
      for (const auto& n : networkIDs) {
        if (!refused.contains({std::string(humanID), n})) out.push_back(n);
      }
      return out;
    };
  }
  // The subscribes' query: one call per batch, its size recorded; a batch waits while held when
  // its first human is one of the crowd.
  PairsCheck pairs() {
    return
        [this](const core::Context&, const std::vector<std::pair<std::string, std::string>>& asked)
            -> core::Result<std::vector<bool>> {
          Waiting w(*this, asked.empty() ? std::string_view() : asked.front().second);
          std::lock_guard lock(mu);
          pairBatches.push_back(asked.size());
          if (failing) return core::Fail("connection refused");
          std::vector<bool> out;
          for (const auto& [n, h] : asked) out.push_back(!refused.contains({h, n}));
          return out;
        };
  }
  void Hold() {
    std::lock_guard lock(mu);
    holding = true;
  }
  void Release() {
    std::lock_guard lock(mu);
    holding = false;
    cv.notify_all();
  }

  std::mutex mu;
  std::set<std::pair<std::string, std::string>> refused;               // human, network
  std::vector<std::pair<std::string, std::set<std::string>>> batches;  // human, networks asked
  std::vector<size_t> pairBatches;  // the subscribes' queries: pairs asked by each
  bool failing = false;
  int waiting = 0, mostWaiting = 0;

 private:
  // Waits while held, counted among the checks waiting.
  struct Waiting {
    Waiting(Memberships& m, std::string_view humanID) {
      if (!humanID.starts_with("crowd")) return;
      std::unique_lock lock(m.mu);
      if (!m.holding) return;
      m.mostWaiting = std::max(m.mostWaiting, ++m.waiting);
      m.cv.wait(lock, [&] { return !m.holding; });
      --m.waiting;
    }
  };
  std::condition_variable cv;
  bool holding = false;
};

class HubTest : public ::testing::Test {
 protected:
  void TearDown() override {
    members.Release();
    bridge.ReleaseGate();
    cancel();
    if (hubThread.joinable()) hubThread.join();
  }
  void Start() {
    hubThread = std::thread([this] { hub.Run(ctx); });
  }
  std::shared_ptr<FakeMember> Member(const std::string& id, const std::string& humanID) {
    return std::make_shared<FakeMember>(id, humanID, log);
  }
  // Subscribes and waits for the answer.
  bool Subscribe(const std::shared_ptr<FakeMember>& conn, const std::string& channelID) {
    int before = conn->answers.load();
    if (!hub.subscribeCh.Push(subscribeRequest{conn, channelID}, ctx)) return false;
    return Eventually([&] { return conn->answers.load() > before; });
  }
  // Subscribes to all at once (more than a reader would have waiting) and waits for the answers.
  bool SubscribeAll(const std::shared_ptr<FakeMember>& conn, const std::vector<std::string>& ids) {
    int before = conn->answers.load();
    for (const auto& id : ids) {
      if (!hub.subscribeCh.Push(subscribeRequest{conn, id}, ctx)) return false;
    }
    return Eventually(
        [&] { return conn->answers.load() == before + static_cast<int>(ids.size()); });
  }
  void Broadcast(const MemberPtr& conn, const std::string& channelID, const std::string& n) {
    ASSERT_TRUE(hub.broadcastCh.Push(
        broadcastRequest{conn, channelID, CompactJson::From("{\"n\":" + n + "}").value()}, ctx));
  }

  Log log;
  FakeBridge bridge{log};
  Memberships members;
  Authorizer authorizer{members.one(), members.many(), members.pairs()};
  Hub hub{&bridge, &authorizer};
  std::pair<core::Context, core::CancelFunc> root = core::WithCancel(core::Context::Background());
  core::Context& ctx = root.first;
  core::CancelFunc& cancel = root.second;
  std::thread hubThread;
};

std::string unauthorized(const std::string& channelID) {
  return "{\"type\":\"error\",\"channel\":\"" + channelID + "\",\"message\":\"unauthorized\"}";
}

// One batch query per connection with every network it holds; the channels of a network it
// lost are removed (presence too) with "unauthorized", the others and other humans' stay; a
// failed query removes nothing.
TEST_F(HubTest, RevalidationAsksOncePerConnectionAndRemovesOnlyTheRefused) {
  Start();
  auto a = Member("a", "ann"), b = Member("b", "bob");
  const std::vector<std::string> annChannels = {"network:n1", "stream:n1:x", "network:n2",
                                                "stream:n2:y", "stream:n3:z"};
  for (const auto& ch : annChannels) ASSERT_TRUE(Subscribe(a, ch)) << ch;
  ASSERT_TRUE(Subscribe(b, "network:n2"));
  {
    std::lock_guard lock(members.mu);
    members.refused = {{"ann", "n2"}, {"bob", "n1"}};
  }

  hub.RevalidateMemberships({a, b});
  ASSERT_TRUE(Eventually([&] { return log.Count("unsubscribe a ") == 2; }));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(members.mu);
    return members.batches.size() == 2;
  }));
  {
    std::lock_guard lock(members.mu);
    std::map<std::string, std::set<std::string>> asked(members.batches.begin(),
                                                       members.batches.end());
    EXPECT_EQ(asked["ann"], (std::set<std::string>{"n1", "n2", "n3"}));
    EXPECT_EQ(asked["bob"], (std::set<std::string>{"n2"}));
  }
  EXPECT_EQ(log.Count("a <- " + unauthorized("network:n2")), 1u);
  EXPECT_EQ(log.Count("a <- " + unauthorized("stream:n2:y")), 1u);
  EXPECT_EQ(log.Count("unsubscribe a network:n2"), 1u);
  EXPECT_EQ(log.Count("unsubscribe a stream:n2:y"), 1u);
  EXPECT_EQ(log.Count("b <- {\"type\":\"error\""), 0u);
  EXPECT_EQ(log.Count("unsubscribe b "), 0u);
  EXPECT_EQ(hub.SubscriptionGauge(), 4u);

  // The kept ones are still held, the removed one is not. (The subscribe goes in after the
  // broadcasts, so its answer comes after they were handled.)
  Broadcast(a, "network:n2", "1");
  Broadcast(a, "stream:n1:x", "2");
  Broadcast(b, "network:n2", "3");
  ASSERT_TRUE(Subscribe(a, "network:n1"));
  EXPECT_EQ(log.Count("a <- error not subscribed to channel: network:n2"), 1u);
  EXPECT_EQ(log.Count("a <- error not subscribed to channel: stream:n1:x"), 0u);
  EXPECT_EQ(log.Count("a <- {\"type\":\"message\""), 0u);

  // A failed query says nothing about the member.
  {
    std::lock_guard lock(members.mu);
    members.failing = true;
    members.refused.insert({"ann", "n1"});
  }
  hub.RevalidateMemberships({a});
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(members.mu);
    return members.batches.size() == 3;
  }));
  {
    std::lock_guard lock(members.mu);
    members.failing = false;
  }
  // One connection at a time: once the next one's query has begun, a's outcome was applied.
  hub.RevalidateMemberships({b});
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(members.mu);
    return members.batches.size() == 4;
  }));
  ASSERT_TRUE(Subscribe(b, "network:n2"));
  EXPECT_EQ(log.Count("unsubscribe a "), 2u);
  EXPECT_EQ(log.Count("unsubscribe b "), 0u);
  EXPECT_EQ(hub.SubscriptionGauge(), 4u);
}

// Subscribes that wait while a membership query runs share the next one: forty of them, held
// up behind one, take no more queries than the hub has workers, each is answered as its own
// pair decides, and a failed query refuses every subscribe that waited on it.
TEST_F(HubTest, SubscribesWaitingTogetherShareOneQuery) {
  Start();
  std::vector<std::shared_ptr<FakeMember>> crowd;
  for (int i = 0; i < 41; ++i) {
    crowd.push_back(Member("c" + std::to_string(i), "crowd" + std::to_string(i)));
  }
  {
    std::lock_guard lock(members.mu);
    members.refused = {{"crowd7", "n7"}, {"crowd8", "n1"}};
  }
  members.Hold();
  auto channelOf = [](int i) { return "network:n" + std::to_string(i % 10); };
  for (int i = 0; i < 41; ++i) {
    ASSERT_TRUE(hub.subscribeCh.Push(subscribeRequest{crowd[i], channelOf(i)}, ctx));
    if (i == 0) {
      ASSERT_TRUE(Eventually([&] {
        std::lock_guard lock(members.mu);
        return members.waiting == 1;
      }));
    }
  }
  // The hub has taken them all (nothing else waits in its queue) while a query or two is held.
  ASSERT_TRUE(Eventually([&] { return hub.QueueDepths()[0] == 0; }));
  members.Release();
  ASSERT_TRUE(Eventually([&] {
    return std::all_of(crowd.begin(), crowd.end(), [](auto& c) { return c->answers == 1; });
  }));
  {
    std::lock_guard lock(members.mu);
    EXPECT_LE(members.pairBatches.size(), 3u);
    EXPECT_EQ(std::accumulate(members.pairBatches.begin(), members.pairBatches.end(), size_t{0}),
              crowd.size());
  }
  std::vector<std::string> refusedOnes;
  for (int i = 0; i < 41; ++i) {
    if (log.Count(crowd[i]->id + " <- " + unauthorized(channelOf(i))) == 1) {
      refusedOnes.push_back(crowd[i]->id);
    }
  }
  EXPECT_EQ(refusedOnes, (std::vector<std::string>{"c7"}));
  EXPECT_EQ(hub.SubscriptionGauge(), 40u);

  // A failed query: each subscribe that waited on it is refused, as its own query would be.
  {
    std::lock_guard lock(members.mu);
    members.failing = true;
    members.pairBatches.clear();
  }
  members.Hold();
  for (int i = 0; i < 41; ++i) {
    ASSERT_TRUE(hub.subscribeCh.Push(subscribeRequest{crowd[i], "stream:n1:more"}, ctx));
  }
  ASSERT_TRUE(Eventually([&] { return hub.QueueDepths()[0] == 0; }));
  members.Release();
  ASSERT_TRUE(Eventually([&] {
    return std::all_of(crowd.begin(), crowd.end(), [](auto& c) { return c->answers == 2; });
  }));
  for (const auto& c : crowd) {
    EXPECT_EQ(log.Count(c->id + " <- " + unauthorized("stream:n1:more")), 1u) << c->id;
  }
  EXPECT_EQ(hub.SubscriptionGauge(), 40u);
  std::lock_guard lock(members.mu);
  EXPECT_LE(members.pairBatches.size(), 3u);
}

// Revalidation of many connections queued at once (a slice each second while the queries are
// slow) waits for its query on one thread: a fresh subscribe and the broadcasts go on.
TEST_F(HubTest, RevalidationTakesOneQueryAtATimeAndLiveWorkGoesOn) {
  Start();
  std::vector<std::shared_ptr<FakeMember>> crowd;
  for (int i = 0; i < 40; ++i) {
    crowd.push_back(Member("c" + std::to_string(i), "crowd" + std::to_string(i)));
    for (int k = 0; k < 3; ++k) {
      ASSERT_TRUE(
          Subscribe(crowd.back(), "stream:n" + std::to_string(i) + ":" + std::to_string(k)));
    }
  }
  ASSERT_TRUE(Subscribe(crowd[1], "stream:n0:0"));
  members.Hold();
  for (const auto& c : crowd) hub.RevalidateMemberships({c});
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(members.mu);
    return members.waiting > 0;
  }));

  auto fresh = Member("f", "fresh");
  EXPECT_TRUE(Subscribe(fresh, "network:f")) << "a live subscribe waited behind revalidation";
  Broadcast(crowd[0], "stream:n0:0", "7");
  EXPECT_TRUE(Eventually([&] { return log.Count("c1 <- {\"type\":\"message\"") == 1; }))
      << "a broadcast waited behind revalidation";
  {
    std::lock_guard lock(members.mu);
    EXPECT_EQ(members.mostWaiting, 1);
  }

  members.Release();
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(members.mu);
    return members.batches.size() == crowd.size();
  }));
  std::lock_guard lock(members.mu);
  EXPECT_EQ(members.mostWaiting, 1);
}

// A departure of many channels is let go of in slices: a broadcast queued right behind the
// disconnect is handled before the last of them, and every channel is let go of once, with its
// leave for the members that remain. The disconnect counts once all have started.
TEST_F(HubTest, DepartureLetsGoOfItsChannelsBetweenOtherRequests) {
  Start();
  auto d = Member("d", "dora"), w = Member("w", "walt"), s = Member("s", "sam"),
       r = Member("r", "rita");
  constexpr int channels = 1000;
  std::vector<std::string> held;
  for (int i = 0; i < channels; ++i) held.push_back("network:c" + std::to_string(i));
  ASSERT_TRUE(SubscribeAll(d, held));
  for (int i : {0, 500, 999}) ASSERT_TRUE(Subscribe(w, "network:c" + std::to_string(i)));
  ASSERT_TRUE(Subscribe(s, "network:other"));
  ASSERT_TRUE(Subscribe(r, "network:other"));

  // The hub waits in the first broadcast's publish while the disconnect and the next
  // broadcast go in behind it, in that order.
  {
    std::lock_guard lock(bridge.mu);
    bridge.gateBroadcast = true;
  }
  Broadcast(s, "network:other", "0");
  ASSERT_TRUE(bridge.WaitInGate());
  ASSERT_TRUE(hub.disconnectCh.Push(d, ctx));
  Broadcast(s, "network:other", "1");
  bridge.ReleaseGate();

  ASSERT_TRUE(Eventually([&] { return hub.DisconnectsHandled() == 1; }));
  const auto lines = log.Lines();
  std::vector<size_t> letGo;
  size_t delivered = lines.size();
  std::set<std::string> channelsLetGo;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with("unsubscribe d ")) {
      letGo.push_back(i);
      channelsLetGo.insert(lines[i].substr(14));
    }
    if (lines[i] ==
        "r <- {\"type\":\"message\",\"channel\":\"network:other\",\"humanId\":\"sam\","
        "\"payload\":{\"n\":1}}") {
      delivered = i;
    }
  }
  ASSERT_EQ(letGo.size(), size_t{channels});
  EXPECT_EQ(channelsLetGo.size(), size_t{channels});
  ASSERT_LT(delivered, lines.size());
  EXPECT_LT(letGo.front(), delivered) << "the disconnect went in first";
  EXPECT_LT(delivered, letGo.back()) << "the broadcast waited for the whole departure";
  for (int i : {0, 500, 999}) {
    std::string ch = "network:c" + std::to_string(i);
    EXPECT_EQ(log.Count("w <- {\"type\":\"leave\",\"channel\":\"" + ch + "\""), 1u) << ch;
  }
  EXPECT_EQ(hub.ChannelGauge(), 4u);  // w's three and "other"
  EXPECT_EQ(hub.SubscriptionGauge(), 5u);
}

// A departure larger than the bound on store work in flight leaves room for broadcasts: while
// its presence removals wait in the store, another member's broadcast is still delivered.
TEST_F(HubTest, ABroadcastFindsRoomWhileADeparturesRemovalsWait) {
  constexpr size_t channels = defaultMaxInFlight + 1000;
  hub.SetMaxSubscriptions(channels);
  hub.SetMaxHumanSubscriptions(channels);
  Start();
  auto d = Member("d", "dora"), s = Member("s", "sam"), r = Member("r", "rita");
  std::vector<std::string> held;
  for (size_t i = 0; i < channels; ++i) held.push_back("network:c" + std::to_string(i));
  ASSERT_TRUE(SubscribeAll(d, held));
  ASSERT_TRUE(Subscribe(s, "network:other"));
  ASSERT_TRUE(Subscribe(r, "network:other"));
  {
    std::lock_guard lock(bridge.mu);
    bridge.holdUnsubscribes = true;
  }
  ASSERT_TRUE(hub.disconnectCh.Push(d, ctx));
  ASSERT_TRUE(Eventually([&] { return bridge.HeldUnsubscribes() >= defaultMaxInFlight * 3 / 4; }));
  Broadcast(s, "network:other", "1");
  EXPECT_TRUE(Eventually([&] { return log.Count("r <- {\"type\":\"message\"") == 1; }))
      << bridge.HeldUnsubscribes() << " removals in flight held the broadcast back";
  EXPECT_LT(bridge.HeldUnsubscribes(), defaultMaxInFlight);
  bridge.CompleteUnsubscribes();
  // The rest of the departure goes on once they complete.
  EXPECT_TRUE(Eventually([&] {
    bridge.CompleteUnsubscribes();
    return hub.DisconnectsHandled() == 1;
  }));
}

// Publishes complete from the store's thread without a task each for the hub: a broadcast held
// back by the bound on store work in flight is taken once they complete, also when the hub
// slept meanwhile with nothing else to wake it.
TEST_F(HubTest, ABroadcastHeldByTheBoundGoesOnOnceItsPublishesComplete) {
  Hub bounded{&bridge, &authorizer, 2};
  hubThread = std::thread([&] { bounded.Run(ctx); });
  auto s = Member("s", "sam"), r = Member("r", "rita");
  for (const auto& m : {s, r}) {
    ASSERT_TRUE(bounded.subscribeCh.Push(subscribeRequest{m, "network:x"}, ctx));
    ASSERT_TRUE(Eventually([&] { return m->answers.load() == 1; }));
  }
  {
    std::lock_guard lock(bridge.mu);
    bridge.holdPublishes = true;
  }
  const std::string got = "r <- {\"type\":\"message\"";
  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(bounded.broadcastCh.Push(
        broadcastRequest{s, "network:x",
                         CompactJson::From("{\"n\":" + std::to_string(n) + "}").value()},
        ctx));
  }
  ASSERT_TRUE(Eventually([&] { return log.Count(got) == 2; }));
  ASSERT_TRUE(Eventually([&] { return bounded.InFlight() == 2; }));
  EXPECT_EQ(bounded.QueueDepths()[2], 1u) << "the third broadcast went past the bound";
  bridge.CompletePublishes();
  EXPECT_TRUE(Eventually([&] { return log.Count(got) == 3; }));
  bridge.CompletePublishes();
  EXPECT_TRUE(Eventually([&] { return bounded.InFlight() == 0; }));
  cancel();
  hubThread.join();
}

// Subscribes held up in the presence store fill their whole share of the in-flight bound (a
// reconnect storm under overload): a departure's presence removals still start and finish, so
// that departed members leave the presence hashes instead of every subscribe's read of them
// growing with the backlog.
TEST_F(HubTest, DeparturesFindRoomWhileSubscribesHoldTheirShare) {
  Start();
  auto d = Member("d", "dora");
  std::vector<std::string> held;
  for (int i = 0; i < 10; ++i) held.push_back("network:d" + std::to_string(i));
  ASSERT_TRUE(SubscribeAll(d, held));
  {
    std::lock_guard lock(bridge.mu);
    bridge.holdSubscribes = true;
  }
  const size_t share = defaultMaxInFlight - defaultMaxInFlight / 4;
  std::vector<std::shared_ptr<FakeMember>> storm;
  for (size_t i = 0; i < share + 10; ++i) {
    storm.push_back(Member("s" + std::to_string(i), "storm" + std::to_string(i)));
  }
  std::thread pusher([&] {
    // Channels of their own: subscribes to one channel would wait for one another as one step.
    for (size_t i = 0; i < storm.size(); ++i) {
      (void)hub.subscribeCh.Push(subscribeRequest{storm[i], "network:s" + std::to_string(i)}, ctx);
    }
  });
  ASSERT_TRUE(Eventually([&] { return bridge.Held() == share; }, 20s));
  ASSERT_TRUE(hub.disconnectCh.Push(d, ctx));
  EXPECT_TRUE(Eventually([&] { return hub.DisconnectsHandled() == 1; }))
      << log.Count("unsubscribe d ") << " of 10 removals started";
  EXPECT_EQ(log.Count("unsubscribe d "), 10u);
  EXPECT_EQ(bridge.Held(), share) << "subscribes took more than their share";
  {
    std::lock_guard lock(bridge.mu);
    bridge.holdSubscribes = false;
  }
  while (bridge.Held() > 0) bridge.CompleteHeld();
  pusher.join();
}

// One human's connections share MAX_SUBSCRIPTIONS_PER_HUMAN, subscribes in progress included;
// a channel the connection already holds does not count again, and a departure frees its part.
TEST_F(HubTest, SubscriptionsPerHumanCountEveryConnectionOfTheHuman) {
  hub.SetMaxHumanSubscriptions(2);
  Start();
  auto a = Member("a", "hal"), b = Member("b", "hal"), c = Member("c", "hal"),
       other = Member("o", "ida");
  ASSERT_TRUE(Subscribe(a, "network:1"));
  {
    std::lock_guard lock(bridge.mu);
    bridge.holdSubscribes = true;
  }
  ASSERT_TRUE(hub.subscribeCh.Push(subscribeRequest{b, "network:2"}, ctx));
  ASSERT_TRUE(Eventually([&] { return bridge.Held() == 1; }));
  const std::string refused = " <- error too many subscriptions: at most 2 per human";
  ASSERT_TRUE(Subscribe(c, "network:3"));
  EXPECT_EQ(log.Count("c" + refused), 1u) << "a subscribe in progress did not count";
  {
    std::lock_guard lock(bridge.mu);
    bridge.holdSubscribes = false;
  }
  bridge.CompleteHeld();
  ASSERT_TRUE(Eventually([&] { return b->answers.load() == 1; }));
  ASSERT_TRUE(Subscribe(a, "network:1"));  // held already
  ASSERT_TRUE(Subscribe(other, "network:3"));
  EXPECT_EQ(log.Count("a" + refused), 0u);
  EXPECT_EQ(log.Count("o <- error"), 0u);
  EXPECT_EQ(hub.SubscriptionGauge(), 3u);

  ASSERT_TRUE(hub.disconnectCh.Push(a, ctx));
  ASSERT_TRUE(Eventually([&] { return hub.DisconnectsHandled() == 1; }));
  ASSERT_TRUE(Subscribe(c, "network:3"));
  EXPECT_EQ(log.Count("c" + refused), 1u);
  EXPECT_EQ(hub.SubscriptionGauge(), 3u);
}

// Remote events next in the order are handled together, but never past a request that went in
// between: a member that unsubscribes between two events hears the first only.
TEST_F(HubTest, RemoteEventsTakenTogetherStopAtARequestQueuedBetweenThem) {
  Start();
  auto x = Member("x", "xena"), y = Member("y", "yuri"), s = Member("s", "sam");
  ASSERT_TRUE(Subscribe(x, "network:c"));
  ASSERT_TRUE(Subscribe(y, "network:c"));
  ASSERT_TRUE(Subscribe(s, "network:other"));
  // The hub waits in a broadcast's publish while the three go in behind it.
  {
    std::lock_guard lock(bridge.mu);
    bridge.gateBroadcast = true;
  }
  Broadcast(s, "network:other", "0");
  ASSERT_TRUE(bridge.WaitInGate());
  auto remote = [&](const std::string& n) {
    return hub.QueueRemoteEvent(
        ctx, remoteEvent{"network:c", redisEvent{"message", "far", "pod-b",
                                                 CompactJson::From("{\"n\":" + n + "}").value()}});
  };
  ASSERT_TRUE(remote("1"));
  ASSERT_TRUE(remote("2"));
  ASSERT_TRUE(hub.unsubscribeCh.Push(unsubscribeRequest{x, "network:c"}, ctx));
  ASSERT_TRUE(remote("3"));
  ASSERT_TRUE(remote("4"));
  bridge.ReleaseGate();

  auto heard = [&](const std::string& who, const std::string& n) {
    return log.Count(who +
                     " <- {\"type\":\"message\",\"channel\":\"network:c\",\"humanId\":\"far\","
                     "\"payload\":{\"n\":" +
                     n + "}}");
  };
  ASSERT_TRUE(Eventually([&] { return heard("y", "4") == 1; }));
  for (const char* n : {"1", "2", "3"}) EXPECT_EQ(heard("y", n), 1u) << n;
  EXPECT_EQ(heard("x", "1"), 1u);
  EXPECT_EQ(heard("x", "2"), 1u);
  EXPECT_EQ(heard("x", "3"), 0u) << "an event queued after the unsubscribe reached it";
  EXPECT_EQ(heard("x", "4"), 0u);
  const auto lines = log.Lines();
  std::vector<std::string> ys;
  for (const auto& l : lines) {
    if (l.starts_with("y <- {\"type\":\"message\"")) ys.push_back(l.substr(l.size() - 3, 1));
  }
  EXPECT_EQ(ys, (std::vector<std::string>{"1", "2", "3", "4"}));
}

// A member served by a Delivery whose writer sleeps until a flush: what it was handed and when
// it was told to write, in one list.
class HomeMember : public Member {
 public:
  HomeMember(std::string id, Delivery* home) : Member(std::move(id), "h"), home(home) {}
  void Send(const ServerMessage&) override {}
  void SendEncoded(Encoded) override {}
  void sendError(std::string_view) override {}
  void SubscribeDone() override {}
  Delivery* HomeDelivery() const override { return home; }
  bool DeliverAtHome(std::span<const Encoded> msgs) override {
    for (const auto& m : msgs) seen.push_back(m->Text());
    const bool newly = !owed;
    owed = true;
    return newly;
  }
  void FlushAtHome() override {
    if (owed) seen.push_back("flush");
    owed = false;
  }
  std::vector<std::string> seen;

 private:
  Delivery* home;
  bool owed = false;
};

// Messages of many channels to the same member that wait for one pass go out in one write at
// its end, in their order; a DeliveryBatch hands nothing over before its Flush.
TEST(DeliveryPass, OneWritePerReceiverForWhatAPassHandsIt) {
  boost::asio::io_context io;
  Delivery::Enable(io);
  Delivery* home = Delivery::Of(io);
  auto m = std::make_shared<HomeMember>("m", home), o = std::make_shared<HomeMember>("o", home);
  std::vector<std::shared_ptr<const Receivers>> channels;
  for (int c = 0; c < 16; ++c)
    channels.push_back(std::make_shared<const Receivers>(Receivers{m, o}));
  std::vector<std::string> want;
  for (int i = 0; i < 48; ++i) {
    const std::string text = "m" + std::to_string(i);
    home->Post(MakeEncoded(std::string(text)), channels[static_cast<size_t>(i) % 16],
               i == 5 ? o.get() : nullptr);
    want.push_back(text);
  }
  io.poll();
  want.push_back("flush");
  EXPECT_EQ(m->seen, want);
  want.erase(want.begin() + 5);
  EXPECT_EQ(o->seen, want);

  m->seen.clear();
  DeliveryBatch batch;
  batch.Post(home, MakeEncoded(std::string("b1")), channels[0], nullptr);
  batch.Post(home, MakeEncoded(std::string("b2")), channels[1], nullptr);
  io.restart();
  io.poll();
  EXPECT_TRUE(m->seen.empty()) << "handed over before the batch's flush";
  batch.Flush();
  io.restart();
  io.poll();
  EXPECT_EQ(m->seen, (std::vector<std::string>{"b1", "b2", "flush"}));
}

// Presence in steps the test answers by hand: each batch the hub starts is recorded with its
// connections and waits, per channel in the order started, for Answer.
class BatchBridge : public HubBridge {
 public:
  struct Batch {
    std::string channelID;
    std::vector<std::string> conns;
  };
  void StartSubscribe(std::string_view, std::string_view, std::string_view,
                      std::function<void(SubscribeOutcome)>) override {
    ADD_FAILURE() << "a subscribe outside a batch";
  }
  void StartUnsubscribe(std::string_view, std::string_view, std::string_view,
                        std::function<void(UnsubscribeOutcome)>) override {
    ADD_FAILURE() << "a leave outside a batch";
  }
  void StartBroadcast(std::string_view, std::string_view, const CompactJson&,
                      std::function<void()> done) override {
    done();
  }
  void StartSubscribeBatch(std::string_view channelID, std::vector<PresenceEntry> entries,
                           std::function<void(SubscribeBatchOutcome)> done) override {
    record(channelID, entries);
    std::lock_guard lock(mu);
    subscribes.emplace_back(std::string(channelID), std::move(done));
  }
  void StartUnsubscribeBatch(std::string_view channelID, std::vector<PresenceEntry> entries,
                             std::function<void(UnsubscribeBatchOutcome)> done) override {
    record(channelID, entries);
    std::lock_guard lock(mu);
    leaves.emplace_back(std::string(channelID), std::move(done));
  }
  std::vector<Batch> Batches() {
    std::lock_guard lock(mu);
    return batches;
  }
  // Answers the channel's oldest subscribe batch; false when there is none.
  bool Answer(const std::string& channelID, SubscribeBatchOutcome outcome) {
    auto done = take(subscribes, channelID);
    if (done) done(std::move(outcome));
    return static_cast<bool>(done);
  }
  bool Answer(const std::string& channelID, UnsubscribeBatchOutcome outcome) {
    auto done = take(leaves, channelID);
    if (done) done(std::move(outcome));
    return static_cast<bool>(done);
  }

 private:
  void record(std::string_view channelID, const std::vector<PresenceEntry>& entries) {
    Batch b{std::string(channelID), {}};
    for (const auto& e : entries) b.conns.push_back(e.connID);
    std::lock_guard lock(mu);
    batches.push_back(std::move(b));
  }
  template <class Done>
  Done take(std::vector<std::pair<std::string, Done>>& from, const std::string& channelID) {
    std::lock_guard lock(mu);
    auto it = std::find_if(from.begin(), from.end(),
                           [&](const auto& entry) { return entry.first == channelID; });
    if (it == from.end()) return {};
    Done done = std::move(it->second);
    from.erase(it);
    return done;
  }

  std::mutex mu;
  std::vector<Batch> batches;
  std::vector<std::pair<std::string, std::function<void(SubscribeBatchOutcome)>>> subscribes;
  std::vector<std::pair<std::string, std::function<void(UnsubscribeBatchOutcome)>>> leaves;
};

using SubscribeBatchOutcome = HubBridge::SubscribeBatchOutcome;
using UnsubscribeBatchOutcome = HubBridge::UnsubscribeBatchOutcome;

class HubBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hubThread = std::thread([this] { hub.Run(ctx); });
  }
  void TearDown() override {
    cancel();
    hubThread.join();
  }
  std::shared_ptr<FakeMember> Member(const std::string& id, const std::string& humanID) {
    return std::make_shared<FakeMember>(id, humanID, log);
  }
  // `first` subscribes alone and is held at the bridge; the others, pushed meanwhile, wait
  // behind it. Answers `first` with `firstList` and returns once the others' step has started.
  bool SubscribeBehind(const std::shared_ptr<FakeMember>& first,
                       const std::vector<std::shared_ptr<FakeMember>>& others,
                       std::vector<std::string> firstList) {
    const size_t before = bridge.Batches().size();
    if (!hub.subscribeCh.Push(subscribeRequest{first, channel}, ctx)) return false;
    if (!Eventually([&] { return bridge.Batches().size() == before + 1; })) return false;
    for (const auto& o : others) {
      if (!hub.subscribeCh.Push(subscribeRequest{o, channel}, ctx)) return false;
    }
    if (!Eventually([&] { return hub.PresenceWaiting() == others.size(); })) return false;
    const std::vector<std::string> joined = {first->humanID};
    if (!bridge.Answer(channel, SubscribeBatchOutcome{std::move(firstList), joined})) return false;
    return Eventually([&] { return bridge.Batches().size() == before + 2; });
  }
  // The lines of messages of `type` that reached `id`, naming `humanID` when given.
  size_t Seen(const std::string& id, const std::string& type, const std::string& humanID = "") {
    size_t n = 0;
    for (const auto& line : log.Lines()) {
      if (!line.starts_with(id + " <- {\"type\":\"" + type + "\"")) continue;
      if (humanID.empty() || line.find("\"humanId\":\"" + humanID + "\"") != std::string::npos) {
        ++n;
      }
    }
    return n;
  }

  const std::string channel = "network:n1";
  Log log;
  BatchBridge bridge;
  Memberships members;
  Authorizer authorizer{members.one(), members.many()};
  Hub hub{&bridge, &authorizer};
  std::pair<core::Context, core::CancelFunc> root = core::WithCancel(core::Context::Background());
  core::Context& ctx = root.first;
  core::CancelFunc& cancel = root.second;
  std::thread hubThread;
};

// Subscribes that wait behind their channel's step in progress go as one step. The member
// already there hears each new human once (bob's two connections make one join); those of the
// batch get the list read after the step and no join of anyone in it. A failed step fails each
// of the batch as a lone subscribe fails: recorded with the local list, one log line each.
TEST_F(HubBatchTest, WaitingSubscribesGoAsOneStepAndEachGetsTheListWithItsOwnEntry) {
  struct Case {
    const char* name;
    bool fails;
  } cases[] = {{"answered", false}, {"failed", true}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture logs;
    const std::string n = std::to_string(round++);
    auto a = Member("a" + n, "ann"), b1 = Member("b1-" + n, "bob"), b2 = Member("b2-" + n, "bob"),
         d = Member("d" + n, "dan");
    // Another channel's subscribe does not wait behind this one's.
    auto e = Member("e" + n, "eve");
    const size_t started = bridge.Batches().size();
    ASSERT_TRUE(hub.subscribeCh.Push(subscribeRequest{e, "network:other" + n}, ctx));
    ASSERT_TRUE(Eventually([&] { return bridge.Batches().size() == started + 1; }));
    ASSERT_TRUE(SubscribeBehind(a, {b1, b2, d}, {"ann"}));
    auto batches = bridge.Batches();
    EXPECT_EQ(batches.back().channelID, channel);
    EXPECT_THAT(batches.back().conns, ::testing::UnorderedElementsAre(b1->id, b2->id, d->id));

    SubscribeBatchOutcome out{std::vector<std::string>{"ann", "bob", "dan"}, {"bob", "dan"}};
    if (c.fails) out = SubscribeBatchOutcome{core::Fail("connection reset"), {}};
    ASSERT_TRUE(bridge.Answer(channel, std::move(out)));
    ASSERT_TRUE(Eventually([&] { return b1->answers + b2->answers + d->answers == 3; }));
    for (const auto& m : {b1, b2, d}) {
      EXPECT_EQ(Seen(m->id, "subscribed"), 1u) << m->id;
      EXPECT_EQ(Seen(m->id, "join"), 0u) << m->id;
    }
    EXPECT_EQ(Seen(a->id, "join", "bob"), c.fails ? 0u : 1u);
    EXPECT_EQ(Seen(a->id, "join", "dan"), c.fails ? 0u : 1u);
    EXPECT_EQ(logs.Matching("redis subscribe failed").size(), c.fails ? 3u : 0u);
    for (const auto& line : log.Lines()) {
      if (!line.starts_with(d->id + " <- {\"type\":\"subscribed\"")) continue;
      // Its own entry whatever the outcome: the list read after the step, or the local one.
      EXPECT_NE(line.find("\"dan\""), std::string::npos) << line;
      if (!c.fails) {
        EXPECT_NE(line.find("\"ann\",\"bob\",\"dan\""), std::string::npos) << line;
      }
    }
    ASSERT_TRUE(bridge.Answer("network:other" + n,
                              SubscribeBatchOutcome{std::vector<std::string>{"eve"}, {"eve"}}));
    ASSERT_TRUE(Eventually([&] { return e->answers == 1; }));
  }
}

// Leaves that wait behind their channel's step go as one step too, and the one who stays hears
// each human gone once. A subscribe whose connection went while it waited reaches no store.
TEST_F(HubBatchTest, WaitingLeavesGoAsOneStepAndAGoneSubscriberIsNotWritten) {
  auto w = Member("w", "wes"), a = Member("a", "ann"), b1 = Member("b1", "bob"),
       b2 = Member("b2", "bob");
  ASSERT_TRUE(SubscribeBehind(w, {a, b1, b2}, {"wes"}));
  ASSERT_TRUE(bridge.Answer(
      channel,
      SubscribeBatchOutcome{std::vector<std::string>{"wes", "ann", "bob"}, {"ann", "bob"}}));
  ASSERT_TRUE(Eventually([&] { return a->answers + b1->answers + b2->answers == 3; }));

  ASSERT_TRUE(hub.unsubscribeCh.Push(unsubscribeRequest{a, channel}, ctx));
  ASSERT_TRUE(Eventually([&] { return bridge.Batches().size() == 3; }));
  EXPECT_THAT(bridge.Batches().back().conns, ::testing::ElementsAre("a"));
  // Queued behind the leave: bob's two departures and a subscribe whose connection then goes.
  ASSERT_TRUE(hub.disconnectCh.Push(b1, ctx));
  ASSERT_TRUE(hub.disconnectCh.Push(b2, ctx));
  auto late = Member("late", "lou");
  ASSERT_TRUE(hub.subscribeCh.Push(subscribeRequest{late, channel}, ctx));
  ASSERT_TRUE(Eventually([&] { return hub.PresenceWaiting() == 3; }));
  ASSERT_TRUE(hub.disconnectCh.Push(late, ctx));
  ASSERT_TRUE(Eventually([&] { return hub.DisconnectsHandled() == 3; }));

  ASSERT_TRUE(bridge.Answer(channel, UnsubscribeBatchOutcome{{}, {"ann"}}));
  ASSERT_TRUE(Eventually([&] { return bridge.Batches().size() == 4; }));
  EXPECT_THAT(bridge.Batches().back().conns, ::testing::UnorderedElementsAre("b1", "b2"));
  ASSERT_TRUE(bridge.Answer(channel, UnsubscribeBatchOutcome{{}, {"bob"}}));
  ASSERT_TRUE(Eventually([&] { return late->answers == 1; }));
  EXPECT_EQ(bridge.Batches().size(), 4u);
  EXPECT_EQ(Seen("w", "leave", "ann"), 1u);
  EXPECT_EQ(Seen("w", "leave", "bob"), 1u);
  EXPECT_EQ(Seen("late", "subscribed"), 0u);
  EXPECT_EQ(hub.InFlight(), 0u);
}

struct Item {
  QueueShare* producer;
  int n;
};
QueueShare* QueueShareOf(Item& item) { return item.producer; }

// One producer that pushes without pause holds its share of the room, not all of it: its push
// that reaches the share completes only once it is down to half of it, while another
// producer's push goes in at once and is taken in the next turn, after one of the first's.
TEST(QueueShare, OneProducerHoldsItsShareAndTheRoomStaysForOthers) {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);  // poll() below must not find it stopped
  auto group = std::make_shared<QueueGroup>();
  group->share = 4;
  Queue<Item> q(group, 256);
  QueueShare a, b;
  int aDone = 0, bDone = 0, next = 0;
  // A flooding producer: each completion lets it push the next entry.
  std::function<void()> pushA = [&] {
    q.AsyncPush(Item{&a, next++}, boost::asio::bind_executor(io, [&] {
                  ++aDone;
                  if (next < 100) pushA();
                }));
  };
  pushA();
  io.poll();
  EXPECT_EQ(aDone, 3) << "completions before the share was reached";
  EXPECT_EQ(a.held, 4u);
  q.AsyncPush(Item{&b, 1000}, boost::asio::bind_executor(io, [&] { ++bDone; }));
  io.poll();
  EXPECT_EQ(bDone, 1);
  std::vector<int> order;
  auto popOne = [&] {
    std::unique_lock lock(group->mu);
    order.push_back(q.PopLocked().n);
    group->Release(lock);
    io.poll();
  };
  popOne();
  EXPECT_EQ(aDone, 3) << "a woken while still above half its share";
  popOne();
  popOne();  // a is down to half: its held completion goes, and it pushes up to its share
  EXPECT_EQ(aDone, 5);
  EXPECT_EQ(a.held, 4u);
  EXPECT_EQ(order, (std::vector<int>{0, 1000, 1}));
  EXPECT_EQ(b.held, 0u);
}

// Turns across the queues of a group: three producers that each hold several entries, in two
// queues, with entries of nobody's between them, are taken a turn at a time, each producer's in
// its own order; one that comes back after its entries were taken starts at the current turn.
TEST(QueueShare, ProducersTakeTurnsAcrossTheGroupsQueues) {
  auto group = std::make_shared<QueueGroup>();
  group->share = 8;
  Queue<Item> q1(group, 256), q2(group, 256);
  auto bg = core::Context::Background();
  QueueShare a, b, c;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(q1.Push(Item{&a, 10 + i}, bg));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q2.Push(Item{&b, 20 + i}, bg));
  ASSERT_TRUE(q1.Push(Item{nullptr, 90}, bg));
  ASSERT_TRUE(q2.Push(Item{&c, 30}, bg));
  auto popFirst = [&] {
    Queue<Item>& from =
        q2.EmptyLocked() || (!q1.EmptyLocked() && q1.HeadOrderLocked() < q2.HeadOrderLocked()) ? q1
                                                                                               : q2;
    return from.PopLocked().n;
  };
  std::vector<int> order;
  {
    std::unique_lock lock(group->mu);
    for (int i = 0; i < 7; ++i) order.push_back(popFirst());
    group->Release(lock);
  }
  EXPECT_EQ(order, (std::vector<int>{10, 20, 90, 30, 11, 21, 12}));
  // c's entry was taken two turns ago: its next ones are not owed the turns it missed.
  ASSERT_TRUE(q2.Push(Item{&c, 31}, bg));
  ASSERT_TRUE(q2.Push(Item{&c, 32}, bg));
  {
    std::unique_lock lock(group->mu);
    while (!q1.EmptyLocked() || !q2.EmptyLocked()) order.push_back(popFirst());
    group->Release(lock);
  }
  EXPECT_EQ(order, (std::vector<int>{10, 20, 90, 30, 11, 21, 12, 22, 31, 13, 32}));
  EXPECT_EQ(a.held + b.held + c.held, 0u);
}

// A producer that sends now and then (nothing of its own waiting when it sends) is taken in
// the order of entry among the newcomers of the current turn, not behind every one that comes
// after it: the newcomers of a reconnect storm keep the turn where it is.
TEST(QueueShare, ASteadyProducerIsNotHeldBehindLaterNewcomers) {
  auto group = std::make_shared<QueueGroup>();
  group->share = 8;
  Queue<Item> q(group, 256);
  auto bg = core::Context::Background();
  QueueShare steady;
  std::vector<QueueShare> newcomers(6);
  std::vector<int> order;
  auto popAll = [&] {
    std::unique_lock lock(group->mu);
    while (!q.EmptyLocked()) order.push_back(q.PopLocked().n);
    group->Release(lock);
  };
  ASSERT_TRUE(q.Push(Item{&steady, 100}, bg));
  ASSERT_TRUE(q.Push(Item{&newcomers[0], 0}, bg));
  popAll();
  ASSERT_TRUE(q.Push(Item{&newcomers[1], 1}, bg));
  ASSERT_TRUE(q.Push(Item{&steady, 101}, bg));
  ASSERT_TRUE(q.Push(Item{&newcomers[2], 2}, bg));
  ASSERT_TRUE(q.Push(Item{&newcomers[3], 3}, bg));
  popAll();
  EXPECT_EQ(order, (std::vector<int>{100, 0, 1, 101, 2, 3}));
}

// The completion a pop makes due (a held one, or a waiting producer's) runs once the consumer
// has let go of the lock: run under it, its wake-up of the producer's thread held every other
// producer's push, the hub's own next pop included.
TEST(QueueShare, CompletionsMadeDueByAPopRunOutsideTheLock) {
  auto group = std::make_shared<QueueGroup>();
  group->share = 1;
  Queue<Item> q(group, 1);
  QueueShare a;
  std::vector<bool> lockFree;
  // No executor of their own: dispatch runs them where they are completed. Another thread
  // tries the lock (trying it on the thread that holds it would be undefined).
  auto probe = [&] {
    std::thread t([&] {
      const bool got = group->mu.try_lock();
      if (got) group->mu.unlock();
      lockFree.push_back(got);
    });
    t.join();
  };
  q.AsyncPush(Item{&a, 1}, probe);       // held: a is at its share
  q.AsyncPush(Item{nullptr, 2}, probe);  // waits: the queue is full
  EXPECT_TRUE(lockFree.empty());
  std::unique_lock lock(group->mu);
  EXPECT_EQ(q.PopLocked().n, 1);  // a's held completion and the waiting push are both due now
  group->Release(lock);
  EXPECT_EQ(lockFree, (std::vector<bool>{true, true}));
  EXPECT_FALSE(lock.owns_lock());
}

// A run pushed into a queue with less room than it: it goes in whole and in order as the
// consumer makes room, and a push that is still waiting when its context ends gives up.
TEST(QueuePushMany, ARunWaitsForRoomInOrderAndGivesUpWithItsContext) {
  auto group = std::make_shared<QueueGroup>();
  Queue<int> q(group, 4);
  auto bg = core::Context::Background();
  auto runOf = [](int from, int to) {
    std::vector<int> run;
    for (int i = from; i < to; ++i) run.push_back(i);
    return run;
  };
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    auto run = runOf(0, 10);
    EXPECT_TRUE(q.PushMany(run, bg));
    EXPECT_TRUE(run.empty());
    pushed = true;
  });
  std::vector<int> got;
  {
    std::unique_lock lock(group->mu);
    while (got.size() < 10) {
      group->cv.wait_for(lock, 10ms, [&] { return !q.EmptyLocked(); });
      EXPECT_LE(q.SizeLocked(), 4u);
      while (!q.EmptyLocked()) got.push_back(q.PopLocked());
    }
  }
  producer.join();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(got, runOf(0, 10));

  auto [ctx, cancel] = core::WithTimeout(bg, 100ms);
  auto run = runOf(0, 6);
  EXPECT_FALSE(q.PushMany(run, ctx)) << "went in past a full queue";
  std::lock_guard lock(group->mu);
  EXPECT_EQ(q.SizeLocked(), 4u);
  EXPECT_EQ(q.PopLocked(), 0);
}

}  // namespace
}  // namespace pusher
