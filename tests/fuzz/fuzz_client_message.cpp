// The client message decoder against Boost.JSON's reading of the same bytes, and the server
// message encoder on everything the decoder lets through.
#include <boost/json.hpp>
#include <limits>

#include "internal/wire/messages.h"
#include "tests/fuzz/check.h"
#include "tests/fuzz/json_reference.h"
#include "tests/fuzz/targets.h"

namespace fuzz {
namespace {

namespace bj = boost::json;
using fuzz::json::Kind;

// Bytes that must never appear raw in what we send: the escaped characters, and whitespace
// outside strings (which, with control characters escaped, means no tab, CR or LF anywhere).
bool hasUnescaped(std::string_view out) {
  for (size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (c == '<' || c == '>' || c == '&' || c == '\n' || c == '\r' || c == '\t') return true;
    if (out.substr(i, 3) == "\xE2\x80\xA8" || out.substr(i, 3) == "\xE2\x80\xA9") return true;
  }
  return false;
}

std::string str(const bj::value* v) {
  return v && v->is_string() ? std::string(v->as_string()) : std::string("<not a string>");
}

void checkEncoded(const pusher::ClientMessage& msg, std::string_view input) {
  std::optional<bj::value> payload;
  if (!msg.Payload.empty()) {
    payload = json::Parse(msg.Payload.View());
    Expect(payload.has_value(), "decoded payload is one JSON value",
           [&] { return Printable(msg.Payload.View()); });
  }

  const pusher::ServerMessage sm{
      .Type = msg.Type,
      .Channel = msg.Channel,
      .HumanID = msg.Type,
      .Presence = msg.Type.empty() ? std::vector<std::string>{}
                                   : std::vector<std::string>{msg.Type, msg.Channel},
      .Payload = msg.Payload,
      .Message = msg.Channel,
  };
  auto encoded = pusher::EncodeServerMessage(sm);
  Expect(encoded.has_value(), "a decoded message re-encodes",
         [&] { return encoded.error().Text() + " for " + Printable(input); });
  Expect(!hasUnescaped(*encoded) && !json::HasSpaceOutsideStrings(*encoded),
         "encoding escapes < > & U+2028 U+2029 and has no whitespace between tokens",
         [&] { return Printable(*encoded); });

  auto back = json::Parse(*encoded);
  Expect(back && back->is_object(), "encoding is one JSON object",
         [&] { return Printable(*encoded); });
  // Decoded strings are valid UTF-8 and so is the payload once compacted: Boost must read the
  // result strictly.
  Expect(json::IsStrictJSON(*encoded), "encoding is valid UTF-8",
         [&] { return Printable(*encoded); });

  const bj::object& obj = back->as_object();
  std::vector<std::string> keys;
  for (const auto& kv : obj) keys.emplace_back(kv.key());
  std::vector<std::string> wantKeys = {"type"};
  if (!sm.Channel.empty()) wantKeys.push_back("channel");
  if (!sm.HumanID.empty()) wantKeys.push_back("humanId");
  if (!sm.Presence.empty()) wantKeys.push_back("presence");
  if (!sm.Payload.empty()) wantKeys.push_back("payload");
  if (!sm.Message.empty()) wantKeys.push_back("message");
  Expect(keys == wantKeys, "keys in field order, empty ones left out",
         [&] { return Printable(*encoded); });

  Expect(str(obj.if_contains("type")) == sm.Type, "type survives encoding",
         [&] { return Printable(*encoded); });
  if (!sm.Channel.empty()) {
    Expect(str(obj.if_contains("channel")) == sm.Channel &&
               str(obj.if_contains("message")) == sm.Channel,
           "channel and message survive encoding", [&] { return Printable(*encoded); });
  }
  if (!sm.HumanID.empty()) {
    Expect(str(obj.if_contains("humanId")) == sm.HumanID, "humanId survives encoding",
           [&] { return Printable(*encoded); });
  }
  if (!sm.Presence.empty()) {
    const bj::value* p = obj.if_contains("presence");
    bj::array want;
    for (const auto& h : sm.Presence) want.emplace_back(h);
    Expect(p && *p == want, "presence survives encoding", [&] { return Printable(*encoded); });
  }
  if (payload) {
    const bj::value* p = obj.if_contains("payload");
    Expect(p && *p == json::ReplaceInvalidUTF8(*payload), "payload keeps its value",
           [&] { return Printable(msg.Payload.View()) + " became " + Printable(*encoded); });
  }

  // What we send, read back by our own decoder, gives the same fields and a payload that is
  // already compact: compaction is a fixed point.
  auto again = pusher::DecodeClientMessage(*encoded, std::numeric_limits<int>::max());
  Expect(again.has_value(), "our own encoding decodes", [&] { return Printable(*encoded); });
  Expect(again->Type == msg.Type && again->Channel == msg.Channel, "type and channel round-trip",
         [&] { return Printable(*encoded); });
  if (!msg.Payload.empty()) {
    pusher::ServerMessage only{.Type = "message", .Payload = again->Payload};
    auto twice = pusher::EncodeServerMessage(only);
    Expect(twice && *twice == R"({"type":"message","payload":)" + again->Payload.Bytes() + "}",
           "a compact payload is sent unchanged", [&] { return Printable(again->Payload.View()); });
  }
}

}  // namespace

void ClientMessage(std::string_view data) {
  static constexpr json::FieldDef fields[] = {
      {"type", false}, {"channel", false}, {"payload", true}};
  const auto reading = json::Read(data);
  const auto want = json::Expect(reading, fields);
  // The grammar alone: the reference knows no payload depth bound (tested on its own).
  auto got = pusher::DecodeClientMessage(data, std::numeric_limits<int>::max());

  Expect(got.has_value() == want.ok, "decoder accepts what the reference accepts", [&] {
    return std::string(got ? "accepted " : "refused (" + got.error().Text() + ") ") +
           Printable(data);
  });
  if (!got) {
    Expect(!got.error().Text().empty(), "a refusal has a reason");
    return;
  }
  {
    const auto text = [](const std::optional<json::Member>& m) { return m ? m->text : ""; };
    Expect(got->Type == text(want.fields[0]), "type is the last string under a folded key",
           [&] { return Printable(got->Type) + " from " + Printable(data); });
    Expect(got->Channel == text(want.fields[1]), "channel is the last string under a folded key",
           [&] { return Printable(got->Channel) + " from " + Printable(data); });
    const auto& p = want.fields[2];
    Expect(got->Payload.empty() == !p.has_value(), "payload present when a payload key is",
           [&] { return Printable(data); });
    if (p) {
      // The compacted bytes read back as a value of the same kind; a string or null as that
      // very value, with invalid UTF-8 replaced.
      auto v = json::Parse(got->Payload.View());
      bool same = v.has_value();
      if (same && p->kind == Kind::Null) same = v->is_null();
      if (same && p->kind == Kind::String) {
        same = v->is_string() && v->as_string() == json::ReplaceInvalidUTF8(p->text);
      }
      if (same && p->kind == Kind::Other) same = !v->is_null() && !v->is_string();
      Expect(same, "payload holds the last payload value",
             [&] { return Printable(got->Payload.View()) + " from " + Printable(data); });
      // The encoders append it as it is: it must already be what compaction makes of it.
      auto again = pusher::CompactJson::From(got->Payload.View());
      Expect(again && *again == got->Payload, "a decoded payload is already compact",
             [&] { return Printable(got->Payload.View()) + " from " + Printable(data); });
    }
  }
  checkEncoded(*got, data);
}

}  // namespace fuzz

PUSHER_FUZZ_ENTRY(fuzz::ClientMessage)
