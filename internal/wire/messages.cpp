#include "internal/wire/messages.h"

#include "internal/wire/json.h"

namespace pusher {
namespace {

using json::FieldKind;

// Room for the keys and punctuation of the longest message; escapes in strings may still grow
// it once.
constexpr size_t keysSize = 80;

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

  out.append(R"({"type":)");
  json::AppendString(out, msg.Type);
  if (!msg.Channel.empty()) {
    out.append(R"(,"channel":)");
    json::AppendString(out, msg.Channel);
  }
  if (!msg.HumanID.empty()) {
    out.append(R"(,"humanId":)");
    json::AppendString(out, msg.HumanID);
  }
  if (!msg.Presence.empty()) {
    out.append(R"(,"presence":[)");
    for (size_t i = 0; i < msg.Presence.size(); ++i) {
      if (i > 0) out.push_back(',');
      json::AppendString(out, msg.Presence[i]);
    }
    out.push_back(']');
  }
  if (!msg.Payload.empty()) {
    out.append(R"(,"payload":)");
    out.append(msg.Payload.Bytes());
  }
  if (!msg.Message.empty()) {
    out.append(R"(,"message":)");
    json::AppendString(out, msg.Message);
  }
  out.push_back('}');
  return {};
}

core::Result<std::string> EncodeServerMessage(const ServerMessage& msg) {
  std::string out;
  if (auto st = AppendServerMessage(out, msg); !st) return tl::unexpected(st.error());
  return out;
}

core::Status AppendRedisEvent(std::string& out, const redisEvent& evt) {
  const size_t mark = out.size();
  out.reserve(mark + keysSize + evt.Type.size() + evt.HumanID.size() + evt.PodID.size() +
              evt.Payload.size());
  out.append(R"({"type":)");
  json::AppendString(out, evt.Type);
  if (!evt.HumanID.empty()) {
    out.append(R"(,"humanId":)");
    json::AppendString(out, evt.HumanID);
  }
  if (!evt.PodID.empty()) {
    out.append(R"(,"podId":)");
    json::AppendString(out, evt.PodID);
  }
  if (!evt.Payload.empty()) {
    out.append(R"(,"payload":)");
    out.append(evt.Payload.Bytes());
  }
  out.push_back('}');
  return {};
}

core::Result<std::string> EncodeRedisEvent(const redisEvent& evt) {
  std::string out;
  if (auto st = AppendRedisEvent(out, evt); !st) return tl::unexpected(st.error());
  return out;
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
