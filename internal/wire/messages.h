// The JSON messages of the client protocol and of the events between pods, with their codec.
// Pure functions, safe from any thread. A payload is checked, compacted and escaped once, where
// it enters (the decoders, or CompactJson::From); the encoders append it as it is.
#pragma once

#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace pusher {

struct ClientMessage;
struct redisEvent;

// One JSON value as it goes out: no whitespace between tokens, < > & U+2028 U+2029 escaped in
// its strings and each byte of invalid UTF-8 there written as \ufffd; every other byte as it
// came in. Empty means no payload. Only the decoders and From make one, so holding one is proof
// that the bytes need no further look.
class CompactJson {
 public:
  CompactJson() = default;

  // Checks and compacts `raw`: empty gives no payload; anything but exactly one JSON value
  // (whitespace around it allowed) fails.
  static core::Result<CompactJson> From(std::string_view raw);

  const std::string& Bytes() const { return text; }
  std::string_view View() const { return text; }
  bool empty() const { return text.empty(); }
  size_t size() const { return text.size(); }
  friend bool operator==(const CompactJson&, const CompactJson&) = default;

 private:
  std::string text;

  friend core::Result<ClientMessage> DecodeClientMessage(std::string_view data, int payloadDepth);
  friend core::Result<redisEvent> DecodeRedisEvent(std::string_view data, int payloadDepth);
};

// Client to service.
struct ClientMessage {
  std::string Type;
  std::string Channel;
  CompactJson Payload;  // the value as received, compacted; empty when absent
};

// Service to client; every key but "type" is left out when empty.
struct ServerMessage {
  std::string Type;
  std::string Channel;
  std::string HumanID;
  std::vector<std::string> Presence;
  CompactJson Payload;
  std::string Message;
};

// Between pods, on "pusher:events:" + channel id.
struct redisEvent {
  std::string Type;
  std::string HumanID;
  std::string PodID;
  CompactJson Payload;
};

// How deep a client's payload may nest unless configured otherwise: common JSON parsers on
// the receiving side give up not far beyond.
inline constexpr int defaultPayloadDepth = 128;

// One JSON value into a fresh ClientMessage: keys matched without regard to letter case
// (an exact match preferred), unknown keys ignored, the last duplicate wins, the literal null
// gives an empty message; the payload compacted as CompactJson says. Fails on anything else
// (not JSON, trailing data, a "type" or "channel" that is not a string or null, empty input, a
// payload with more than `payloadDepth` nested arrays and objects).
core::Result<ClientMessage> DecodeClientMessage(std::string_view data,
                                                int payloadDepth = defaultPayloadDepth);

// Compact JSON, keys in field order, empty ones left out; < > & U+2028 U+2029 escaped in
// strings, invalid UTF-8 in strings as \ufffd; the payload appended as it is. Cannot fail now
// that a payload is checked when it is made; the result type is kept for the callers' logging.
core::Result<std::string> EncodeServerMessage(const ServerMessage& msg);
// The same bytes appended to `out`, so that a caller can encode into a buffer it already owns.
// On failure `out` is left as it was.
core::Status AppendServerMessage(std::string& out, const ServerMessage& msg);

// {"type":...,"humanId":...,"podId":...,"payload":...}: "type" always, the rest when not
// empty, the payload embedded as JSON. Cannot fail, as above.
core::Result<std::string> EncodeRedisEvent(const redisEvent& evt);
core::Status AppendRedisEvent(std::string& out, const redisEvent& evt);
// Same decoding rules as DecodeClientMessage, for the four event keys: what another pod sent
// is checked and compacted here again, since anything may publish on the channel (a receiving
// pod passes its own `payloadDepth`: the sender's setting may differ, or there was no pod).
core::Result<redisEvent> DecodeRedisEvent(std::string_view data,
                                          int payloadDepth = std::numeric_limits<int>::max());

}  // namespace pusher
