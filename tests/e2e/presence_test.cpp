// The gRPC presence query and pod liveness, against the real binary with a real gRPC client.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <set>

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
  redis::Options opts;
  opts.addr = redisServer.Addr();
  opts.db = 5;
  auto sub = redis::Client(opts).PSubscribe("pusher:events:*");
  ASSERT_TRUE(Eventually([&] { return sub->Active(); }));

  doomed.Kill();
  // The key expires within 60 s; the survivor's next pass, at most 60 s later, cleans up.
  ASSERT_TRUE(survivor.Proc().WaitForLine("INFO cleaning up stale pod podId=pod-doomed", 150s))
      << survivor.Proc().Output();
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 10s);
  auto event = sub->Receive(ctx);
  cancel();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->channel, "pusher:events:" + ch);
  EXPECT_EQ(event->payload,
            "{\"type\":\"leave\",\"humanId\":\"alice\",\"podId\":\"pod-survivor\"}");
  auto fields = redisServer.Command(5, {"HKEYS", "pusher:ch:" + ch + ":conns"});
  ASSERT_EQ(fields.elements.size(), 1u);
  EXPECT_EQ(fields.elements[0].str.rfind("pod-survivor:", 0), 0u);
  EXPECT_EQ(b->Read(), std::optional<std::string>("{\"type\":\"leave\",\"channel\":\"" + ch +
                                                  "\",\"humanId\":\"alice\"}"));
  EXPECT_TRUE(b->Quiet());
}

}  // namespace
