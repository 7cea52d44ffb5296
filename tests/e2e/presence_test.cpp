// The gRPC presence query and pod liveness, against the real binary with a real gRPC client.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

#include "internal/redis/subscription.h"
#include "pusher/pusher.grpc.pb.h"
#include "tests/support/pod.h"

namespace {

using namespace testsupport;

class Presence : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    redisServer = new RedisServer();
    pg = new PostgresServer();
    pod = new Pod(*redisServer, *pg);
  }
  static void TearDownTestSuite() {
    delete pod;
    delete pg;
    delete redisServer;
  }
  void SetUp() override {
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(pod->GrpcPort()),
                                       grpc::InsecureChannelCredentials());
    stub = pusher::PusherService::NewStub(channel);
  }
  grpc::Status call(const std::vector<std::string>& ids, pusher::BulkGetPresenceResponse& res,
                    std::chrono::milliseconds timeout = 10s) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + timeout);
    pusher::BulkGetPresenceRequest req;
    for (auto& id : ids) req.add_channel_ids(id);
    return stub->BulkGetPresence(&ctx, req, &res);
  }
  static void hset(const std::string& channel, const std::string& field, const std::string& human) {
    redisServer->Command(5, {"HSET", "pusher:ch:" + channel + ":conns", field, human});
  }
  static std::multiset<std::string> humans(const pusher::BulkGetPresenceResponse& res,
                                           const std::string& channel) {
    auto& ids = res.presences().at(channel).human_ids();
    return {ids.begin(), ids.end()};
  }

  static RedisServer* redisServer;
  static PostgresServer* pg;
  static Pod* pod;
  std::unique_ptr<pusher::PusherService::Stub> stub;
};
RedisServer* Presence::redisServer = nullptr;
PostgresServer* Presence::pg = nullptr;
Pod* Presence::pod = nullptr;

TEST_F(Presence, AnswersEveryDistinctChannelWithDistinctHumans) {
  pusher::BulkGetPresenceResponse empty;
  ASSERT_TRUE(call({}, empty).ok());
  EXPECT_EQ(empty.presences_size(), 0);

  std::string a = UniqueName("network:a"), b = UniqueName("network:b");
  // One human through two pods and two connections, another once.
  hset(a, "pod-1:c1", "alice");
  hset(a, "pod-2:c2", "alice");
  hset(a, "pod-2:c3", "bob");
  pusher::BulkGetPresenceResponse res;
  auto st = call({a, b, a, ""}, res);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(res.presences_size(), 3);
  EXPECT_EQ(humans(res, a), (std::multiset<std::string>{"alice", "bob"}));
  EXPECT_TRUE(humans(res, b).empty());
  EXPECT_TRUE(humans(res, "").empty());
}

TEST_F(Presence, ReadFailureNamesItsChannel) {
  std::string a = UniqueName("network:a"), b = UniqueName("network:b"), c = UniqueName("c");
  hset(a, "pod-1:c1", "alice");
  redisServer->Command(5, {"SET", "pusher:ch:" + b + ":conns", "not a hash"});
  pusher::BulkGetPresenceResponse res;
  auto st = call({a, b, c}, res);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message().rfind("failed to get presence for " + b + ": WRONGTYPE", 0), 0u)
      << st.error_message();
  EXPECT_EQ(res.presences_size(), 0);
}

// At most 10,000 ids per call; one more is refused before any Redis work, with a message that
// says so. At the bound every id is answered (read in pipelined slices, not one by one).
TEST_F(Presence, IdsPerCallAreCapped) {
  std::vector<std::string> ids;
  for (int i = 0; i < 10000; ++i) ids.push_back(UniqueName("network:cap"));
  hset(ids[0], "pod-1:c1", "alice");
  hset(ids[9999], "pod-1:c2", "bob");
  pusher::BulkGetPresenceResponse res;
  auto st = call(ids, res, 60s);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(res.presences_size(), 10000);
  EXPECT_EQ(humans(res, ids[0]), (std::multiset<std::string>{"alice"}));
  EXPECT_EQ(humans(res, ids[9999]), (std::multiset<std::string>{"bob"}));

  ids.push_back(UniqueName("network:cap"));
  pusher::BulkGetPresenceResponse refused;
  st = call(ids, refused, 60s);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "too many channel ids: 10001, at most 10000 per call");
  EXPECT_EQ(refused.presences_size(), 0);
}

// Many large calls at once hold only the workers for large calls: a small call that comes
// after them is answered before any of them, and they never read on more than two
// connections at once.
TEST_F(Presence, SmallCallsDoNotWaitBehindLargeOnes) {
  std::vector<std::string> large;
  std::string lua = "for i = 1, 10000 do redis.call('HSET', KEYS[1] .. i .. ':conns'";
  for (int f = 0; f < 5; ++f) {
    lua += ", 'pod-1:c" + std::to_string(f) + "', 'human-" + std::to_string(f) + "'";
  }
  lua += ") end";
  const std::string prefix = UniqueName("network:large") + "-";
  redisServer->Command(5, {"EVAL", lua, "1", "pusher:ch:" + prefix});
  for (int i = 1; i <= 10000; ++i) large.push_back(prefix + std::to_string(i));
  const std::string small = UniqueName("network:small");
  hset(small, "pod-1:c1", "alice");

  auto hvals = [&] {
    auto info = redisServer->Command(5, {"INFO", "commandstats"}).str;
    auto at = info.find("cmdstat_hvals:calls=");
    return at == std::string::npos ? 0L : std::atol(info.c_str() + at + 20);
  };
  const long before = hvals();
  // Far more than the workers of any pool the pod has (it makes one per processor).
  const int calls = 4 * static_cast<int>(std::max(4u, std::thread::hardware_concurrency()));
  // Started from this thread alone and finished on one other (gRPC's client is safe from many
  // threads, but some of what it shares is invisible to ThreadSanitizer).
  std::atomic<int> largeDone{0};
  std::vector<grpc::ClientContext> contexts(calls);
  std::vector<std::unique_ptr<pusher::PusherService::Stub>> stubs;
  std::vector<std::unique_ptr<grpc::ClientAsyncResponseReader<pusher::BulkGetPresenceResponse>>>
      pending;
  std::vector<pusher::BulkGetPresenceResponse> responses(calls);
  std::vector<grpc::Status> statuses(calls);
  grpc::CompletionQueue cq;
  pusher::BulkGetPresenceRequest req;
  for (auto& id : large) req.add_channel_ids(id);
  for (int i = 0; i < calls; ++i) {
    // A connection each, so that no request waits for another's bytes on the way.
    grpc::ChannelArguments args;
    args.SetInt("pusher.test.call", i);
    stubs.push_back(pusher::PusherService::NewStub(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(pod->GrpcPort()), grpc::InsecureChannelCredentials(), args)));
    contexts[i].set_deadline(std::chrono::system_clock::now() + 120s);
    pending.push_back(stubs.back()->AsyncBulkGetPresence(&contexts[i], req, &cq));
    pending.back()->Finish(&responses[i], &statuses[i], reinterpret_cast<void*>(intptr_t{i}));
  }
  std::thread finished([&] {
    void* tag = nullptr;
    bool ok = false;
    for (int n = 0; n < calls && cq.Next(&tag, &ok); ++n) {
      if (ok && statuses[reinterpret_cast<intptr_t>(tag)].ok()) ++largeDone;
    }
  });
  // Cancelled once the small call is answered.
  struct JoinAll {
    std::thread& t;
    std::vector<grpc::ClientContext>& c;
    grpc::CompletionQueue& q;
    ~JoinAll() {
      for (auto& x : c) x.TryCancel();
      t.join();
      q.Shutdown();
      void* tag;
      bool ok;
      while (q.Next(&tag, &ok)) {
      }
    }
  } joinAll{finished, contexts, cq};
  // The large calls are at work: half a call's reads done between them, which every one of
  // them has arrived long before.
  ASSERT_TRUE(Eventually([&] { return hvals() > before + 5000; }, 60s));
  pusher::BulkGetPresenceResponse res;
  auto st = call({small}, res, 120s);
  const int doneWhenAnswered = largeDone.load();
  // Whatever the timing, the large calls never had more than their own two workers (and so
  // two Redis connections) at once; the small call had one of its own.
  const std::string clients = redisServer->Command(0, {"CLIENT", "LIST"}).str;
  int readers = 0;
  for (size_t at = clients.find("cmd=hvals"); at != std::string::npos;
       at = clients.find("cmd=hvals", at + 1)) {
    ++readers;
  }
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(humans(res, small), (std::multiset<std::string>{"alice"}));
  EXPECT_EQ(doneWhenAnswered, 0) << "the small call waited behind large ones";
  EXPECT_LE(readers, 3) << clients;
}

// Calls past PRESENCE_MAX_CALLS are refused at once instead of waiting with their requests;
// those within it are answered once Redis answers, and their places are free again after.
TEST_F(Presence, CallsInProgressAreBounded) {
  Pod bounded(*redisServer, *pg, "", {{"PRESENCE_MAX_CALLS", "4"}});
  const std::string ch = UniqueName("network:bounded");
  hset(ch, "pod-1:c1", "alice");
  constexpr int calls = 12;
  auto stubOf = pusher::PusherService::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(bounded.GrpcPort()), grpc::InsecureChannelCredentials()));
  std::vector<grpc::ClientContext> contexts(calls);
  std::vector<pusher::BulkGetPresenceResponse> responses(calls);
  std::vector<grpc::Status> statuses(calls);
  std::vector<std::chrono::steady_clock::duration> took(calls);
  std::vector<std::unique_ptr<grpc::ClientAsyncResponseReader<pusher::BulkGetPresenceResponse>>>
      pending;
  grpc::CompletionQueue cq;
  pusher::BulkGetPresenceRequest req;
  req.add_channel_ids(ch);
  // Redis holds every call that gets to it for 2 s (within the pod's read time-out).
  redisServer->Command(0, {"CLIENT", "PAUSE", "2000", "ALL"});
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    contexts[i].set_deadline(std::chrono::system_clock::now() + 30s);
    pending.push_back(stubOf->AsyncBulkGetPresence(&contexts[i], req, &cq));
    pending.back()->Finish(&responses[i], &statuses[i], reinterpret_cast<void*>(intptr_t{i}));
  }
  for (int n = 0; n < calls; ++n) {
    void* tag = nullptr;
    bool ok = false;
    ASSERT_TRUE(cq.Next(&tag, &ok));
    took[reinterpret_cast<intptr_t>(tag)] = std::chrono::steady_clock::now() - start;
  }
  cq.Shutdown();
  int answered = 0, refused = 0;
  for (int i = 0; i < calls; ++i) {
    SCOPED_TRACE(i);
    if (statuses[i].ok()) {
      ++answered;
      EXPECT_EQ(humans(responses[i], ch), (std::multiset<std::string>{"alice"}));
    } else {
      ++refused;
      EXPECT_EQ(statuses[i].error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
      EXPECT_EQ(statuses[i].error_message(), "too many presence calls in progress: at most 4");
      EXPECT_LT(took[i], 1500ms) << "a refusal waited for Redis";
    }
  }
  EXPECT_EQ(answered, 4);
  EXPECT_EQ(refused, calls - 4);
  pusher::BulkGetPresenceResponse again;
  for (int i = 0; i < 4; ++i) {
    grpc::ClientContext one;
    one.set_deadline(std::chrono::system_clock::now() + 10s);
    auto st = stubOf->BulkGetPresence(&one, req, &again);
    EXPECT_TRUE(st.ok()) << st.error_message();
  }
}

TEST_F(Presence, ExpiredDeadlineEndsTheCall) {
  std::string a = UniqueName("network:a");
  redisServer->Command(0, {"CLIENT", "PAUSE", "1500", "ALL"});
  pusher::BulkGetPresenceResponse res;
  auto st = call({a}, res, 300ms);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << st.error_message();
  // The pod stays healthy once Redis answers again.
  ASSERT_TRUE(Eventually([&] {
    pusher::BulkGetPresenceResponse again;
    return call({a}, again, 2s).ok();
  }));
}

// Liveness with the service's real intervals: slow by nature, so kept to two tests.
TEST(Liveness, OrderlyStopRemovesKeyAndPresenceAndTellsOtherPods) {
  if (!CanUnshareUts()) GTEST_SKIP() << "needs permission to make UTS namespaces";
  RedisServer redisServer;
  PostgresServer pg;
  Pod stopping(redisServer, pg, "pod-stopping");
  Pod staying(redisServer, pg, "pod-staying");
  auto ttl = redisServer.Command(5, {"TTL", "pusher:pod:pod-stopping"}).integer;
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 60);
  EXPECT_EQ(redisServer.Command(5, {"GET", "pusher:pod:pod-stopping"}).str, "alive");

  std::string ch = "network:" + MakeNetwork(pg, "alice", {"bob"});
  auto a = stopping.Connect(MakeSession(redisServer, "alice"));
  auto b = staying.Connect(MakeSession(redisServer, "bob"));
  b->Send("{\"type\":\"subscribe\",\"channel\":\"" + ch + "\"}");
  ASSERT_TRUE(b->ReadType("subscribed"));
  a->Send("{\"type\":\"subscribe\",\"channel\":\"" + ch + "\"}");
  ASSERT_TRUE(a->ReadType("subscribed"));
  ASSERT_TRUE(b->ReadType("join"));

  ASSERT_EQ(stopping.Stop(), std::optional<int>(0)) << stopping.Proc().Output();
  EXPECT_EQ(redisServer.Command(5, {"EXISTS", "pusher:pod:pod-stopping"}).integer, 0);
  auto fields = redisServer.Command(5, {"HKEYS", "pusher:ch:" + ch + ":conns"});
  for (auto& f : fields.elements) EXPECT_NE(f.str.rfind("pod-stopping:", 0), 0u) << f.str;
  auto leave = b->ReadType("leave");
  ASSERT_TRUE(leave);
  EXPECT_EQ(leave->at("humanId").as_string(), "alice");
}

TEST(Liveness, KilledPodIsCleanedByASurvivor) {
  if (!CanUnshareUts()) GTEST_SKIP() << "needs permission to make UTS namespaces";
  RedisServer redisServer;
  PostgresServer pg;
  Pod doomed(redisServer, pg, "pod-doomed");
  Pod survivor(redisServer, pg, "pod-survivor");
  std::string ch = "network:" + MakeNetwork(pg, "alice", {"bob"});
  auto a = doomed.Connect(MakeSession(redisServer, "alice"));
  auto b = survivor.Connect(MakeSession(redisServer, "bob"));
  b->Send("{\"type\":\"subscribe\",\"channel\":\"" + ch + "\"}");
  ASSERT_TRUE(b->ReadType("subscribed"));
  a->Send("{\"type\":\"subscribe\",\"channel\":\"" + ch + "\"}");
  ASSERT_TRUE(a->ReadType("subscribed"));
  ASSERT_TRUE(b->ReadType("join"));

  // Every other pod is told, and so are the survivor's own clients (not through its own
  // event, which it drops, but by its hub).
  EventListener events(redisServer, ch, 160s);

  doomed.Kill();
  // The key expires within 60 s; the survivor's next pass, at most 60 s later, cleans up.
  ASSERT_TRUE(survivor.Proc().WaitForLine("INFO cleaning up stale pod podId=pod-doomed", 150s))
      << survivor.Proc().Output();
  EXPECT_EQ(events.Next(), std::optional<std::string>("{\"type\":\"leave\",\"humanId\":\"alice\","
                                                      "\"podId\":\"pod-survivor\"}"));
  auto fields = redisServer.Command(5, {"HKEYS", "pusher:ch:" + ch + ":conns"});
  ASSERT_EQ(fields.elements.size(), 1u);
  EXPECT_EQ(fields.elements[0].str.rfind("pod-survivor:", 0), 0u);
  EXPECT_EQ(b->Read(), std::optional<std::string>("{\"type\":\"leave\",\"channel\":\"" + ch +
                                                  "\",\"humanId\":\"alice\"}"));
  EXPECT_TRUE(b->Quiet());
}

}  // namespace
