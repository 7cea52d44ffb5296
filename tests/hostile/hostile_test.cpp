// Hostile input at the edges of the real binary: malformed and oversized HTTP before the
// upgrade, WebSocket frames that break the protocol, and floods from one client. Each case
// checks the refusal the HTTP or WebSocket layer gives, then that the pod is still running and
// that two other clients on it still talk to each other.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <cstdio>
#include <thread>

#include "tests/hostile/raw_ws.h"
#include "tests/support/pod.h"

namespace {

using namespace testsupport;
using rawws::FrameSpec;

constexpr uint8_t opText = 1, opBinary = 2, opCont = 0, opClose = 8, opPing = 9, opPong = 10;

std::string subscribe(const std::string& channel) {
  return "{\"type\":\"subscribe\",\"channel\":\"" + channel + "\"}";
}
std::string broadcast(const std::string& channel, const std::string& payload) {
  return "{\"type\":\"message\",\"channel\":\"" + channel + "\",\"payload\":" + payload + "}";
}
// Joins its thread on every way out of a test, failed assertions and exceptions included.
struct Joined {
  std::thread t;
  ~Joined() {
    if (t.joinable()) t.join();
  }
};

std::string concat(const std::vector<FrameSpec>& frames) {
  std::string out;
  for (auto& f : frames) out += rawws::Encode(f);
  return out;
}

class Hostile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    redisServer = new RedisServer();
    pg = new PostgresServer();
    pod = new Pod(*redisServer, *pg);
    net = MakeNetwork(*pg, "alice",
                      {"bob", "mallory", "flooder-1", "flooder-2", "flooder-3", "hoarder"});
    witnessA = pod->Connect(MakeSession(*redisServer, "alice")).release();
    witnessB = pod->Connect(MakeSession(*redisServer, "bob")).release();
    for (auto* ws : {witnessA, witnessB}) {
      ws->Send(subscribe(witnessChannel()));
      if (!ws->ReadType("subscribed")) throw std::runtime_error("witness not subscribed");
    }
  }
  static void TearDownTestSuite() {
    if (::testing::UnitTest::GetInstance()->failed_test_count() > 0) {
      std::cerr << "pod output:\n" << pod->Proc().Output();
    }
    delete witnessA;
    delete witnessB;
    delete pod;
    delete pg;
    delete redisServer;
  }

  static std::string witnessChannel() { return "network:" + net; }
  static std::string hostileChannel() { return "stream:" + net + ":hostile"; }
  static std::string token(const std::string& human) { return MakeSession(*redisServer, human); }

  // The pod is alive, has reported nothing from its sanitizers, and still carries a broadcast
  // from one witness to the other.
  static void expectPodServes() {
    ASSERT_TRUE(pod->Proc().Running()) << pod->Proc().Output();
    std::string out = pod->Proc().Output();
    EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
    EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
    static int n = 0;
    std::string payload = std::to_string(++n);
    witnessA->Send(broadcast(witnessChannel(), payload));
    auto got = witnessB->ReadJson(10s);
    ASSERT_TRUE(got) << "the witness got nothing";
    EXPECT_EQ(got->at("payload").as_int64(), n);
  }

  // The hostile channel's presence is gone: the hub learned of the hostile client's end.
  static void expectHostileChannelEmpty() {
    std::string key = "pusher:ch:" + hostileChannel() + ":conns";
    EXPECT_TRUE(Eventually(
        [&] {
          return redisServer->Command(5, {"EXISTS", key}).integer == 0;
        },
        10s))
        << "a refused connection is still present";
  }

  static std::unique_ptr<rawws::Client> subscribedHostile() {
    auto c = std::make_unique<rawws::Client>(pod->HttpPort(), token("mallory"));
    c->SendText(subscribe(hostileChannel()));
    auto answer = c->ReadText(10s);
    if (!answer || answer->find("\"subscribed\"") == std::string::npos) {
      throw std::runtime_error("hostile client not subscribed: " + answer.value_or("(nothing)"));
    }
    return c;
  }

  static RedisServer* redisServer;
  static PostgresServer* pg;
  static Pod* pod;
  static std::string net;
  static WsClient* witnessA;
  static WsClient* witnessB;
};
RedisServer* Hostile::redisServer = nullptr;
PostgresServer* Hostile::pg = nullptr;
Pod* Hostile::pod = nullptr;
std::string Hostile::net;
WsClient* Hostile::witnessA = nullptr;
WsClient* Hostile::witnessB = nullptr;

TEST_F(Hostile, MalformedAndOversizedRequestsBeforeTheUpgrade) {
  const std::string upgrade =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string known = token("mallory");
  auto get = [&](const std::string& target, const std::string& headers = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + upgrade + headers + "\r\n";
  };
  struct Case {
    std::string name, raw;
    int status;
    std::string body;
    bool closes;  // the service ends the connection after answering
  };
  const Case cases[] = {
      {"not HTTP", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), 400,
       "bad request\n", true},
      {"header over 16 KiB",
       get("/ws?token=" + known, "X-Pad: " + std::string(20000, 'x') + "\r\n"), 400,
       "bad request\n", true},
      {"target over 16 KiB", get("/ws?token=" + std::string(20000, 'a')), 400, "bad request\n",
       true},
      {"body over 1 MiB declared", get("/ws?token=" + known, "Content-Length: 2000000\r\n"), 400,
       "bad request\n", true},
      // Neither route takes a body: a few KB is all a request may bring.
      {"body over 4 KiB on /ws",
       get("/ws?token=" + known, "Content-Length: 5000\r\n") + std::string(5000, 'b'), 400,
       "bad request\n", true},
      {"body over 4 KiB on /health",
       "GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 4097\r\n\r\n" + std::string(4097, 'b'),
       400, "bad request\n", true},
      {"chunked body over 4 KiB on /health",
       "GET /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1400\r\n" +
           std::string(0x1400, 'b') + "\r\n0\r\n\r\n",
       400, "bad request\n", true},
      {"body of 4 KiB on /health",
       "GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'b'),
       200, "", false},
      {"bad chunk size", get("/ws?token=" + known, "Transfer-Encoding: chunked\r\n") + "zz\r\n",
       400, "bad request\n", true},
      {"bad percent escape in the token", get("/ws?token=%zz"), 400, "bad request\n", true},
      {"NUL in a header", get("/ws?token=" + known, std::string("X-A: a\0b\r\n", 10)), 400,
       "bad request\n", true},
      {"no Host", "GET /ws?token=" + known + " HTTP/1.1\r\n" + upgrade + "\r\n", 400,
       "bad request\n", true},
      {"two Hosts", get("/ws?token=" + known, "Host: other\r\n"), 400, "bad request\n", true},
      {"long unknown token", get("/ws?token=" + std::string(15000, 'a')), 401, "unauthorized\n",
       false},
      {"token of control bytes", get("/ws?token=%00%0D%0A%FF"), 401, "unauthorized\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rawws::Socket s(pod->HttpPort());
    // A refusal may come before the whole request is in: whatever was written is enough.
    (void)s.Write(c.raw);
    auto answer = rawws::ReadHttpAnswer(s, 10s);
    ASSERT_TRUE(answer) << "no answer";
    EXPECT_EQ(answer->status, c.status) << answer->head;
    EXPECT_EQ(answer->body, c.body);
    if (c.closes) {
      EXPECT_TRUE(s.WaitEof(10s));
    }
    expectPodServes();
  }
}

TEST_F(Hostile, FramesThatBreakTheProtocolAreRefusedByTheLayer) {
  const std::string tooBig = "read limited at 32769 bytes";
  auto fragments = [](size_t count, size_t size) {
    std::vector<FrameSpec> out;
    for (size_t i = 0; i < count; ++i) {
      out.push_back(FrameSpec{.fin = i + 1 == count,
                              .opcode = i == 0 ? opText : opCont,
                              .payload = std::string(size, 'a')});
    }
    return out;
  };
  struct Case {
    std::string name;
    std::string bytes;
    int code;  // the close code the service answers with
    std::string reason;
  };
  const Case cases[] = {
      {"unmasked frame", rawws::Encode({.payload = "{}", .masked = false}), 1002, ""},
      {"RSV1 without compression", rawws::Encode({.rsv = 4, .payload = "{}"}), 1002, ""},
      {"RSV2", rawws::Encode({.rsv = 2, .payload = "{}"}), 1002, ""},
      {"RSV3", rawws::Encode({.rsv = 1, .payload = "{}"}), 1002, ""},
      {"RSV on a ping", rawws::Encode({.rsv = 4, .opcode = opPing}), 1002, ""},
      {"ping of 126 bytes", rawws::Encode({.opcode = opPing, .payload = std::string(126, 'p')}),
       1002, ""},
      {"close of 126 bytes",
       rawws::Encode(
           {.opcode = opClose, .payload = rawws::ClosePayload(1000, std::string(124, 'r'))}),
       1002, ""},
      {"fragmented ping",
       rawws::Encode({.fin = false, .opcode = opPing, .payload = "a"}) +
           rawws::Encode({.opcode = opCont, .payload = "b"}),
       1002, ""},
      {"close reason not UTF-8",
       rawws::Encode({.opcode = opClose, .payload = rawws::ClosePayload(1000, "bye \xc3\x28")}),
       1002, ""},
      {"close reason cut inside a character",
       rawws::Encode({.opcode = opClose, .payload = rawws::ClosePayload(1000, "\xe2\x98")}), 1002,
       ""},
      {"close code 999",
       rawws::Encode({.opcode = opClose, .payload = rawws::ClosePayload(999, "")}), 1002, ""},
      {"close code 1005",
       rawws::Encode({.opcode = opClose, .payload = rawws::ClosePayload(1005, "")}), 1002, ""},
      {"close code 1006",
       rawws::Encode({.opcode = opClose, .payload = rawws::ClosePayload(1006, "")}), 1002, ""},
      {"close code 2999",
       rawws::Encode({.opcode = opClose, .payload = rawws::ClosePayload(2999, "")}), 1002, ""},
      {"close payload of one byte", rawws::Encode({.opcode = opClose, .payload = "\x03"}), 1002,
       ""},
      {"reserved data opcode", rawws::Encode({.opcode = 3, .payload = "{}"}), 1002, ""},
      {"reserved control opcode", rawws::Encode({.opcode = 0xb}), 1002, ""},
      {"continuation without a message", rawws::Encode({.opcode = opCont, .payload = "{}"}), 1002,
       ""},
      {"new message inside a fragmented one",
       rawws::Encode({.fin = false, .payload = "{"}) + rawws::Encode({.payload = "{}"}), 1002, ""},
      {"length not in its shortest form", rawws::Encode({.payload = "{}", .lengthForm = 126}), 1002,
       ""},
      {"text not UTF-8", rawws::Encode({.payload = "{\"type\":\"\xff\"}"}), 1007, ""},
      {"text ending inside a character", rawws::Encode({.payload = "\"\xe2"}), 1007, ""},
      // A message whose last fragment is empty still ends with its character unfinished.
      {"unfinished character before an empty last fragment",
       rawws::Encode({.fin = false, .payload = "\"\xe2"}) + rawws::Encode({.opcode = opCont}) +
           rawws::Encode({.payload = "{\"type\":\"next\"}"}),
       1007, ""},
      {"HTTP after the upgrade", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 1002, ""},
      {"frame claiming a terabyte",
       rawws::Encode({.payload = std::string(40000, 'a'), .declaredLength = uint64_t(1) << 40}),
       1009, tooBig},
      {"frame claiming 2^63 bytes",
       rawws::Encode({.payload = std::string(40000, 'a'), .declaredLength = uint64_t(1) << 63}),
       1009, tooBig},
      {"fragments adding up past the limit", concat(fragments(33, 1000)), 1009, tooBig},
      {"small fragments past the limit", concat(fragments(4096, 9)), 1009, tooBig},
      // Empty fragments add no bytes: their number is bounded instead.
      {"empty fragments past the frame bound", concat(fragments(4097, 0)), 1009,
       "message in too many frames"},
      {"valid close is answered with its code",
       rawws::Encode({.opcode = opClose, .payload = rawws::ClosePayload(4000, "bye \xe2\x98\x83")}),
       4000, ""},
      {"close code 5000",
       rawws::Encode({.opcode = opClose, .payload = rawws::ClosePayload(5000, "")}), 1002, ""},
      {"close code 65535",
       rawws::Encode({.opcode = opClose, .payload = rawws::ClosePayload(65535, "")}), 1002, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = subscribedHostile();
    (void)client->Sock().Write(c.bytes, 10s);
    auto close = client->ReadClose(10s);
    ASSERT_TRUE(close) << "no close frame";
    EXPECT_EQ(close->code, c.code);
    EXPECT_EQ(close->reason, c.reason);
    client->Sock().ShutdownWrite();
    EXPECT_TRUE(client->Sock().WaitEof(10s));
    expectHostileChannelEmpty();
    expectPodServes();
  }
}

TEST_F(Hostile, FramesAtTheLimitsAreServed) {
  const std::string big = "{\"type\":\"big\",\"pad\":\"" + std::string(32768 - 23, 'a') + "\"}";
  ASSERT_EQ(big.size(), 32768u);
  const auto inPieces = [&](size_t size) {
    std::vector<FrameSpec> pieces;
    for (size_t at = 0; at < big.size(); at += size) {
      pieces.push_back(FrameSpec{.fin = at + size >= big.size(),
                                 .opcode = at == 0 ? opText : opCont,
                                 .payload = big.substr(at, size)});
    }
    return pieces;
  };
  std::vector<FrameSpec> pieces = inPieces(1024);
  // A ping may come between the fragments of a message.
  pieces.insert(pieces.begin() + 5, FrameSpec{.opcode = opPing, .payload = "mid"});
  const std::string unknownBig = "{\"type\":\"error\",\"message\":\"unknown message type: big\"}";
  const std::string invalid = "{\"type\":\"error\",\"message\":\"invalid message format\"}";
  std::string lt256;
  for (int i = 0; i < 256; ++i) lt256 += "\\u003c";
  const auto euros = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "\xE2\x82\xAC";  // three bytes each
    return out;
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<rawws::Frame> answers;
  };
  const Case cases[] = {
      {"ping of 125 bytes",
       rawws::Encode({.opcode = opPing, .payload = std::string(125, 'p')}),
       {{true, opPong, std::string(125, 'p')}}},
      {"empty ping", rawws::Encode({.opcode = opPing}), {{true, opPong, ""}}},
      {"unsolicited pong",
       rawws::Encode({.opcode = opPong, .payload = "x"}) +
           rawws::Encode({.payload = "{\"type\":\"x\"}"}),
       {{true, opText, "{\"type\":\"error\",\"message\":\"unknown message type: x\"}"}}},
      {"32768 bytes in 32 fragments around a ping",
       concat(pieces),
       {{true, opPong, "mid"}, {true, opText, unknownBig}}},
      // The echo of an unknown type is cut at 256 bytes, between characters.
      {"unknown type of 32 KB",
       rawws::Encode({.payload = "{\"type\":\"" + std::string(32000, '<') + "\"}"}),
       {{true, opText,
         "{\"type\":\"error\",\"message\":\"unknown message type: " + lt256 + "\"}"}}},
      {"unknown type cut between characters",
       rawws::Encode({.payload = "{\"type\":\"" + euros(100) + "\"}"}),
       {{true, opText,
         "{\"type\":\"error\",\"message\":\"unknown message type: " + euros(85) + "\"}"}}},
      {"unknown type of 256 bytes kept whole",
       rawws::Encode({.payload = "{\"type\":\"" + std::string(256, 'x') + "\"}"}),
       {{true, opText,
         "{\"type\":\"error\",\"message\":\"unknown message type: " + std::string(256, 'x') +
             "\"}"}}},
      {"32768 bytes in 4096 fragments", concat(inPieces(8)), {{true, opText, unknownBig}}},
      {"binary that is not JSON",
       rawws::Encode({.opcode = opBinary, .payload = std::string("\xff\xfe\x00", 3)}),
       {{true, opText, invalid}}},
      {"empty text", rawws::Encode({}), {{true, opText, invalid}}},

  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = subscribedHostile();
    ASSERT_TRUE(client->Sock().Write(c.bytes, 10s));
    for (const auto& want : c.answers) {
      auto got = client->ReadFrame(10s);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->opcode, want.opcode);
      EXPECT_EQ(got->payload, want.payload);
    }
    // Still open and answering.
    client->SendText("{\"type\":\"again\"}");
    EXPECT_EQ(client->ReadText(10s),
              std::optional<std::string>(
                  "{\"type\":\"error\",\"message\":\"unknown message type: again\"}"));
  }
  expectHostileChannelEmpty();
  expectPodServes();
}

// A client may send its first frames right behind its upgrade request, in the same segment,
// before the 101 has come: they are read as the connection's first, in order.
TEST_F(Hostile, FramesSentWithTheUpgradeRequestAreRead) {
  rawws::Client client(pod->HttpPort(), token("mallory"), 0,
                       rawws::Encode({.payload = subscribe(hostileChannel())}) +
                           rawws::Encode({.fin = false, .payload = "{\"type\":"}) +
                           rawws::Encode({.opcode = opCont, .payload = "\"early\"}"}));
  auto answer = client.ReadText(10s);
  ASSERT_TRUE(answer && answer->find("\"subscribed\"") != std::string::npos)
      << answer.value_or("(nothing)");
  EXPECT_EQ(client.ReadText(10s),
            std::optional<std::string>(
                "{\"type\":\"error\",\"message\":\"unknown message type: early\"}"));
  ASSERT_TRUE(client.Send({.opcode = opClose, .payload = rawws::ClosePayload(1000, "")}));
  EXPECT_TRUE(client.ReadClose(10s));
  expectHostileChannelEmpty();
  expectPodServes();
}

// A client that floods broadcasts is held back by the hub's queues, never dropped: every one
// of its messages reaches a local reader with room in its socket and is published to the
// other pods, in order, while another channel is served.
TEST_F(Hostile, BroadcastFloodIsHeldBackNotDropped) {
  const std::string channel = "stream:" + net + ":flood";
  constexpr int total = 20000;
  rawws::Client flooder(pod->HttpPort(), token("flooder-1"));
  flooder.SendText(subscribe(channel));
  ASSERT_TRUE(flooder.ReadText(10s));
  rawws::Client listener(pod->HttpPort(), token("bob"), 8 << 20);
  listener.SendText(subscribe(channel));
  ASSERT_TRUE(listener.ReadText(10s));
  EXPECT_EQ(flooder.ReadText(10s), std::optional<std::string>("{\"type\":\"join\",\"channel\":\"" +
                                                              channel + "\",\"humanId\":\"bob\"}"));

  // What the other pods would hear, read straight from Redis.
  EventListener events(*redisServer, channel, 30s);
  const std::string key = "\"payload\":";
  auto numberIn = [&](const std::string& data) {
    auto at = data.find(key);
    return at == std::string::npos ? -1 : std::atoi(data.c_str() + at + key.size());
  };
  std::atomic<int> delivered{0}, published{0};
  std::atomic<bool> inOrder{true};
  Joined local{std::thread([&] {
    for (int expected = 1; expected <= total; ++expected) {
      auto msg = listener.ReadText(30s);
      if (!msg) return;
      if (numberIn(*msg) != expected) inOrder = false;
      delivered = expected;
    }
  })};
  Joined reading{std::thread([&] {
    for (int expected = 1; expected <= total; ++expected) {
      auto data = events.Next();
      if (!data) return;
      if (numberIn(*data) != expected) inOrder = false;
      published = expected;
    }
  })};

  // The hub hands broadcasts on as fast as they come, so a reader starved of the CPU for a
  // moment on a loaded machine could fall a queue's length behind: the flood keeps at most a
  // few batches ahead of the reader, still far faster than any client would send.
  constexpr int batch = 100, ahead = 200;
  for (int i = 1; i <= total; i += batch) {
    if (!Eventually([&] { return delivered.load() >= i - ahead; }, 30s)) {
      ADD_FAILURE() << "the reader stopped before message " << i;
      break;
    }
    std::string out;
    for (int j = i; j < i + batch; ++j) {
      out += rawws::Encode({.payload = broadcast(channel, std::to_string(j))});
    }
    if (!flooder.Sock().Write(out, 30s)) {
      ADD_FAILURE() << "the flood was not taken at " << i;
      break;
    }
    if (i % 5000 == 1) expectPodServes();
  }
  local.t.join();
  reading.t.join();
  EXPECT_EQ(delivered.load(), total);
  EXPECT_EQ(published.load(), total);
  EXPECT_TRUE(inOrder.load());
  EXPECT_EQ(pod->Proc().CountLines("slow client"), 0);
  // The flooder itself is still served.
  flooder.SendText("{\"type\":\"after\"}");
  EXPECT_EQ(flooder.ReadText(10s),
            std::optional<std::string>(
                "{\"type\":\"error\",\"message\":\"unknown message type: after\"}"));
  expectPodServes();
}

// A client that floods requests with answers and reads none fills its own outbound queue and
// is closed as a slow client; nobody else notices. Long answers fill the socket buffers with
// few requests: one answered by the reader itself, one by the hub.
TEST_F(Hostile, FloodWithoutReadingClosesOnlyTheFlooder) {
  struct Case {
    std::string human, message;
  };
  const std::string pad(30000, 'x');
  const Case cases[] = {
      {"flooder-2", "{\"type\":\"" + pad + "\"}"},
      {"flooder-3", subscribe("nocolon" + pad)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.human);
    rawws::Client flooder(pod->HttpPort(), token(c.human), 4096);
    const std::string warning = "WARN slow client, closing connection connId=";
    auto closed = [&] {
      for (auto& l : pod->Proc().Lines()) {
        if (l.find(warning) != std::string::npos &&
            l.find("humanId=" + c.human) != std::string::npos)
          return true;
      }
      return false;
    };
    std::string frame = rawws::Encode({.payload = c.message});
    std::string out;
    bool warned = false;
    auto until = std::chrono::steady_clock::now() + 120s;
    for (int sent = 0; sent < 100000 && std::chrono::steady_clock::now() < until;) {
      if (out.empty()) {
        for (int j = 0; j < 50; ++j) out += frame;
        sent += 50;
      }
      auto n = flooder.Sock().WriteSome(out, 50ms);
      if (!n) break;
      out.erase(0, *n);
      if ((warned = closed())) break;
    }
    ASSERT_TRUE(warned || Eventually(closed, 10s)) << "the flooder was never closed";
    // It reads at last: its queued answers, then the close.
    auto close = flooder.ReadClose(20s);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->code, 1000);
    EXPECT_EQ(close->reason, "closing");
    expectPodServes();
  }
}

// What reaches receivers is valid: invalid UTF-8 in a binary frame's payload strings arrives as
// U+FFFD, and a payload nested deeper than 128 levels is refused and relayed to nobody.
TEST_F(Hostile, PayloadsReachReceiversValid) {
  const std::string channel = "stream:" + net + ":valid";
  rawws::Client sender(pod->HttpPort(), token("mallory"));
  rawws::Client receiver(pod->HttpPort(), token("bob"));
  for (auto* c : {&sender, &receiver}) {
    c->SendText(subscribe(channel));
    auto answer = c->ReadText(10s);
    ASSERT_TRUE(answer && answer->find("\"subscribed\"") != std::string::npos);
  }
  // The receiver's arrival, announced to the sender on the same pod.
  auto join = sender.ReadText(10s);
  ASSERT_TRUE(join && join->find("\"join\"") != std::string::npos) << join.value_or("");
  const auto nested = [](int levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  const std::string invalid = "{\"type\":\"error\",\"message\":\"invalid message format\"}";
  const std::string prefix =
      "{\"type\":\"message\",\"channel\":\"" + channel + "\",\"humanId\":\"mallory\",\"payload\":";
  struct Case {
    std::string name;
    std::string payload;
    std::optional<std::string> relayed;  // what the receiver gets, or nothing: refused
  };
  const Case cases[] = {
      {"invalid UTF-8 in a string", "{\"s\":\"a\xff\xfe\xc3\xa9\"}",
       "{\"s\":\"a\\ufffd\\ufffd\xc3\xa9\"}"},
      {"invalid UTF-8 in a key", "{\"\xed\xa0\x80\":1}", "{\"\\ufffd\\ufffd\\ufffd\":1}"},
      {"128 levels", nested(128), nested(128)},
      {"129 levels", nested(129), std::nullopt},
      {"nearly 10,000 levels", nested(9990), std::nullopt},
  };
  int marker = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sender.Send({.opcode = opBinary, .payload = broadcast(channel, c.payload)}));
    if (!c.relayed) {
      EXPECT_EQ(sender.ReadText(10s), std::optional<std::string>(invalid));
    }
    // A marker after each: whatever came before it was relayed, in order.
    sender.SendText(broadcast(channel, std::to_string(++marker)));
    if (c.relayed) {
      EXPECT_EQ(receiver.ReadText(10s), std::optional<std::string>(prefix + *c.relayed + "}"));
    }
    EXPECT_EQ(receiver.ReadText(10s),
              std::optional<std::string>(prefix + std::to_string(marker) + "}"));
  }

  // The same bound for events that come through Redis, from another pod or a back end: the
  // receiving pod drops one nested too deep as it drops any bad event.
  const auto publish = [&](const std::string& payload) {
    redisServer->Command(5, {"PUBLISH", "pusher:events:" + channel,
                             "{\"type\":\"message\",\"humanId\":\"far\",\"podId\":\"elsewhere\","
                             "\"payload\":" +
                                 payload + "}"});
  };
  const std::string farPrefix =
      "{\"type\":\"message\",\"channel\":\"" + channel + "\",\"humanId\":\"far\",\"payload\":";
  const int parseErrors = pod->Proc().CountLines("ERROR failed to parse pub/sub event");
  const Case fromRedis[] = {
      {"128 levels from Redis", nested(128), nested(128)},
      {"129 levels from Redis", nested(129), std::nullopt},
      {"1,000 levels from Redis", nested(1000), std::nullopt},
  };
  for (const auto& c : fromRedis) {
    SCOPED_TRACE(c.name);
    publish(c.payload);
    publish(std::to_string(++marker));
    for (auto* member : {&sender, &receiver}) {
      if (c.relayed) {
        EXPECT_EQ(member->ReadText(10s), std::optional<std::string>(farPrefix + *c.relayed + "}"));
      }
      EXPECT_EQ(member->ReadText(10s),
                std::optional<std::string>(farPrefix + std::to_string(marker) + "}"));
    }
  }
  EXPECT_EQ(pod->Proc().CountLines("ERROR failed to parse pub/sub event"), parseErrors + 2);
  expectPodServes();
}

// A member that reads nothing while large messages come is closed once they hold more than
// the queue's bytes, long before 256 of them wait; the others go on.
TEST_F(Hostile, LargeMessagesForAClientThatDoesNotReadAreBoundedInBytes) {
  const std::string channel = "stream:" + net + ":hoard";
  rawws::Client hoarder(pod->HttpPort(), token("hoarder"), 4096);
  rawws::Client sender(pod->HttpPort(), token("bob"));
  for (auto* c : {&hoarder, &sender}) {
    c->SendText(subscribe(channel));
    auto answer = c->ReadText(10s);
    ASSERT_TRUE(answer && answer->find("\"subscribed\"") != std::string::npos);
  }
  // Each one is some 192 KB once escaped; 60 of them are far past 1 MiB and the socket buffers.
  const std::string big = broadcast(channel, "\"" + std::string(32000, '<') + "\"");
  const std::string warning = "WARN slow client, closing connection connId=";
  auto closed = [&] {
    for (auto& l : pod->Proc().Lines()) {
      if (l.find(warning) != std::string::npos && l.find("humanId=hoarder") != std::string::npos)
        return true;
    }
    return false;
  };
  int sent = 0;
  for (; sent < 60 && !closed(); ++sent) ASSERT_TRUE(sender.SendText(big));
  ASSERT_TRUE(Eventually(closed, 20s)) << "the hoarder was never closed";
  // It reads at last: what was written before, then the close.
  auto close = hoarder.ReadClose(20s);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->code, 1000);
  EXPECT_EQ(close->reason, "closing");
  expectPodServes();
}

// A pod with short time-outs: requests that come too slowly, idle kept-alive connections and
// writes that make no progress are closed; an upgraded WebSocket keeps its own rules.
class HostileTimeouts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    redisServer = new RedisServer();
    pg = new PostgresServer();
    pod = new Pod(*redisServer, *pg, "",
                  {{"HTTP_HEADER_TIMEOUT_SECONDS", "1"},
                   {"HTTP_IDLE_TIMEOUT_SECONDS", "1"},
                   {"WRITE_TIMEOUT_SECONDS", std::to_string(writeTimeout.count())},
                   {"SEND_BUFFER_BYTES", std::to_string(1 << 30)}});
    net = MakeNetwork(*pg, "alice", {"bob", "stalled"});
  }
  static void TearDownTestSuite() {
    if (::testing::UnitTest::GetInstance()->failed_test_count() > 0) {
      std::cerr << "pod output:\n" << pod->Proc().Output();
    }
    delete pod;
    delete pg;
    delete redisServer;
  }
  static std::string token(const std::string& human) { return MakeSession(*redisServer, human); }

  static constexpr std::chrono::seconds writeTimeout{2};
  static RedisServer* redisServer;
  static PostgresServer* pg;
  static Pod* pod;
  static std::string net;
};
RedisServer* HostileTimeouts::redisServer = nullptr;
PostgresServer* HostileTimeouts::pg = nullptr;
Pod* HostileTimeouts::pod = nullptr;
std::string HostileTimeouts::net;

TEST_F(HostileTimeouts, SlowRequestsAndIdleConnectionsAreClosed) {
  const std::string head = "GET /health HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    std::string name;
    std::string sent;  // all at once
    bool dribbled;     // then one byte more every 100 ms, as long as the service takes them
    int answered;      // the status of an answer that comes first, or 0 for none
  };
  const Case cases[] = {
      {"nothing sent", "", false, 0},
      {"half a head", head, false, 0},
      {"a head that never ends", head, true, 0},
      {"a body that never comes", head + "Content-Length: 100\r\n\r\n0123456789", false, 0},
      {"a kept-alive connection gone quiet", head + "\r\n", false, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rawws::Socket s(pod->HttpPort());
    ASSERT_TRUE(s.Write(c.sent));
    if (c.answered != 0) {
      auto answer = rawws::ReadHttpAnswer(s, 10s);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, c.answered);
    }
    if (c.dribbled) {
      // Far longer than the time-out, unless the service ends it.
      for (int i = 0; i < 100 && s.Write("X-Slow-" + std::to_string(i) + ": a\r\n"); ++i) {
        if (s.Ended()) break;
        std::this_thread::sleep_for(100ms);
      }
    }
    EXPECT_TRUE(s.WaitEof(20s)) << "the service kept the connection";
  }
  EXPECT_EQ(HttpRequest("127.0.0.1", pod->HttpPort(), "GET", "/health").status, 200);
}

TEST_F(HostileTimeouts, UpgradedConnectionsKeepTheirOwnRules) {
  rawws::Client client(pod->HttpPort(), token("bob"));
  // Quiet for several times the request and idle time-outs, then served as ever.
  std::this_thread::sleep_for(3s);
  client.SendText("{\"type\":\"still\"}");
  EXPECT_EQ(client.ReadText(10s),
            std::optional<std::string>(
                "{\"type\":\"error\",\"message\":\"unknown message type: still\"}"));
}

// A queue without a bound in bytes still does not hold a client that reads nothing for ever:
// once its writes have made no progress for the time-out, the connection goes, within the
// period and a little more, however the progress before fell within the watch's period. Here
// the client reads for a moment early in the first period after a stall, then never again.
TEST_F(HostileTimeouts, WritesWithoutProgressClose) {
  const std::string channel = "stream:" + net + ":stall";
  rawws::Client stalled(pod->HttpPort(), token("stalled"), 4096);
  rawws::Client sender(pod->HttpPort(), token("bob"));
  for (auto* c : {&stalled, &sender}) {
    c->SendText(subscribe(channel));
    auto answer = c->ReadText(10s);
    ASSERT_TRUE(answer && answer->find("\"subscribed\"") != std::string::npos);
  }
  const std::string big = broadcast(channel, "\"" + std::string(32000, '<') + "\"");
  // More than the socket buffers hold: the writes stall at once and stay stalled. A moment
  // of slow reading then lets them progress, early in the period, and never again.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(sender.SendText(big));
  std::this_thread::sleep_for(200ms);
  for (auto until = std::chrono::steady_clock::now() + 300ms;
       std::chrono::steady_clock::now() < until;) {
    if (stalled.Sock().Fill(stalled.Sock().Pending().size() + 1, 10ms)) {
      stalled.Sock().Consume(stalled.Sock().Pending().size());
    }
    std::this_thread::sleep_for(10ms);
  }
  const auto stoppedReading = std::chrono::steady_clock::now();
  const std::string warning = "WARN slow client, closing connection connId=";
  EXPECT_TRUE(Eventually(
      [&] {
        for (auto& l : pod->Proc().Lines()) {
          if (l.find(warning) != std::string::npos &&
              l.find("humanId=stalled") != std::string::npos &&
              l.find("no write progress") != std::string::npos)
            return true;
        }
        return false;
      },
      30s))
      << "the stalled client was never closed";
  const auto closedAfter = std::chrono::steady_clock::now() - stoppedReading;
  EXPECT_GE(closedAfter, writeTimeout);
  EXPECT_LT(closedAfter, writeTimeout + 1s)
      << std::chrono::duration_cast<std::chrono::milliseconds>(closedAfter).count()
      << " ms after the last read";
  EXPECT_TRUE(stalled.Sock().WaitEof(30s));
  // The sender is still served. (The stalled client's leave, told once its presence is gone,
  // may come before the answer or after it.)
  sender.SendText("{\"type\":\"after\"}");
  auto answer = sender.ReadText(10s);
  if (answer && answer->starts_with("{\"type\":\"leave\"")) answer = sender.ReadText(10s);
  EXPECT_EQ(answer, std::optional<std::string>(
                        "{\"type\":\"error\",\"message\":\"unknown message type: after\"}"));
}

}  // namespace

// Control frames from clients while the service streams to them: pings (answered with pongs
// that go out between the writer's batches of frames), unsolicited pongs and a close. Readers
// that take their data slowly through a small window make the service's writes partial, on
// both sides of a pong. Every frame a client gets must be whole and in order.
TEST_F(Hostile, ControlFramesDuringAStream) {
  const std::string channel = "stream:" + net + ":pings";
  constexpr int total = 4000;
  rawws::Client sender(pod->HttpPort(), token("flooder-1"));
  sender.SendText(subscribe(channel));
  ASSERT_TRUE(sender.ReadText(10s));

  struct Reader {
    int receiveBuffer;  // 0: the system's
    bool slow;          // pauses now and then, so the window fills
    bool closes;        // sends a close halfway
  };
  const Reader kinds[] = {{0, false, false},
                          {4096, true, false},
                          {8192, true, true},
                          {0, false, true},
                          {4096, true, false}};
  std::vector<std::unique_ptr<rawws::Client>> clients;
  for (const auto& k : kinds) {
    clients.push_back(
        std::make_unique<rawws::Client>(pod->HttpPort(), token("mallory"), k.receiveBuffer));
    clients.back()->SendText(subscribe(channel));
    auto answer = clients.back()->ReadText(10s);
    ASSERT_TRUE(answer && answer->find("\"subscribed\"") != std::string::npos);
  }

  const std::string pad(900, 'p');
  std::vector<std::string> faults(std::size(kinds));
  // The stream keeps at most `window` messages ahead of the slowest reader: enough to fill the
  // small windows, never the outbound queue.
  constexpr int window = 100;
  std::vector<std::atomic<int>> taken(std::size(kinds));
  std::vector<std::unique_ptr<Joined>> readers;
  for (size_t r = 0; r < std::size(kinds); ++r) {
    readers.push_back(std::make_unique<Joined>(std::thread([&, r] {
      const Reader& k = kinds[r];
      rawws::Client& c = *clients[r];
      std::string& fault = faults[r];
      int expected = 1, pings = 0, pongs = 0;
      bool closing = false;
      struct Done {
        std::atomic<int>& n;
        ~Done() { n = total + window; }
      } done{taken[r]};
      while (expected <= total) {
        if (!closing) {
          std::string p = std::to_string(pings++);
          c.Send({.opcode = opPing, .payload = p});
          if (expected % 7 == 0) c.Send({.opcode = opPong, .payload = "unasked"});
          if (k.closes && expected == total / 2) {
            c.Send({.opcode = opClose, .payload = rawws::ClosePayload(1000, "bye")});
            closing = true;
          }
        }
        auto f = c.ReadFrame(20s);
        if (!f) {
          fault = "no frame after message " + std::to_string(expected - 1);
          return;
        }
        if (!f->fin) {
          fault = "a fragment";
          return;
        }
        if (f->opcode == opPong) {
          if (f->payload != std::to_string(pongs++)) fault = "pong out of turn: " + f->payload;
          continue;
        }
        if (f->opcode == opClose) {
          if (!closing) fault = "closed unasked";
          return;
        }
        if (f->opcode != opText) {
          fault = "opcode " + std::to_string(f->opcode);
          return;
        }
        int64_t got = -1;
        try {
          got = boost::json::parse(f->payload).at("payload").at(0).as_int64();
        } catch (const std::exception&) {
        }
        if (got != expected) {
          fault = "bad message where " + std::to_string(expected) +
                  " was due: " + f->payload.substr(0, 80);
          return;
        }
        taken[r] = expected++;
        if (k.slow && expected % 50 == 0) std::this_thread::sleep_for(1ms);
      }
    })));
  }

  for (int i = 1; i <= total; i += 20) {
    auto caughtUp = [&] {
      for (auto& t : taken) {
        if (t.load() < i - window) return false;
      }
      return true;
    };
    if (!Eventually(caughtUp, 20s)) {
      ADD_FAILURE() << "readers stopped before message " << i;
      break;
    }
    std::string out;
    for (int j = i; j < i + 20; ++j) {
      // Appended piecewise: g++ 12 at -O3 warns falsely on a chain of string +.
      std::string payload = "[";
      payload.append(std::to_string(j)).append(",\"").append(pad).append("\"]");
      out += rawws::Encode({.payload = broadcast(channel, payload)});
    }
    if (!sender.Sock().Write(out, 30s)) {
      ADD_FAILURE() << "the stream was not taken at " << i;
      break;
    }
  }
  readers.clear();
  for (size_t r = 0; r < std::size(kinds); ++r) EXPECT_EQ(faults[r], "") << "reader " << r;
  EXPECT_EQ(pod->Proc().CountLines("slow client"), 0);
  expectPodServes();
}

// A client that finishes the closing handshake but keeps its socket open is gone all the same:
// the service ends the TCP connection itself, and the presence entry and the leave follow.
TEST_F(Hostile, FinishedCloseHandshakeEndsTheConnection) {
  const std::string channel = "stream:" + net + ":half-closed";
  EventListener events(*redisServer, channel);
  const int disconnects = pod->Proc().CountLines("websocket disconnected");
  rawws::Client c(pod->HttpPort(), token("mallory"));
  c.SendText(subscribe(channel));
  auto answer = c.ReadText(10s);
  ASSERT_TRUE(answer && answer->find("\"subscribed\"") != std::string::npos);
  const std::string key = "pusher:ch:" + channel + ":conns";
  EXPECT_EQ(redisServer->Command(5, {"EXISTS", key}).integer, 1);

  ASSERT_TRUE(c.Send({.opcode = opClose, .payload = rawws::ClosePayload(1000, "bye")}));
  auto close = c.ReadClose(5s);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->code, 1000);
  // The client neither reads on nor closes: the service must end the connection by itself.
  EXPECT_TRUE(c.Sock().WaitEof(5s)) << "the service kept the TCP connection";
  EXPECT_TRUE(Eventually(
      [&] {
        return redisServer->Command(5, {"EXISTS", key}).integer == 0;
      },
      5s))
      << "the presence entry stayed";
  EXPECT_TRUE(events.NextWith("\"type\":\"leave\",\"humanId\":\"mallory\""))
      << "no leave published";
  EXPECT_TRUE(
      Eventually([&] { return pod->Proc().CountLines("websocket disconnected") > disconnects; }));
  expectPodServes();
}

// A client that pings and never reads gets its pongs only as fast as it takes them: once a few
// KB of pongs wait, the service reads nothing more from it, so the flood stays in the socket
// buffers instead of piling up in the pod. Read at last, every ping has its pong, in order.
TEST_F(Hostile, PingsFromAClientThatDoesNotReadAreHeldBack) {
  rawws::Client c(pod->HttpPort(), token("mallory"), 4096);
  constexpr size_t pings = 300000;  // some 38 MB, far more than any socket buffers hold
  const auto payload = [](size_t i) {
    char num[16];
    std::snprintf(num, sizeof num, "%08zu", i);
    std::string p(num);
    p.resize(120, 'p');
    return p;
  };
  std::string out;
  size_t queued = 0, written = 0;
  std::vector<size_t> ends;  // where each ping frame ends in the stream
  int refused = 0;
  // Until the service has taken nothing for a while: its reader has stopped.
  while (queued < pings && refused < 40) {
    while (out.size() < 64 * 1024 && queued < pings) {
      out += rawws::Encode({.opcode = opPing, .payload = payload(queued++)});
      ends.push_back(written + out.size());
    }
    auto n = c.Sock().WriteSome(out, 50ms);
    ASSERT_TRUE(n) << "the service dropped the client";
    if (*n == 0) {
      ++refused;
      continue;
    }
    refused = 0;
    out.erase(0, *n);
    written += *n;
  }
  EXPECT_EQ(refused, 40) << "the service took every ping (" << written << " bytes) unanswered";
  const size_t whole = std::upper_bound(ends.begin(), ends.end(), written) - ends.begin();
  ASSERT_GT(whole, 0u);
  for (size_t i = 0; i < whole; ++i) {
    auto f = c.ReadFrame(20s);
    ASSERT_TRUE(f) << "no pong for ping " << i << " of " << whole;
    ASSERT_EQ(f->opcode, opPong);
    ASSERT_EQ(f->payload, payload(i));
  }
  // The rest of a ping cut short, then the client is served as ever.
  if (whole < ends.size() && ends[whole - 1] != written) {
    ASSERT_TRUE(c.Sock().Write(out.substr(0, ends[whole] - written)));
    auto f = c.ReadFrame(20s);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, payload(whole));
  }
  c.SendText("{\"type\":\"after\"}");
  EXPECT_EQ(c.ReadText(20s),
            std::optional<std::string>(
                "{\"type\":\"error\",\"message\":\"unknown message type: after\"}"));
  expectPodServes();
}

namespace {

// A pod started while this process's soft open-file limit is `files` (0: as it is), which the
// pod inherits; this process gets its own limit back at once.
std::unique_ptr<Pod> podWithFiles(RedisServer& redis, PostgresServer& pg, rlim_t files,
                                  const std::map<std::string, std::string>& settings) {
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  if (files != 0) {
    rlimit lowered = saved;
    lowered.rlim_cur = files;
    if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error("setrlimit failed");
  }
  struct Restore {
    rlimit& saved;
    ~Restore() { setrlimit(RLIMIT_NOFILE, &saved); }
  } restore{saved};
  return std::make_unique<Pod>(redis, pg, "", settings);
}

int status(int port, const std::string& path) {
  try {
    return HttpRequest("127.0.0.1", port, "GET", path).status;
  } catch (const std::exception&) {
    return 0;
  }
}

// Upgrades past MAX_CONNECTIONS, set or worked out from the open-file limit, are refused at
// once with 503 while the probes go on answering, and a connection that ends frees its place.
TEST(ConnectionLimit, UpgradesPastItGet503AndTheProbesAnswer) {
  RedisServer redisServer;
  PostgresServer pg;
  struct Case {
    const char* name;
    std::map<std::string, std::string> settings;
    rlim_t files;
    size_t expected;  // connections taken before the first refusal; 0: any number
  };
  const Case cases[] = {
      {"set", {{"MAX_CONNECTIONS", "20"}}, 0, 20},
      // Far fewer descriptors than the clients below would need.
      {"from the open-file limit", {}, 512, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pod = podWithFiles(redisServer, pg, c.files, c.settings);
    const std::string token = MakeSession(redisServer, UniqueName("many"));
    std::vector<std::unique_ptr<rawws::Client>> open;
    std::string refusal;
    for (int i = 0; i < 600 && refusal.empty(); ++i) {
      try {
        open.push_back(std::make_unique<rawws::Client>(pod->HttpPort(), token));
      } catch (const std::runtime_error& e) {
        refusal = e.what();
      }
    }
    EXPECT_NE(refusal.find("HTTP/1.1 503"), std::string::npos) << refusal;
    if (c.expected != 0) {
      EXPECT_EQ(open.size(), c.expected);
    }
    EXPECT_GE(open.size(), 20u);
    // At the bound: the probes answer, and so does every connection already open.
    EXPECT_EQ(status(pod->HttpPort(), "/health"), 200);
    EXPECT_TRUE(Eventually([&] { return status(pod->HttpPort(), "/ready") == 200; }, 10s));
    EXPECT_NE(HttpRequest("127.0.0.1", pod->HttpPort(), "GET", "/metrics")
                  .body.find("pusher_connections_refused_total{reason=\"too_many_connections\"} 1"),
              std::string::npos);
    ASSERT_TRUE(open.back()->SendText(subscribe("network:nothing")));
    EXPECT_NE(open.back()->ReadText(10s).value_or("").find("\"error\""), std::string::npos);
    open.front().reset();
    EXPECT_TRUE(Eventually(
        [&] {
          try {
            rawws::Client again(pod->HttpPort(), token);
            return true;
          } catch (const std::runtime_error&) {
            return false;
          }
        },
        10s));
    EXPECT_EQ(pod->Proc().CountLines("Too many open files"), 0) << pod->Proc().Output();
  }
}

// Out of descriptors all the same (the bound set far too high): a client waiting to be
// accepted is taken and closed at once instead of waiting until it gives up, and the failure
// is logged once a second at most, not once per waiting client.
TEST(ConnectionLimit, OutOfDescriptorsWaitingClientsAreClosedAtOnce) {
  RedisServer redisServer;
  PostgresServer pg;
  auto pod = podWithFiles(redisServer, pg, 512,
                          {{"MAX_CONNECTIONS", "100000"}, {"HTTP_HEADER_TIMEOUT_SECONDS", "60"}});
  const auto start = std::chrono::steady_clock::now();
  // Connections that send nothing hold a descriptor each until the header time-out.
  std::vector<std::unique_ptr<rawws::Socket>> held;
  for (int i = 0; i < 600; ++i) held.push_back(std::make_unique<rawws::Socket>(pod->HttpPort()));
  ASSERT_TRUE(pod->Proc().WaitForLine("http accept failed", 10s));
  rawws::Socket late(pod->HttpPort());
  EXPECT_TRUE(late.WaitEof(3s)) << "a client waiting to be accepted was left waiting";
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_LE(pod->Proc().CountLines("http accept failed"), seconds.count() + 1);
  held.clear();
  EXPECT_TRUE(Eventually([&] { return status(pod->HttpPort(), "/health") == 200; }, 10s));
}

}  // namespace
