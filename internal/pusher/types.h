// The JSON messages of the client protocol and of the events between pods, with their codec.
// Pure functions, safe from any thread. The codec keeps payloads as the exact bytes of a JSON
// value and re-emits them compact and escaped, in one pass.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace pusher {

// Client to service.
struct ClientMessage {
  std::string Type;
  std::string Channel;
  std::string Payload;  // raw JSON bytes as received; empty when absent
};

// Service to client; every key but "type" is left out when empty.
struct ServerMessage {
  std::string Type;
  std::string Channel;
  std::string HumanID;
  std::vector<std::string> Presence;
  std::string Payload;  // raw JSON bytes
  std::string Message;
};

// Between pods, on "pusher:events:" + channel id.
struct redisEvent {
  std::string Type;
  std::string HumanID;
  std::string PodID;
  std::string Payload;  // raw JSON bytes
};

// How deep a client's payload may nest unless configured otherwise: common JSON parsers on
// the receiving side give up not far beyond.
inline constexpr int defaultPayloadDepth = 128;

// One JSON value into a fresh ClientMessage: keys matched without regard to letter case
// (an exact match preferred), unknown keys ignored, the last duplicate wins, the literal null
// gives an empty message. Fails on anything else (not JSON, trailing data, a "type" or
// "channel" that is not a string or null, empty input, a payload with more than
// `payloadDepth` nested arrays and objects).
core::Result<ClientMessage> DecodeClientMessage(std::string_view data,
                                                int payloadDepth = defaultPayloadDepth);

// Compact JSON, keys in field order, empty ones left out; < > & U+2028 U+2029 escaped in
// strings and payload, invalid UTF-8 in strings (the payload's too) as \ufffd. Fails only for a
// payload that is not one valid JSON value.
core::Result<std::string> EncodeServerMessage(const ServerMessage& msg);
// The same bytes appended to `out`, so that a caller can encode into a buffer it already owns.
// On failure `out` is left as it was.
core::Status AppendServerMessage(std::string& out, const ServerMessage& msg);

// {"type":...,"humanId":...,"podId":...,"payload":...}: "type" always, the rest when not
// empty, the payload embedded as JSON. Fails for a payload that is not valid JSON.
core::Result<std::string> EncodeRedisEvent(const redisEvent& evt);
core::Status AppendRedisEvent(std::string& out, const redisEvent& evt);
// Same decoding rules as DecodeClientMessage, for the four event keys.
core::Result<redisEvent> DecodeRedisEvent(std::string_view data);

}  // namespace pusher
