// The cross-pod event decoder against Boost.JSON's reading of the same bytes, and the event
// encoder on everything the decoder lets through: what one pod publishes, another reads back.
#include <boost/json.hpp>

#include "internal/wire/messages.h"
#include "tests/fuzz/check.h"
#include "tests/fuzz/json_reference.h"
#include "tests/fuzz/targets.h"

namespace fuzz {
namespace {

namespace bj = boost::json;
using fuzz::json::Kind;

// A missing member and a value of another type both give a marker text instead of a null
// dereference, so the comparison in the caller fails with its own message.
std::string str(const bj::value* v) {
  return v && v->is_string() ? std::string(v->as_string()) : std::string("<not a string>");
}

// Needs an event that DecodeRedisEvent returned and whose payload, if there is one, parses.
// RedisEvent has checked both before it calls this.
void checkEncoded(const pusher::redisEvent& evt) {
  std::optional<bj::value> payload;
  if (!evt.Payload.empty()) payload = json::Parse(evt.Payload.View());

  auto encoded = pusher::EncodeRedisEvent(evt);
  Expect(encoded.has_value(), "a decoded event re-encodes",
         [&] { return encoded.error().Text() + " for payload " + Printable(evt.Payload.View()); });
  Expect(!json::HasSpaceOutsideStrings(*encoded), "no whitespace between tokens",
         [&] { return Printable(*encoded); });

  {
    auto back = json::Parse(*encoded);
    Expect(back && back->is_object(), "encoding is one JSON object",
           [&] { return Printable(*encoded); });
    const bj::object& obj = back->as_object();
    std::vector<std::string> keys;
    for (const auto& kv : obj) keys.emplace_back(kv.key());
    // Boost's object iterates in insertion order, so comparing the vectors checks order as well as
    // presence. An event with only a payload set must give exactly type, payload: an empty type is
    // still written.
    std::vector<std::string> wantKeys = {"type"};
    if (!evt.HumanID.empty()) wantKeys.push_back("humanId");
    if (!evt.PodID.empty()) wantKeys.push_back("podId");
    if (!evt.Payload.empty()) wantKeys.push_back("payload");
    Expect(keys == wantKeys, "type always, the rest when not empty, in order",
           [&] { return Printable(*encoded); });
    Expect(str(obj.if_contains("type")) == evt.Type, "type survives encoding",
           [&] { return Printable(*encoded); });
    if (!evt.HumanID.empty()) {
      Expect(str(obj.if_contains("humanId")) == evt.HumanID, "humanId survives encoding",
             [&] { return Printable(*encoded); });
    }
    if (!evt.PodID.empty()) {
      Expect(str(obj.if_contains("podId")) == evt.PodID, "podId survives encoding",
             [&] { return Printable(*encoded); });
    }
    if (payload) {
      const bj::value* p = obj.if_contains("payload");
      // The expected side has its invalid bytes replaced in keys and strings alike, as the encoder
      // must write valid UTF-8. Boost compares objects without regard to member order.
      Expect(p && *p == json::ReplaceInvalidUTF8(*payload),
             "payload is embedded as the same JSON value",
             [&] { return Printable(evt.Payload.View()) + " became " + Printable(*encoded); });
    }
  }

  // Another pod decodes exactly what was meant, and publishing that again gives the same bytes.
  auto again = pusher::DecodeRedisEvent(*encoded);
  Expect(again.has_value(), "our own encoding decodes", [&] { return Printable(*encoded); });
  Expect(again->Type == evt.Type && again->HumanID == evt.HumanID && again->PodID == evt.PodID,
         "type, humanId and podId round-trip", [&] { return Printable(*encoded); });
  // Only presence is compared here; the payload's content is left to the byte comparison of the
  // second encoding.
  Expect(again->Payload.empty() == evt.Payload.empty(), "payload presence round-trips",
         [&] { return Printable(*encoded); });
  auto twice = pusher::EncodeRedisEvent(*again);
  // The comparison is with the first encoding, not with the fuzzer's input, which may differ from
  // it in spacing, key case or duplicates.
  Expect(twice && *twice == *encoded, "encoding is a fixed point",
         [&] { return Printable(*encoded) + " then " + (twice ? Printable(*twice) : ""); });
}

}  // namespace

void RedisEvent(std::string_view data) {
  // The order matters: want.fields is read below by these indices, 0 to 3. Only payload is raw and
  // takes any JSON value; the others take a string or null.
  static constexpr json::FieldDef fields[] = {
      {"type", false}, {"humanId", false}, {"podId", false}, {"payload", true}};
  const auto reading = json::Read(data);
  // json::Expect only works out the expected result; the unqualified Expect is the one that
  // checks.
  const auto want = json::Expect(reading, fields);
  auto got = pusher::DecodeRedisEvent(data);

  Expect(got.has_value() == want.ok, "decoder accepts what the reference accepts", [&] {
    return std::string(got ? "accepted " : "refused (" + got.error().Text() + ") ") +
           Printable(data);
  });
  // Both sides refused the input, so there is no event left to compare.
  if (!got) return;
  {
    // The event holds plain strings, so a field that was never set is expected to be empty.
    const auto text = [](const std::optional<json::Member>& m) { return m ? m->text : ""; };
    Expect(got->Type == text(want.fields[0]) && got->HumanID == text(want.fields[1]) &&
               got->PodID == text(want.fields[2]),
           "each string field is the last string under a folded key",
           [&] { return Printable(data); });
    const auto& p = want.fields[3];
    // An explicit null counts as present: {"payload":null} must give a non-empty Payload that
    // parses to null.
    Expect(got->Payload.empty() == !p.has_value(), "payload present when a payload key is",
           [&] { return Printable(data); });
    if (p) {
      auto v = json::Parse(got->Payload.View());
      // Each later test runs only while same holds, so v is never dereferenced when the payload
      // did not parse.
      bool same = v.has_value();
      if (same && p->kind == Kind::Null) same = v->is_null();
      if (same && p->kind == Kind::String) {
        same = v->is_string() && v->as_string() == json::ReplaceInvalidUTF8(p->text);
      }
      // Member keeps text only for strings, so for arrays, objects, numbers and booleans just the
      // kind can be compared.
      if (same && p->kind == Kind::Other) same = !v->is_null() && !v->is_string();
      Expect(same, "payload holds the last payload value",
             [&] { return Printable(got->Payload.View()) + " from " + Printable(data); });
      auto again = pusher::CompactJson::From(got->Payload.View());
      Expect(again && *again == got->Payload, "a decoded payload is already compact",
             [&] { return Printable(got->Payload.View()) + " from " + Printable(data); });
    }
  }
  checkEncoded(*got);
}

}  // namespace fuzz

// Expands to nothing under PUSHER_FUZZ_NO_MAIN, so several targets can be linked together without
// each defining LLVMFuzzerTestOneInput.
PUSHER_FUZZ_ENTRY(fuzz::RedisEvent)
