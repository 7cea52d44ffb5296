// The hub's guarantees while many requests are in flight, against the real binary: each
// connection's requests take effect in the order sent, a channel's presence and join/leave
// events come out as if its operations ran one at a time, nothing of a closed connection stays
// in Redis, a sender's broadcasts arrive in order once each on every pod, the bound on store
// work holds requests back, and a stalled database holds up nobody but the subscribers.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "internal/redis/slot.h"
#include "tests/support/cluster.h"
#include "tests/support/messages.h"
#include "tests/support/pod.h"
#include "tests/support/stores_suite.h"

namespace {

using namespace testsupport;
namespace json = boost::json;

std::string presenceKey(const std::string& channel) { return "pusher:ch:" + channel + ":conns"; }

std::string str(const json::object& m, const char* key) {
  auto* v = m.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : "";
}

// The seed of a randomized test: HUB_TEST_SEED when set, else a fresh one; printed either way.
uint32_t seed() {
  uint32_t s = std::random_device{}();
  if (const char* fixed = std::getenv("HUB_TEST_SEED"))
    s = static_cast<uint32_t>(std::stoul(fixed));
  std::cout << "seed " << s << " (HUB_TEST_SEED=" << s << " repeats this run)\n";
  return s;
}

// The next `n` messages of the given types, skipping the others; fewer when none comes in time.
std::vector<json::object> readTypes(WsClient& ws, const std::set<std::string>& types, size_t n,
                                    std::chrono::milliseconds timeout = 10s) {
  std::vector<json::object> out;
  while (out.size() < n) {
    auto m = ws.ReadJson(timeout);
    if (!m) break;
    if (types.count(str(*m, "type"))) out.push_back(std::move(*m));
  }
  return out;
}

// The distinct values of a presence hash and its number of fields.
std::pair<std::multiset<std::string>, size_t> hashOf(const RedisServer& redis,
                                                     const std::string& channel) {
  auto r = redis.Command(5, {"HVALS", presenceKey(channel)});
  std::multiset<std::string> values;
  for (auto& e : r.elements) values.insert(e.str);
  return {values, r.elements.size()};
}

// Whether a query runs without error (psql's complaints are not shown).
bool sqlSucceeds(const PostgresServer& pg, const std::string& sql) {
  std::string cmd = "/usr/bin/psql -q -v ON_ERROR_STOP=1 -X -h 127.0.0.1 -p " +
                    std::to_string(pg.Port()) + " -U postgres -d postgres -c \"" + sql +
                    "\" >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Whether at least `n` queries wait for a lock (the membership queries of held-up subscribes).
bool queriesWaiting(const PostgresServer& pg, int n) {
  return sqlSucceeds(pg, "SELECT 1 / (count(*) >= " + std::to_string(n) +
                             ")::int FROM pg_stat_activity WHERE wait_event_type = 'Lock'");
}

// Holds an exclusive lock on the networks table, so that every membership query waits.
class StalledDatabase {
 public:
  explicit StalledDatabase(const PostgresServer& pg) : pg(pg) {
    proc = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/psql", "-X", "-q", "-h", "127.0.0.1", "-p",
                                 std::to_string(pg.Port()), "-U", "postgres", "-d", "postgres",
                                 "-c",
                                 "BEGIN; LOCK TABLE networks IN ACCESS EXCLUSIVE MODE; "
                                 "SELECT pg_sleep(600);"},
        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
    // Fails (division by zero) until the lock is granted.
    held = Eventually([&] {
      return sqlSucceeds(pg,
                         "SELECT 1 / count(*) FROM pg_locks WHERE relation = "
                         "'networks'::regclass AND mode = 'AccessExclusiveLock' AND granted");
    });
  }
  ~StalledDatabase() { Release(); }
  void Release() {
    if (!proc) return;
    pg.Sql(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
        "WHERE pid <> pg_backend_pid() AND query LIKE '%pg_sleep(600)%';");
    proc.reset();
  }
  bool held = false;

 private:
  const PostgresServer& pg;
  std::unique_ptr<Process> proc;
};

// Every event published on one channel, in the order Redis delivered them.
class ChannelEvents {
 public:
  ChannelEvents(const RedisServer& redis, const std::string& channel)
      : redis(redis), name("pusher:events:" + channel), sentinel("hub-test:end") {
    timeval tv{10, 0};
    std::string host = redis.Host();
    int port = 6379;
    const char* subscribe = "SUBSCRIBE %b %b";
    if (RedisCluster* cluster = redis.Cluster()) {
      // On the channel's node, with a sentinel of the same slot (one SSUBSCRIBE takes one slot).
      const uint16_t slot = redis::KeySlot(name);
      for (int n = 0; redis::KeySlot(sentinel) != slot; ++n) {
        sentinel = "hub-test:end:" + std::to_string(n);
      }
      const std::string addr = cluster->MasterOf(slot);
      host = addr.substr(0, addr.rfind(':'));
      port = std::stoi(addr.substr(addr.rfind(':') + 1));
      subscribe = "SSUBSCRIBE %b %b";
    }
    c = redisConnectWithTimeout(host.c_str(), port, tv);
    if (c == nullptr || c->err != 0) throw std::runtime_error("cannot connect to Redis");
    redisSetTimeout(c, tv);
    // Two confirmations; once both are read, nothing published from now on is missed.
    freeReplyObject(
        redisCommand(c, subscribe, name.data(), name.size(), sentinel.data(), sentinel.size()));
    void* second = nullptr;
    if (redisGetReply(c, &second) != REDIS_OK) throw std::runtime_error("cannot subscribe");
    freeReplyObject(second);
  }
  ~ChannelEvents() { redisFree(c); }
  // Everything published before this call.
  std::vector<std::string> Drain() {
    redis.Command(5, {"PUBLISH", sentinel, "end"});
    std::vector<std::string> out;
    while (true) {
      void* raw = nullptr;
      if (redisGetReply(c, &raw) != REDIS_OK || raw == nullptr) {
        ADD_FAILURE() << "no sentinel";
        return out;
      }
      auto* r = static_cast<redisReply*>(raw);
      std::string kind, channel, payload;
      if (r->type == REDIS_REPLY_ARRAY && r->elements == 3) {
        kind.assign(r->element[0]->str, r->element[0]->len);
        channel.assign(r->element[1]->str, r->element[1]->len);
        if (r->element[2]->type == REDIS_REPLY_STRING) {
          payload.assign(r->element[2]->str, r->element[2]->len);
        }
      }
      freeReplyObject(r);
      if (kind != "message" && kind != "smessage") continue;
      if (channel == sentinel) return out;
      out.push_back(payload);
    }
  }

 private:
  const RedisServer& redis;
  std::string name;
  std::string sentinel;
  redisContext* c = nullptr;
};

class Hub : public StoresSuite {
 protected:
  void SetUp() override {
    redisServer->FlushAll();
    pg->Truncate();
  }
  void startPod(const std::map<std::string, std::string>& settings = {}) {
    pod = std::make_unique<Pod>(*redisServer, *pg, "", settings);
  }
  void TearDown() override {
    if (HasFailure() && pod) std::cerr << "pod output:\n" << pod->Proc().Output();
  }
  std::unique_ptr<WsClient> connect(const std::string& human) {
    return pod->Connect(MakeSession(*redisServer, human));
  }

  // A sender, a witness and `n` receivers subscribed to one network's channel `ch`, and an
  // owner of the stream `other` in it, so that `other` exists on the pod and a non-member who
  // broadcasts there is told.
  struct Crowd {
    std::string net, ch, other;
    std::vector<std::string> humans;  // the receivers'
    std::unique_ptr<WsClient> sender, witness, owner;
    std::vector<std::unique_ptr<WsClient>> receivers;
  };
  void gather(int n, Crowd& c) {
    const std::string sender = UniqueName("sender"), witness = UniqueName("witness"),
                      owner = UniqueName("owner");
    for (int i = 0; i < n; ++i) c.humans.push_back(UniqueName("r" + std::to_string(i)));
    std::vector<std::string> members = c.humans;
    members.insert(members.end(), {witness, owner});
    c.net = MakeNetwork(*pg, sender, members);
    c.ch = "network:" + c.net;
    c.other = "stream:" + c.net + ":other";
    c.sender = connect(sender);
    c.witness = connect(witness);
    c.owner = connect(owner);
    for (auto [ws, channel] :
         {std::pair{c.sender.get(), c.ch}, {c.witness.get(), c.ch}, {c.owner.get(), c.other}}) {
      ws->Send(SubscribeJson(channel));
      ASSERT_EQ(readTypes(*ws, {"subscribed"}, 1).size(), 1u);
    }
    for (auto& h : c.humans) {
      c.receivers.push_back(connect(h));
      c.receivers.back()->Send(SubscribeJson(c.ch));
      ASSERT_EQ(readTypes(*c.receivers.back(), {"subscribed"}, 1).size(), 1u);
    }
  }

  std::unique_ptr<Pod> pod;
};

// Connections send random runs of subscribes, unsubscribes and messages over three channels
// without waiting for answers, interleaved with each other, and some close or reset their
// connection right after their last request. Each connection's answers, what a member who stays
// hears, and the presence hashes once the pod is idle must be those of its requests taken one by
// one in its order.
TEST_F(Hub, RandomInterleavingsKeepEachConnectionsOrder) {
  startPod();
  std::mt19937 rng(seed());
  constexpr int conns = 16, rounds = 4, opsPerRun = 14;
  const std::string watcherHuman = UniqueName("watcher");
  std::vector<std::string> humans;
  for (int i = 0; i < conns; ++i) humans.push_back(UniqueName("h" + std::to_string(i)));
  const std::string net = MakeNetwork(*pg, watcherHuman, humans);
  const std::vector<std::string> channels = {"network:" + net, "stream:" + net + ":a",
                                             "stream:" + net + ":b"};

  auto watcher = connect(watcherHuman);
  for (auto& ch : channels) {
    watcher->Send(SubscribeJson(ch));
    ASSERT_EQ(readTypes(*watcher, {"subscribed"}, 1).size(), 1u);
  }

  std::vector<std::unique_ptr<WsClient>> ws(conns);
  std::vector<std::set<std::string>> subscribed(conns);  // the model: after the requests so far
  for (int i = 0; i < conns; ++i) ws[i] = connect(humans[i]);
  int sent = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    struct Op {
      int kind;  // 0 subscribe, 1 unsubscribe, 2 message
      std::string channel;
      std::string payload;
    };
    std::vector<std::vector<Op>> runs(conns);
    // Some close right after their last request: with a closing handshake, or with a TCP reset
    // that the answers to their requests still in progress then meet.
    std::vector<bool> closes(conns), resets(conns);
    for (int i = 0; i < conns; ++i) {
      for (int k = 0; k < opsPerRun; ++k) {
        Op op{static_cast<int>(rng() % 3), channels[rng() % channels.size()], ""};
        if (op.kind == 2) op.payload = humans[i] + "#" + std::to_string(++sent);
        runs[i].push_back(op);
      }
      closes[i] = rng() % 4 == 0;
      resets[i] = rng() % 2 == 0;
    }

    // The model's answers per connection and the messages the watcher is owed.
    std::vector<std::vector<std::string>> wantAnswers(conns);
    std::multiset<std::string> owed;
    for (int i = 0; i < conns; ++i) {
      for (auto& op : runs[i]) {
        if (op.kind == 0) {
          wantAnswers[i].push_back("subscribed " + op.channel);
          subscribed[i].insert(op.channel);
        } else if (op.kind == 1) {
          subscribed[i].erase(op.channel);
        } else if (subscribed[i].count(op.channel)) {
          owed.insert(op.channel + " " + humans[i] + " " + op.payload);
        } else {
          wantAnswers[i].push_back("error not subscribed to channel: " + op.channel);
        }
      }
    }

    // Interleaved: one request of each connection in turn.
    for (int k = 0; k < opsPerRun; ++k) {
      for (int i = 0; i < conns; ++i) {
        const Op& op = runs[i][k];
        ws[i]->Send(op.kind == 0   ? SubscribeJson(op.channel)
                    : op.kind == 1 ? UnsubscribeJson(op.channel)
                                   : BroadcastJson(op.channel, op.payload));
      }
    }
    for (int i = 0; i < conns; ++i) {
      if (!closes[i]) continue;
      if (resets[i]) {
        ws[i]->Abort();
      } else {
        ws[i]->Close();
      }
    }

    for (int i = 0; i < conns; ++i) {
      if (closes[i]) continue;
      std::vector<std::string> got;
      for (auto& m : readTypes(*ws[i], {"subscribed", "error"}, wantAnswers[i].size())) {
        if (str(m, "type") == "subscribed") {
          got.push_back("subscribed " + str(m, "channel"));
          // Read after its own entry was written: the human is in it.
          auto& presence = m.at("presence").as_array();
          EXPECT_NE(std::find(presence.begin(), presence.end(), json::value(humans[i])),
                    presence.end());
        } else {
          got.push_back("error " + str(m, "message"));
        }
      }
      EXPECT_EQ(got, wantAnswers[i]) << humans[i];
    }
    std::multiset<std::string> delivered;
    std::map<std::string, int> lastBySender;  // sender and channel: the last number seen
    for (auto& m : readTypes(*watcher, {"message"}, owed.size())) {
      std::string payload(m.at("payload").as_string());
      delivered.insert(str(m, "channel") + " " + str(m, "humanId") + " " + payload);
      int n = std::stoi(payload.substr(payload.find('#') + 1));
      int& last = lastBySender[str(m, "channel") + " " + str(m, "humanId")];
      EXPECT_LT(last, n) << "out of order: " << payload;
      last = n;
    }
    EXPECT_EQ(delivered, owed);

    // Once idle, each hash holds exactly the connections the model has subscribed.
    for (auto& ch : channels) {
      std::multiset<std::string> want = {watcherHuman};
      for (int i = 0; i < conns; ++i) {
        if (!closes[i] && subscribed[i].count(ch)) want.insert(humans[i]);
      }
      EXPECT_TRUE(Eventually([&] { return hashOf(*redisServer, ch).first == want; }))
          << ch << " holds " << hashOf(*redisServer, ch).second << " fields";
    }
    for (int i = 0; i < conns; ++i) {
      if (closes[i]) {
        ws[i] = connect(humans[i]);
        subscribed[i].clear();
      } else {
        while (!ws[i]->Quiet(20ms)) {
        }  // the others' traffic, not looked at
      }
    }
    if (HasFailure()) break;
  }

  ws.clear();
  watcher.reset();
  for (auto& ch : channels) {
    EXPECT_TRUE(Eventually([&] {
      return redisServer->Command(5, {"EXISTS", presenceKey(ch)}).integer == 0;
    })) << ch;
  }
}

// Several connections of a few humans come and go on one channel at once, while humans of
// another pod join and leave and a member who stays subscribes again now and then. Redis's
// join/leave events for each human alternate, join first, and end on the human's presence; the
// member hears this pod's events in the same order, and each other pod's human's in its order,
// each once.
TEST_F(Hub, JoinsAndLeavesComeOutAsIfOneAtATime) {
  startPod();
  std::mt19937 rng(seed());
  constexpr int humansCount = 3, perHuman = 4, steps = 30;
  const std::string watcherHuman = UniqueName("watcher");
  std::vector<std::string> humans;
  for (int i = 0; i < humansCount; ++i) humans.push_back(UniqueName("h" + std::to_string(i)));
  const std::string ch = "network:" + MakeNetwork(*pg, watcherHuman, humans);
  auto watcher = connect(watcherHuman);
  watcher->Send(SubscribeJson(ch));
  ASSERT_EQ(readTypes(*watcher, {"subscribed"}, 1).size(), 1u);
  ChannelEvents events(*redisServer, ch);  // from here on: what the watcher is told of too

  struct Slot {
    std::string human;
    std::unique_ptr<WsClient> ws;
    bool subscribed = false;
  };
  std::vector<Slot> slots;
  for (auto& h : humans) {
    for (int k = 0; k < perHuman; ++k) slots.push_back({h, connect(h)});
  }
  // Humans of another pod, as its events would announce them.
  std::map<std::string, bool> far;
  for (int i = 0; i < 3; ++i) far[UniqueName("far" + std::to_string(i))] = false;
  auto publishFar = [&](const std::string& human, bool join) {
    redisServer->Command(5, {"PUBLISH", "pusher:events:" + ch,
                             std::string("{\"type\":\"") + (join ? "join" : "leave") +
                                 "\",\"humanId\":\"" + human + "\",\"podId\":\"elsewhere\"}"});
    far[human] = join;
  };
  for (int step = 0; step < steps; ++step) {
    if (rng() % 3 == 0) watcher->Send(SubscribeJson(ch));
    auto f = std::next(far.begin(), rng() % far.size());
    publishFar(f->first, !f->second);
    for (auto& s : slots) {
      switch (rng() % 4) {
        case 0:
        case 1:
          s.ws->Send(SubscribeJson(ch));
          s.subscribed = true;
          break;
        case 2:
          // Only a subscribed connection leaves: an unsubscribe of one that is not in the hash
          // announces a leave of its own (as it should) and would blur the pairing.
          if (s.subscribed) s.ws->Send(UnsubscribeJson(ch));
          s.subscribed = false;
          break;
        case 3:
          if (s.subscribed) {
            s.ws->Close();
            s.ws = connect(s.human);
          }
          s.subscribed = false;
          break;
      }
    }
  }
  for (auto& [human, joined] : far) {
    if (joined) publishFar(human, false);
  }
  std::map<std::string, bool> present;
  for (auto& s : slots) present[s.human] = present[s.human] || s.subscribed;
  ASSERT_TRUE(Eventually([&] {
    std::set<std::string> want = {watcherHuman}, got;
    for (auto& [h, p] : present) {
      if (p) want.insert(h);
    }
    for (auto& v : hashOf(*redisServer, ch).first) got.insert(v);
    return got == want;
  }));

  // A leave is published just after its field goes: wait until each human's last event
  // agrees with the hash.
  std::map<std::string, std::vector<std::string>> fromRedis;
  std::vector<std::string> redisOrder;
  auto drain = [&] {
    auto got = events.Drain();
    for (auto& payload : got) {
      auto e = json::parse(payload).as_object();
      fromRedis[str(e, "humanId")].push_back(str(e, "type"));
      redisOrder.push_back(str(e, "type") + " " + str(e, "humanId"));
    }
    return !got.empty();
  };
  Eventually([&] {
    drain();
    return std::all_of(present.begin(), present.end(), [&](const auto& entry) {
      const auto& seq = fromRedis[entry.first];
      return (!seq.empty() && seq.back() == "join") == entry.second;
    });
  });
  // Then quiet for a while: a subscribe whose connection closed meanwhile may still publish a
  // join, and its leave after it.
  for (auto quiet = std::chrono::steady_clock::now();
       std::chrono::steady_clock::now() - quiet < 500ms;) {
    if (drain()) quiet = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(20ms);
  }
  for (auto& [human, seq] : fromRedis) {
    if (human == watcherHuman) continue;
    for (size_t i = 0; i < seq.size(); ++i) {
      EXPECT_EQ(seq[i], i % 2 == 0 ? "join" : "leave") << human << " event " << i;
    }
    EXPECT_EQ(!seq.empty() && seq.back() == "join", present[human]) << human;
  }
  // This pod's events in Redis's order; another pod's reach this one on another connection than
  // this pod's own publishes, so only each of its humans keeps an order.
  auto split = [&](const std::vector<std::string>& events) {
    std::pair<std::vector<std::string>, std::map<std::string, std::vector<std::string>>> out;
    for (auto& e : events) {
      const std::string human = e.substr(e.find(' ') + 1);
      if (far.count(human)) {
        out.second[human].push_back(e);
      } else {
        out.first.push_back(e);
      }
    }
    return out;
  };
  std::vector<std::string> heard;
  for (auto& m : readTypes(*watcher, {"join", "leave"}, redisOrder.size())) {
    heard.push_back(str(m, "type") + " " + str(m, "humanId"));
  }
  // Nothing twice (the answers to its last subscribes may still come).
  for (auto& m : readTypes(*watcher, {"join", "leave"}, 1, 200ms)) {
    auto all = [](const std::vector<std::string>& v) {
      std::string out;
      for (auto& e : v) out += e + ", ";
      return out;
    };
    ADD_FAILURE() << "heard once more: " << str(m, "type") << " " << str(m, "humanId")
                  << "\nheard: " << all(heard) << "\nin Redis: " << all(redisOrder);
  }
  auto [heardHere, heardFar] = split(heard);
  auto [wantHere, wantFar] = split(redisOrder);
  EXPECT_EQ(heardHere, wantHere);
  EXPECT_EQ(heardFar, wantFar);
}

// Connections that close right after their subscribe, also while the membership query is held
// up: once the pod is idle nothing of theirs is left in Redis.
TEST_F(Hub, ClosingWhileSubscribingLeavesNothing) {
  startPod();
  const std::string stayer = UniqueName("stayer");
  std::vector<std::string> humans;
  for (int i = 0; i < 20; ++i) humans.push_back(UniqueName("quick"));
  const std::string ch = "network:" + MakeNetwork(*pg, stayer, humans);
  auto stay = connect(stayer);
  stay->Send(SubscribeJson(ch));
  ASSERT_EQ(readTypes(*stay, {"subscribed"}, 1).size(), 1u);
  ChannelEvents events(*redisServer, ch);

  for (int i = 0; i < 10; ++i) {
    auto ws = connect(humans[i]);
    ws->Send(SubscribeJson(ch));
    ws->Close();
  }
  {
    StalledDatabase stalled(*pg);
    ASSERT_TRUE(stalled.held);
    std::vector<std::unique_ptr<WsClient>> quick;
    for (int i = 10; i < 20; ++i) {
      quick.push_back(connect(humans[i]));
      quick.back()->Send(SubscribeJson(ch));
    }
    // Some of them are being checked when they go.
    ASSERT_TRUE(Eventually([&] { return queriesWaiting(*pg, 2); }));
    // Dropped outright: a reader waiting for its subscribe's answer does not read the closing
    // handshake until then.
    quick.clear();
  }
  auto onlyStayer = [&] {
    auto [values, fields] = hashOf(*redisServer, ch);
    return fields == 1 && values.count(stayer) == 1;
  };
  EXPECT_TRUE(Eventually([&] {
    return pod->Proc().CountLines("INFO websocket disconnected") >= 20 && onlyStayer();
  })) << hashOf(*redisServer, ch).second
      << " fields";
  // Each quick human that was announced was announced gone again, and the stayer heard both.
  // (The hash loses a field just before its leave is published: wait for the last leaves.)
  std::map<std::string, std::vector<std::string>> announced;
  size_t count = 0;
  Eventually([&] {
    for (auto& payload : events.Drain()) {
      auto e = json::parse(payload).as_object();
      announced[str(e, "humanId")].push_back(str(e, "type"));
      ++count;
    }
    return std::all_of(announced.begin(), announced.end(),
                       [](const auto& entry) { return entry.second.size() >= 2; });
  });
  for (auto& [human, seq] : announced) {
    EXPECT_EQ(seq, (std::vector<std::string>{"join", "leave"})) << human;
  }
  EXPECT_EQ(readTypes(*stay, {"join", "leave"}, count).size(), count);
  stay->Send(UnsubscribeJson(ch));
  EXPECT_TRUE(Eventually([&] {
    return redisServer->Command(5, {"EXISTS", presenceKey(ch)}).integer == 0;
  }));
}

// Two senders on one channel, receivers on the sender's pod and on another: every receiver gets
// each sender's broadcasts once, in the order sent, and Redis saw them in that order too.
TEST_F(Hub, BroadcastsKeepTheirSendersOrderOnEveryPod) {
  if (!CanUnshareUts()) GTEST_SKIP() << "needs permission to make UTS namespaces";
  Pod podA(*redisServer, *pg, "pod-a"), podB(*redisServer, *pg, "pod-b");
  std::string s1 = UniqueName("s1"), s2 = UniqueName("s2"), r = UniqueName("r");
  const std::string ch = "network:" + MakeNetwork(*pg, s1, {s2, r});
  auto a1 = podA.Connect(MakeSession(*redisServer, s1));
  auto a2 = podA.Connect(MakeSession(*redisServer, s2));
  auto localR = podA.Connect(MakeSession(*redisServer, r));
  auto remoteR = podB.Connect(MakeSession(*redisServer, r));
  for (auto* ws : {a1.get(), a2.get(), localR.get(), remoteR.get()}) {
    ws->Send(SubscribeJson(ch));
    ASSERT_EQ(readTypes(*ws, {"subscribed"}, 1).size(), 1u);
  }
  ChannelEvents events(*redisServer, ch);
  constexpr int perSender = 1000, chunk = 100;
  std::map<WsClient*, std::vector<std::string>> got;
  for (int i = 1; i <= perSender; i += chunk) {
    for (int j = i; j < i + chunk; ++j) {
      a1->Send(BroadcastJson(ch, "a#" + std::to_string(j)));
      a2->Send(BroadcastJson(ch, "b#" + std::to_string(j)));
    }
    // Read as it comes, so that no receiver is taken for a slow one; each sender gets only
    // the other's.
    for (auto* ws : {localR.get(), remoteR.get()}) {
      for (auto& m : readTypes(*ws, {"message"}, 2 * chunk)) {
        got[ws].emplace_back(m.at("payload").as_string());
      }
    }
    for (auto [sender, other] : {std::pair{a1.get(), 'b'}, std::pair{a2.get(), 'a'}}) {
      auto theirs = readTypes(*sender, {"message"}, chunk);
      ASSERT_EQ(theirs.size(), size_t{chunk});
      for (auto& m : theirs) EXPECT_EQ(std::string(m.at("payload").as_string())[0], other);
    }
  }
  auto check = [&](const std::vector<std::string>& payloads, const std::string& where) {
    std::map<char, int> last;
    for (auto& p : payloads) {
      int n = std::stoi(p.substr(2));
      EXPECT_EQ(n, last[p[0]] + 1) << where << ": " << p << " after " << last[p[0]];
      last[p[0]] = n;
    }
    EXPECT_EQ(last['a'], perSender) << where;
    EXPECT_EQ(last['b'], perSender) << where;
  };
  for (auto* ws : {localR.get(), remoteR.get()}) {
    check(got[ws], ws == localR.get() ? "same pod" : "other pod");
    EXPECT_TRUE(ws->Quiet(200ms));  // nothing twice
  }
  std::vector<std::string> published;
  for (auto& e : events.Drain()) {
    published.emplace_back(json::parse(e).as_object().at("payload").as_string());
  }
  check(published, "redis");
}

// Many receivers on one channel, spread over the pod's I/O threads, get bursts of broadcasts
// large enough to back up in some of their queues. After each burst, once a witness has the
// last of it (so the hub has handed the whole burst out), every receiver sends a broadcast on a
// channel it does not hold (the hub answers with an error), a subscribe (the hub answers once
// the stores have) and a malformed message (its reader answers). Each receiver must get the
// whole burst in order, then the three answers in the order of its requests: answers from the
// hub or the reader never overtake what the hub handed out before them.
TEST_F(Hub, AnswersNeverOvertakeBroadcastsHandedOutBefore) {
  startPod();
  constexpr int receivers = 24, bursts = 12, perBurst = 120;
  Crowd crowd;
  ASSERT_NO_FATAL_FAILURE(gather(receivers, crowd));
  const auto& [net, ch, other, humans, s, w, o, rs] = crowd;

  // Large enough that a burst does not fit in the socket buffers of a receiver not yet read.
  const std::string pad(2000, 'p');
  int last = 0;
  for (int b = 0; b < bursts && !HasFailure(); ++b) {
    SCOPED_TRACE("burst " + std::to_string(b));
    const int first = last + 1;
    last += perBurst;
    for (int n = first; n <= last; ++n) s->Send(BroadcastJson(ch, std::to_string(n) + "#" + pad));
    auto seen = readTypes(*w, {"message"}, perBurst);
    ASSERT_EQ(seen.size(), size_t{perBurst});
    ASSERT_EQ(std::string(seen.back().at("payload").as_string()), std::to_string(last) + "#" + pad);

    for (int i = 0; i < receivers; ++i) {
      rs[i]->Send(BroadcastJson(other, "not mine"));
      rs[i]->Send(SubscribeJson("stream:" + net + ":own" + std::to_string(i)));
      rs[i]->Send("not json");
    }
    for (int i = 0; i < receivers; ++i) {
      std::vector<std::string> got;
      // A subscribe's answer waits for both stores, which a machine running many tests at once
      // may hold up for a while.
      for (auto& m : readTypes(*rs[i], {"message", "subscribed", "error"}, perBurst + 3, 30s)) {
        const std::string type = str(m, "type");
        if (type == "message") {
          std::string payload(m.at("payload").as_string());
          got.push_back(payload.substr(0, payload.find('#')));
        } else if (type == "subscribed") {
          got.push_back("subscribed " + str(m, "channel"));
        } else {
          got.push_back("error " + str(m, "message"));
        }
      }
      std::vector<std::string> want;
      for (int n = first; n <= last; ++n) want.push_back(std::to_string(n));
      want.push_back("error not subscribed to channel: " + other);
      want.push_back("subscribed stream:" + net + ":own" + std::to_string(i));
      want.push_back("error invalid message format");
      // The tails, where answers would stand out of place (gtest cuts long lists short).
      auto tail = [](const std::vector<std::string>& v) {
        std::string out;
        for (size_t k = v.size() > 5 ? v.size() - 5 : 0; k < v.size(); ++k) out += v[k] + "; ";
        return out;
      };
      ASSERT_EQ(got, want) << humans[i] << ": got " << got.size() << " ending " << tail(got)
                           << "wanted " << want.size() << " ending " << tail(want);
    }
  }
  for (auto& r : rs) EXPECT_TRUE(r->Quiet(100ms));  // nothing twice
}

// A sender floods a channel while each receiver sends, at the same moment, a broadcast of its
// own on that channel followed by one on a channel it does not hold (answered with an error by
// the hub). A witness on the channel hears every broadcast in the order the hub handed them out,
// so it shows which of the sender's broadcasts went out before each receiver's own; the hub
// answered the receiver after that, so every one of them must reach the receiver before the
// error. Nothing waits in between, so an answer that took a faster path than the broadcasts
// before it would overtake them.
TEST_F(Hub, AnswersFollowTheBroadcastsHandedOutJustBefore) {
  startPod();
  constexpr int receivers = 16, rounds = 10, perRound = 100;
  Crowd crowd;
  ASSERT_NO_FATAL_FAILURE(gather(receivers, crowd));
  const auto& [net, ch, other, humans, s, w, o, rs] = crowd;
  // The number after '#' in "s#12" or "r3#4".
  auto number = [](const std::string& p) { return std::stoi(p.substr(p.find('#') + 1)); };

  int sent = 0;
  for (int round = 0; round < rounds && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int n = 0; n < perRound; ++n) s->Send(BroadcastJson(ch, "s#" + std::to_string(++sent)));
    for (int i = 0; i < receivers; ++i) {
      rs[i]->Send(BroadcastJson(ch, "r" + std::to_string(i) + "#" + std::to_string(round)));
      rs[i]->Send(BroadcastJson(other, "not mine"));
    }
    // The sender's last broadcast handed out before each receiver's own, as the witness heard.
    std::map<std::string, int> before;
    int lastFromSender = sent - perRound;
    for (auto& m : readTypes(*w, {"message"}, perRound + receivers)) {
      std::string p(m.at("payload").as_string());
      if (p[0] == 's') {
        ASSERT_EQ(number(p), lastFromSender + 1) << "the witness heard " << p;
        lastFromSender = number(p);
      } else {
        before[p.substr(0, p.find('#'))] = lastFromSender;
      }
    }
    ASSERT_EQ(lastFromSender, sent);
    ASSERT_EQ(before.size(), size_t{receivers});

    for (int i = 0; i < receivers; ++i) {
      const std::string me = "r" + std::to_string(i);
      int seen = sent - perRound, marks = 0;
      bool answered = false;
      for (auto& m : readTypes(*rs[i], {"message", "error"}, perRound + (receivers - 1) + 1)) {
        if (str(m, "type") == "error") {
          EXPECT_EQ(str(m, "message"), "not subscribed to channel: " + other);
          EXPECT_GE(seen, before[me]) << humans[i] << " got its answer before the sender's "
                                      << before[me] << ", handed out before it";
          answered = true;
          continue;
        }
        std::string p(m.at("payload").as_string());
        if (p[0] != 's') {
          // The others' own broadcasts, never this receiver's.
          EXPECT_NE(p.substr(0, p.find('#')), me) << humans[i] << " got its own broadcast";
          ++marks;
          continue;
        }
        EXPECT_EQ(number(p), seen + 1) << humans[i];
        seen = number(p);
      }
      EXPECT_TRUE(answered) << humans[i];
      EXPECT_EQ(seen, sent) << humans[i];
      EXPECT_EQ(marks, receivers - 1) << humans[i];
    }
  }
}

// A client subscribes to three channels, then sends two more subscribes and two broadcasts on
// one of the first three, and resets its TCP connection at once. The answers to the subscribes
// meet the reset socket; the broadcasts still reach the members on its pod and on another, and
// nothing of the client is left in Redis once it is gone.
TEST_F(Hub, RequestsSentJustBeforeAResetAreAllHandled) {
  startPod();
  std::unique_ptr<Pod> podB;
  if (CanUnshareUts()) podB = std::make_unique<Pod>(*redisServer, *pg, "pod-b");
  const std::string leaver = UniqueName("leaver"), here = UniqueName("here"),
                    there = UniqueName("there");
  const std::string net = MakeNetwork(*pg, leaver, {here, there});
  std::vector<std::string> channels;
  for (auto name : {"a", "b", "c", "d"}) channels.push_back("stream:" + net + ":" + name);
  channels.insert(channels.begin(), "network:" + net);
  std::vector<std::unique_ptr<WsClient>> members;
  members.push_back(connect(here));
  if (podB) members.push_back(podB->Connect(MakeSession(*redisServer, there)));
  for (auto& m : members) {
    m->Send(SubscribeJson(channels[0]));
    ASSERT_EQ(readTypes(*m, {"subscribed"}, 1).size(), 1u);
  }

  for (int round = 0; round < 5 && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto ws = connect(leaver);
    for (int k = 0; k < 3; ++k) ws->Send(SubscribeJson(channels[k]));
    ASSERT_EQ(readTypes(*ws, {"subscribed"}, 3).size(), 3u);
    ws->Send(SubscribeJson(channels[3]));
    ws->Send(SubscribeJson(channels[4]));
    const std::string tag = "r" + std::to_string(round) + "#";
    ws->Send(BroadcastJson(channels[0], tag + "1"));
    ws->Send(BroadcastJson(channels[0], tag + "2"));
    ws->Abort();
    for (auto& m : members) {
      std::vector<std::string> got;
      for (auto& msg : readTypes(*m, {"message"}, 2))
        got.emplace_back(msg.at("payload").as_string());
      EXPECT_EQ(got, (std::vector<std::string>{tag + "1", tag + "2"}))
          << (m == members[0] ? "same pod" : "other pod");
    }
    for (auto& ch : channels) {
      EXPECT_TRUE(Eventually([&] { return hashOf(*redisServer, ch).first.count(leaver) == 0; }))
          << ch;
    }
  }
}

// A client subscribes, and right after the answer sends a broadcast and resets its connection,
// while another member's broadcasts keep the pod writing to it: the broadcast is read before
// the write that meets the reset ends the connection, and reaches the channel.
TEST_F(Hub, BroadcastRightAfterTheAnswerSurvivesAReset) {
  startPod();
  const std::string leaver = UniqueName("leaver"), talker = UniqueName("talker");
  const std::string ch = "network:" + MakeNetwork(*pg, leaver, {talker});
  auto t = connect(talker);
  t->Send(SubscribeJson(ch));
  ASSERT_EQ(readTypes(*t, {"subscribed"}, 1).size(), 1u);
  constexpr int rounds = 20, chatter = 200;
  std::vector<std::string> got;
  for (int round = 0; round < rounds; ++round) {
    auto ws = connect(leaver);
    ws->Send(SubscribeJson(ch));
    ASSERT_EQ(readTypes(*ws, {"subscribed"}, 1).size(), 1u);
    for (int k = 0; k < chatter; ++k) t->Send(BroadcastJson(ch, "chatter"));
    ws->Send(BroadcastJson(ch, "last#" + std::to_string(round)));
    ws->Abort();
    // Every round's broadcast, behind the talker's own traffic (not sent back to it).
    auto m = t->ReadType("message", 10s);
    while (m && str(*m, "humanId") != leaver) m = t->ReadType("message", 10s);
    ASSERT_TRUE(m) << "round " << round;
    got.emplace_back(m->at("payload").as_string());
  }
  std::vector<std::string> want;
  for (int round = 0; round < rounds; ++round) want.push_back("last#" + std::to_string(round));
  EXPECT_EQ(got, want);
}

// While the membership queries wait on a locked table, members go on broadcasting to each other
// and hear other pods' events; the subscribes are answered once the table is free.
TEST_F(Hub, StalledDatabaseHoldsUpOnlyTheSubscribers) {
  startPod();
  std::string alice = UniqueName("alice"), bob = UniqueName("bob"), carol = UniqueName("carol");
  const std::string ch = "network:" + MakeNetwork(*pg, alice, {bob, carol});
  auto a = connect(alice), b = connect(bob), c = connect(carol);
  for (auto* ws : {a.get(), b.get()}) {
    ws->Send(SubscribeJson(ch));
    ASSERT_EQ(readTypes(*ws, {"subscribed"}, 1).size(), 1u);
  }
  ASSERT_EQ(readTypes(*a, {"join"}, 1).size(), 1u);  // Bob's
  StalledDatabase stalled(*pg);
  ASSERT_TRUE(stalled.held);
  c->Send(SubscribeJson(ch));
  c->Send(BroadcastJson(ch, "from-carol"));  // after her subscribe, so it waits with it
  ASSERT_TRUE(Eventually([&] { return queriesWaiting(*pg, 1); }));
  for (int i = 0; i < 5; ++i) {
    a->Send(BroadcastJson(ch, "local-" + std::to_string(i)));
    auto got = readTypes(*b, {"message"}, 1);
    ASSERT_EQ(got.size(), 1u) << i;
    EXPECT_EQ(got[0].at("payload").as_string(), "local-" + std::to_string(i));
  }
  redisServer->Command(5, {"PUBLISH", "pusher:events:" + ch,
                           "{\"type\":\"message\",\"humanId\":\"far\",\"podId\":\"elsewhere\","
                           "\"payload\":\"remote\"}"});
  auto remote = readTypes(*b, {"message"}, 1);
  ASSERT_EQ(remote.size(), 1u);
  EXPECT_EQ(str(remote[0], "humanId"), "far");

  stalled.Release();
  auto answer = readTypes(*c, {"subscribed", "error"}, 1);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(str(answer[0], "type"), "subscribed");
  std::vector<std::string> toAlice;
  for (auto& m : readTypes(*a, {"message"}, 2)) toAlice.emplace_back(m.at("payload").as_string());
  EXPECT_EQ(toAlice, (std::vector<std::string>{"remote", "from-carol"}));
}

// A member subscribes again to the channel it holds while the database holds that subscribe
// up, and a human of another pod joins and leaves meanwhile: the member hears both live, then
// the answer, and nothing again.
TEST_F(Hub, RepeatedSubscribeBringsNothingHeardLiveAgain) {
  startPod();
  const std::string alice = UniqueName("alice");
  const std::string ch = "network:" + MakeNetwork(*pg, alice);
  auto a = connect(alice);
  a->Send(SubscribeJson(ch));
  ASSERT_EQ(readTypes(*a, {"subscribed"}, 1).size(), 1u);
  StalledDatabase stalled(*pg);
  ASSERT_TRUE(stalled.held);
  a->Send(SubscribeJson(ch));
  ASSERT_TRUE(Eventually([&] { return queriesWaiting(*pg, 1); }));
  for (const char* type : {"join", "leave"}) {
    redisServer->Command(5, {"PUBLISH", "pusher:events:" + ch,
                             std::string("{\"type\":\"") + type +
                                 "\",\"humanId\":\"far\",\"podId\":\"elsewhere\"}"});
  }
  std::vector<std::string> got;
  for (auto& m : readTypes(*a, {"join", "leave"}, 2)) got.push_back(str(m, "type"));
  EXPECT_EQ(got, (std::vector<std::string>{"join", "leave"}));
  stalled.Release();
  auto answer = a->ReadJson(10s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(str(*answer, "type"), "subscribed");
  EXPECT_TRUE(a->Quiet(300ms));
}

// With room for two store operations, two subscribes held up by the database fill it: the hub
// takes no further request (a member's broadcast waits) but still delivers other pods' events,
// and everything goes on once the database answers.
TEST_F(Hub, BoundOnStoreWorkHoldsSubscribesBackButNotMembersOrRemoteEvents) {
  // A bound of 4: subscribes may hold three of it, the fourth slot stays for the others.
  startPod({{"PUSHER_HUB_MAX_INFLIGHT", "4"}});
  std::string alice = UniqueName("alice"), bob = UniqueName("bob");
  std::vector<std::string> waiting = {UniqueName("w"), UniqueName("w"), UniqueName("w"),
                                      UniqueName("w")};
  std::vector<std::string> members = waiting;
  members.push_back(bob);
  const std::string ch = "network:" + MakeNetwork(*pg, alice, members);
  auto a = connect(alice), b = connect(bob);
  for (auto* ws : {a.get(), b.get()}) {
    ws->Send(SubscribeJson(ch));
    ASSERT_EQ(readTypes(*ws, {"subscribed"}, 1).size(), 1u);
  }
  std::vector<std::unique_ptr<WsClient>> ws;
  for (auto& h : waiting) ws.push_back(connect(h));

  StalledDatabase stalled(*pg);
  ASSERT_TRUE(stalled.held);
  for (auto& w : ws) w->Send(SubscribeJson(ch));
  // Three taken and being checked (the membership query of those waiting together is one):
  // their share is reached, the fourth waits in its queue.
  ASSERT_TRUE(Eventually(
      [&] { return queriesWaiting(*pg, 1) && Metric(*pod, "pusher_hub_queue_depth") == 1; }));
  // Members already recorded go on meanwhile, and so do other pods' events.
  a->Send(BroadcastJson(ch, "local"));
  redisServer->Command(5, {"PUBLISH", "pusher:events:" + ch,
                           "{\"type\":\"message\",\"humanId\":\"far\",\"podId\":\"elsewhere\","
                           "\"payload\":\"remote\"}"});
  auto got = readTypes(*b, {"message"}, 2);
  ASSERT_EQ(got.size(), 2u);
  std::set<std::string> payloads;
  for (auto& m : got) payloads.insert(std::string(m.at("payload").as_string()));
  EXPECT_EQ(payloads, (std::set<std::string>{"local", "remote"}));
  EXPECT_EQ(Metric(*pod, "pusher_hub_queue_depth"), 1);

  stalled.Release();
  for (auto& w : ws) EXPECT_EQ(readTypes(*w, {"subscribed"}, 1).size(), 1u);
}

}  // namespace
