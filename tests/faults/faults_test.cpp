// Faults survived by the real binary: Redis restarted or gone for a while, PostgreSQL stopped
// and started, clients that stop reading. A pod killed outright, and the clean-up after it, is
// in tests/e2e/presence_test.cpp (Liveness).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/redis/slot.h"
#include "tests/hostile/raw_ws.h"
#include "tests/support/cluster.h"
#include "tests/support/messages.h"
#include "tests/support/pod.h"

namespace {

using namespace testsupport;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

std::set<std::string> presenceOf(const json::object& msg) {
  std::set<std::string> out;
  for (auto& v : msg.at("presence").as_array()) out.insert(std::string(v.as_string()));
  return out;
}

// Skips messages until the broadcast carrying `payload` arrives.
bool receives(WsClient& ws, const std::string& payload, std::chrono::milliseconds timeout = 10s) {
  auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    auto msg = ws.ReadType("message", left);
    if (!msg) return false;
    if (auto* p = msg->if_contains("payload"); p && p->is_string() && p->as_string() == payload) {
      return true;
    }
  }
  return false;
}

// Events published while a pod's subscription is down are lost for it, so probe with fresh
// broadcasts until one gets through.
bool flows(WsClient& from, WsClient& to, const std::string& channel,
           std::chrono::milliseconds limit = 30s) {
  static int n = 0;
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    std::string payload = "probe-" + std::to_string(++n);
    from.Send(BroadcastJson(channel, payload));
    if (receives(to, payload, 250ms)) return true;
  }
  return false;
}

void expectAlive(Pod& pod) {
  ASSERT_TRUE(pod.Proc().Running()) << pod.Proc().Output();
  std::string out = pod.Proc().Output();
  EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
  EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
  EXPECT_EQ(HttpRequest("127.0.0.1", pod.HttpPort(), "GET", "/health").status, 200);
}

std::string hostName() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

TEST(RedisRestart, SubscriptionsComeBackAndCrossPodTrafficResumes) {
  if (!CanUnshareUts()) GTEST_SKIP() << "needs permission to make UTS namespaces";
  RedisServer redisServer;
  PostgresServer pg;
  Pod podA(redisServer, pg, "pod-a");
  Pod podB(redisServer, pg, "pod-b");
  std::string alice = UniqueName("alice"), bob = UniqueName("bob"), carol = UniqueName("carol");
  std::string ch = "network:" + MakeNetwork(pg, alice, {bob, carol});
  auto a = podA.Connect(MakeSession(redisServer, alice));
  auto b = podB.Connect(MakeSession(redisServer, bob));
  auto c = podB.Connect(MakeSession(redisServer, carol));
  a->Send(SubscribeJson(ch));
  ASSERT_TRUE(a->ReadType("subscribed"));
  b->Send(SubscribeJson(ch));
  ASSERT_TRUE(b->ReadType("subscribed"));
  ASSERT_TRUE(flows(*a, *b, ch));

  redisServer.Stop();
  a->Send(BroadcastJson(ch, "during"));
  EXPECT_TRUE(podA.Proc().WaitForLine("ERROR failed to publish event channelId=" + ch));
  for (Pod* pod : {&podA, &podB}) {
    EXPECT_TRUE(pod->Proc().WaitForLine("redis: pubsub connection lost"));
    expectAlive(*pod);
  }

  redisServer.Start();
  // Both pods' subscriptions and command connections come back without help.
  EXPECT_TRUE(flows(*a, *b, ch));
  EXPECT_TRUE(flows(*b, *a, ch));
  if (EventSubscriptionsMode() == "channels") {
    auto numsub = redisServer.Command(0, {"PUBSUB", "NUMSUB", "pusher:events:" + ch});
    ASSERT_EQ(numsub.elements.size(), 2u);
    EXPECT_EQ(numsub.elements[1].integer, 2);
  } else {
    // NUMPAT counts patterns, not their subscribers.
    const std::string clients = redisServer.Command(0, {"CLIENT", "LIST", "TYPE", "pubsub"}).str;
    size_t patterns = 0;
    for (size_t at = 0; (at = clients.find(" psub=1 ", at)) != std::string::npos; ++at) ++patterns;
    EXPECT_EQ(patterns, 2u) << clients;
  }
  // The hub is not stuck: a subscribe gets its answer from Redis, and the join crosses pods.
  c->Send(SubscribeJson(ch));
  auto subscribed = c->ReadType("subscribed");
  ASSERT_TRUE(subscribed);
  EXPECT_TRUE(presenceOf(*subscribed).count(carol));
  EXPECT_EQ(podB.Proc().CountLines("redis subscribe failed"), 0);
  auto join = a->ReadType("join");
  ASSERT_TRUE(join);
  EXPECT_EQ(join->at("humanId").as_string(), carol);
  expectAlive(podA);
  expectAlive(podB);
}

TEST(RedisOutage, LocalServiceGoesOnAndTheHeartbeatResumes) {
  RedisServer redisServer;
  PostgresServer pg;
  Pod pod(redisServer, pg);
  const std::string podKey = "pusher:pod:" + hostName();
  ASSERT_EQ(redisServer.Command(5, {"GET", podKey}).str, "alive");
  std::string alice = UniqueName("alice"), bob = UniqueName("bob");
  std::string ch = "network:" + MakeNetwork(pg, alice, {bob});
  std::string aliceToken = MakeSession(redisServer, alice);
  auto a1 = pod.Connect(aliceToken);
  auto a2 = pod.Connect(aliceToken);
  auto a3 = pod.Connect(aliceToken);
  auto b = pod.Connect(MakeSession(redisServer, bob));
  for (auto* ws : {a1.get(), b.get()}) {
    ws->Send(SubscribeJson(ch));
    ASSERT_TRUE(ws->ReadType("subscribed"));
  }

  redisServer.Stop();
  // Without the session store nobody new gets in.
  auto refused = HttpRequest("127.0.0.1", pod.HttpPort(), "GET", "/ws?token=" + aliceToken);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "unauthorized\n");
  // A subscribe is answered with this pod's own members.
  a2->Send(SubscribeJson(ch));
  auto subscribed = a2->ReadType("subscribed");
  ASSERT_TRUE(subscribed);
  EXPECT_EQ(presenceOf(*subscribed), (std::set<std::string>{alice, bob}));
  EXPECT_TRUE(pod.Proc().WaitForLine("ERROR redis subscribe failed channelId=" + ch));
  // Broadcasts reach the local members.
  a1->Send(BroadcastJson(ch, "local"));
  EXPECT_TRUE(receives(*a2, "local"));
  EXPECT_TRUE(receives(*b, "local"));
  EXPECT_TRUE(pod.Proc().WaitForLine("ERROR failed to publish event channelId=" + ch));
  // Leaving is recorded locally though Redis cannot be told.
  b->Send(UnsubscribeJson(ch));
  EXPECT_TRUE(pod.Proc().WaitForLine("ERROR redis unsubscribe failed channelId=" + ch));
  a2->Close();
  EXPECT_TRUE(
      pod.Proc().WaitForLine("ERROR redis unsubscribe on disconnect failed channelId=" + ch));
  a1->Send(BroadcastJson(ch, "after-leave"));
  EXPECT_FALSE(receives(*b, "after-leave", 500ms));
  expectAlive(pod);

  redisServer.Start();
  // Redis answers again: a subscribe is recorded there, and newcomers get in.
  a3->Send(SubscribeJson(ch));
  ASSERT_TRUE(a3->ReadType("subscribed"));
  EXPECT_EQ(pod.Proc().CountLines("redis subscribe failed"), 1);
  auto values = redisServer.Command(5, {"HVALS", "pusher:ch:" + ch + ":conns"});
  ASSERT_EQ(values.elements.size(), 1u);
  EXPECT_EQ(values.elements[0].str, alice);
  EXPECT_NO_THROW(pod.Connect(MakeSession(redisServer, bob)));
  // The restarted server kept nothing; the heartbeat writes the key again within a refresh
  // period.
  EXPECT_TRUE(Eventually(
      [&] {
        try {
          return redisServer.Command(5, {"GET", podKey}).str == "alive";
        } catch (const std::exception&) {
          return false;
        }
      },
      45s));
  auto ttl = redisServer.Command(5, {"TTL", podKey}).integer;
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 60);
  expectAlive(pod);
}

TEST(PostgresOutage, SubscribesAreRefusedMeanwhileAndAcceptedAfter) {
  RedisServer redisServer;
  PostgresServer pg;
  Pod pod(redisServer, pg);
  std::string alice = UniqueName("alice"), bob = UniqueName("bob");
  std::string ch = "network:" + MakeNetwork(pg, alice, {bob});
  std::string aliceToken = MakeSession(redisServer, alice);
  auto a1 = pod.Connect(aliceToken);
  auto a2 = pod.Connect(aliceToken);
  auto b = pod.Connect(MakeSession(redisServer, bob));
  for (auto* ws : {a1.get(), b.get()}) {
    ws->Send(SubscribeJson(ch));
    ASSERT_TRUE(ws->ReadType("subscribed"));
  }

  pg.Stop();
  // Twice: first the pool's dead connection, then a connect that is refused.
  const std::string refusal =
      "{\"type\":\"error\",\"channel\":\"" + ch + "\",\"message\":\"unauthorized\"}";
  for (int i = 0; i < 2; ++i) {
    a2->Send(SubscribeJson(ch));
    EXPECT_EQ(a2->Read(), std::optional<std::string>(refusal)) << i;
  }
  // What needs no database goes on.
  a1->Send(BroadcastJson(ch, "meanwhile"));
  EXPECT_TRUE(receives(*b, "meanwhile"));
  EXPECT_FALSE(receives(*a2, "meanwhile", 300ms));  // refused, so not a member
  expectAlive(pod);

  pg.Start();
  a2->Send(SubscribeJson(ch));
  auto subscribed = a2->ReadType("subscribed");
  ASSERT_TRUE(subscribed);
  EXPECT_EQ(presenceOf(*subscribed), (std::set<std::string>{alice, bob}));
  b->Send(BroadcastJson(ch, "after"));
  EXPECT_TRUE(receives(*a1, "after"));
  EXPECT_TRUE(receives(*a2, "after"));
  expectAlive(pod);
}

// Readers that keep up, each on its own thread, counting the broadcasts they receive.
class Readers {
 public:
  Readers(Pod& pod, RedisServer& redisServer, const std::vector<std::string>& humans,
          const std::string& channel) {
    for (auto& h : humans) {
      auto c = std::make_unique<rawws::Client>(pod.HttpPort(), MakeSession(redisServer, h));
      c->SendText(SubscribeJson(channel));
      auto answer = c->ReadText(10s);
      if (!answer || answer->find("\"subscribed\"") == std::string::npos) {
        throw std::runtime_error("reader not subscribed");
      }
      clients.push_back(std::move(c));
    }
    counts.assign(clients.size(), 0);
    for (size_t i = 0; i < clients.size(); ++i) {
      threads.emplace_back([this, i] {
        while (!stop) {
          auto f = clients[i]->ReadFrame(200ms);
          if (!f) {
            if (clients[i]->Sock().Ended()) break;
            continue;
          }
          if (f->opcode != 1) break;  // a close: this reader was dropped
          if (f->payload.find("\"type\":\"message\"") == std::string::npos) continue;
          std::lock_guard lock(mu);
          ++counts[i];
          cv.notify_all();
        }
      });
    }
  }
  ~Readers() {
    stop = true;
    for (auto& t : threads) t.join();
  }
  // Waits until every reader has at least n; false after `timeout`.
  bool WaitAll(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] {
      return std::all_of(counts.begin(), counts.end(), [&](size_t c) { return c >= n; });
    });
  }

 private:
  std::vector<std::unique_ptr<rawws::Client>> clients;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<size_t> counts;  // guarded by mu
  std::atomic<bool> stop{false};
};

// Sends `count` broadcasts, never more than a window ahead of the slowest reader (so that no
// reader that keeps up can be taken for a slow one), and gives the time until all have them.
Clock::duration timedRun(WsClient& sender, Readers& readers, const std::string& channel,
                         size_t count, size_t& sent) {
  constexpr size_t window = 64;
  const std::string pad(8000, 'p');
  auto start = Clock::now();
  for (size_t i = 0; i < count; ++i) {
    if (i >= window && !readers.WaitAll(sent - window + 1, 60s)) {
      ADD_FAILURE() << "readers stalled at " << sent;
      return {};
    }
    sender.Send(BroadcastJson(channel, pad + std::to_string(i)));
    ++sent;
  }
  if (!readers.WaitAll(sent, 60s)) ADD_FAILURE() << "readers did not get all " << sent;
  return Clock::now() - start;
}

TEST(StalledClients, OthersKeepTheirPaceAndTheStalledAreClosed) {
  RedisServer redisServer;
  PostgresServer pg;
  Pod pod(redisServer, pg);
  std::string sender = UniqueName("sender");
  std::vector<std::string> readerHumans, stalledHumans;
  for (int i = 0; i < 3; ++i) readerHumans.push_back(UniqueName("reader"));
  for (int i = 0; i < 6; ++i) stalledHumans.push_back(UniqueName("stalled"));
  std::vector<std::string> members = readerHumans;
  members.insert(members.end(), stalledHumans.begin(), stalledHumans.end());
  std::string ch = "network:" + MakeNetwork(pg, sender, members);
  auto out = pod.Connect(MakeSession(redisServer, sender));
  out->Send(SubscribeJson(ch));
  ASSERT_TRUE(out->ReadType("subscribed"));
  Readers readers(pod, redisServer, readerHumans, ch);

  constexpr size_t perRun = 2000;
  size_t sent = 0;
  auto unloaded = timedRun(*out, readers, ch, perRun, sent);

  // Clients that subscribe and then read nothing, with a small receive window so that their
  // outbound queues fill after little data.
  std::vector<std::unique_ptr<rawws::Client>> stalled;
  for (auto& h : stalledHumans) {
    stalled.push_back(
        std::make_unique<rawws::Client>(pod.HttpPort(), MakeSession(redisServer, h), 4096));
    stalled.back()->SendText(SubscribeJson(ch));
    ASSERT_TRUE(stalled.back()->ReadText(10s));
  }
  // Each reads again once told it is closed, well within the closing handshake's bound.
  std::vector<std::optional<rawws::CloseFrame>> closes(stalled.size());
  std::vector<std::thread> watchers;
  for (size_t i = 0; i < stalled.size(); ++i) {
    watchers.emplace_back([&, i] {
      std::string warning = "WARN slow client, closing connection";
      std::string who = "humanId=" + stalledHumans[i];
      bool told = Eventually(
          [&] {
            for (auto& l : pod.Proc().Lines()) {
              if (l.find(warning) != std::string::npos && l.find(who) != std::string::npos)
                return true;
            }
            return false;
          },
          120s);
      if (told) closes[i] = stalled[i]->ReadClose(20s);
    });
  }
  auto loaded = timedRun(*out, readers, ch, perRun, sent);
  for (auto& t : watchers) t.join();

  using ms = std::chrono::milliseconds;
  std::cout << "unloaded " << std::chrono::duration_cast<ms>(unloaded).count() << " ms, with "
            << stalled.size() << " stalled clients "
            << std::chrono::duration_cast<ms>(loaded).count() << " ms for " << perRun
            << " broadcasts\n";
  EXPECT_LE(loaded.count(), 4 * unloaded.count());
  for (size_t i = 0; i < closes.size(); ++i) {
    ASSERT_TRUE(closes[i]) << stalledHumans[i] << " was not closed";
    EXPECT_EQ(closes[i]->code, 1000);
    EXPECT_EQ(closes[i]->reason, "closing");
  }
  EXPECT_EQ(pod.Proc().CountLines("WARN slow client"), static_cast<int>(stalled.size()));
  expectAlive(pod);
}

// Clients that close normally while broadcasts keep coming on their channel: the connection
// that has just ended is dropped by the hub, never reported as a slow client.
TEST(LeavingClients, ClosingDuringTrafficIsNotTakenForSlowness) {
  RedisServer redisServer;
  PostgresServer pg;
  Pod pod(redisServer, pg);
  std::string sender = UniqueName("sender"), reader = UniqueName("reader");
  std::string leaver = UniqueName("leaver");
  std::string ch = "network:" + MakeNetwork(pg, sender, {reader, leaver});
  auto out = pod.Connect(MakeSession(redisServer, sender));
  out->Send(SubscribeJson(ch));
  ASSERT_TRUE(out->ReadType("subscribed"));
  Readers readers(pod, redisServer, {reader}, ch);

  // Broadcasts back to back: each one sent as soon as the reader has the one before.
  std::atomic<bool> stop{false};
  std::atomic<size_t> sent{0};
  // Stopped and joined on every way out, failed assertions and exceptions included.
  struct Traffic {
    std::atomic<bool>& stop;
    std::thread t;
    ~Traffic() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } traffic{stop, std::thread([&] {
              while (!stop && sent < 1000000) {
                if (!readers.WaitAll(sent, 10s)) return;
                out->Send(BroadcastJson(ch, std::to_string(sent.load())));
                ++sent;
              }
            })};
  // The sender's own human, present all along, so that the coming and going announces no
  // join or leave to the sender, which reads nothing.
  std::string token = MakeSession(redisServer, sender);
  for (int i = 0; i < 400; ++i) {
    auto ws = pod.Connect(token);
    ws->Send(SubscribeJson(ch));
    if (!ws->ReadType("subscribed")) {
      ADD_FAILURE() << "no answer to subscribe " << i;
      break;
    }
    ws->Close();
  }
  EXPECT_TRUE(
      Eventually([&] { return pod.Proc().CountLines("INFO websocket disconnected") >= 400; }));
  size_t before = sent;
  EXPECT_TRUE(Eventually([&] { return sent > before + 100; }));  // still flowing at the end
  stop = true;
  traffic.t.join();
  EXPECT_TRUE(readers.WaitAll(sent, 10s));
  EXPECT_EQ(pod.Proc().CountLines("slow client"), 0) << pod.Proc().Output();
  expectAlive(pod);
}

}  // namespace

namespace {

// Peers that go without a word: one that answers nothing is pinged, then dropped through the
// normal disconnect (presence removed, leave published); one that answers every ping but says
// nothing else stays however long it is silent.
TEST(DeadPeers, SilentPeerIsDroppedAndOneThatAnswersPingsStays) {
  RedisServer redisServer;
  PostgresServer pg;
  Pod pod(redisServer, pg, "", {{"WS_PING_INTERVAL", "1"}, {"WS_PEER_TIMEOUT", "3"}});
  std::string gone = UniqueName("gone"), alive = UniqueName("alive");
  std::string ch = "network:" + MakeNetwork(pg, alive, {gone});
  const std::string key = "pusher:ch:" + ch + ":conns";

  std::unique_ptr<rawws::Client> clients[2];
  int i = 0;
  for (const auto& human : {gone, alive}) {
    clients[i] = std::make_unique<rawws::Client>(pod.HttpPort(), MakeSession(redisServer, human));
    clients[i]->SendText(SubscribeJson(ch));
    auto answer = clients[i++]->ReadText(10s);
    ASSERT_TRUE(answer && answer->find("\"subscribed\"") != std::string::npos);
  }
  ASSERT_EQ(redisServer.Command(5, {"HLEN", key}).integer, 2);
  EventListener events(redisServer, ch);  // what other pods hear

  // The one that answers: every ping gets its pong, for well over the time-out.
  int pings = 0;
  bool closed = false;
  auto until = Clock::now() + 8s;
  while (Clock::now() < until && !closed) {
    auto f = clients[1]->ReadFrame(500ms);
    if (!f) continue;
    if (f->opcode == 9) {
      ++pings;
      clients[1]->Send({.opcode = 10, .payload = f->payload});
    }
    closed = f->opcode == 8;
  }
  EXPECT_FALSE(closed) << "a peer that answers pings was closed";
  EXPECT_GE(pings, 3);
  EXPECT_FALSE(clients[1]->Sock().Ended());

  // The silent one was pinged and then dropped, without anything from the test's side.
  EXPECT_TRUE(clients[0]->Sock().WaitEof(1s)) << "the silent peer is still connected";
  EXPECT_EQ(redisServer.Command(5, {"HLEN", key}).integer, 1);
  auto values = redisServer.Command(5, {"HVALS", key});
  ASSERT_EQ(values.elements.size(), 1u);
  EXPECT_NE(values.elements[0].str.find(alive), std::string::npos);
  auto leave = events.NextWith("\"leave\"");
  ASSERT_TRUE(leave) << "no leave published";
  EXPECT_NE(leave->find(gone), std::string::npos) << *leave;
  auto lines = pod.Proc().Lines();
  auto logged = [&](const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos && l.find("humanId=" + gone) != std::string::npos;
    });
  };
  EXPECT_TRUE(logged(" INFO peer not responding, closing connection connId="));
  EXPECT_TRUE(logged(" INFO websocket disconnected connId="));
  EXPECT_EQ(pod.Proc().CountLines("peer not responding"), 1);
  auto scraped = HttpRequest("127.0.0.1", pod.HttpPort(), "GET", "/metrics").body;
  EXPECT_NE(scraped.find("\npusher_dead_peer_closes_total 1\n"), std::string::npos) << scraped;
  expectAlive(pod);
}

}  // namespace

namespace {

// A client that reads everything, on every channel it names, counting the broadcasts.
class Drained {
 public:
  Drained(Pod& pod, RedisServer& redisServer, const std::string& human,
          const std::vector<std::string>& channels)
      : client(pod.HttpPort(), MakeSession(redisServer, human)) {
    for (auto& ch : channels) {
      client.SendText(SubscribeJson(ch));
      auto answer = client.ReadText(10s);
      if (!answer || answer->find("\"subscribed\"") == std::string::npos) {
        throw std::runtime_error("not subscribed");
      }
    }
    reader = std::thread([this] {
      while (!stop) {
        auto f = client.ReadFrame(200ms);
        if (!f) {
          if (client.Sock().Ended()) return;
          continue;
        }
        if (f->payload.find("\"type\":\"message\"") != std::string::npos) ++messages;
      }
    });
  }
  ~Drained() {
    stop = true;
    reader.join();
  }
  bool Send(const std::string& text) {
    return client.Sock().Write(rawws::Encode({.payload = text}));
  }
  std::atomic<size_t> messages{0};

 private:
  rawws::Client client;
  std::atomic<bool> stop{false};
  std::thread reader;
};

double gauge(Pod& pod, const std::string& name) {
  auto body = HttpRequest("127.0.0.1", pod.HttpPort(), "GET", "/metrics").body;
  auto at = body.find("\n" + name + " ");
  return at == std::string::npos ? -1 : std::atof(body.c_str() + at + name.size() + 2);
}

// Clients that never read, each behind by a different amount on a channel of its own: once
// the queues together pass SEND_BUFFER_TOTAL_BYTES, the one holding the most is closed (not
// the one whose message crossed the bound), what the pod holds falls back within the bound,
// and a client that reads gets every message.
TEST(OutboundBudget, LargestHolderIsClosedFirstAndReadersGetEverything) {
  RedisServer redisServer;
  PostgresServer pg;
  constexpr size_t budget = 4 << 20;
  Pod pod(redisServer, pg, "",
          {{"SEND_BUFFER_TOTAL_BYTES", std::to_string(budget)},
           {"SEND_BUFFER_BYTES", std::to_string(budget)}});
  const std::string sender = UniqueName("sender"), reader = UniqueName("reader");
  const std::string big = UniqueName("big"), mid = UniqueName("mid"), small = UniqueName("small");
  std::map<std::string, std::string> channelOf;
  std::vector<std::string> channels;
  for (const auto& h : {big, mid, small}) {
    channelOf[h] = "network:" + MakeNetwork(pg, sender, {h, reader});
    channels.push_back(channelOf[h]);
  }
  Drained out(pod, redisServer, sender, channels);
  Drained in(pod, redisServer, reader, channels);
  // A small receive window: the queues fill after little data.
  std::vector<std::unique_ptr<rawws::Client>> stalled;
  for (const auto& h : {big, mid, small}) {
    stalled.push_back(
        std::make_unique<rawws::Client>(pod.HttpPort(), MakeSession(redisServer, h), 4096));
    stalled.back()->SendText(SubscribeJson(channelOf[h]));
    ASSERT_TRUE(stalled.back()->ReadText(10s));
  }
  const std::string pad(30000, 'p');
  size_t sent = 0;
  // Sends n broadcasts on the human's channel; whether the reader got them all.
  auto feed = [&](const std::string& human, int n) {
    for (int i = 0; i < n; ++i) {
      if (!out.Send(BroadcastJson(channelOf[human], pad))) return false;
      ++sent;
    }
    return Eventually([&] { return in.messages >= sent; }, 20s);
  };
  auto held = [&] { return gauge(pod, "pusher_outbound_queued_bytes"); };
  // The kernel takes some of what each socket is sent: fed until the pod holds 2.2 MB for the
  // largest holder, then 1.1 MB more for the next; within the bound together.
  for (int i = 0; i < 400 && held() < 2.2e6; ++i) ASSERT_TRUE(feed(big, 1)) << in.messages;
  for (int i = 0; i < 400 && held() < 3.3e6; ++i) ASSERT_TRUE(feed(mid, 1)) << in.messages;
  ASSERT_GE(held(), 3.3e6);
  EXPECT_EQ(pod.Proc().CountLines("slow client"), 0);
  // The smallest holder's messages take the pod past the bound.
  for (int i = 0; i < 400 && pod.Proc().CountLines("slow client") == 0; ++i) {
    ASSERT_TRUE(feed(small, 1)) << in.messages;
  }
  ASSERT_TRUE(pod.Proc().WaitForLine("WARN slow client, closing connection", 2s))
      << "past the bound and nobody closed; holding " << held();
  EXPECT_TRUE(pod.Proc().WaitForLine("humanId=" + big +
                                     " error=\"outbound queues past their pod-wide bound of " +
                                     std::to_string(budget) + " bytes\""))
      << pod.Proc().Output();
  EXPECT_EQ(pod.Proc().CountLines("slow client"), 1) << pod.Proc().Output();
  EXPECT_GT(held(), 1e6);
  EXPECT_LE(held(), static_cast<double>(budget));
  // The rest goes on: the reader keeps up, and the others stay open.
  ASSERT_TRUE(feed(mid, 5)) << in.messages;
  ASSERT_TRUE(feed(small, 5)) << in.messages;
  EXPECT_EQ(pod.Proc().CountLines("slow client"), 1);
  EXPECT_EQ(gauge(pod, "pusher_connections_open"), 5);
  expectAlive(pod);
}

// Pods on a Redis Cluster (sessions on the standalone Redis): two pods, one human on each,
// holding channels on every shard.
class OnCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanUnshareUts()) GTEST_SKIP() << "needs permission to make UTS namespaces";
    const std::map<std::string, std::string> settings = {{"REDIS_CLUSTER_NODES", cluster.Seeds()}};
    podA = std::make_unique<Pod>(redisServer, pg, "pod-a", settings);
    podB = std::make_unique<Pod>(redisServer, pg, "pod-b", settings);
    alice = UniqueName("alice");
    bob = UniqueName("bob");
    net = MakeNetwork(pg, alice, {bob, "carol"});
    a = podA->Connect(MakeSession(redisServer, alice));
    b = podB->Connect(MakeSession(redisServer, bob));
  }
  // A channel whose events live in one of `slots` (both ends included).
  std::string channelIn(std::pair<int, int> slots) {
    for (int n = 0;; ++n) {
      std::string ch = "stream:" + net + ":" + std::to_string(n);
      int slot = redis::KeySlot("pusher:events:" + ch);
      if (slot >= slots.first && slot <= slots.second && !taken.count(ch)) {
        taken.insert(ch);
        return ch;
      }
    }
  }
  std::string eventsMaster(const std::string& ch) {
    return cluster.MasterOf(redis::KeySlot("pusher:events:" + ch));
  }
  void subscribeBoth(const std::vector<std::string>& channels) {
    for (const auto& ch : channels) {
      a->Send(SubscribeJson(ch));
      ASSERT_TRUE(a->ReadType("subscribed")) << ch;
      b->Send(SubscribeJson(ch));
      ASSERT_TRUE(b->ReadType("subscribed")) << ch;
    }
  }
  std::multiset<std::string> present(const std::string& ch) {
    auto r = cluster.Route({"HVALS", "pusher:ch:" + ch + ":conns"});
    std::multiset<std::string> out;
    for (auto& e : r.elements) out.insert(e.str);
    return out;
  }

  RedisServer redisServer;
  PostgresServer pg;
  RedisCluster cluster;
  std::unique_ptr<Pod> podA, podB;
  std::string alice, bob, net;
  std::set<std::string> taken;
  std::unique_ptr<WsClient> a, b;
};

// A master killed while traffic flows: broadcasts on the other shards go on throughout, the
// dead master's channels are served again a few seconds after its replica took over, presence
// converges with the connections closed meanwhile gone, and neither pod stops.
TEST_F(OnCluster, MasterKilledDuringTraffic) {
  std::vector<std::string> masters;
  for (const auto& n : cluster.Nodes()) {
    if (n.master) masters.push_back(n.addr);
  }
  ASSERT_EQ(masters.size(), 3u);
  std::vector<std::string> channels;
  for (const auto& n : cluster.Nodes()) {
    if (!n.master) continue;
    channels.push_back(channelIn(n.slots.front()));
    channels.push_back(channelIn(n.slots.front()));
  }
  subscribeBoth(channels);
  const std::string doomed = eventsMaster(channels[0]);
  std::vector<std::string> onDoomed, elsewhere;
  for (const auto& ch : channels) (eventsMaster(ch) == doomed ? onDoomed : elsewhere).push_back(ch);
  // Carol's connections on the doomed shard's channels close during the failover.
  std::vector<std::unique_ptr<WsClient>> carols;
  for (const auto& ch : onDoomed) {
    carols.push_back(podB->Connect(MakeSession(redisServer, "carol")));
    carols.back()->Send(SubscribeJson(ch));
    ASSERT_TRUE(carols.back()->ReadType("subscribed"));
  }
  for (const auto& ch : channels) ASSERT_TRUE(flows(*b, *a, ch, 10s)) << ch;

  cluster.Kill(doomed);
  for (auto& c : carols) c->Close();
  // The other shards do not wait for the failover.
  for (const auto& ch : elsewhere) EXPECT_TRUE(flows(*b, *a, ch, 3s)) << ch;
  ASSERT_TRUE(cluster.WaitHealthy(60s));
  const auto promoted = Clock::now();
  for (const auto& ch : onDoomed) {
    EXPECT_TRUE(flows(*b, *a, ch, 10s)) << ch;
    EXPECT_TRUE(flows(*a, *b, ch, 10s)) << ch;
  }
  EXPECT_LT(Clock::now() - promoted, 15s);
  for (const auto& ch : elsewhere) EXPECT_TRUE(flows(*b, *a, ch, 3s)) << ch;
  for (const auto& ch : channels) {
    EXPECT_TRUE(Eventually(
        [&] {
          return present(ch) == std::multiset<std::string>{alice, bob};
        },
        15s))
        << ch << ": " << ::testing::PrintToString(present(ch)) << "\npod b:\n"
        << podB->Proc().Output();
  }
  EXPECT_GE(Metric(*podA, "pusher_pubsub_resubscribes_total"), 1);
  expectAlive(*podA);
  expectAlive(*podB);
  EXPECT_TRUE(Eventually(
      [&] { return HttpRequest("127.0.0.1", podA->HttpPort(), "GET", "/ready").status == 200; },
      15s));
}

// Slots moved with redis-cli's reshard while broadcasts flow: every broadcast on a channel
// outside the moving slots arrives, and the moved channels are served again once the move ends.
TEST_F(OnCluster, ReshardWhileTrafficFlows) {
  std::string from, to;
  std::pair<int, int> first;
  for (const auto& n : cluster.Nodes()) {
    if (!n.master) continue;
    if (from.empty()) {
      from = n.addr;
      first = n.slots.front();
    } else if (to.empty()) {
      to = n.addr;
    }
  }
  // The reshard takes the source's lowest slots: three channels there, three elsewhere.
  constexpr int moving = 40;
  std::vector<std::string> moved, staying;
  for (int i = 0; i < 3; ++i) moved.push_back(channelIn({first.first, first.first + moving - 1}));
  for (int i = 0; i < 3; ++i) staying.push_back(channelIn({first.first + moving + 100, 16383}));
  std::vector<std::string> channels = moved;
  channels.insert(channels.end(), staying.begin(), staying.end());
  subscribeBoth(channels);
  for (const auto& ch : channels) ASSERT_TRUE(flows(*b, *a, ch, 10s)) << ch;

  std::atomic<bool> done{false};
  std::string failure;
  std::thread reshard([&] {
    try {
      cluster.Reshard(from, to, moving);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    done = true;
  });
  // Rounds of one broadcast per staying channel, each read before the next round.
  int rounds = 0;
  while (!done || rounds < 5) {
    ++rounds;
    std::set<std::string> owed;
    for (const auto& ch : staying) {
      std::string payload = "r" + std::to_string(rounds) + ":" + ch;
      b->Send(BroadcastJson(ch, payload));
      owed.insert(payload);
    }
    while (!owed.empty()) {
      auto msg = a->ReadType("message", 10s);
      ASSERT_TRUE(msg) << "round " << rounds << " still owed " << *owed.begin();
      if (auto* p = msg->if_contains("payload"); p && p->is_string()) {
        owed.erase(std::string(p->as_string()));
      }
    }
  }
  reshard.join();
  ASSERT_EQ(failure, "");
  for (const auto& ch : moved) EXPECT_EQ(eventsMaster(ch), to) << ch;
  for (const auto& ch : moved) {
    EXPECT_TRUE(flows(*b, *a, ch, 10s)) << ch;
    EXPECT_TRUE(flows(*a, *b, ch, 10s)) << ch;
  }
  expectAlive(*podA);
  expectAlive(*podB);
}

}  // namespace
