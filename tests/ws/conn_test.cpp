// The client connection and the WebSocket endpoint over loopback sockets, with a real WebSocket
// client, the real HTTP server and the real hub. Only the session and membership look-ups are
// fakes, so that no store is needed.
#include "internal/ws/conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/auth/service.h"
#include "internal/authz/authorizer.h"
#include "internal/core/log.h"
#include "internal/endpoint/ws_endpoint.h"
#include "internal/http/server.h"
#include "internal/hub/hub.h"
#include "internal/metrics/metrics.h"
#include "internal/ws/handshake.h"
#include "tests/support/endpoint.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/ws_client.h"

namespace pusher {

// Starts a connection's writer and reader one at a time.
class ConnTestAccess {
 public:
  static void StartWriter(Conn& conn) { conn.startWriter(); }
  static void StartReader(Conn& conn, Hub& hub, Conn::Ended onEnded) {
    conn.startReader(hub, std::move(onEnded));
  }
  // What Start does first: names the hub a slow client's queue is let go of on.
  static void NameHub(Conn& conn, Hub& hub) { conn.disposer.store(&hub); }
  // Whether what was posted to the connection's executor before has run, within `limit`.
  static bool Settled(Conn& conn, std::chrono::milliseconds limit) {
    auto ran = std::make_shared<std::promise<void>>();
    auto future = ran->get_future();
    boost::asio::post(conn.ex, [ran] { ran->set_value(); });
    return future.wait_for(limit) == std::future_status::ready;
  }
};

}  // namespace pusher

namespace {

using pusher::ConnTestAccess;

namespace asio = boost::asio;
namespace bh = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::WsClient;

// Every log line, DEBUG included, for as long as it lives.
using testsupport::LogCapture;

class FakeAuth : public auth::AuthService {
 public:
  bool IsSystemAdmin(const core::Context&, std::string_view) override { return false; }
  core::Status RequestSignInCode(const core::Context&, std::string_view) override {
    return core::Fail("not used");
  }
  core::Result<std::string> VerifySignInCode(const core::Context&, std::string_view,
                                             std::string_view, std::string_view) override {
    return core::Fail("not used");
  }
  core::Result<auth::Session> GetSession(const core::Context&, std::string_view token) override {
    if (token == "sess-alice") return auth::Session{"alice@example.com", "alice"};
    return core::Fail(auth::ErrSessionNotFound);
  }
  core::Status ExtendSession(const core::Context&, std::string_view) override {
    return core::Fail("not used");
  }
  core::Status SignOut(const core::Context&, std::string_view) override {
    return core::Fail("not used");
  }
};

// One raw request on a fresh connection, and its answer read within a time limit.
std::optional<bh::response<bh::string_body>> Exchange(uint16_t port, const std::string& raw,
                                                      bool head) {
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(sock, asio::buffer(raw));
  boost::beast::flat_buffer buf;
  bh::response_parser<bh::string_body> parser;
  parser.skip(head);
  bool done = false;
  error_code result;
  bh::async_read(sock, buf, parser, [&](error_code ec, size_t) {
    done = true;
    result = ec;
  });
  io.run_for(5s);
  if (!done || result) return std::nullopt;
  return parser.release();
}

// A string member of a JSON object, or "" when it is missing or not a string.
std::string Str(const boost::json::object& obj, const char* key) {
  auto* v = obj.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : "";
}

// The value of `key=` in a log line.
std::string Attr(const std::string& line, const std::string& key) {
  auto at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  auto end = line.find_first_of(" \n", at);
  return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The hub with a bridge whose subscribes the test completes by hand, so that remote events can
// be made to arrive while a subscribe's presence list is on its way.
class HeldBridge : public pusher::HubBridge {
 public:
  void StartSubscribe(std::string_view, std::string_view, std::string_view,
                      std::function<void(SubscribeOutcome)> done) override {
    std::lock_guard lock(mu);
    held.push_back(std::move(done));
  }
  void StartUnsubscribe(std::string_view, std::string_view, std::string_view,
                        std::function<void(UnsubscribeOutcome)> done) override {
    done(UnsubscribeOutcome{{}, false});
  }
  void StartBroadcast(std::string_view, std::string_view, const pusher::CompactJson&,
                      std::function<void()> done) override {
    done();
  }
  size_t Held() {
    std::lock_guard lock(mu);
    return held.size();
  }
  void Complete(SubscribeOutcome outcome) {
    std::function<void(SubscribeOutcome)> done;
    {
      std::lock_guard lock(mu);
      done = std::move(held.front());
      held.erase(held.begin());
    }
    done(std::move(outcome));
  }

 private:
  std::mutex mu;
  std::vector<std::function<void(SubscribeOutcome)>> held;
};

class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http::Router router;
    router.Handle("GET /ws", [s = server.get()](http::ResponseWriter& w, http::Request& r) {
      return s->HandleWebSocket(w, r);
    });
    web = std::make_unique<http::HttpServer>(io, std::move(router));
    auto listening = web->Listen("127.0.0.1:0");
    ASSERT_TRUE(listening) << listening.error().Text();
    port = web->Port();
    for (int i = 0; i < 3; ++i) threads.emplace_back([this] { io.run(); });
    serving = std::thread([this] { (void)web->Serve(); });
    hubThread = std::thread([this] { hub.Run(root.first); });
  }

  void TearDown() override {
    web->Shutdown();
    serving.join();
    root.second();
    hubThread.join();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }

  std::unique_ptr<WsClient> Connect(const std::map<std::string, std::string>& headers = {}) {
    return std::make_unique<WsClient>("127.0.0.1", port, "/ws?token=sess-alice", headers);
  }

  // Without a bridge and with nobody a member of anything; or, with `held`, everybody a member
  // and presence answered when the test says so.
  explicit EndpointTest(bool withHeldBridge = false)
      : hub(withHeldBridge ? &held : nullptr, withHeldBridge ? &members : &strangers) {}

  LogCapture logs{core::log::Level::debug};
  // First, so that the hub (which may still hold connections) goes before it.
  asio::io_context io;
  FakeAuth auth;
  pusher::Authorizer strangers{[](const core::Context&, std::string_view, std::string_view) {
    return core::Result<bool>(false);
  }};
  pusher::Authorizer members{[](const core::Context&, std::string_view, std::string_view) {
    return core::Result<bool>(true);
  }};
  HeldBridge held;
  pusher::Hub hub;
  std::unique_ptr<pusher::Server> server = testsupport::NewServerOverAuth(&hub, nullptr, &auth);
  std::pair<core::Context, core::CancelFunc> root = core::WithCancel(core::Context::Background());
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  std::unique_ptr<http::HttpServer> web;
  std::thread serving;
  std::thread hubThread;
  uint16_t port = 0;
};

TEST_F(EndpointTest, AnswersBeforeAndAtTheUpgrade) {
  const std::string sampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string connection = "Connection: Upgrade\r\n", upgrade = "Upgrade: websocket\r\n",
                    version = "Sec-WebSocket-Version: 13\r\n",
                    key = "Sec-WebSocket-Key: " + sampleKey + "\r\n";
  const std::string handshake = connection + upgrade + version + key;
  const std::string valid = "/ws?token=sess-alice";
  struct Case {
    std::string name, method, target, httpVersion, headers;
    int status;
    std::string body;  // checked when not empty
    std::string hintName, hintValue;
    bool logged;
  };
  const Case cases[] = {
      {"no token", "GET", "/ws", "1.1", handshake, 401, "token required\n", "", "", false},
      {"no token, no upgrade", "GET", "/ws", "1.1", "", 401, "token required\n", "", "", false},
      {"empty token", "GET", "/ws?token=", "1.1", handshake, 401, "token required\n", "", "",
       false},
      {"first token empty", "GET", "/ws?token=&token=sess-alice", "1.1", handshake, 401,
       "token required\n", "", "", false},
      {"unknown token", "GET", "/ws?token=nope", "1.1", handshake, 401, "unauthorized\n", "", "",
       false},
      {"unknown token, no upgrade", "GET", "/ws?token=nope", "1.1", "", 401, "unauthorized\n", "",
       "", false},
      {"POST", "POST", valid, "1.1", handshake, 405, "method not allowed\n", "Allow", "GET, HEAD",
       false},
      {"plain GET", "GET", valid, "1.1", "", 426, "", "Upgrade", "websocket", true},
      {"HTTP/1.0", "GET", valid, "1.0", handshake, 426, "", "Upgrade", "websocket", true},
      {"Connection without upgrade", "GET", valid, "1.1",
       "Connection: keep-alive\r\n" + upgrade + version + key, 426, "", "Upgrade", "websocket",
       true},
      {"Upgrade to another protocol", "GET", valid, "1.1",
       connection + "Upgrade: h2c\r\n" + version + key, 426, "", "Upgrade", "websocket", true},
      {"HEAD", "HEAD", valid, "1.1", handshake, 405, "", "Allow", "GET", true},
      {"no key", "GET", valid, "1.1", connection + upgrade + version, 400, "", "", "", true},
      {"key not base64", "GET", valid, "1.1",
       connection + upgrade + version + "Sec-WebSocket-Key: not a key, not at all!!\r\n", 400, "",
       "", "", true},
      {"key of 15 bytes", "GET", valid, "1.1",
       connection + upgrade + version + "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAA\r\n", 400, "", "",
       "", true},
      {"key repeated", "GET", valid, "1.1", handshake + key, 400, "", "", "", true},
      {"version 8", "GET", valid, "1.1",
       connection + upgrade + "Sec-WebSocket-Version: 8\r\n" + key, 400, "",
       "Sec-WebSocket-Version", "13", true},
      {"percent-encoded token", "GET", "/ws?token=sess%2Dalice", "1.1", handshake, 101, "", "", "",
       false},
      {"first of two tokens", "GET", "/ws?token=sess-alice&token=nope", "1.1", handshake, 101, "",
       "", "", false},
      {"token lists and letter case", "GET", valid, "1.1",
       "Connection: keep-alive, upgrade\r\nUpgrade: WebSocket\r\n" + version + key, 101, "", "", "",
       false},
  };
  size_t refusals = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string raw = c.method + " " + c.target + " HTTP/" + c.httpVersion +
                      "\r\nHost: 127.0.0.1\r\n" + c.headers + "\r\n";
    auto res = Exchange(port, raw, c.method == "HEAD");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(res->body(), c.body);
    }
    if (!c.hintName.empty()) {
      EXPECT_EQ((*res)[c.hintName], c.hintValue);
    }
    if (c.status == 101) {
      EXPECT_EQ((*res)["Sec-WebSocket-Accept"], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    }
    if (c.logged) {
      ++refusals;
      ASSERT_TRUE(Eventually([&] { return logs.Count("websocket accept failed") == refusals; }));
      auto line = logs.Matching("ERROR websocket accept failed").back();
      // The client is told in plain text what the log says.
      if (c.method != "HEAD") {
        ASSERT_GT(res->body().size(), 1u);
        EXPECT_EQ(res->body().back(), '\n');
        std::string text = res->body().substr(0, res->body().size() - 1);
        EXPECT_NE(line.find("error=\"" + text + "\""), std::string::npos) << line;
      }
    } else {
      EXPECT_EQ(logs.Count("websocket accept failed"), refusals);
    }
  }
  // Every 101 above became a connection, and ended when its client went.
  EXPECT_TRUE(Eventually([&] { return logs.Count("INFO websocket disconnected") == 3; }));
  EXPECT_EQ(logs.Count("websocket accept failed"), refusals);
}

TEST_F(EndpointTest, AcceptsAnyOriginAndNegotiatesNoExtensionOrSubprotocol) {
  auto plain = Connect();
  auto offered =
      Connect({{"Origin", "https://elsewhere.example"},
               {"Sec-WebSocket-Protocol", "chat, superchat"},
               {"Sec-WebSocket-Extensions", "permessage-deflate; client_max_window_bits"}});
  EXPECT_EQ(offered->ResponseHeader("Sec-WebSocket-Protocol"), "");
  EXPECT_EQ(offered->ResponseHeader("Sec-WebSocket-Extensions"), "");
  for (auto* client : {plain.get(), offered.get()}) {
    client->Send("{}");
    auto reply = client->ReadJson();
    ASSERT_TRUE(reply);
    EXPECT_EQ(Str(*reply, "message"), "unknown message type: ");
  }
}

TEST_F(EndpointTest, PingsAreAnsweredWithPongs) {
  asio::io_context clientIo;
  boost::beast::websocket::stream<tcp::socket> ws(clientIo);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ws.handshake("127.0.0.1", "/ws?token=sess-alice");
  std::string pong;
  ws.control_callback(
      [&](boost::beast::websocket::frame_type kind, boost::beast::string_view data) {
        if (kind == boost::beast::websocket::frame_type::pong) pong = std::string(data);
      });
  ws.ping("are you there");
  // The pong is seen while reading; the answer to this message ends the read.
  ws.write(asio::buffer(std::string("{}")));
  boost::beast::flat_buffer buf;
  bool read = false;
  ws.async_read(buf, [&](error_code ec, size_t) { read = !ec; });
  clientIo.run_for(5s);
  EXPECT_TRUE(read);
  EXPECT_EQ(pong, "are you there");
}

TEST_F(EndpointTest, EachConnectionGetsItsOwnIdAndLogsOpenAndEndOnce) {
  auto first = Connect();
  auto second = Connect();
  ASSERT_TRUE(Eventually([&] { return logs.Count("INFO websocket connected") == 2; }));
  std::vector<std::string> ids;
  const std::regex uuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& line : logs.Matching("INFO websocket connected")) {
    ids.push_back(Attr(line, "connId"));
    EXPECT_TRUE(std::regex_match(ids.back(), uuidV4)) << ids.back();
    EXPECT_EQ(Attr(line, "humanId"), "alice");
  }
  EXPECT_NE(ids[0], ids[1]);

  first->Close();  // a closing handshake
  second.reset();  // the socket just goes
  ASSERT_TRUE(Eventually([&] { return logs.Count("INFO websocket disconnected") == 2; }));
  for (const auto& id : ids) {
    EXPECT_EQ(logs.Count("websocket connected connId=" + id + " humanId=alice"), 1u);
    EXPECT_EQ(logs.Count("websocket disconnected connId=" + id + " humanId=alice"), 1u);
  }
}

TEST_F(EndpointTest, MalformedMessagesAreAnsweredAndTheConnectionStaysOpen) {
  struct Case {
    std::string message;
    bool binary;
    std::string error;
  };
  const Case cases[] = {
      {"", false, "invalid message format"},
      {"[1]", false, "invalid message format"},
      {R"({"type":1})", false, "invalid message format"},
      {R"({"type":"subscribe","channel":"network:n1"} x)", false, "invalid message format"},
      {"not json", true, "invalid message format"},
      {"null", false, "unknown message type: "},
      {R"({"type":"Subscribe","channel":"network:n1"})", false, "unknown message type: Subscribe"},
      {R"({"type":"subscribe"})", false, "channel is required"},
      {R"({"type":"unsubscribe","channel":""})", false, "channel is required"},
      {R"({"type":"message","payload":{}})", true, "channel is required"},
  };
  auto client = Connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    c.binary ? client->SendBinary(c.message) : client->Send(c.message);
    auto reply = client->ReadJson();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->size(), 2u);
    EXPECT_EQ(Str(*reply, "type"), "error");
    EXPECT_EQ(Str(*reply, "message"), c.error);
  }
  // Still open, and requests still reach the hub, which refuses this one.
  client->Send(R"({"Type":"subscribe","CHANNEL":"network:n1"})");
  auto reply = client->ReadJson();
  ASSERT_TRUE(reply);
  EXPECT_EQ(Str(*reply, "type"), "error");
  EXPECT_EQ(Str(*reply, "channel"), "network:n1");
  EXPECT_EQ(Str(*reply, "message"), "unauthorized");
}

TEST_F(EndpointTest, MessagesUpToTheLimitAreReadAndLongerOnesClose) {
  auto padded = [](size_t size) {
    std::string head = R"({"type":"big","pad":")", tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
  };
  for (size_t tooBig : {pusher::readLimit + 1, size_t(1) << 20}) {
    SCOPED_TRACE(tooBig);
    auto client = Connect();
    client->Send(padded(pusher::readLimit));
    auto reply = client->ReadJson();
    ASSERT_TRUE(reply);
    EXPECT_EQ(Str(*reply, "message"), "unknown message type: big");

    client->Send(padded(tooBig));
    ASSERT_TRUE(client->WaitClosed());
    EXPECT_EQ(client->CloseCode(), 1009);
    EXPECT_EQ(client->CloseReason(), "read limited at 32769 bytes");
  }
  EXPECT_TRUE(Eventually([&] { return logs.Count("INFO websocket disconnected") == 2; }));
  EXPECT_EQ(logs.Count("DEBUG websocket read error"), 2u);
  EXPECT_EQ(logs.Count("error=\"read limited at 32769 bytes\""), 2u);
}

class HubRaceTest : public EndpointTest {
 protected:
  HubRaceTest() : EndpointTest(true) {}
  // Hands the hub a remote event and waits until the hub has taken it.
  void Remote(const std::string& type, const std::string& humanID) {
    ASSERT_TRUE(hub.QueueRemoteEvent(
        root.first,
        pusher::remoteEvent{"network:n1", pusher::redisEvent{type, humanID, "pod-b", {}}}));
    ASSERT_TRUE(Eventually([&] { return hub.QueueDepths()[4] == 0; }));
  }
};

// Joins and leaves that other pods publish after a subscribe's presence list was read, but that
// reach this pod before the subscribe is recorded, still reach the new member; those its list
// already shows do not come again.
TEST_F(HubRaceTest, RemoteJoinsAndLeavesDuringASubscribeReachTheNewMember) {
  auto client = Connect();
  WsClient& c = *client;
  c.Send(R"({"type":"subscribe","channel":"network:n1"})");
  ASSERT_TRUE(Eventually([&] { return held.Held() == 1; }));
  Remote("join", "carol");  // already in the list
  Remote("join", "bob");    // not in it
  Remote("leave", "carol");
  Remote("leave", "dave");  // never seen
  Remote("message", "bob");
  held.Complete(
      pusher::HubBridge::SubscribeOutcome{std::vector<std::string>{"alice", "carol"}, true});

  auto subscribed = c.ReadType("subscribed");
  ASSERT_TRUE(subscribed);
  EXPECT_EQ(boost::json::serialize((*subscribed)["presence"]), R"(["alice","carol"])");
  std::vector<std::string> after;
  for (int i = 0; i < 2; ++i) {
    auto m = c.ReadJson();
    ASSERT_TRUE(m);
    after.push_back(Str(*m, "type") + " " + Str(*m, "humanId"));
  }
  EXPECT_EQ(after, (std::vector<std::string>{"join bob", "leave carol"}));
  // Nothing else came first: the answer to this is next.
  c.Send(R"({"type":"nope","channel":"network:n1"})");
  auto next = c.ReadJson();
  ASSERT_TRUE(next);
  EXPECT_EQ(Str(*next, "type"), "error");

  // Once recorded, remote events go to the member as they come, and nothing is kept for it.
  Remote("join", "erin");
  auto live = c.ReadJson();
  ASSERT_TRUE(live);
  EXPECT_EQ(Str(*live, "type") + " " + Str(*live, "humanId"), "join erin");
}

// A member that subscribes again to a channel it holds hears other pods' joins and leaves live
// while that subscribe is slow: its answer brings none of them again, and its presence list
// shows what they left, though the list was read before them.
TEST_F(HubRaceTest, RepeatedSubscribeReplaysNothingTheMemberHeardLive) {
  auto client = Connect();
  WsClient& c = *client;
  c.Send(R"({"type":"subscribe","channel":"network:n1"})");
  ASSERT_TRUE(Eventually([&] { return held.Held() == 1; }));
  held.Complete(pusher::HubBridge::SubscribeOutcome{std::vector<std::string>{"alice"}, true});
  ASSERT_TRUE(c.ReadType("subscribed"));

  c.Send(R"({"type":"subscribe","channel":"network:n1"})");
  ASSERT_TRUE(Eventually([&] { return held.Held() == 1; }));
  Remote("join", "bob");
  Remote("leave", "bob");
  Remote("join", "erin");
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto m = c.ReadJson();
    ASSERT_TRUE(m);
    got.push_back(Str(*m, "type") + " " + Str(*m, "humanId"));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"join bob", "leave bob", "join erin"}));
  held.Complete(pusher::HubBridge::SubscribeOutcome{std::vector<std::string>{"alice"}, false});

  auto answer = c.ReadJson();
  ASSERT_TRUE(answer);
  EXPECT_EQ(Str(*answer, "type"), "subscribed");
  EXPECT_EQ(boost::json::serialize((*answer)["presence"]), R"(["alice","erin"])");
  c.Send(R"({"type":"nope","channel":"network:n1"})");
  auto next = c.ReadJson();
  ASSERT_TRUE(next);
  EXPECT_EQ(Str(*next, "type") + " " + Str(*next, "message"), "error unknown message type: nope");
}

// A client sends two subscribes and two broadcasts behind them, then resets its connection at
// once: the first answer meets the reset, yet every request it sent is handled in its order,
// as if it had stayed, and its disconnect comes after them.
TEST_F(HubRaceTest, RequestsReadBeforeAResetAreHandledInOrder) {
  auto subscribe = [&](WsClient& ws, const std::string& channel) {
    ws.Send(R"({"type":"subscribe","channel":")" + channel + R"("})");
    ASSERT_TRUE(Eventually([&] { return held.Held() == 1; }));
    held.Complete(pusher::HubBridge::SubscribeOutcome{std::vector<std::string>{"alice"}, false});
    ASSERT_TRUE(ws.ReadType("subscribed"));
  };
  auto member = Connect(), leaver = Connect();
  ASSERT_NO_FATAL_FAILURE(subscribe(*member, "network:n1"));
  ASSERT_NO_FATAL_FAILURE(subscribe(*leaver, "network:n1"));

  leaver->Send(R"({"type":"subscribe","channel":"network:n2"})");
  leaver->Send(R"({"type":"subscribe","channel":"network:n3"})");
  leaver->Send(R"({"type":"message","channel":"network:n1","payload":"one"})");
  leaver->Send(R"({"type":"message","channel":"network:n1","payload":"two"})");
  leaver->Abort();
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE("subscribe " + std::to_string(k + 2));
    ASSERT_TRUE(Eventually([&] { return held.Held() == 1; }));
    EXPECT_EQ(hub.DisconnectsHandled(), 0u);
    EXPECT_TRUE(member->Quiet(100ms));  // the broadcasts wait for the subscribes before them
    held.Complete(pusher::HubBridge::SubscribeOutcome{std::vector<std::string>{"alice"}, false});
  }
  std::vector<std::string> payloads;
  for (int i = 0; i < 2; ++i) {
    auto m = member->ReadType("message");
    ASSERT_TRUE(m);
    payloads.push_back(Str(*m, "payload"));
  }
  EXPECT_EQ(payloads, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(Eventually([&] { return hub.DisconnectsHandled() == 1; }));
  EXPECT_TRUE(Eventually([&] { return hub.ChannelGauge() == 1u; }));  // n2 and n3 went with it
}

// A connection made straight from an accepted socket, for tests of the connection alone. Its
// writer and reader run only when asked, so its outbound queue can be filled on purpose.
class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  void TearDown() override {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }

  std::shared_ptr<pusher::Conn> Open(bool runWriter, bool runReader) {
    auto future = made.get_future();
    asio::co_spawn(asio::make_strand(io), Serve(runWriter, runReader), asio::detached);
    client = std::make_unique<WsClient>("127.0.0.1", acceptor.local_endpoint().port(), "/");
    if (future.wait_for(5s) != std::future_status::ready) return nullptr;
    return future.get();
  }

  asio::awaitable<void> Serve(bool runWriter, bool runReader) {
    tcp::socket sock(co_await asio::this_coro::executor);
    co_await acceptor.async_accept(sock, asio::use_awaitable);
    if (smallSendBuffer) sock.set_option(asio::socket_base::send_buffer_size(16 * 1024));
    boost::beast::flat_buffer buf;
    bh::request<bh::empty_body> req;
    co_await bh::async_read(sock, buf, req, asio::use_awaitable);
    const std::string answer =
        pusher::ws::UpgradeAnswer(std::string(req[bh::field::sec_websocket_key]));
    co_await asio::async_write(sock, asio::buffer(answer), asio::use_awaitable);
    auto conn = pusher::Conn::newConn("conn-1", "human-1", std::move(sock), limits);
    // Started before the test may close it: the close then finds them running.
    if (runWriter) ConnTestAccess::StartWriter(*conn);
    if (runReader) {
      ConnTestAccess::StartReader(
          *conn, hub, [this](const std::shared_ptr<pusher::Conn>&) { readerDone = true; });
    }
    made.set_value(conn);
  }

  LogCapture logs{core::log::Level::debug};
  // First, so that the hub (which still holds a disconnected connection) goes before it.
  asio::io_context io;
  std::promise<std::shared_ptr<pusher::Conn>> made;
  pusher::Hub hub{nullptr, nullptr};  // only ever handed disconnects, never run
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::vector<std::thread> threads;
  std::unique_ptr<WsClient> client;
  bool smallSendBuffer = false;
  pusher::ConnLimits limits;
  std::atomic<bool> readerDone{false};
};

// The pod-wide count follows every queue exactly: what is written leaves it, and a close gives
// back the rest at once, the write in progress included, which is not counted off twice.
TEST(SendQueuePooled, CountFollowsPushesWritesAndClose) {
  std::atomic<size_t> pooled{0};
  pusher::SendQueue a(16, 1 << 20, &pooled), b(16, 1 << 20, &pooled);
  auto bytes = [](size_t n) {
    return std::make_shared<const pusher::EncodedMessage>(std::string(n, 'x'));
  };
  ASSERT_NE(a.Push(bytes(100)), pusher::SendQueue::Pushed::full);
  ASSERT_NE(a.Push(bytes(50)), pusher::SendQueue::Pushed::full);
  ASSERT_NE(b.Push(bytes(7)), pusher::SendQueue::Pushed::full);
  EXPECT_EQ(pooled, 157u);
  pusher::Encoded taken[16];
  ASSERT_EQ(a.Take(taken, 1), 1u);  // 100 bytes being written
  EXPECT_EQ(pooled, 157u);
  auto waiting = a.CloseAndTake();
  EXPECT_EQ(waiting.size(), 1u);
  EXPECT_EQ(pooled, 7u);
  EXPECT_EQ(a.Held(), 100u);
  a.Written(100);
  a.Close();
  EXPECT_EQ(pooled, 7u);
  EXPECT_EQ(a.Push(bytes(1)), pusher::SendQueue::Pushed::closed);
  ASSERT_EQ(b.Take(taken, 16), 1u);
  b.Written(7);
  EXPECT_EQ(pooled, 0u);
}

// A slow client's queue is let go of a slice at a time on its own thread, and all of it.
TEST_F(ConnTest, ASlowClientsQueueIsLetGoOfOnItsThread) {
  auto conn = Open(/*runWriter=*/false, /*runReader=*/false);
  ASSERT_TRUE(conn);
  auto shared = std::make_shared<const pusher::EncodedMessage>(std::string(100, 'x'));
  for (size_t i = 0; i <= pusher::sendBufferSize; ++i) conn->SendEncoded(shared);
  EXPECT_EQ(logs.Count("slow client, closing connection"), 1u);
  EXPECT_TRUE(Eventually([&] { return shared.use_count() == 1; }))
      << shared.use_count() - 1 << " copies still held";
}

// Once a hub is named, the queue goes to the hub's thread instead, where the messages of a
// broadcast are made (freed by many threads at once, they held up the hub's allocations).
TEST_F(ConnTest, ASlowClientsQueueIsLetGoOfOnTheHubsThread) {
  pusher::Hub running{nullptr, nullptr};
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::thread hubThread([&, ctx = ctx] { running.Run(ctx); });
  // The hub is held until the test has let go of its own copy, which would be the last one.
  std::promise<void> go;
  running.Dispose(std::shared_ptr<int>(new int, [f = go.get_future().share()](int* p) {
    f.wait();
    delete p;
  }));
  std::thread::id freedOn;
  std::atomic<bool> freed{false};
  {
    auto conn = Open(/*runWriter=*/false, /*runReader=*/false);
    ASSERT_TRUE(conn);
    ConnTestAccess::NameHub(*conn, running);
    pusher::Encoded shared(new pusher::EncodedMessage(std::string(100, 'x')),
                           [&](const pusher::EncodedMessage* m) {
                             freedOn = std::this_thread::get_id();
                             delete m;
                             freed = true;
                           });
    for (size_t i = 0; i <= pusher::sendBufferSize; ++i) conn->SendEncoded(shared);
    EXPECT_EQ(logs.Count("slow client, closing connection"), 1u);
  }
  go.set_value();
  EXPECT_TRUE(Eventually([&] { return freed.load(); }));
  EXPECT_EQ(freedOn, hubThread.get_id());
  cancel();
  hubThread.join();
}

TEST_F(ConnTest, FullQueueClosesWithoutHoldingTheCallerAndLaterCallsDoNothing) {
  auto conn = Open(/*runWriter=*/false, /*runReader=*/false);
  ASSERT_TRUE(conn);
  pusher::ServerMessage msg;
  msg.Type = "message";
  msg.Channel = "network:n1";
  size_t warningsWhenFull = 99;
  std::atomic<bool> done{false};
  std::thread hubThread([&] {
    for (size_t i = 0; i < pusher::sendBufferSize; ++i) conn->Send(msg);
    warningsWhenFull = logs.Count("slow client");
    conn->Send(msg);  // does not fit: closes
    conn->Send(msg);  // after the close: dropped without a word
    conn->Close();    // a second close does nothing
    done = true;
  });
  // This client answers the close only after this check; a close that waited for the answer
  // would hold the caller until the handshake's own 5-second bounds gave up.
  EXPECT_TRUE(Eventually([&] { return done.load(); }, 3s));
  hubThread.join();
  EXPECT_EQ(warningsWhenFull, 0u);
  EXPECT_EQ(logs.Count("WARN slow client, closing connection connId=conn-1 humanId=human-1"), 1u);
  ASSERT_TRUE(client->WaitClosed());
  EXPECT_EQ(client->CloseCode(), 1000);
  EXPECT_EQ(client->CloseReason(), "closing");
}

// Queued bytes count, and so do those of the write in flight: a few large messages that the
// client does not read close it long before 256 of them are queued.
TEST_F(ConnTest, QueuedBytesPastTheBoundCloseAsASlowClient) {
  smallSendBuffer = true;
  limits.sendBufferBytes = 256 * 1024;
  auto conn = Open(/*runWriter=*/true, /*runReader=*/false);
  ASSERT_TRUE(conn);
  const std::string pad(16 * 1024, 'x');
  size_t sent = 0;
  while (logs.Count("slow client") == 0 && sent < 5000) {
    pusher::ServerMessage msg;
    msg.Type = "message";
    msg.Payload = pusher::CompactJson::From("{\"pad\":\"" + pad + "\"}").value();
    conn->Send(msg);
    ++sent;
  }
  EXPECT_EQ(logs.Count("WARN slow client, closing connection connId=conn-1 humanId=human-1"), 1u);
  EXPECT_LT(sent, pusher::sendBufferSize);
  // Written or waiting, no more than the bound and what the socket buffers took was held.
  EXPECT_LT(sent * pad.size(), limits.sendBufferBytes + 4u * 1024 * 1024);
  while (client->Read(5s)) {
  }
  ASSERT_TRUE(client->Closed());
  EXPECT_EQ(client->CloseCode(), 1000);
  EXPECT_EQ(client->CloseReason(), "closing");
}

TEST_F(ConnTest, ClientThatStopsReadingIsClosedAfterWhatWasWritten) {
  smallSendBuffer = true;
  limits.sendBufferBytes = size_t{1} << 30;  // the bound in messages, alone
  auto conn = Open(/*runWriter=*/true, /*runReader=*/false);
  ASSERT_TRUE(conn);
  // Messages the client does not read pile up in the socket buffers until the writer blocks,
  // then in the queue until it is full.
  const std::string pad(16 * 1024, 'x');
  size_t sent = 0;
  while (logs.Count("slow client") == 0 && sent < 5000) {
    pusher::ServerMessage msg;
    msg.Type = "message";
    msg.Payload =
        pusher::CompactJson::From("{\"i\":" + std::to_string(sent++) + ",\"pad\":\"" + pad + "\"}")
            .value();
    conn->Send(msg);
  }
  ASSERT_EQ(logs.Count("slow client"), 1u);
  ASSERT_GT(sent, pusher::sendBufferSize);

  // Once the client reads again, it gets an unbroken run of the earliest messages, then the
  // close frame that had to wait for the write in progress.
  size_t next = 0;
  while (auto text = client->Read(5s)) {
    auto at = text->find("\"i\":");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(std::stoul(text->substr(at + 4)), next++);
  }
  EXPECT_GT(next, 0u);
  EXPECT_LT(next, sent);
  ASSERT_TRUE(client->Closed());
  EXPECT_EQ(client->CloseCode(), 1000);
  EXPECT_EQ(client->CloseReason(), "closing");
  EXPECT_TRUE(Eventually([&] { return conn->Finished(); }));
}

TEST_F(ConnTest, ClientThatNeverReadsAgainIsCutOffAfterTheCloseBound) {
  // A send buffer that does not grow: a receive buffer may grow to 32 MiB here.
  smallSendBuffer = true;
  auto conn = Open(/*runWriter=*/false, /*runReader=*/true);
  ASSERT_TRUE(conn);
  // More than the socket buffers hold: its write stays in progress while nobody reads, and
  // the close frame can never get its turn. (Queued before the writer starts, so that the
  // writer has it in hand before the close below comes: the sends below must not fill the
  // queue before the writer has taken it.)
  conn->SendEncoded(pusher::MakeEncoded("{\"type\":\"message\",\"payload\":\"" +
                                        std::string(64 << 20, 'x') + "\"}"));
  ConnTestAccess::StartWriter(*conn);
  ASSERT_TRUE(ConnTestAccess::Settled(*conn, 5s));
  auto small = pusher::MakeEncoded("{\"type\":\"message\"}");
  for (size_t sent = 0; logs.Count("slow client") == 0 && sent < 1000; ++sent) {
    conn->SendEncoded(small);
  }
  ASSERT_EQ(logs.Count("slow client"), 1u);
  // After the bound the connection is dropped, which ends the reader and the writer.
  EXPECT_TRUE(Eventually([&] { return readerDone.load() && conn->Finished(); }, 20s));
  EXPECT_EQ(logs.Count("websocket write error"), 1u);
}

TEST_F(ConnTest, CloseEndsReaderAndWriter) {
  auto conn = Open(/*runWriter=*/true, /*runReader=*/true);
  ASSERT_TRUE(conn);
  conn->sendError("first");
  auto first = client->ReadJson();
  ASSERT_TRUE(first);
  EXPECT_EQ(Str(*first, "message"), "first");

  std::thread([&] { conn->Close(); }).join();
  ASSERT_TRUE(client->WaitClosed());
  EXPECT_EQ(client->CloseCode(), 1000);
  EXPECT_EQ(client->CloseReason(), "closing");
  // The reader returns only after it has queued the disconnect for the hub.
  EXPECT_TRUE(Eventually([&] { return readerDone.load() && conn->Finished(); }));
  EXPECT_EQ(logs.Count("DEBUG websocket read error connId=conn-1"), 1u);
  conn->sendError("too late");
  EXPECT_EQ(logs.Count("slow client"), 0u);
}

}  // namespace

namespace {

// A client that sends without pause gets one read's worth handled per turn of its thread: work
// queued for the thread behind the reader's first turn runs before the reader has handled more
// than that, and the reader then goes on to the end.
TEST(ConnTurns, AReaderWithMuchToReadMakesWayAfterOneReadsWorth) {
  asio::io_context io;  // run by this thread alone, below
  pusher::Hub hub{nullptr, nullptr};
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Room for the whole burst in the socket before the reader starts.
  acceptor.set_option(asio::socket_base::receive_buffer_size(8 << 20));
  tcp::socket client(io);
  client.open(tcp::v4());
  client.set_option(asio::socket_base::send_buffer_size(8 << 20));
  client.connect(acceptor.local_endpoint());
  tcp::socket server(asio::make_strand(io));
  acceptor.accept(server);

  // Messages of 6,000 bytes, each answered at once (an unknown type), under a zero mask.
  constexpr size_t count = 48, size = 6000;
  std::string json = "{\"type\":\"bogus\",\"pad\":\"";
  json += std::string(size - json.size() - 2, 'p') + "\"}";
  std::string one = {'\x81',
                     static_cast<char>(0x80 | 126),
                     static_cast<char>(size >> 8),
                     static_cast<char>(size & 0xff),
                     0,
                     0,
                     0,
                     0};
  one += json;
  std::string burst;
  for (size_t i = 0; i < count; ++i) burst += one;
  std::thread writer([&] { asio::write(client, asio::buffer(burst)); });
  ASSERT_TRUE(Eventually([&] { return server.available() == burst.size(); }, 5s));
  writer.join();

  auto& unknown = metrics::Get().clientMessages[static_cast<size_t>(metrics::ClientType::unknown)];
  const uint64_t before = unknown.Value();
  auto handled = [&] { return unknown.Value() - before; };
  auto conn = pusher::Conn::newConn("conn-1", "human-1", std::move(server));
  ConnTestAccess::StartReader(*conn, hub, [](const std::shared_ptr<pusher::Conn>&) {});
  std::optional<uint64_t> atMarker;
  asio::post(io, [&] { atMarker = handled(); });
  while (!atMarker) io.run_one();
  EXPECT_GE(*atMarker, 1u);
  EXPECT_LE(*atMarker, 16384 / one.size() + 1) << "one turn handled more than its 16 KiB";
  for (int i = 0; i < 1000 && handled() < count; ++i) io.run_one_for(100ms);
  EXPECT_EQ(handled(), count);
}

}  // namespace
