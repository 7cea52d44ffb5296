// End to end against the real binary: the endpoint's answers, channel flows and their errors,
// authorization, and the cross-pod path through a shared Redis.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "tests/support/pod.h"

namespace {

using namespace testsupport;
namespace json = boost::json;

// A set drops repeats, so these checks can't show whether the pod lists a human twice. It does not
// forgive a wrong shape: a missing "presence" or a non-string entry throws, which fails the test.
std::set<std::string> presenceOf(const json::object& msg) {
  std::set<std::string> out;
  for (auto& v : msg.at("presence").as_array()) out.insert(std::string(v.as_string()));
  return out;
}

// An absent key and a non-string value both give "", so a malformed answer fails the caller's
// comparison instead of throwing. The price is that "" cannot be told from a missing key.
std::string str(const json::object& m, const char* key) {
  auto* v = m.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : "";
}

// The serializer escapes the channel, so ids with odd bytes can be sent too; the authorization
// cases rely on that for a channel with a zero byte in it.
std::string subscribe(const std::string& channel) {
  return json::serialize(json::object{{"type", "subscribe"}, {"channel", channel}});
}
// The payload is pasted in as raw JSON text, which keeps its spacing and number spelling as the
// test wrote them. It must therefore be valid JSON by itself: 7 is passed as "7", a string needs
// its own inner quotes. The channel is not escaped, so it has to be plain text.
std::string message(const std::string& channel, const std::string& payload) {
  return "{\"type\":\"message\",\"channel\":\"" + channel + "\",\"payload\":" + payload + "}";
}

// One Redis, one PostgreSQL and one pod serve all tests of this fixture. Data and log lines of
// earlier tests are still there, so a test takes fresh names from UniqueName and finds its own log
// lines by human id or by a count taken beforehand.
class OnePod : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    redisServer = new RedisServer();
    pg = new PostgresServer();
    pod = new Pod(*redisServer, *pg);
  }
  static void TearDownTestSuite() {
    // The count covers the whole test program, so a failure in an earlier suite also prints this
    // pod's output. It has to be read before the pod is deleted below.
    if (::testing::UnitTest::GetInstance()->failed_test_count() > 0) {
      std::cerr << "pod output:\n" << pod->Proc().Output();
    }
    // The reverse of the order of creation: the pod stops while the servers it talks to are still
    // running.
    delete pod;
    delete pg;
    delete redisServer;
  }
  // Static because googletest makes a new fixture object for each test, while these are set once
  // before the first of them exists.
  static RedisServer* redisServer;
  static PostgresServer* pg;
  static Pod* pod;
};
RedisServer* OnePod::redisServer = nullptr;
PostgresServer* OnePod::pg = nullptr;
Pod* OnePod::pod = nullptr;

// The same bad tokens go out as plain GETs and with full upgrade headers. Equal 401 answers show
// that the token is judged before the request is examined as an upgrade; a good token without the
// headers then gets as far as 426.
TEST_F(OnePod, EndpointRefusesBeforeTheUpgrade) {
  std::map<std::string, std::string> upgrade = {{"Connection", "Upgrade"},
                                                {"Upgrade", "websocket"},
                                                {"Sec-WebSocket-Version", "13"},
                                                {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  for (auto headers : {std::map<std::string, std::string>{}, upgrade}) {
    // Three ways to bring no token: no query, an empty value, another parameter. They share one
    // answer, which differs from the one for a token that is present but unknown.
    for (const char* target : {"/ws", "/ws?token=", "/ws?other=1"}) {
      auto a = HttpRequest("127.0.0.1", pod->HttpPort(), "GET", target, headers);
      EXPECT_EQ(a.status, 401) << target;
      EXPECT_EQ(a.body, "token required\n") << target;
    }
    auto a = HttpRequest("127.0.0.1", pod->HttpPort(), "GET", "/ws?token=nope", headers);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.body, "unauthorized\n");
  }
  std::string token = MakeSession(*redisServer, UniqueName("plain"));
  // Other tests write to the same log, so the count is taken before the request and exactly one
  // more line is expected. It is polled for because the line may show up after the HTTP answer.
  int before = pod->Proc().CountLines("ERROR websocket accept failed");
  auto a = HttpRequest("127.0.0.1", pod->HttpPort(), "GET", "/ws?token=" + token);
  EXPECT_EQ(a.status, 426);
  EXPECT_TRUE(Eventually(
      [&] { return pod->Proc().CountLines("ERROR websocket accept failed") == before + 1; }));
  // The token is URL-decoded and the first value counts.
  std::string human = UniqueName("encoded");
  // The session key holds a space, a plus and a slash. The request below spells them %20, %2B and
  // %2F, so the session is found only if the token is decoded before the lookup.
  redisServer->Command(
      4, {"SET", "tok en+/", "{\"email\":\"e@x.io\",\"human_id\":\"" + human + "\"}"});
  WsClient ws("127.0.0.1", pod->HttpPort(), "/ws?token=tok%20en%2B%2F&token=other");
  EXPECT_FALSE(ws.Closed());
}

TEST_F(OnePod, ConnectionsAreLoggedWithTheirIds) {
  std::string human = UniqueName("logged");
  std::string token = MakeSession(*redisServer, human);
  {
    // Both connections use one token, so two different ids in the log must belong to the
    // connections and not to the human or the session.
    auto a = pod->Connect(token);
    auto b = pod->Connect(token);
    a->Close();
    b->Close();
  }
  // Two connections make four lines with this human: two for connecting, two for disconnecting.
  // Waiting for all of them matters because the loop below goes through the log once.
  ASSERT_TRUE(Eventually([&] {
    return pod->Proc().CountLines("websocket disconnected connId=") >= 2 &&
           pod->Proc().CountLines("humanId=" + human) >= 4;
  }));
  std::set<std::string> connected, disconnected;
  for (auto& line : pod->Proc().Lines()) {
    if (line.find("humanId=" + human) == std::string::npos) continue;
    auto at = line.find("connId=");
    ASSERT_NE(at, std::string::npos);
    // "connId=" is 7 characters long and the text form of a UUID is 36.
    std::string id = line.substr(at + 7, 36);
    EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) {
      return c == '-' || isdigit(c) || (c >= 'a' && c <= 'f');
    }));
    // Eight digits, a dash, four digits and a dash fill positions 0 to 13, so position 14 holds
    // the version digit.
    EXPECT_EQ(id[14], '4');  // version 4
    (line.find("websocket connected") != std::string::npos ? connected : disconnected).insert(id);
  }
  // A line that does not say "websocket connected" went into the second set. Equal sets of two
  // therefore mean that both ids were logged at the start and again at the end.
  EXPECT_EQ(connected.size(), 2u);
  EXPECT_EQ(connected, disconnected);
}

// All cases run over one connection, so each answer also shows that the error before it did not
// close the socket. An extra answer would be caught too, since it would be read in place of the
// next one.
TEST_F(OnePod, MalformedMessagesAreAnsweredAndTheConnectionStays) {
  auto ws = pod->Connect(MakeSession(*redisServer, UniqueName("malformed")));
  struct Case {
    std::string sent;
    std::string answer;
  };
  // The cases follow the order of the pod's checks: JSON shape, type, channel present, channel
  // length, membership. "null" passes as a message with an empty type. The value "Subscribe" is
  // unknown, yet the key "TYPE" is accepted in capitals. For the length, "network:" is 8 bytes, so
  // 504 more make exactly 512 and 505 make 513; the error for a too long id leaves the id out.
  const Case cases[] = {
      {"", "{\"type\":\"error\",\"message\":\"invalid message format\"}"},
      {"[]", "{\"type\":\"error\",\"message\":\"invalid message format\"}"},
      {"{\"type\":5}", "{\"type\":\"error\",\"message\":\"invalid message format\"}"},
      {"{\"type\":\"subscribe\"} x", "{\"type\":\"error\",\"message\":\"invalid message format\"}"},
      {"null", "{\"type\":\"error\",\"message\":\"unknown message type: \"}"},
      {"{\"type\":\"Subscribe\",\"channel\":\"network:x\"}",
       "{\"type\":\"error\",\"message\":\"unknown message type: Subscribe\"}"},
      {"{\"type\":\"subscribe\"}", "{\"type\":\"error\",\"message\":\"channel is required\"}"},
      {"{\"type\":\"message\",\"channel\":\"\"}",
       "{\"type\":\"error\",\"message\":\"channel is required\"}"},
      {"{\"TYPE\":\"unsubscribe\"}", "{\"type\":\"error\",\"message\":\"channel is required\"}"},
      {"{\"type\":\"subscribe\",\"channel\":\"nocolon\"}",
       "{\"type\":\"error\",\"channel\":\"nocolon\",\"message\":\"unauthorized\"}"},
      // At the channel id's limit the membership decides; one byte more is refused before.
      {"{\"type\":\"subscribe\",\"channel\":\"network:" + std::string(504, 'x') + "\"}",
       "{\"type\":\"error\",\"channel\":\"network:" + std::string(504, 'x') +
           "\",\"message\":\"unauthorized\"}"},
      {"{\"type\":\"subscribe\",\"channel\":\"network:" + std::string(505, 'x') + "\"}",
       "{\"type\":\"error\",\"message\":\"channel id too long: at most 512 bytes\"}"},
      {"{\"type\":\"message\",\"channel\":\"network:" + std::string(600, 'x') + "\",\"payload\":1}",
       "{\"type\":\"error\",\"message\":\"channel id too long: at most 512 bytes\"}"},
  };
  for (const auto& c : cases) {
    ws->Send(c.sent);
    EXPECT_EQ(ws->Read(), std::optional<std::string>(c.answer)) << c.sent;
  }
  // A binary frame goes through the same parsing as a text frame and is answered with the same
  // kind of error.
  ws->SendBinary("{\"type\":\"bogus\"}");
  EXPECT_EQ(ws->Read(), std::optional<std::string>(
                            "{\"type\":\"error\",\"message\":\"unknown message type: bogus\"}"));
  EXPECT_FALSE(ws->Closed());
}

TEST_F(OnePod, AuthorizationByChannelForm) {
  std::string admin = UniqueName("admin");
  std::string member = UniqueName("member");
  std::string outsider = UniqueName("outsider");
  // Without the admin's member row, the first case can pass only through the network's own record
  // of its admin.
  std::string net = MakeNetwork(*pg, admin, {member}, /*adminRow=*/false);
  struct Case {
    std::string human;
    std::string channel;
    bool allowed;
  };
  // A stream channel needs a second colon after the network id; what follows it may be empty or
  // hold more colons. For "network:" the whole rest is the id, so ":extra" makes it a different,
  // unknown one. In the last two cases a lookup that stopped at the zero byte would see the real
  // id and allow the subscribe. The admin's row stays first: after a member's row for the same
  // channel, its join could be read as the member's next answer.
  const Case cases[] = {
      {admin, "network:" + net, true},  // admin without a member row
      {member, "network:" + net, true},
      {outsider, "network:" + net, false},
      {member, "stream:" + net + ":general", true},
      {member, "stream:" + net + ":", true},
      {member, "stream:" + net + ":a:b", true},
      {outsider, "stream:" + net + ":general", false},
      {member, "stream:" + net, false},
      {member, "network:", false},
      {member, "stream::x", false},
      {member, "network:" + net + ":extra", false},
      {member, "Network:" + net, false},
      {member, "STREAM:" + net + ":x", false},
      {member, "", false},
      {member, ":" + net, false},
      {member, "network:" + net + std::string(1, '\0') + "x", false},
      {member, "stream:" + net + std::string(1, '\0') + "x:general", false},
  };
  std::map<std::string, std::unique_ptr<WsClient>> clients;
  for (const auto& c : cases) {
    // The first use of a human creates an empty pointer, filled on the next line. Later cases
    // reuse the connection, so a refusal must leave it usable.
    auto& ws = clients[c.human];
    if (!ws) ws = pod->Connect(MakeSession(*redisServer, c.human));
    ws->Send(subscribe(c.channel));
    auto answer = ws->ReadJson();
    ASSERT_TRUE(answer) << c.channel;
    if (c.allowed) {
      EXPECT_EQ(answer->at("type"), "subscribed") << c.channel;
      // Membership in the list is enough here, as others may be present on the channel by now.
      EXPECT_TRUE(presenceOf(*answer).count(c.human)) << c.channel;
    } else if (c.channel.empty()) {
      EXPECT_EQ(json::serialize(*answer),
                "{\"type\":\"error\",\"message\":\"channel is required\"}");
    } else {
      // The channel is serialized again for the expected text, so that the zero byte is compared
      // in its escaped form.
      EXPECT_EQ(json::serialize(*answer),
                "{\"type\":\"error\",\"channel\":" + json::serialize(json::value(c.channel)) +
                    ",\"message\":\"unauthorized\"}")
          << c.channel;
    }
  }
}

// Three connections share one channel: two of Alice's and one of Bob's. Most reads take the very
// next message, so the test also checks that nothing unexpected came in between; adding a step
// means reading whatever it sends to each of the three.
TEST_F(OnePod, BroadcastReachesOthersButNotTheSender) {
  std::string alice = UniqueName("alice");
  std::string bob = UniqueName("bob");
  std::string net = MakeNetwork(*pg, alice, {bob});
  std::string ch = "network:" + net;
  std::string aliceToken = MakeSession(*redisServer, alice);
  auto a1 = pod->Connect(aliceToken);
  auto a2 = pod->Connect(aliceToken);
  auto b = pod->Connect(MakeSession(*redisServer, bob));
  a1->Send(subscribe(ch));
  EXPECT_EQ(presenceOf(*a1->ReadType("subscribed")), std::set<std::string>{alice});
  a2->Send(subscribe(ch));
  EXPECT_EQ(presenceOf(*a2->ReadType("subscribed")), std::set<std::string>{alice});
  b->Send(subscribe(ch));
  EXPECT_EQ(presenceOf(*b->ReadType("subscribed")), (std::set<std::string>{alice, bob}));
  // Bob is new on the channel: the members on this pod hear it as those on other pods do
  // (Alice's second connection was not news, so nobody heard of it).
  const std::string bobJoined =
      "{\"type\":\"join\",\"channel\":\"" + ch + "\",\"humanId\":\"" + bob + "\"}";
  // This is the first message a1 reads after its own answer. Had Alice's second connection been
  // announced, that join would be here instead.
  EXPECT_EQ(a1->Read(), std::optional<std::string>(bobJoined));
  EXPECT_EQ(a2->Read(), std::optional<std::string>(bobJoined));
  b->Send(subscribe(ch));  // again: a second answer, no error, no second join
  EXPECT_EQ(b->ReadJson()->at("type"), "subscribed");
  EXPECT_TRUE(a1->Quiet());

  a1->Send(message(ch, "{ \"text\" : \"a <b> & c\",\n \"n\": [1, 2.50] }"));
  std::string expected =
      "{\"type\":\"message\",\"channel\":\"" + ch + "\",\"humanId\":\"" + alice +
      "\",\"payload\":{\"text\":\"a \\u003cb\\u003e \\u0026 c\",\"n\":[1,2.50]}}";
  EXPECT_EQ(a2->Read(), std::optional<std::string>(expected));  // same human, other connection
  EXPECT_EQ(b->Read(), std::optional<std::string>(expected));
  EXPECT_TRUE(a1->Quiet());

  a1->Send("{\"type\":\"message\",\"channel\":\"" + ch + "\"}");  // no payload
  EXPECT_EQ(b->Read(), std::optional<std::string>("{\"type\":\"message\",\"channel\":\"" + ch +
                                                  "\",\"humanId\":\"" + alice + "\"}"));
  // An explicit null stays apart from a missing payload: the message above is passed on with no
  // payload key, this one with "payload":null.
  a1->Send(message(ch, "null"));
  EXPECT_EQ(b->Read(),
            std::optional<std::string>("{\"type\":\"message\",\"channel\":\"" + ch +
                                       "\",\"humanId\":\"" + alice + "\",\"payload\":null}"));
  // Takes the two broadcasts just sent off a2's queue, so that its next read below is Bob's leave.
  EXPECT_TRUE(a2->Read().has_value());
  EXPECT_TRUE(a2->Read().has_value());

  // Not a member while others are: an error. After unsubscribing, the same.
  auto outsider = pod->Connect(MakeSession(*redisServer, UniqueName("outsider")));
  outsider->Send(message(ch, "1"));
  EXPECT_EQ(outsider->Read(),
            std::optional<std::string>(
                "{\"type\":\"error\",\"message\":\"not subscribed to channel: " + ch + "\"}"));
  // Unsubscribing has no answer of its own: the next thing Bob reads is the error for the message
  // after it. That also shows that the two were handled in the order sent.
  b->Send("{\"type\":\"unsubscribe\",\"channel\":\"" + ch + "\"}");
  b->Send(message(ch, "2"));
  EXPECT_EQ(b->ReadJson()->at("message").as_string(), "not subscribed to channel: " + ch);
  const std::string bobLeft =
      "{\"type\":\"leave\",\"channel\":\"" + ch + "\",\"humanId\":\"" + bob + "\"}";
  EXPECT_EQ(a1->Read(), std::optional<std::string>(bobLeft));
  EXPECT_EQ(a2->Read(), std::optional<std::string>(bobLeft));
  // A channel nobody holds on this pod: nothing at all.
  outsider->Send(message("network:nobody-here", "3"));
  EXPECT_TRUE(outsider->Quiet());
  EXPECT_TRUE(a1->Quiet(100ms));
}

// Watches the channel's presence hash in Redis directly: one field for the connection while it is
// open, and no hash once it has closed.
TEST_F(OnePod, PresenceFollowsConnectionsAndDisconnects) {
  std::string alice = UniqueName("alice");
  std::string net = MakeNetwork(*pg, alice);
  std::string ch = "network:" + net;
  std::string key = "pusher:ch:" + ch + ":conns";
  auto a = pod->Connect(MakeSession(*redisServer, alice));
  a->Send(subscribe(ch));
  ASSERT_TRUE(a->ReadType("subscribed"));
  // HGETALL answers with a flat list of field and value, so two elements are one connection and
  // the second is its human.
  auto fields = redisServer->Command(5, {"HGETALL", key});
  ASSERT_EQ(fields.elements.size(), 2u);
  EXPECT_EQ(fields.elements[1].str, alice);
  a->Close();
  // Redis deletes a hash along with its last field, so a missing key means that no connection is
  // left. The pod handles the close in its own time, hence the polling.
  EXPECT_TRUE(Eventually([&] { return redisServer->Command(5, {"EXISTS", key}).integer == 0; }));
}

TEST_F(OnePod, SlowClientIsClosedWhileOthersKeepReceiving) {
  std::string alice = UniqueName("alice");
  std::string net = MakeNetwork(*pg, alice);
  std::string ch = "network:" + net;
  std::string token = MakeSession(*redisServer, alice);
  // All three connections are one human's, so no joins mix with the messages. The sender does not
  // get its own broadcasts back; the reader and the stalled client each get a copy.
  auto sender = pod->Connect(token);
  auto reader = pod->Connect(token);
  auto stalled = pod->Connect(token);
  for (auto* ws : {sender.get(), reader.get(), stalled.get()}) {
    ws->Send(subscribe(ch));
    ASSERT_TRUE(ws->ReadType("subscribed"));
  }
  // Up to 3000 messages of about 30 kB are some 90 MB for a client that does not read, meant to
  // outgrow the socket buffers and the pod's queue. The loop ends at the first warning, whatever
  // those sizes are.
  std::string payload = "\"" + std::string(30000, 'x') + "\"";
  bool warned = false;
  for (int i = 0; i < 3000 && !warned; ++i) {
    sender->Send(message(ch, payload));
    // Reading once per send ties the sender to the reader's pace, so the backlog builds up for the
    // stalled client alone.
    ASSERT_TRUE(reader->Read(10s)) << i;  // the reader keeps up and keeps receiving
    warned = pod->Proc().CountLines("WARN slow client, closing connection") > 0;
  }
  ASSERT_TRUE(warned);
  EXPECT_TRUE(pod->Proc().WaitForLine("humanId=" + alice));
  // The stalled client finally reads: what was queued, then the close frame.
  ASSERT_TRUE(stalled->WaitClosed(30s));
  // A slow client gets the normal closure code, unlike the 1008 of a revoked session.
  EXPECT_EQ(stalled->CloseCode(), 1000);
  EXPECT_EQ(stalled->CloseReason(), "closing");
  // The channel still works for the remaining connections after one of its members was dropped.
  sender->Send(message(ch, "1"));
  EXPECT_TRUE(reader->Read());
}

// Starts fresh servers and two named pods for each test, unlike OnePod. The pods share nothing but
// Redis and PostgreSQL, so what one client hears from the other pod has come through those.
class TwoPods : public ::testing::Test {
 protected:
  void SetUp() override {
    // A UTS namespace gives a process its own host name, which lets pods on one machine go by
    // different names. Skipping here also skips the test body, so the null pointers are not used.
    if (!CanUnshareUts()) GTEST_SKIP() << "needs permission to make UTS namespaces";
    redisServer = std::make_unique<RedisServer>();
    pg = std::make_unique<PostgresServer>();
    podA = std::make_unique<Pod>(*redisServer, *pg, "pod-a");
    podB = std::make_unique<Pod>(*redisServer, *pg, "pod-b");
  }
  // Members are destroyed in reverse order, so both pods stop before PostgreSQL and Redis do. Keep
  // the servers declared first.
  std::unique_ptr<RedisServer> redisServer;
  std::unique_ptr<PostgresServer> pg;
  std::unique_ptr<Pod> podA, podB;
};

TEST_F(TwoPods, JoinsMessagesAndLeavesCrossPods) {
  std::string alice = UniqueName("alice");
  std::string bob = UniqueName("bob");
  std::string ch = "network:" + MakeNetwork(*pg, alice, {bob});
  auto a = podA->Connect(MakeSession(*redisServer, alice));
  auto b = podB->Connect(MakeSession(*redisServer, bob));
  // Alice has her answer before Bob subscribes, so her entry is already in Redis and must appear
  // in the presence that pod B reports.
  a->Send(subscribe(ch));
  ASSERT_TRUE(a->ReadType("subscribed"));
  b->Send(subscribe(ch));
  auto subscribed = b->ReadType("subscribed");
  ASSERT_TRUE(subscribed);
  EXPECT_EQ(presenceOf(*subscribed), (std::set<std::string>{alice, bob}));
  EXPECT_EQ(a->Read(), std::optional<std::string>("{\"type\":\"join\",\"channel\":\"" + ch +
                                                  "\",\"humanId\":\"" + bob + "\"}"));
  // Its own pod's join is not echoed. (Alice's join may still be on its way to pod B and
  // arrive after Bob's subscription; that one is legitimate.)
  while (auto m = b->ReadJson(300ms)) {
    // The loop ends after 300 ms of silence. Bob's own join would fail the comparison, and
    // draining a late join of Alice's here keeps it from upsetting the Quiet check below.
    EXPECT_EQ(json::serialize(*m),
              "{\"type\":\"join\",\"channel\":\"" + ch + "\",\"humanId\":\"" + alice + "\"}");
  }

  b->Send(message(ch, "{\"n\": 1}"));
  EXPECT_EQ(a->Read(),
            std::optional<std::string>("{\"type\":\"message\",\"channel\":\"" + ch +
                                       "\",\"humanId\":\"" + bob + "\",\"payload\":{\"n\":1}}"));
  EXPECT_TRUE(b->Quiet());  // and its own broadcast does not come back through Redis

  // No unsubscribe is sent: the close alone has to produce the leave on the other pod.
  b->Close();
  EXPECT_EQ(a->Read(), std::optional<std::string>("{\"type\":\"leave\",\"channel\":\"" + ch +
                                                  "\",\"humanId\":\"" + bob + "\"}"));
}

// Subscribers of a channel's events in Redis: how many pods hear it.
int64_t listeners(const RedisServer& redis, const std::string& channel) {
  // NUMSUB answers with the channel's name and its count, hence two elements. Another shape gives
  // -1, so an error can't pass for "nobody listens". Pattern subscriptions are not part of the
  // count.
  auto r = redis.Command(5, {"PUBSUB", "NUMSUB", "pusher:events:" + channel});
  return r.elements.size() == 2 ? r.elements[1].integer : -1;
}
// An event as a back-end service (or another pod) publishes it, straight into Redis.
void publish(const RedisServer& redis, const std::string& channel, const std::string& payload) {
  // The podId belongs to neither pod of the test, because a pod drops events that carry its own
  // id.
  redis.Command(5, {"PUBLISH", "pusher:events:" + channel,
                    "{\"type\":\"message\",\"humanId\":\"backend\",\"podId\":\"pod-elsewhere\","
                    "\"payload\":" +
                        payload + "}"});
}
// Skips messages with other payloads until the wanted one arrives. Skipped ones are gone, so
// payloads must be awaited in the order they were published. The text has to match the
// serializer's form, without extra spaces. The limit covers the whole search: each read gets what
// is left of it, not a fresh 5 s.
bool receives(WsClient& ws, const std::string& payload, std::chrono::milliseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto m = ws.ReadType("message", std::chrono::duration_cast<std::chrono::milliseconds>(
                                        until - std::chrono::steady_clock::now()));
    if (!m) return false;
    if (json::serialize(m->at("payload")) == payload) return true;
  }
  return false;
}

// A client told "subscribed" hears every event published after it, also as the channel's first
// and only member on its pod: each round a fresh channel, and a PUBLISH straight into Redis as
// soon as the answer is read.
TEST_F(TwoPods, AnEventPublishedRightAfterTheFirstAnswerArrives) {
  std::string human = UniqueName("first");
  std::string net = MakeNetwork(*pg, human);
  auto ws = podB->Connect(MakeSession(*redisServer, human));
  // EXPECT does not end a loop, so HasFailure stops it after the first bad round. The many rounds
  // are there because a gap between the answer and the Redis subscription would show only now and
  // then.
  for (int i = 0; i < 300 && !HasFailure(); ++i) {
    const std::string ch = "stream:" + net + ":" + std::to_string(i);
    ws->Send(subscribe(ch));
    ASSERT_TRUE(ws->ReadType("subscribed")) << ch;
    // The payload is the round's number, so an event left over from an earlier round can't satisfy
    // this one.
    publish(*redisServer, ch, std::to_string(i));
    EXPECT_TRUE(receives(*ws, std::to_string(i))) << ch;
    // Keeps the connection at one channel at a time. Nothing is read for it, as an unsubscribe is
    // not answered.
    ws->Send(json::serialize(json::object{{"type", "unsubscribe"}, {"channel", ch}}));
  }
}

// In channels mode a pod subscribes to the channels it has members of and to nothing else: it
// receives none of another channel's events, keeps a channel for the delay after its last
// member left and then lets it go, and after its subscription connection is killed subscribes
// to every channel it serves again.
TEST(ChannelsMode, APodHearsOnlyTheChannelsItServes) {
  if (!CanUnshareUts()) GTEST_SKIP() << "needs permission to make UTS namespaces";
  RedisServer redisServer;
  PostgresServer pg;
  const std::map<std::string, std::string> mode = {{"PUSHER_EVENT_SUBSCRIPTIONS", "channels"}};
  Pod podA(redisServer, pg, "pod-a", mode), podB(redisServer, pg, "pod-b", mode);
  std::string alice = UniqueName("alice"), bob = UniqueName("bob");
  std::string net = MakeNetwork(pg, alice, {bob});
  // Both humans belong to the same network, so the pods differ only in the channel they have a
  // member on.
  const std::string chA = "stream:" + net + ":a", chB = "stream:" + net + ":b";
  auto a = podA.Connect(MakeSession(redisServer, alice));
  auto b = podB.Connect(MakeSession(redisServer, bob));
  a->Send(subscribe(chA));
  ASSERT_TRUE(a->ReadType("subscribed"));
  b->Send(subscribe(chB));
  ASSERT_TRUE(b->ReadType("subscribed"));
  EXPECT_EQ(listeners(redisServer, chA), 1);
  EXPECT_EQ(listeners(redisServer, chB), 1);
  // A pattern subscription would bring in events of channels the pod does not serve, and NUMSUB
  // would not show it. This check and the next rule that out: no patterns, and exactly two event
  // channels in all of Redis.
  EXPECT_EQ(redisServer.Command(0, {"PUBSUB", "NUMPAT"}).integer, 0);
  EXPECT_EQ(redisServer.Command(0, {"PUBSUB", "CHANNELS", "pusher:events:*"}).elements.size(), 2u);

  // Earlier events, such as joins, may already be counted, so the test compares differences from
  // here on.
  const double receivedA = Metric(podA, "pusher_pubsub_events_received_total");
  const double receivedB = Metric(podB, "pusher_pubsub_events_received_total");
  for (int i = 0; i < 50; ++i) publish(redisServer, chA, std::to_string(i));
  // Redis delivers in order: once pod B has this one, it has had everything published before.
  publish(redisServer, chB, "\"mark\"");
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(receives(*a, std::to_string(i))) << i;
  ASSERT_TRUE(receives(*b, "\"mark\""));
  // Pod A must have received exactly the 50 events, and pod B just the mark. Had B also heard
  // channel A, its counter would have grown by 51.
  EXPECT_EQ(Metric(podA, "pusher_pubsub_events_received_total"), receivedA + 50);
  EXPECT_EQ(Metric(podB, "pusher_pubsub_events_received_total"), receivedB + 1);

  a->Close();
  const auto left = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  // The channel is still subscribed one second after the last member left. It must be gone within
  // the next 20 s, but no earlier than 4 s after the close.
  EXPECT_EQ(listeners(redisServer, chA), 1) << "let go of within the delay";
  ASSERT_TRUE(Eventually([&] { return listeners(redisServer, chA) == 0; }, 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - left, 4s);
  EXPECT_EQ(listeners(redisServer, chB), 1);

  // This cuts the subscription connections of both pods. Only pod B still has a member, so only
  // its channel should come back, as the last check confirms for channel A.
  redisServer.Command(0, {"CLIENT", "KILL", "TYPE", "pubsub"});
  EXPECT_TRUE(podB.Proc().WaitForLine("redis: pubsub connection lost"));
  // Redis does not keep published events for later, so the test waits for the new subscription
  // before it publishes.
  ASSERT_TRUE(Eventually([&] { return listeners(redisServer, chB) == 1; }, 20s));
  publish(redisServer, chB, "\"after\"");
  EXPECT_TRUE(receives(*b, "\"after\""));
  EXPECT_EQ(listeners(redisServer, chA), 0);
}

}  // namespace

namespace {

// One connection holds at most MAX_SUBSCRIPTIONS channels: one more is refused and recorded
// nowhere, one it already holds is answered as before, and a freed place can be taken again.
// With PUSHER_HANDSHAKE_PRIORITY=normal the request is read and upgraded on the I/O thread that
// keeps the connection: refusals, many upgrades at once and the channel flows come out as on
// the HTTP threads.
TEST(HandshakesOnIoThreads, UpgradesAndChannelsWorkAsOnTheHttpThreads) {
  RedisServer redisServer;
  PostgresServer pg;
  Pod pod(redisServer, pg, "", {{"PUSHER_HANDSHAKE_PRIORITY", "normal"}});
  // The same refusals as on the HTTP threads, and /health is still answered in this mode.
  auto none = HttpRequest("127.0.0.1", pod.HttpPort(), "GET", "/ws");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, "token required\n");
  EXPECT_EQ(HttpRequest("127.0.0.1", pod.HttpPort(), "GET", "/ws?token=nope").body,
            "unauthorized\n");
  EXPECT_EQ(HttpRequest("127.0.0.1", pod.HttpPort(), "GET", "/health").status, 200);

  std::string alice = UniqueName("alice");
  std::vector<std::string> others;
  for (int i = 0; i < 40; ++i) others.push_back(UniqueName("other"));
  std::string ch = "network:" + MakeNetwork(pg, alice, others);
  // Alice subscribes first and alone, so she is there to hear the join of each of the 40 others.
  auto a = pod.Connect(MakeSession(redisServer, alice));
  a->Send(subscribe(ch));
  EXPECT_EQ(presenceOf(*a->ReadType("subscribed")), std::set<std::string>{alice});
  // Upgrades at once over every I/O thread, each subscribing as soon as it is open.
  std::vector<std::unique_ptr<WsClient>> clients(others.size());
  // The vector of clients already has its full size, so each thread fills its own slot without a
  // lock; only the counter is shared, and it is atomic. Reading the clients is left until after
  // the joins below.
  std::vector<std::thread> threads;
  std::atomic<int> subscribed{0};
  for (size_t i = 0; i < others.size(); ++i) {
    threads.emplace_back([&, i] {
      clients[i] = pod.Connect(MakeSession(redisServer, others[i]));
      clients[i]->Send(subscribe(ch));
      if (clients[i]->ReadType("subscribed")) ++subscribed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(subscribed.load(), static_cast<int>(others.size()));
  // The order of the joins depends on the threads, so they are collected in a set. Exactly 40 are
  // read: one human announced twice would leave another out and the sets would differ.
  std::set<std::string> joined;
  for (size_t i = 0; i < others.size(); ++i) {
    auto m = a->ReadType("join");
    ASSERT_TRUE(m);
    joined.insert(str(*m, "humanId"));
  }
  EXPECT_EQ(joined, std::set<std::string>(others.begin(), others.end()));
  a->Send(message(ch, "7"));
  for (auto& c : clients) {
    // Read by type, because joins of those who subscribed later may be queued ahead of the
    // message.
    auto m = c->ReadType("message");
    ASSERT_TRUE(m);
    EXPECT_EQ(str(*m, "humanId"), alice);
  }
}

// Works at the limit of 3 on a single connection: fill it, go one past it, repeat a held channel,
// then free a place and use it.
TEST(SubscriptionLimit, PastItASubscribeIsRefusedAndNothingRecorded) {
  RedisServer redisServer;
  PostgresServer pg;
  Pod pod(redisServer, pg, "", {{"MAX_SUBSCRIPTIONS", "3"}});
  std::string human = UniqueName("collector");
  std::string net = MakeNetwork(pg, human);
  auto ws = pod.Connect(MakeSession(redisServer, human));
  // All of these channels are in the human's own network, so membership can't be the reason for a
  // refusal.
  auto channel = [&](int i) { return "stream:" + net + ":" + std::to_string(i); };
  // Takes the next message, whatever it is, as the answer. That holds because this human is alone
  // on the channels and no join can slip in. On a time-out the text "(nothing)" makes the
  // comparison fail readably.
  auto answer = [&](const std::string& sent) {
    ws->Send(sent);
    auto got = ws->ReadJson();
    return got ? json::serialize(*got) : std::string("(nothing)");
  };
  for (int i = 1; i <= 3; ++i) {
    EXPECT_NE(answer(subscribe(channel(i))).find("\"subscribed\""), std::string::npos) << i;
  }
  const std::string refused =
      "{\"type\":\"error\",\"message\":\"too many subscriptions: at most 3 per connection\"}";
  EXPECT_EQ(answer(subscribe(channel(4))), refused);
  // The refused subscribe must leave no presence hash behind, or others would see the human on a
  // channel it does not hold.
  EXPECT_EQ(redisServer.Command(5, {"EXISTS", "pusher:ch:" + channel(4) + ":conns"}).integer, 0);
  EXPECT_NE(answer(subscribe(channel(2))).find("\"subscribed\""), std::string::npos);
  // From three channels down to two, so the fourth fits now. Being refused earlier does not count
  // against it.
  ws->Send(json::serialize(json::object{{"type", "unsubscribe"}, {"channel", channel(1)}}));
  EXPECT_NE(answer(subscribe(channel(4))).find("\"subscribed\""), std::string::npos);
  EXPECT_EQ(redisServer.Command(5, {"EXISTS", "pusher:ch:" + channel(4) + ":conns"}).integer, 1);
}

}  // namespace

namespace {

// One human's connections together hold at most MAX_SUBSCRIPTIONS_PER_HUMAN channels on a pod:
// past it a subscribe is refused and recorded nowhere, a channel already held is answered as
// before, other humans are not counted, and a connection that goes frees its part.
TEST(SubscriptionLimit, PastThePerHumanBoundASubscribeIsRefused) {
  RedisServer redisServer;
  PostgresServer pg;
  Pod pod(redisServer, pg, "", {{"MAX_SUBSCRIPTIONS_PER_HUMAN", "3"}});
  std::string human = UniqueName("tabs"), other = UniqueName("other");
  std::string net = MakeNetwork(pg, human, {other});
  std::string token = MakeSession(redisServer, human);
  // Two connections share one token and so one human; the third belongs to somebody else.
  auto first = pod.Connect(token), second = pod.Connect(token);
  auto third = pod.Connect(MakeSession(redisServer, other));
  auto channel = [&](int i) { return "stream:" + net + ":" + std::to_string(i); };
  auto answer = [&](WsClient& ws, const std::string& sent) {
    ws.Send(sent);
    auto got = ws.ReadJson();
    return got ? json::serialize(*got) : std::string("(nothing)");
  };
  auto subscribed = [](const std::string& got) { return got.find("\"subscribed\"") != got.npos; };
  // Two channels on the first connection and one on the second make three. The second is then
  // refused a fourth although it holds just one itself.
  EXPECT_TRUE(subscribed(answer(*first, subscribe(channel(1)))));
  EXPECT_TRUE(subscribed(answer(*first, subscribe(channel(2)))));
  EXPECT_TRUE(subscribed(answer(*second, subscribe(channel(3)))));
  const std::string refused =
      "{\"type\":\"error\",\"message\":\"too many subscriptions: at most 3 per human\"}";
  EXPECT_EQ(answer(*second, subscribe(channel(4))), refused);
  EXPECT_EQ(redisServer.Command(5, {"EXISTS", "pusher:ch:" + channel(4) + ":conns"}).integer, 0);
  EXPECT_TRUE(subscribed(answer(*first, subscribe(channel(1)))));
  // The channel refused to the first human is open to another, so the bound belongs to the human
  // and not to the channel.
  EXPECT_TRUE(subscribed(answer(*third, subscribe(channel(4)))));

  first->Close();
  // Close returns before the pod has necessarily dealt with it, and a subscribe sent too soon
  // could still be refused. HLEN of a missing hash is 0, which makes this a usable sign that the
  // connection is gone.
  EXPECT_TRUE(Eventually([&] {
    return redisServer.Command(5, {"HLEN", "pusher:ch:" + channel(1) + ":conns"}).integer == 0;
  }));
  // The first connection took its two channels with it, so the human goes from one to two, within
  // the bound.
  EXPECT_TRUE(subscribed(answer(*second, subscribe(channel(4)))));
}

// Revalidation asks PostgreSQL once per connection, whatever it holds: the membership
// statements run since a moment are no more than the session checks (one EXISTS per connection
// checked, in Redis) since just before it, give or take the round under way then. The channels
// of a network left go with "unauthorized"; those of the others stay.
TEST(Revalidation, OneMembershipQueryPerConnection) {
  RedisServer redisServer;
  PostgresServer pg(/*statementStats=*/true);
  Pod pod(redisServer, pg, "", {{"REVALIDATE_SECONDS", "1"}});
  std::string ann = UniqueName("ann"), bob = UniqueName("bob");
  // The first human given is the admin, the rest are members. Ann is thus admin of the kept
  // network and plain member of the lost one, and deleting her row there leaves the kept one
  // untouched.
  std::string kept = MakeNetwork(pg, ann, {bob}), lost = MakeNetwork(pg, bob, {ann});
  auto a = pod.Connect(MakeSession(redisServer, ann));
  auto b = pod.Connect(MakeSession(redisServer, bob));
  // Ann holds 11 channels of the lost network and 20 of the kept one, Bob 10 of the kept one.
  // Asking per channel would cost 41 statements a round, asking per connection 2, so the bound
  // below tells them apart clearly.
  std::set<std::string> lostChannels = {"network:" + lost};
  for (int i = 0; i < 10; ++i) lostChannels.insert("stream:" + lost + ":" + std::to_string(i));
  std::vector<std::string> forA(lostChannels.begin(), lostChannels.end()), forB;
  for (int i = 0; i < 20; ++i) forA.push_back("stream:" + kept + ":" + std::to_string(i));
  for (int i = 0; i < 10; ++i) forB.push_back("stream:" + kept + ":" + std::to_string(i));
  for (auto [ws, channels] : {std::pair{a.get(), &forA}, {b.get(), &forB}}) {
    for (const auto& ch : *channels) {
      ws->Send(subscribe(ch));
      ASSERT_TRUE(ws->ReadType("subscribed")) << ch;
    }
  }

  pg.Sql("DELETE FROM network_members WHERE network_id = '" + lost + "' AND human_id = '" + ann +
         "';");
  // The order of the two resets matters: a round falling between them adds to the session checks
  // but not to the membership statements, so it can't break the upper bound. For the same reason
  // the statements are read before the checks at the end.
  redisServer.Command(0, {"CONFIG", "RESETSTAT"});
  pg.Value("SELECT pg_stat_statements_reset()");
  std::set<std::string> refused;
  // Ends when all lost channels were refused, or after 10 s without an error. An error for a kept
  // channel would also land in the set and spoil the comparison.
  while (refused.size() < lostChannels.size()) {
    auto err = a->ReadType("error", 10s);
    if (!err) break;
    EXPECT_EQ(str(*err, "message"), "unauthorized");
    refused.insert(str(*err, "channel"));
  }
  EXPECT_EQ(refused, lostChannels);

  // The sum over no rows is NULL, and coalesce turns it into 0 so that it can be parsed. This
  // query names the table itself, so the second condition keeps it out of its own count.
  const int64_t queries = std::stoll(
      pg.Value("SELECT coalesce(sum(calls), 0) FROM pg_stat_statements WHERE query ILIKE "
               "'%network_members%' AND query NOT ILIKE '%pg_stat_statements%'"));
  const std::string stats = redisServer.Command(0, {"INFO", "commandstats"}).str;
  int64_t checks = 0;
  if (auto at = stats.find("cmdstat_exists:calls="); at != std::string::npos) {
    // 21 is the length of "cmdstat_exists:calls=". Redis leaves out commands that have not run
    // since the reset, and then the count stays 0.
    checks = std::stoll(stats.substr(at + 21));
  }
  // Guards against an empty success: with no matching statement at all, the upper bound would hold
  // without proving anything.
  EXPECT_GE(queries, 1);
  // The 2 allows for a round whose session checks ran before the reset and whose statements ran
  // after it, one for each of the two connections.
  EXPECT_LE(queries, checks + 2) << "session checks " << checks;

  // Still held: a's message on a kept channel reaches b.
  a->Send(message("stream:" + kept + ":3", "{\"n\":1}"));
  auto got = b->ReadType("message");
  ASSERT_TRUE(got);
  EXPECT_EQ(str(*got, "humanId"), ann);
}

// Access is checked again on open connections: a signed-out session's connection is closed
// with 1008, a subscription whose human left the network is removed with "unauthorized", and
// both leave as an unsubscribe or a close would, while the human's other channel stays.
TEST(Revalidation, RevokedSessionsCloseAndLostMembershipsAreRemoved) {
  RedisServer redisServer;
  PostgresServer pg;
  Pod pod(redisServer, pg, "", {{"REVALIDATE_SECONDS", "1"}});
  std::string watcher = UniqueName("watcher"), leaver = UniqueName("leaver"),
              signedOut = UniqueName("signed-out");
  // The leaver is a member here and admin of a second network, so it can lose one channel and keep
  // the other on the same connection.
  std::string net = MakeNetwork(pg, watcher, {leaver, signedOut});
  std::string other = "network:" + MakeNetwork(pg, leaver);
  std::string ch = "network:" + net;
  std::string signedOutToken = MakeSession(redisServer, signedOut);

  auto w = pod.Connect(MakeSession(redisServer, watcher));
  auto l = pod.Connect(MakeSession(redisServer, leaver));
  auto s = pod.Connect(signedOutToken);
  for (auto* c : {w.get(), l.get(), s.get()}) {
    c->Send(subscribe(ch));
    ASSERT_TRUE(c->ReadType("subscribed")) << "not subscribed";
  }
  l->Send(subscribe(other));
  ASSERT_TRUE(l->ReadType("subscribed"));

  // Both rights are withdrawn behind the pod's back, in Redis and in PostgreSQL. Nothing notifies
  // it, so its periodic check has to find out.
  redisServer.Command(4, {"DEL", signedOutToken});
  pg.Sql("DELETE FROM network_members WHERE network_id = '" + net + "' AND human_id = '" + leaver +
         "';");

  EXPECT_TRUE(s->WaitClosed(10s));
  // 1008 is WebSocket's policy violation code, which lets a client tell a revoked session from an
  // ordinary close.
  EXPECT_EQ(s->CloseCode(), 1008);
  EXPECT_EQ(s->CloseReason(), "session revoked");
  auto refused = l->ReadType("error", 10s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(json::serialize(*refused),
            "{\"type\":\"error\",\"channel\":" + json::serialize(json::value(ch)) +
                ",\"message\":\"unauthorized\"}");
  std::set<std::string> left;
  // The two leaves may come in either order, hence the set. A missing one shows as a difference
  // below instead of ending the test here.
  for (int i = 0; i < 2; ++i) {
    if (auto leave = w->ReadType("leave", 10s))
      left.insert(std::string(leave->at("humanId").as_string()));
  }
  EXPECT_EQ(left, (std::set<std::string>{leaver, signedOut}));
  // Of the three humans only the watcher may remain in the hash; the leaver's entry for its other
  // channel is checked separately below.
  auto present = redisServer.Command(5, {"HVALS", "pusher:ch:" + ch + ":conns"});
  ASSERT_EQ(present.elements.size(), 1u);
  EXPECT_NE(present.elements[0].str.find(watcher), std::string::npos);
  EXPECT_EQ(redisServer.Command(5, {"HLEN", "pusher:ch:" + other + ":conns"}).integer, 1);
  EXPECT_FALSE(w->Closed());
  EXPECT_FALSE(l->Closed());
}

}  // namespace
