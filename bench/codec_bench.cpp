// Decode and encode of typical client messages and cross-pod events, next to Boost.JSON doing
// the same parse or serialisation in the same run. "allocs" counts operator new per message.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <string>

#include "bench/alloc_counter.h"
#include "internal/wire/deflate.h"
#include "internal/wire/messages.h"

namespace {

using namespace pusher;

// 100 bytes, compact, as clients usually send it.
const std::string payload100 =
    R"({"kind":"chat","text":"Hello everyone, the build is green again :-]","id":123456,"at":1700000000123})";
const std::string channel = "stream:net_01h2xcejqtf2nbrexx3vqjhp41:general";
const std::string subscribeMsg =
    R"({"type":"subscribe","channel":"network:net_01h2xcejqtf2nbrexx3vqjhp41"})";
const std::string messageMsg =
    R"({"type":"message","channel":")" + channel + R"(","payload":)" + payload100 + "}";

ServerMessage subscribed() {
  return {.Type = "subscribed",
          .Channel = "network:net_01h2xcejqtf2nbrexx3vqjhp41",
          .HumanID = "",
          .Presence = {"hum_01h2xcejqtf2nbrexx3vqjhp41", "hum_01h2xcf0a8e3t5v6w7x8y9z0ab",
                       "hum_01h2xcf3q4r5s6t7u8v9w0x1yz", "hum_01h2xcf7b2c3d4e5f6g7h8j9km"},
          .Payload = {},
          .Message = ""};
}

ServerMessage broadcast() {
  return {.Type = "message",
          .Channel = channel,
          .HumanID = "hum_01h2xcejqtf2nbrexx3vqjhp41",
          .Presence = {},
          .Payload = CompactJson::From(payload100).value(),
          .Message = ""};
}

redisEvent messageEvent() {
  return {.Type = "message",
          .HumanID = "hum_01h2xcejqtf2nbrexx3vqjhp41",
          .PodID = "pusher-7d9f8b6c4-x2k8q",
          .Payload = CompactJson::From(payload100).value()};
}

// Runs body once per iteration and reports the allocations it made per call.
template <class F>
void measure(benchmark::State& state, F body) {
  const size_t before = AllocationCount();
  for (auto _ : state) body();
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(AllocationCount() - before),
                                                benchmark::Counter::kAvgIterations);
}

void DecodeSubscribe(benchmark::State& state) {
  measure(state, [] {
    auto m = DecodeClientMessage(subscribeMsg);
    benchmark::DoNotOptimize(m);
  });
}
void DecodeMessage100(benchmark::State& state) {
  measure(state, [] {
    auto m = DecodeClientMessage(messageMsg);
    benchmark::DoNotOptimize(m);
  });
}
void EncodeSubscribed(benchmark::State& state) {
  const ServerMessage msg = subscribed();
  measure(state, [&] {
    auto s = EncodeServerMessage(msg);
    benchmark::DoNotOptimize(s);
  });
}
void EncodeMessage100(benchmark::State& state) {
  const ServerMessage msg = broadcast();
  measure(state, [&] {
    auto s = EncodeServerMessage(msg);
    benchmark::DoNotOptimize(s);
  });
}
// Into a buffer that is reused, as a writer with its own buffer would.
void AppendMessage100(benchmark::State& state) {
  const ServerMessage msg = broadcast();
  std::string buf;
  measure(state, [&] {
    buf.clear();
    auto st = AppendServerMessage(buf, msg);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(buf.data());
  });
}
// A payload of non-ASCII text (Greek, CJK, an emoji); its characters were looked at when it was
// made, so appending it costs what ASCII does.
void AppendMessageUnicode(benchmark::State& state) {
  ServerMessage msg = broadcast();
  msg.Payload =
      CompactJson::From(
          "{\"kind\":\"chat\",\"text\":\"\u039a\u03b1\u03bb\u03b7\u03bc\u03ad\u03c1\u03b1 "
          "\u3053\u3093\u306b\u3061\u306f \xf0\x9f\x91\x8b \u00e9t\u00e9 \u00fcber\",\"id\":1}")
          .value();
  std::string buf;
  measure(state, [&] {
    buf.clear();
    auto st = AppendServerMessage(buf, msg);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(buf.data());
  });
}
void EncodeEvent100(benchmark::State& state) {
  const redisEvent evt = messageEvent();
  measure(state, [&] {
    auto s = EncodeRedisEvent(evt);
    benchmark::DoNotOptimize(s);
  });
}
void DecodeEvent100(benchmark::State& state) {
  const std::string data = *EncodeRedisEvent(messageEvent());
  measure(state, [&] {
    auto e = DecodeRedisEvent(data);
    benchmark::DoNotOptimize(e);
  });
}

// What one broadcast of the 100-byte payload costs the codec on its sender's pod: the client's
// message decoded, then the message for the local receivers and the event for the other pods
// encoded, each from the decoded payload, as the hub does.
void SendingPod100(benchmark::State& state) {
  const redisEvent evt = messageEvent();
  measure(state, [&] {
    auto m = DecodeClientMessage(messageMsg);
    auto local = EncodeServerMessage(ServerMessage{
        .Type = "message", .Channel = m->Channel, .HumanID = evt.HumanID, .Payload = m->Payload});
    auto event = EncodeRedisEvent(redisEvent{
        .Type = "message", .HumanID = evt.HumanID, .PodID = evt.PodID, .Payload = m->Payload});
    benchmark::DoNotOptimize(local);
    benchmark::DoNotOptimize(event);
  });
}
// And on each other pod: the event decoded, the message for its receivers encoded.
void ReceivingPod100(benchmark::State& state) {
  const std::string data = *EncodeRedisEvent(messageEvent());
  measure(state, [&] {
    auto e = DecodeRedisEvent(data);
    auto local = EncodeServerMessage(ServerMessage{
        .Type = "message", .Channel = channel, .HumanID = e->HumanID, .Payload = e->Payload});
    benchmark::DoNotOptimize(local);
  });
}

// permessage-deflate: one message encoded as the hub does, sent as it is or compressed for the
// receivers that negotiated it (once per broadcast, whatever their number; once per message to
// one connection). `text` and `wire` are the bytes per message before and after, frame headers
// included; arg 0 is the payload (100 bytes, or that object 20 times in an array, 2 KB).
std::string typicalPayload(int64_t which) {
  if (which == 0) return payload100;
  std::string out = "[";
  for (int i = 0; i < 20; ++i) out += (i ? "," : "") + payload100;
  return out + "]";
}
std::string encodedBroadcast(int64_t which) {
  ServerMessage m = broadcast();
  m.Payload = CompactJson::From(typicalPayload(which)).value();
  return EncodeServerMessage(m).value();
}
size_t frameHeader(size_t len) { return len < 126 ? 2 : len <= 0xffff ? 4 : 10; }
void wireCounters(benchmark::State& state, size_t text, size_t wire) {
  state.counters["text"] = static_cast<double>(text + frameHeader(text));
  state.counters["wire"] = static_cast<double>(wire + frameHeader(wire));
}
// Without compression: the encode alone, the bytes as they are.
void BroadcastPlain(benchmark::State& state) {
  const std::string text = encodedBroadcast(state.range(0));
  const ServerMessage m = [&] {
    ServerMessage b = broadcast();
    b.Payload = CompactJson::From(typicalPayload(state.range(0))).value();
    return b;
  }();
  measure(state, [&] {
    auto e = MakeEncoded(EncodeServerMessage(m).value());
    benchmark::DoNotOptimize(e->Text().data());
  });
  wireCounters(state, text.size(), text.size());
}
// With it: the same encode, then the compression the first receiver that negotiated it makes.
void BroadcastDeflated(benchmark::State& state) {
  const std::string text = encodedBroadcast(state.range(0));
  const ServerMessage m = [&] {
    ServerMessage b = broadcast();
    b.Payload = CompactJson::From(typicalPayload(state.range(0))).value();
    return b;
  }();
  size_t wire = 0;
  measure(state, [&] {
    auto e = MakeEncoded(EncodeServerMessage(m).value());
    wire = e->Deflated().empty() ? e->size() : e->Deflated().size();
    benchmark::DoNotOptimize(wire);
  });
  wireCounters(state, text.size(), wire);
}
// A client's compressed message decompressed into the read limit.
void InflateClient(benchmark::State& state) {
  const std::string text = R"({"type":"message","channel":")" + channel + R"(","payload":)" +
                           typicalPayload(state.range(0)) + "}";
  std::string z;
  DeflateMessage(text, z);
  measure(state, [&] {
    std::string_view out;
    benchmark::DoNotOptimize(InflateMessage(z, 32768, out));
  });
  wireCounters(state, text.size(), z.size());
}

// Baselines: a general-purpose decoder parsing the same bytes into a DOM, and serialising an
// equivalent DOM.
void BoostParseSubscribe(benchmark::State& state) {
  measure(state, [] {
    auto v = boost::json::parse(subscribeMsg);
    benchmark::DoNotOptimize(v);
  });
}
void BoostParseMessage100(benchmark::State& state) {
  measure(state, [] {
    auto v = boost::json::parse(messageMsg);
    benchmark::DoNotOptimize(v);
  });
}
void BoostSerializeMessage100(benchmark::State& state) {
  const ServerMessage m = broadcast();
  const boost::json::value v = {{"type", m.Type},
                                {"channel", m.Channel},
                                {"humanId", m.HumanID},
                                {"payload", boost::json::parse(m.Payload.View())}};
  measure(state, [&] {
    auto s = boost::json::serialize(v);
    benchmark::DoNotOptimize(s);
  });
}

BENCHMARK(DecodeSubscribe);
BENCHMARK(BoostParseSubscribe);
BENCHMARK(DecodeMessage100);
BENCHMARK(BoostParseMessage100);
BENCHMARK(EncodeSubscribed);
BENCHMARK(EncodeMessage100);
BENCHMARK(AppendMessage100);
BENCHMARK(AppendMessageUnicode);
BENCHMARK(BoostSerializeMessage100);
BENCHMARK(EncodeEvent100);
BENCHMARK(DecodeEvent100);
BENCHMARK(SendingPod100);
BENCHMARK(ReceivingPod100);
BENCHMARK(BroadcastPlain)->Arg(0)->Arg(1);
BENCHMARK(BroadcastDeflated)->Arg(0)->Arg(1);
BENCHMARK(InflateClient)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
