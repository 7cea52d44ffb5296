// What an operator relies on, against the real binary and real stores: readiness and gRPC
// health as stores go and come back, server reflection, and the drain on SIGTERM.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "tests/support/pod.h"
#include "tests/support/stores_suite.h"

namespace {

using namespace testsupport;

// A message may arrive in several slices, which are joined by length so that zero bytes survive.
// If the buffer cannot be dumped the result is empty.
std::string bytesOf(const grpc::ByteBuffer& buf) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buf.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// grpc.health.v1.Health/Check for the whole server ("" service) or one service, by hand: the
// request's field 1 is the service name, the answer's field 1 the status: 1 SERVING,
// 2 NOT_SERVING.
std::string healthStatus(int port, const std::string& service = "") {
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  // Bounds the wait on the queue below: a server that does not answer ends the call with an error
  // status after 5 s instead of hanging the test.
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  grpc::CompletionQueue cq;
  std::string body;
  // 0x0a is field 1 with a length-delimited value (1 << 3 | 2), then one length byte, then the
  // name: "pusher.PusherService" gives 0x0a 0x14 and 20 characters. One byte holds lengths up to
  // 127. For the whole server the field is left out, which protobuf reads as the empty string.
  if (!service.empty()) body = "\x0a" + std::string(1, static_cast<char>(service.size())) + service;
  grpc::Slice slice(body);
  grpc::ByteBuffer req(&slice, 1);
  auto call = stub.PrepareUnaryCall(&ctx, "/grpc.health.v1.Health/Check", req, &cq);
  call->StartCall();
  grpc::ByteBuffer res;
  grpc::Status st;
  // Only asks for the result; res and st are filled once the tag comes out of the queue.
  call->Finish(&res, &st, reinterpret_cast<void*>(1));
  void* tag = nullptr;
  bool ok = false;
  cq.Next(&tag, &ok);
  // gRPC requires a completion queue to be shut down and drained before it is destroyed.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  // A failed call keeps its code in the text, so a test can match "error 5:", which is NOT_FOUND,
  // for an unknown service.
  if (!st.ok()) return "error " + std::to_string(st.error_code()) + ": " + st.error_message();
  std::string b = bytesOf(res);
  // 0x08 is field 1 as a varint, and the byte after it is the status.
  if (b == "\x08\x01") return "SERVING";
  if (b == "\x08\x02") return "NOT_SERVING";
  return "unexpected answer of " + std::to_string(b.size()) + " bytes";
}

// One ServerReflectionInfo exchange asking for the list of services (field 7, empty text);
// the raw answer, which names each service.
std::string reflectionListServices(int port) {
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  grpc::CompletionQueue cq;
  void* tag = nullptr;
  bool ok = false;
  // A stream in both directions: each operation is followed by a Next, so one tag at a time is
  // outstanding and the queue's answer belongs to the step just started.
  auto call =
      stub.PrepareCall(&ctx, "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", &cq);
  call->StartCall(reinterpret_cast<void*>(1));
  cq.Next(&tag, &ok);
  // 0x3a is field 7 with a length-delimited value (7 << 3 | 2), and the zero is its length. The
  // explicit size 2 is needed because a C string would end before that zero.
  grpc::Slice list(std::string("\x3a\x00", 2));
  grpc::ByteBuffer req(&list, 1);
  call->Write(req, reinterpret_cast<void*>(2));
  cq.Next(&tag, &ok);
  grpc::ByteBuffer res;
  call->Read(&res, reinterpret_cast<void*>(3));
  cq.Next(&tag, &ok);
  // ok is false when the stream ended without a message; the result is then empty and the caller's
  // searches fail.
  std::string out = ok ? bytesOf(res) : "";
  // Closing our side tells the server that no more requests follow, so it can end the stream and
  // Finish can deliver the status.
  call->WritesDone(reinterpret_cast<void*>(4));
  cq.Next(&tag, &ok);
  grpc::Status st;
  call->Finish(&st, reinterpret_cast<void*>(5));
  cq.Next(&tag, &ok);
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  return out;
}

// Turns a thrown connection error into an empty answer, so a poll in Eventually counts it as "not
// yet" and tries again.
HttpAnswer get(int port, const std::string& path) {
  try {
    return HttpRequest("127.0.0.1", port, "GET", path);
  } catch (...) {
    return HttpAnswer{};
  }
}

// Stores of its own: this suite stops and starts them.
class Readiness : public StoresSuite {};

TEST_F(Readiness, FollowsTheStoresAndGrpcHealthAgrees) {
  Pod pod(*redisServer, *pg);
  ASSERT_TRUE(Eventually([&] { return get(pod.HttpPort(), "/ready").status == 200; }, 20s));
  EXPECT_EQ(get(pod.HttpPort(), "/ready").body, "ready\n");
  EXPECT_EQ(healthStatus(pod.GrpcPort()), "SERVING");
  EXPECT_EQ(healthStatus(pod.GrpcPort(), "pusher.PusherService"), "SERVING");
  // Comparing rfind from position 0 with 0 means "starts with". Code 5 is NOT_FOUND: a service the
  // server does not know is an error, not NOT_SERVING.
  EXPECT_EQ(healthStatus(pod.GrpcPort(), "no.such.Service").rfind("error 5:", 0), 0u);

  struct Case {
    const char* name;
    std::function<void()> stop, start;
    std::string reason;
  };
  // The reason is the whole body of /ready. Stopping Redis names two entries, since databases 4
  // and 5 are reported separately.
  const Case cases[] = {
      {"redis", [] { redisServer->Stop(); }, [] { redisServer->Start(); },
       "down: redis database 4, redis database 5\n"},
      {"postgresql", [] { pg->Stop(); }, [] { pg->Start(); }, "down: postgresql\n"},
  };
  // Each store is started and seen as ready again before the next one stops; otherwise the second
  // reason would name both.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.stop();
    // The change is noticed with a delay, so /ready is polled first; what follows is read once and
    // must already agree with it.
    EXPECT_TRUE(Eventually([&] { return get(pod.HttpPort(), "/ready").status == 503; }, 20s));
    EXPECT_EQ(get(pod.HttpPort(), "/ready").body, c.reason);
    EXPECT_EQ(healthStatus(pod.GrpcPort()), "NOT_SERVING");
    EXPECT_EQ(healthStatus(pod.GrpcPort(), "pusher.PusherService"), "NOT_SERVING");
    EXPECT_EQ(get(pod.HttpPort(), "/health").status, 200);  // liveness is not readiness
    c.start();
    EXPECT_TRUE(Eventually([&] { return get(pod.HttpPort(), "/ready").status == 200; }, 20s));
    EXPECT_EQ(healthStatus(pod.GrpcPort()), "SERVING");
    EXPECT_EQ(healthStatus(pod.GrpcPort(), "pusher.PusherService"), "SERVING");
  }
  EXPECT_EQ(get(pod.HttpPort(), "/ready").body, "ready\n");
  // HEAD is answered like GET, other methods such as POST are refused.
  EXPECT_EQ(HttpRequest("127.0.0.1", pod.HttpPort(), "HEAD", "/ready").status, 200);
  EXPECT_EQ(HttpRequest("127.0.0.1", pod.HttpPort(), "POST", "/ready").status, 405);
  EXPECT_EQ(pod.Stop(), std::optional<int>(0));
}

TEST_F(Readiness, ReflectionListsTheServices) {
  Pod pod(*redisServer, *pg);
  std::string listed = reflectionListServices(pod.GrpcPort());
  // The answer is undecoded protobuf, but strings stand in it as plain bytes, so a text search is
  // enough.
  EXPECT_NE(listed.find("pusher.PusherService"), std::string::npos) << listed;
  EXPECT_NE(listed.find("grpc.health.v1.Health"), std::string::npos) << listed;
  EXPECT_EQ(pod.Stop(), std::optional<int>(0));
}

class Drain : public StoresSuite {
 protected:
  // Clears sessions and presence left by an earlier test; the tests below count presence entries
  // and expect exact numbers.
  void SetUp() override { redisServer->FlushAll(); }

  // A client of `human` subscribed to the network's channel.
  static std::unique_ptr<WsClient> subscribed(const Pod& pod, const std::string& human,
                                              const std::string& channel) {
    auto c = pod.Connect(MakeSession(*redisServer, human));
    c->Send(R"({"type":"subscribe","channel":")" + channel + "\"}");
    // Waiting for the confirmation means the pod has the subscription before the test sends a
    // signal or counts entries. It is an EXPECT because the function returns a value, so a failed
    // client is still handed back.
    EXPECT_TRUE(c->ReadType("subscribed", 10s)) << human;
    return c;
  }
};

// A long drain: readiness, gRPC health and new upgrades turn away at once; the second signal
// sends every client still open away at once, each with 1001.
TEST_F(Drain, RefusesNewcomersAndASecondSignalHurries) {
  // With 600 s for three clients the closes are 200 s apart, far longer than the waits in this
  // test, so a later client can close in time only because of the second signal.
  Pod pod(*redisServer, *pg, "", {{"DRAIN_SECONDS", "600"}});
  std::vector<std::string> humans = {"human-a", "human-b", "human-c"};
  std::string net = MakeNetwork(*pg, "human-a", {"human-b", "human-c"});
  std::vector<std::unique_ptr<WsClient>> clients;
  for (const auto& h : humans) clients.push_back(subscribed(pod, h, "network:" + net));
  // Made before the signal, so the upgrade below carries a valid session and its refusal comes
  // from the drain, not from the token.
  std::string token = MakeSession(*redisServer, "human-a");

  // The line awaited next proves that the drain has begun and has counted all three clients; 600 s
  // is the 600000ms in it.
  pod.Proc().Signal(SIGTERM);
  ASSERT_TRUE(pod.Proc().WaitForLine("draining connections connections=3 period=600000ms"))
      << pod.Proc().Output();
  // The first goes at once, the next only after 200 s.
  ASSERT_TRUE(clients[0]->WaitClosed(10s));
  EXPECT_EQ(clients[0]->CloseCode(), 1001);
  EXPECT_EQ(clients[0]->CloseReason(), "going away");
  EXPECT_FALSE(clients[1]->WaitClosed(500ms)) << "the drain did not spread the closes";
  auto ready = get(pod.HttpPort(), "/ready");
  EXPECT_EQ(ready.status, 503);
  // The body says "draining", not a store that is down: both stores are still running.
  EXPECT_EQ(ready.body, "draining\n");
  EXPECT_EQ(get(pod.HttpPort(), "/health").status, 200);
  // The gRPC server still answers while draining, so a caller gets NOT_SERVING instead of a
  // refused connection.
  EXPECT_EQ(healthStatus(pod.GrpcPort()), "NOT_SERVING");
  // A complete WebSocket handshake, so nothing but the drain is left to refuse it.
  auto upgrade = HttpRequest("127.0.0.1", pod.HttpPort(), "GET", "/ws?token=" + token,
                             {{"Connection", "Upgrade"},
                              {"Upgrade", "websocket"},
                              {"Sec-WebSocket-Version", "13"},
                              {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
  EXPECT_EQ(upgrade.status, 503);
  EXPECT_EQ(upgrade.body, "draining\n");

  pod.Proc().Signal(SIGTERM);
  // Starts at 1 because the first client was closed before the second signal.
  for (size_t i = 1; i < clients.size(); ++i) {
    SCOPED_TRACE(humans[i]);
    ASSERT_TRUE(clients[i]->WaitClosed(10s));
    EXPECT_EQ(clients[i]->CloseCode(), 1001);
    EXPECT_EQ(clients[i]->CloseReason(), "going away");
  }
  // Ending within 30 s with code 0 shows that the 600 s period was cut short and the exit was
  // still an orderly one.
  ASSERT_EQ(pod.Proc().Wait(30s), std::optional<int>(0)) << pod.Proc().Output();
  EXPECT_EQ(pod.Proc().CountLines("second signal: closing the remaining connections at once"), 1);
  // Three, not two: the client closed by the first signal went through the same disconnect path.
  EXPECT_EQ(pod.Proc().CountLines("websocket disconnected"), 3);
  EXPECT_EQ(pod.Proc().CountLines("shutdown complete"), 1);
  // No presence key may outlive its clients, even on the hurried path.
  EXPECT_EQ(redisServer->Command(5, {"KEYS", "pusher:ch:*"}).elements.size(), 0u);
}

// Every client of the draining pod gets 1001 through the normal disconnect path: another pod's
// client hears each leave and none of the pod's presence entries is left.
TEST_F(Drain, EveryClientGoesAwayAndTheOtherPodHearsEveryLeave) {
  // A UTS namespace gives a process its own host name. The two pods need different names because
  // presence fields begin with the pod's name, and that is how the last checks tell whose entry is
  // left.
  if (!CanUnshareUts()) GTEST_SKIP() << "needs permission to make UTS namespaces";
  const std::string staysName = UniqueName("stays");
  Pod stays(*redisServer, *pg, staysName);
  // Two seconds for five clients, spread as in the test above, is one close about every 400 ms.
  Pod leaves(*redisServer, *pg, UniqueName("leaves"), {{"DRAIN_SECONDS", "2"}});
  std::vector<std::string> humans = {"human-1", "human-2", "human-3", "human-4", "human-5"};
  std::string net = MakeNetwork(*pg, "human-obs", humans);
  std::string channel = "network:" + net;
  auto observer = subscribed(stays, "human-obs", channel);
  std::vector<std::unique_ptr<WsClient>> clients;
  for (const auto& h : humans) {
    clients.push_back(subscribed(leaves, h, channel));
    // Reading each join before the next client connects shows that presence has reached the other
    // pod, so the count below is settled.
    auto join = observer->ReadType("join", 10s);
    ASSERT_TRUE(join);
  }
  std::string key = "pusher:ch:" + channel + ":conns";
  // Five clients on the leaving pod and the observer on the other.
  ASSERT_EQ(redisServer->Command(5, {"HLEN", key}).integer, 6);

  leaves.Proc().Signal(SIGTERM);
  for (size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(humans[i]);
    ASSERT_TRUE(clients[i]->WaitClosed(20s));
    EXPECT_EQ(clients[i]->CloseCode(), 1001);
    EXPECT_EQ(clients[i]->CloseReason(), "going away");
  }
  // A set, because the leaves need not come in the order of the closes. A repeated leave adds
  // nothing and so cannot end the loop early.
  std::set<std::string> left;
  while (left.size() < humans.size()) {
    auto leave = observer->ReadType("leave", 20s);
    ASSERT_TRUE(leave) << left.size() << " leaves heard";
    left.insert(std::string(leave->at("humanId").as_string()));
  }
  EXPECT_EQ(left, std::set<std::string>(humans.begin(), humans.end()));
  // Waiting for the exit comes before reading the presence fields, so the pod has finished its
  // clean-up by then.
  ASSERT_EQ(leaves.Proc().Wait(30s), std::optional<int>(0)) << leaves.Proc().Output();
  EXPECT_EQ(leaves.Proc().CountLines("websocket disconnected"), 5);
  // The period was long enough for each client, so nothing was cut off at the end.
  EXPECT_EQ(leaves.Proc().CountLines("drain ended with connections still open"), 0);
  auto fields = redisServer->Command(5, {"HKEYS", key});
  // The one field left belongs to the observer, and its prefix is the name of the pod that stays.
  ASSERT_EQ(fields.elements.size(), 1u);
  EXPECT_TRUE(fields.elements[0].str.starts_with(staysName + ":")) << fields.elements[0].str;
  EXPECT_TRUE(observer->Quiet(300ms));  // no leave twice
  EXPECT_EQ(stays.Stop(), std::optional<int>(0));
}

// One scrape of /metrics, read by the prometheus_client parser: every sample by
// "name{label=value,...}" (labels sorted), and the type each family was declared with.
struct Scrape {
  std::map<std::string, double> samples;
  std::map<std::string, std::string> types;  // family name -> its type
  // A missing sample is -1, so comparing with 0 also proves that the series is exported. For a
  // difference between two scrapes the counter must be there from the start: one that first
  // appears at 2 would give 3. Missing in both gives 0.
  double at(const std::string& key) const {
    auto it = samples.find(key);
    return it == samples.end() ? -1 : it->second;
  }
};

Scrape scrape(int port) {
  auto res = HttpRequest("127.0.0.1", port, "GET", "/metrics");
  EXPECT_EQ(res.status, 200);
  // The exact type of the Prometheus text format, version included, since a scraper chooses its
  // parser by it.
  EXPECT_EQ(res.headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8");
  // The process id keeps test runs going on at the same time from sharing a file.
  std::string path = "/tmp/pusher-metrics-" + std::to_string(getpid()) + ".txt";
  {
    // The inner block closes the stream, which flushes it, before the parser opens the file.
    std::ofstream out(path);
    out << res.body;
  }
  Process parser(
      {"/usr/bin/python3", std::string(PUSHER_SOURCE_DIR) + "/tests/ops/parse_metrics.py", path},
      {});
  // A non-zero exit of the parser fails the test, so each scrape also checks that the page is well
  // formed.
  EXPECT_EQ(parser.Wait(30s), std::optional<int>(0)) << parser.Output() << res.body;
  std::remove(path.c_str());
  Scrape s;
  std::istringstream lines(parser.Output());
  std::string type, family, key;
  double value;
  // Reads four fields separated by blanks: type, family, key, value. The script must therefore
  // print keys without blanks, since the loop stops at the first entry that does not fit.
  while (lines >> type >> family >> key >> value) {
    s.samples[key] = value;
    s.types[family] = type;
  }
  return s;
}

class Metrics : public StoresSuite {};

// The values move as connections and messages do, and come back down when they go.
TEST_F(Metrics, MoveWithConnectionsAndMessages) {
  Pod pod(*redisServer, *pg);
  // Taken before anyone connects; the counters below are compared with it, so the test does not
  // depend on what start-up counted.
  Scrape before = scrape(pod.HttpPort());
  ASSERT_FALSE(before.samples.empty());
  EXPECT_EQ(before.types["pusher_build_info"], "gauge");
  EXPECT_EQ(before.types["pusher_connections_accepted"], "counter");  // the parser drops _total
  EXPECT_EQ(before.at("pusher_connections_open{}"), 0);
  EXPECT_EQ(before.at("pusher_ready{}"), 1);
  bool versioned = false;
  // The version is not known here, so the series is found by its first label and its value 1.
  for (const auto& [k, v] : before.samples) {
    if (k.starts_with("pusher_build_info{version=") && v == 1) versioned = true;
  }
  EXPECT_TRUE(versioned);
  // These queues must be exported while they are still empty; a missing one would be -1 and fail.
  for (const char* q : {"subscribe", "unsubscribe", "broadcast", "disconnect", "remote"}) {
    EXPECT_EQ(before.at(std::string("pusher_hub_queue_depth{queue=") + q + "}"), 0) << q;
  }

  std::string net = MakeNetwork(*pg, "human-a", {"human-b"});
  std::string channel = "network:" + net;
  auto a = pod.Connect(MakeSession(*redisServer, "human-a"));
  auto b = pod.Connect(MakeSession(*redisServer, "human-b"));
  for (auto* c : {a.get(), b.get()}) {
    c->Send(R"({"type":"subscribe","channel":")" + channel + "\"}");
    ASSERT_TRUE(c->ReadType("subscribed", 10s));
  }
  // The message counts once as received and once as sent: b gets it, and no copy goes back to a.
  a->Send(R"({"type":"message","channel":")" + channel + R"(","payload":{"n":1}})");
  ASSERT_TRUE(b->ReadType("message", 10s));
  // Text that is not JSON counts as malformed, whereas the valid JSON with type "dance" further
  // down counts as type unknown. Both are answered with an error, which makes the two errors sent.
  a->Send("not json");
  ASSERT_TRUE(a->ReadType("error", 10s));
  a->Send(R"({"type":"dance","channel":"x"})");
  ASSERT_TRUE(a->ReadType("error", 10s));
  // No token and an unknown token both give 401; only the reason label of the counter tells them
  // apart.
  EXPECT_EQ(HttpRequest("127.0.0.1", pod.HttpPort(), "GET", "/ws").status, 401);
  EXPECT_EQ(HttpRequest("127.0.0.1", pod.HttpPort(), "GET", "/ws?token=nobody").status, 401);
  // This health call is what the grpc_calls_total check at the end of the block counts.
  EXPECT_EQ(healthStatus(pod.GrpcPort()), "SERVING");

  // Each request above was answered before this scrape, so its counter has moved already.
  Scrape during = scrape(pod.HttpPort());
  auto delta = [&](const std::string& key) { return during.at(key) - before.at(key); };
  EXPECT_EQ(during.at("pusher_connections_open{}"), 2);
  EXPECT_EQ(delta("pusher_connections_accepted_total{}"), 2);
  EXPECT_EQ(delta("pusher_connections_refused_total{reason=token_required}"), 1);
  EXPECT_EQ(delta("pusher_connections_refused_total{reason=unauthorized}"), 1);
  EXPECT_EQ(delta("pusher_connections_refused_total{reason=bad_handshake}"), 0);
  EXPECT_EQ(delta("pusher_client_messages_total{type=subscribe}"), 2);
  EXPECT_EQ(delta("pusher_client_messages_total{type=message}"), 1);
  EXPECT_EQ(delta("pusher_client_messages_total{type=unknown}"), 1);
  EXPECT_EQ(delta("pusher_client_messages_malformed_total{}"), 1);
  EXPECT_EQ(delta("pusher_server_messages_sent_total{type=subscribed}"), 2);
  EXPECT_EQ(delta("pusher_server_messages_sent_total{type=message}"), 1);
  EXPECT_EQ(delta("pusher_server_messages_sent_total{type=error}"), 2);
  // Two subscribed, one message and two errors make five. Joins that a subscriber hears may add to
  // it, hence "at least".
  EXPECT_GE(delta("pusher_deliveries_total{}"), 5);
  EXPECT_EQ(during.at("pusher_channels{}"), 1);
  EXPECT_EQ(during.at("pusher_subscriptions{}"), 2);
  // Store latencies: a histogram per store and operation, and its errors beside it.
  EXPECT_EQ(during.types["pusher_store_command_duration_seconds"], "histogram");
  EXPECT_GE(during.at("pusher_store_command_duration_seconds_count{operation=HSET,store=redis}"),
            2);
  // Histogram buckets are cumulative, so the +Inf bucket must equal the count.
  EXPECT_EQ(
      during.at("pusher_store_command_duration_seconds_bucket{le=+Inf,operation=HSET,store=redis}"),
      during.at("pusher_store_command_duration_seconds_count{operation=HSET,store=redis}"));
  EXPECT_GE(
      during.at("pusher_store_command_duration_seconds_count{operation=select,store=postgresql}"),
      2);
  EXPECT_EQ(during.at("pusher_store_errors_total{operation=HSET,store=redis}"), 0);
  EXPECT_GE(during.at("pusher_grpc_calls_total{code=OK,method=/grpc.health.v1.Health/Check}"), 1);

  a->Close();
  b->Close();
  // Closing is handled by the pod after Close returns, so the gauges are polled until all three
  // are back at 0.
  ASSERT_TRUE(Eventually(
      [&] {
        Scrape after = scrape(pod.HttpPort());
        return after.at("pusher_connections_open{}") == 0 &&
               after.at("pusher_subscriptions{}") == 0 && after.at("pusher_channels{}") == 0;
      },
      20s));

  // A store that fails shows in the errors: the session look-up's GET.
  redisServer->Stop();
  // With Redis down the answer is the same 401 as for an unknown token, so the error counter is
  // what shows the difference.
  EXPECT_EQ(HttpRequest("127.0.0.1", pod.HttpPort(), "GET", "/ws?token=whatever").status, 401);
  Scrape down = scrape(pod.HttpPort());
  EXPECT_GE(down.at("pusher_store_errors_total{operation=GET,store=redis}"), 1);
  // Started again before the pod stops, so that its shutdown has the store to work with.
  redisServer->Start();
  EXPECT_EQ(pod.Stop(), std::optional<int>(0));
}

// The local stack checks its ports and store addresses before it builds anything, and names
// what is taken and the variable that moves it.
class LocalStack : public Metrics {};  // the same stores, to be in the way

TEST_F(LocalStack, DevScriptNamesWhatIsTakenBeforeBuilding) {
  const int heldPort = FreePort();
  // The descriptor keeps the port taken until the close at the end; the HTTP and gRPC cases both
  // need it.
  int fd = HoldPort(heldPort);
  const std::string build = "/tmp/pusher-dev-check-" + std::to_string(getpid());
  // Settings that should pass, with fresh ports for each case, so that the one changed variable is
  // the only thing in the way. The Redis address stays within loopback, with a last part from 1 to
  // 250: process id 1234 gives 234 + 1, or 127.91.0.235.
  auto goodEnv = [&] {
    return std::map<std::string, std::string>{
        {"PORT", std::to_string(FreePort())},
        {"GRPC_PORT", std::to_string(FreePort())},
        {"DEV_REDIS_HOST", "127.91.0." + std::to_string(1 + getpid() % 250)},
        {"DEV_PG_PORT", std::to_string(FreePort())},
        {"DEMO_PORT", std::to_string(FreePort())},
        {"BUILD_DIR", build},
    };
  };
  struct Case {
    const char* name;
    std::map<std::string, std::string> change;
    std::string line;
  };
  const std::string held = std::to_string(heldPort);
  // The first four cases meet a port or address that is really in use, two of them held by this
  // suite's own stores. The last must be refused as a whole, not read as 80.
  const Case cases[] = {
      {"HTTP port",
       {{"PORT", held}},
       "HTTP port " + held + " is taken by another program; choose another with PORT=..."},
      {"gRPC port",
       {{"GRPC_PORT", held}},
       "gRPC port " + held + " is taken by another program; choose another with GRPC_PORT=..."},
      {"someone else's Redis",
       {{"DEV_REDIS_HOST", redisServer->Host()}},
       "Redis address " + redisServer->Host() +
           ":6379 is taken by another program; choose another with DEV_REDIS_HOST=..."},
      {"someone else's PostgreSQL",
       {{"DEV_PG_PORT", std::to_string(pg->Port())}},
       "PostgreSQL port " + std::to_string(pg->Port()) +
           " is taken by another program; choose another with DEV_PG_PORT=..."},
      {"a port that is not one",
       {{"PORT", "80x"}},
       "PORT=\"80x\" is not a port number from 1 to 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = goodEnv();
    for (const auto& [k, v] : c.change) env[k] = v;
    // The script runs as a real process with just the case's variable replaced, so the check
    // covers its exit code and what it prints.
    Process dev({"/bin/bash", std::string(PUSHER_SOURCE_DIR) + "/scripts/dev"}, env, true);
    ASSERT_EQ(dev.Wait(60s), std::optional<int>(1)) << dev.Output();
    // Exactly one line, so the script neither repeats the message nor reports it for another
    // variable.
    EXPECT_EQ(dev.CountLines("scripts/dev: " + c.line), 1) << dev.Output();
    EXPECT_EQ(dev.CountLines("Demo:"), 0);
    // BUILD_DIR did not exist beforehand, so its absence shows that the script gave up before it
    // built anything.
    EXPECT_FALSE(std::filesystem::exists(build)) << "it built";
  }
  close(fd);
}

}  // namespace
