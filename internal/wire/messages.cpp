#include "internal/wire/messages.h"

#include "internal/wire/json.h"

namespace pusher {
namespace {

using json::FieldKind;

// Room for the keys and punctuation of the longest message; escapes in strings may still grow
// it once.
constexpr size_t keysSize = 80;

// The writers of one object of the protocol or of the events: "type" first and always, every
// other member only when it is not empty, in the order written, then closeObject. Each
// `member` is the key with its comma, quotes and colon (R"(,"channel":)"), so that it goes out
// in one append. Forced inline: left to itself g++ calls some of them, and the encoders on
// the fan-out path measure slower.
[[gnu::always_inline]] inline void openObject(std::string& out, const std::string& type) {
  out.append(R"({"type":)");
  json::AppendString(out, type);
}
[[gnu::always_inline]] inline void appendString(std::string& out, const char* member,
                                                const std::string& value) {
  if (value.empty()) return;
  out.append(member);
  json::AppendString(out, value);
}
// `member` takes the array's opening bracket too (R"(,"presence":[)").
[[gnu::always_inline]] inline void appendStrings(std::string& out, const char* member,
                                                 const std::vector<std::string>& values) {
  if (values.empty()) return;
  out.append(member);
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::AppendString(out, values[i]);
  }
  out.push_back(']');
}
// Already checked and compacted, so appended as it is.
[[gnu::always_inline]] inline void appendCompact(std::string& out, const char* member,
                                                 const CompactJson& value) {
  if (value.empty()) return;
  out.append(member);
  out.append(value.Bytes());
}
[[gnu::always_inline]] inline void closeObject(std::string& out) { out.push_back('}'); }

// What `append` writes, in a string of its own.
template <auto append, class Message>
core::Result<std::string> encoded(const Message& msg) {
  std::string out;
  if (auto st = append(out, msg); !st) return tl::unexpected(st.error());
  return out;
}

}  // namespace

core::Result<CompactJson> CompactJson::From(std::string_view raw) {
  CompactJson out;
  if (raw.empty()) return out;
  if (auto st = json::AppendCompact(out.text, raw); !st) {
    return core::Fail(st.error(), "invalid payload");
  }
  return out;
}

core::Result<ClientMessage> DecodeClientMessage(std::string_view data, int payloadDepth) {
  ClientMessage msg;
  const json::Field fields[] = {
      {"type", FieldKind::string, &msg.Type},
      {"channel", FieldKind::string, &msg.Channel},
      {"payload", FieldKind::compact, &msg.Payload.text},
  };
  if (auto st = json::DecodeObject(data, fields, payloadDepth); !st) {
    return tl::unexpected(st.error());
  }
  return msg;
}

core::Status AppendServerMessage(std::string& out, const ServerMessage& msg) {
  const size_t mark = out.size();
  size_t size = keysSize + msg.Type.size() + msg.Channel.size() + msg.HumanID.size() +
                msg.Payload.size() + msg.Message.size();
  for (const std::string& h : msg.Presence) size += h.size() + 3;
  out.reserve(mark + size);

  openObject(out, msg.Type);
  appendString(out, R"(,"channel":)", msg.Channel);
  appendString(out, R"(,"humanId":)", msg.HumanID);
  appendStrings(out, R"(,"presence":[)", msg.Presence);
  appendCompact(out, R"(,"payload":)", msg.Payload);
  appendString(out, R"(,"message":)", msg.Message);
  closeObject(out);
  return {};
}

core::Result<std::string> EncodeServerMessage(const ServerMessage& msg) {
  return encoded<AppendServerMessage>(msg);
}

core::Status AppendRedisEvent(std::string& out, const redisEvent& evt) {
  const size_t mark = out.size();
  out.reserve(mark + keysSize + evt.Type.size() + evt.HumanID.size() + evt.PodID.size() +
              evt.Payload.size());
  openObject(out, evt.Type);
  appendString(out, R"(,"humanId":)", evt.HumanID);
  appendString(out, R"(,"podId":)", evt.PodID);
  appendCompact(out, R"(,"payload":)", evt.Payload);
  closeObject(out);
  return {};
}

core::Result<std::string> EncodeRedisEvent(const redisEvent& evt) {
  return encoded<AppendRedisEvent>(evt);
}

core::Result<redisEvent> DecodeRedisEvent(std::string_view data, int payloadDepth) {
  redisEvent evt;
  const json::Field fields[] = {
      {"type", FieldKind::string, &evt.Type},
      {"humanId", FieldKind::string, &evt.HumanID},
      {"podId", FieldKind::string, &evt.PodID},
      {"payload", FieldKind::compact, &evt.Payload.text},
  };
  if (auto st = json::DecodeObject(data, fields, payloadDepth); !st) {
    return tl::unexpected(st.error());
  }
  return evt;
}

}  // namespace pusher
