/*
 * Checks the JSON that passes between clients and pods byte for byte: decoding of client messages,
 * encoding of server messages, and both directions for the events pods exchange. A payload takes
 * its compact form once, in a decoder or in CompactJson::From, and the encoders then write that
 * form into their output. The tables for client and server messages run as parameterized tests,
 * one test per row, while the other tests loop over local tables. The last test joins the pieces
 * and follows one payload from the sending client through an event to receivers on another pod.
 */
#include "internal/wire/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pusher {
namespace {

using namespace std::string_literals;

// U+FFFD in UTF-8. The decoder writes one for each invalid byte, not one for each broken sequence,
// so the cut sequence E2 82 becomes two of them and the encoded surrogate ED A0 80 three.
const std::string fffd = "\xEF\xBF\xBD";

// A payload for a case table; every one given here is valid.
CompactJson compact(std::string_view raw) { return CompactJson::From(raw).value(); }

// One input and what decoding it must give. The last three members default to empty, so a row
// names only the fields it expects to be filled, and a refused row can stop at ok.
struct DecodeCase {
  std::string name;
  std::string input;
  bool ok;
  std::string type = "";
  std::string channel = "";
  std::string payload = "";
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// DecodeCase. Without it a failing row would be printed as the raw bytes of the struct.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

// The fixture has no state of its own; it exists so that the Refused and Accepted tables can both
// feed the one test body below.
class DecodeClientMessageTest : public testing::TestWithParam<DecodeCase> {};

// A refused row must also come with an error text, and the body returns there because a result
// without a value has no fields to read. For an accepted row all three fields are compared, so a
// field the input leaves out is checked to be empty.
TEST_P(DecodeClientMessageTest, Decodes) {
  const DecodeCase& c = GetParam();
  auto got = DecodeClientMessage(c.input);
  // error() may be read only when there is no value, hence the choice by state: a row that decoded
  // against expectation prints a fixed word instead.
  ASSERT_EQ(got.has_value(), c.ok) << (got ? "decoded" : got.error().Text());
  if (!c.ok) {
    EXPECT_FALSE(got.error().Text().empty());
    return;
  }
  EXPECT_EQ(got->Type, c.type);
  EXPECT_EQ(got->Channel, c.channel);
  EXPECT_EQ(got->Payload.View(), c.payload);
}

// The whole input has to be valid JSON, including values under keys the decoder does not keep, so
// a bad array under "x" refuses the message though "type" is fine. A field of the wrong type
// refuses it too, even when a valid duplicate follows. NulInKey needs the s suffix, since a plain
// literal would end at its zero byte. The row names become part of the test names, so they must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Refused, DecodeClientMessageTest,
                         testing::ValuesIn(std::vector<DecodeCase>{
                             {"Empty", "", false},
                             {"OnlyBlanks", " \n\t\r", false},
                             {"Array", "[]", false},
                             {"ArrayOfMessage", R"([{"type":"subscribe","channel":"c"}])", false},
                             {"StringRoot", R"("subscribe")", false},
                             {"NumberRoot", "1", false},
                             {"BoolRoot", "true", false},
                             {"NumberType", R"({"type":1})", false},
                             {"ObjectType", R"({"type":{}})", false},
                             {"BoolChannel", R"({"type":"subscribe","channel":true})", false},
                             {"ArrayChannel", R"({"channel":["c"]})", false},
                             {"WrongTypeThenValidDuplicate", R"({"type":1,"type":"subscribe"})",
                              false},
                             {"WrongTypeUnderOtherCase", R"({"type":"a","TYPE":2})", false},
                             {"TrailingObject", R"({"type":"a"}{})", false},
                             {"TrailingGarbage", R"({"type":"a"} x)", false},
                             {"TrailingAfterNull", "null x", false},
                             {"TrailingComma", R"({"type":"a",})", false},
                             {"Truncated", R"({"type":"a")", false},
                             {"TruncatedKey", R"({"ty)", false},
                             {"TruncatedEscape", R"({"type":"a\)", false},
                             {"MissingColon", R"({"type" "a"})", false},
                             {"MissingValue", R"({"type":})", false},
                             {"MissingComma", R"({"type":"a" "channel":"c"})", false},
                             {"UnquotedKey", R"({type:"a"})", false},
                             {"SingleQuotes", R"({'type':'a'})", false},
                             {"BadNullWord", "nul", false},
                             {"UpperCaseNull", "NULL", false},
                             {"InvalidUnknownValue", R"({"x":[1,],"type":"a"})", false},
                             {"LeadingZero", R"({"x":01})", false},
                             {"BareDecimalPoint", R"({"x":1.})", false},
                             {"NoIntegerPart", R"({"x":.5})", false},
                             {"LoneMinus", R"({"x":-})", false},
                             {"EmptyExponent", R"({"x":1e})", false},
                             {"PlusSign", R"({"x":+1})", false},
                             {"HexNumber", R"({"x":0x1})", false},
                             {"BadLiteral", R"({"x":tru})", false},
                             {"ControlCharInString", "{\"type\":\"a\x01\"}", false},
                             {"NewlineInString", "{\"type\":\"a\nb\"}", false},
                             {"NulInKey", "{\"t\0\":1}"s, false},
                             {"UnknownEscape", R"({"type":"\x"})", false},
                             {"ShortUnicodeEscape", R"({"type":"\u12"})", false},
                             {"BadHexInEscape", R"({"type":"\u12G4"})", false},
                             {"InvalidPayload", R"({"payload":{"a":}})", false},
                             {"PayloadMissingComma", R"({"payload":[1 2]})", false},
                             {"PayloadCut", R"({"payload":{"a":1})", false},
                         }),
                         [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Accepted, DecodeClientMessageTest,
    testing::ValuesIn(std::vector<DecodeCase>{
        {"Null", "null", true},
        {"NullWithBlanks", " null \n", true},
        {"EmptyObject", "{}", true},
        {"Subscribe", R"({"type":"subscribe","channel":"network:net_01"})", true, "subscribe",
         "network:net_01"},
        {"BlanksEverywhere", " {\n \"type\" : \"a\" ,\t\"channel\" : \"c\" } \r\n", true, "a", "c"},
        {"KeysInOtherCase", R"({"Type":"subscribe","CHANNEL":"c"})", true, "subscribe", "c"},
        {"ValueCaseKept", R"({"type":"Subscribe"})", true, "Subscribe"},
        {"ChannelKeptAsSent", R"({"type":"subscribe","channel":" Network:X "})", true, "subscribe",
         " Network:X "},
        {"MissingChannel", R"({"type":"subscribe"})", true, "subscribe"},
        {"LastDuplicateWins", R"({"type":"a","type":"b"})", true, "b"},
        {"LastDuplicateWinsAcrossCase", R"({"type":"a","TYPE":"b"})", true, "b"},
        {"ExactKeyDoesNotOutrankLaterFolded", R"({"TYPE":"b","type":"a","tYpE":"c"})", true, "c"},
        {"NullLeavesField", R"({"type":"a","type":null,"channel":null})", true, "a"},
        {"UnknownKeysSkipped",
         R"({"x":{"type":"no"},"type":"a","y":[null,true,false,-1.5e+3,"s",{}],"z":{"a":[]}})",
         true, "a"},
        {"KeyWithEscape", R"({"\u0074ype":"a"})", true, "a"},
        {"KeyThatMatchesNothing", R"({"typé":"a","ty pe":"b","types":"c"})", true},
        {"Escapes", R"({"type":"\"\\\/\b\f\n\r\t\u0041\u00e9\u20AC"})", true,
         "\"\\/\b\f\n\r\tA\xC3\xA9\xE2\x82\xAC"},
        {"SurrogatePair", R"({"type":"\ud83d\ude00\uD83D\uDE00"})", true,
         "\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
        {"LoneHighSurrogate", R"({"type":"\ud83dx"})", true, fffd + "x"},
        {"LoneHighSurrogateAtEnd", R"({"type":"\ud83d"})", true, fffd},
        {"LoneLowSurrogate", R"({"type":"\ude00"})", true, fffd},
        {"HighThenPair", R"({"type":"\ud83d\ud83d\ude00"})", true, fffd + "\xF0\x9F\x98\x80"},
        {"LowThenLow", R"({"type":"\ude00\ude00"})", true, fffd + fffd},
        {"HighThenOtherEscape", R"({"type":"\ud83d\u0041"})", true, fffd + "A"},
        {"InvalidByte",
         "{\"type\":\"a\xFF"
         "b\"}",
         true, "a" + fffd + "b"},
        {"TruncatedSequence", "{\"type\":\"\xE2\x82\"}", true, fffd + fffd},
        {"Overlong", "{\"type\":\"\xC0\xAF\"}", true, fffd + fffd},
        {"EncodedSurrogate", "{\"type\":\"\xED\xA0\x80\"}", true, fffd + fffd + fffd},
        {"AboveMaxCodePoint", "{\"type\":\"\xF4\x90\x80\x80\"}", true, fffd + fffd + fffd + fffd},
        {"InvalidByteBeforeEscape", "{\"type\":\"\xFF\\n\"}", true, fffd + "\n"},
        {"ValidMultibyteKept", "{\"type\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\"}",
         true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD"},
        {"PayloadCompacted",
         R"({"type":"message","channel":"c","payload": {"a" : [1, 2.5e3, "x\n\u0041<"] } })", true,
         "message", "c", R"({"a":[1,2.5e3,"x\n\u0041\u003c"]})"},
        {"PayloadNull", R"({"payload":null})", true, "", "", "null"},
        {"PayloadString", R"({"payload":"s"})", true, "", "", R"("s")"},
        {"PayloadNumber", R"({"payload":-0.5E-3})", true, "", "", "-0.5E-3"},
        {"PayloadTrue", R"({"payload":true})", true, "", "", "true"},
        {"PayloadEmptyArray", R"({"Payload":[ ]})", true, "", "", "[]"},
        {"PayloadLastDuplicateWins", R"({"payload":{"a":1},"payload":[2]})", true, "", "", "[2]"},
        {"PayloadLaterNullWins", R"({"payload":1,"PAYLOAD":null})", true, "", "", "null"},
        {"PayloadInvalidUtf8Replaced", "{\"payload\":\"\xFF\"}", true, "", "", R"("\ufffd")"},
    }),
    [](const auto& info) { return info.param.name; });

// A payload may nest as deep as the bound given (128 unless told), never past the usual 10000
// levels counting the message object itself; elsewhere the 10000 hold; and even a very deep
// input is refused without exhausting the stack.
TEST(DecodeClientMessageDepth, LimitedWithoutRecursion) {
  // Puts `levels` arrays inside each other as the payload: nested(2) is {"payload":[[]]}. The
  // message object around them adds one more level to the total.
  const auto nested = [](int levels) {
    return R"({"payload":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  // The same depth made of objects, with a number in the innermost: objects(2) is
  // {"payload":{"a":{"a":1}}}. The extra closing brace belongs to the message itself.
  const auto objects = [](int levels) {
    std::string out = R"({"payload":)";
    for (int i = 0; i < levels; ++i) out += R"({"a":)";
    return out + "1" + std::string(levels + 1, '}');
  };
  // The bound counts the payload's levels alone, while the fixed limit counts the message object
  // as well. So 9999 levels make 10000 in all and pass, but 10000 levels make 10001 and are
  // refused although the bound of a million would allow them.
  const struct {
    int levels, bound;
    bool ok;
  } cases[] = {
      {128, defaultPayloadDepth, true},
      {129, defaultPayloadDepth, false},
      {1, 1, true},
      {2, 1, false},
      {9999, 9999, true},
      {10000, 1'000'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.levels) + " levels, bound " + std::to_string(c.bound));
    EXPECT_EQ(DecodeClientMessage(nested(c.levels), c.bound).has_value(), c.ok);
    EXPECT_EQ(DecodeClientMessage(objects(c.levels), c.bound).has_value(), c.ok);
  }
  // Without a second argument the default bound has to apply, with the same edge between 128 and
  // 129.
  EXPECT_TRUE(DecodeClientMessage(nested(128)).has_value());
  EXPECT_FALSE(DecodeClientMessage(nested(129)).has_value());
  // These inputs are never closed, so they would be refused at any depth. What matters is that the
  // call returns at all: a decoder that called itself for each bracket could run out of stack on a
  // million of them.
  EXPECT_FALSE(DecodeClientMessage(R"({"x":)" + std::string(1'000'000, '[')).has_value());
  EXPECT_FALSE(DecodeClientMessage(std::string(1'000'000, '[')).has_value());

  // A value the decoder does not keep is bounded only by the 10000.
  std::string unknown = R"({"x":)";
  // 9998 objects within the message object make 9999 levels, just under the fixed limit and far
  // past the 128 that a payload may have by default. The 9999 closing braces count the message's
  // own.
  for (int i = 0; i < 9998; ++i) unknown += R"({"a":)";
  unknown += "1" + std::string(9999, '}');
  auto got = DecodeClientMessage(unknown);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
}

// A message and the exact text it must encode to. Members of msg that a row leaves out stay empty,
// which is how the rows show what the encoder omits.
struct EncodeCase {
  std::string name;
  ServerMessage msg;
  std::string want;
};

// Names the row in GoogleTest's output, as the overload for DecodeCase does.
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class EncodeServerMessageTest : public testing::TestWithParam<EncodeCase> {};

// Runs each row through both entry points, the one that returns a new string and the one that
// appends to a buffer, since they must give the same bytes.
TEST_P(EncodeServerMessageTest, Encodes) {
  const EncodeCase& c = GetParam();
  auto got = EncodeServerMessage(c.msg);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, c.want);

  // The buffer starts with text in it so that an encoder that cleared or overwrote it would fail
  // here.
  std::string buf = "prefix";
  ASSERT_TRUE(AppendServerMessage(buf, c.msg).has_value());
  EXPECT_EQ(buf, "prefix" + c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, EncodeServerMessageTest,
    testing::ValuesIn(std::vector<EncodeCase>{
        {"TypeAlwaysWritten", {}, R"({"type":""})"},
        {"Subscribed",
         {.Type = "subscribed", .Channel = "network:n", .Presence = {"h1", "h2", "h3"}},
         R"({"type":"subscribed","channel":"network:n","presence":["h1","h2","h3"]})"},
        {"KeyOrder",
         {.Type = "t",
          .Channel = "c",
          .HumanID = "h",
          .Presence = {"p"},
          .Payload = compact("{}"),
          .Message = "m"},
         R"({"type":"t","channel":"c","humanId":"h","presence":["p"],"payload":{},"message":"m"})"},
        {"Unauthorized",
         {.Type = "error", .Channel = "network:x", .Message = "unauthorized"},
         R"({"type":"error","channel":"network:x","message":"unauthorized"})"},
        {"MessageWithoutPayload",
         {.Type = "message", .Channel = "c", .HumanID = "h"},
         R"({"type":"message","channel":"c","humanId":"h"})"},
        {"PayloadNull",
         {.Type = "message", .Payload = compact("null")},
         R"({"type":"message","payload":null})"},
        {"PayloadCompacted",
         {.Type = "message",
          .Payload = compact(" {\n \"a b\" : [ 1 ,\t\"x y\\n\\u0041\\\"\" ] , \"c\":{ } }\r\n")},
         R"({"type":"message","payload":{"a b":[1,"x y\n\u0041\""],"c":{}}})"},
        {"PayloadHtmlEscaped",
         {.Type = "message", .Payload = compact(R"({"t":"<b>&amp;</b>"})")},
         R"({"type":"message","payload":{"t":"\u003cb\u003e\u0026amp;\u003c/b\u003e"}})"},
        {"PayloadLineSeparators",
         {.Type = "message",
          .Payload = compact("\"a\xE2\x80\xA8"
                             "b\xE2\x80\xA9\xE2\x80\xAA\"")},
         "{\"type\":\"message\",\"payload\":\"a\\u2028b\\u2029\xE2\x80\xAA\"}"},
        {"PayloadEscapesKept",
         {.Type = "message", .Payload = compact(R"(["\u003c\/\ud83d\ude00\t"])")},
         R"({"type":"message","payload":["\u003c\/\ud83d\ude00\t"]})"},
        // Receivers would fail the connection over invalid text (1007): each such byte of the
        // payload's strings, keys included, becomes U+FFFD as in the other fields.
        {"PayloadInvalidUtf8Replaced",
         {.Type = "message",
          .Payload = compact("{\"\xC0\":[\"\xFF\xE2\x82\",\"\xED\xA0\x80\xC3\xA9\"]}")},
         "{\"type\":\"message\",\"payload\":{\"\\ufffd\":[\"\\ufffd\\ufffd\\ufffd\","
         "\"\\ufffd\\ufffd\\ufffd\xC3\xA9\"]}}"},
        {"PayloadNumbersByteForByte",
         {.Type = "message", .Payload = compact("[1.0, -0, 1E+2, 12345678901234567890123]")},
         R"({"type":"message","payload":[1.0,-0,1E+2,12345678901234567890123]})"},
        {"PayloadScalar",
         {.Type = "message", .Payload = compact(" \"s\" ")},
         R"({"type":"message","payload":"s"})"},
        {"StringEscapes",
         {.Type = "error", .Message = "\"\\/\n\r\t\b\f\x01\x1f\x7f"s + '\0'},
         "{\"type\":\"error\",\"message\":\"\\\"\\\\/\\n\\r\\t\\b\\f\\u0001\\u001f\x7f\\u0000\"}"},
        {"HtmlInStrings",
         {.Type = "<a&b>", .Channel = "c<", .HumanID = ">", .Presence = {"&"}, .Message = "<"},
         R"({"type":"\u003ca\u0026b\u003e","channel":"c\u003c","humanId":"\u003e","presence":["\u0026"],"message":"\u003c"})"},
        {"LineSeparatorsInStrings",
         {.Type = "\xE2\x80\xA8", .HumanID = "\xE2\x80\xA9"},
         R"({"type":"\u2028","humanId":"\u2029"})"},
        {"InvalidUtf8InStrings",
         {.Type = "a\xFF"
                  "b",
          .Channel = "\xE2\x82",
          .HumanID = "\xED\xA0\x80",
          .Presence = {"\xC0\x80"},
          .Message = "\xF8"},
         R"({"type":"a\ufffdb","channel":"\ufffd\ufffd","humanId":"\ufffd\ufffd\ufffd","presence":["\ufffd\ufffd"],"message":"\ufffd"})"},
        {"ValidUtf8Kept",
         {.Type = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD"},
         "{\"type\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\"}"},
    }),
    [](const auto& info) { return info.param.name; });

// A payload that is not exactly one JSON value is refused where it would be made; the empty
// text is no payload at all.
TEST(CompactJson, InvalidPayloadRefused) {
  // A single blank is refused although the empty text is not. The last entry is balanced and well
  // formed, so only its 20000 levels can be the reason for refusing it.
  for (const std::string& payload : std::vector<std::string>{
           "{", " ", "1 2", R"({"a":1}x)", "nul", "[1,]", R"("a)", R"({"a" 1})", "'a'", "\"\x01\"",
           "01", R"({"a":1}})", std::string(20000, '[') + std::string(20000, ']')}) {
    // Cut short because the deepest payload is 40000 characters long.
    SCOPED_TRACE(payload.substr(0, 40));
    auto got = CompactJson::From(payload);
    ASSERT_FALSE(got.has_value()) << got->View();
    // rfind with position 0 can match only at the start, so this tests for a prefix; the parser's
    // own reason may follow it.
    EXPECT_EQ(got.error().Text().rfind("invalid payload: ", 0), 0u) << got.error().Text();
  }
  // No payload is a success with an empty value, not an error. It differs from the text null,
  // which is a payload and gets encoded.
  auto none = CompactJson::From("");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// Events follow the rules of server messages: type is written even when empty, other empty fields
// are left out, and strings get the same escapes and U+FFFD replacement. The expected texts carry
// podId and no channel.
TEST(RedisEvent, Encodes) {
  const struct {
    redisEvent evt;
    std::string want;
  } cases[] = {
      {{.Type = "join", .HumanID = "h1", .PodID = "pod-a"},
       R"({"type":"join","humanId":"h1","podId":"pod-a"})"},
      {{.Type = "leave", .HumanID = "h1", .PodID = "pod-a"},
       R"({"type":"leave","humanId":"h1","podId":"pod-a"})"},
      {{.Type = "message",
        .HumanID = "h",
        .PodID = "p",
        .Payload = compact(R"({ "a" : [1, "<"] })")},
       R"({"type":"message","humanId":"h","podId":"p","payload":{"a":[1,"\u003c"]}})"},
      {{.Type = "message", .Payload = compact(R"("text")")},
       R"({"type":"message","payload":"text"})"},
      {{.Type = "message", .Payload = compact("null")}, R"({"type":"message","payload":null})"},
      {{}, R"({"type":""})"},
      {{.Type = "join", .HumanID = "a\"<\xFF"}, R"({"type":"join","humanId":"a\"\u003c\ufffd"})"},
  };
  for (const auto& c : cases) {
    auto got = EncodeRedisEvent(c.evt);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

// Keys match in any case here too, unknown ones such as channel are skipped, and a document that
// is only null gives an event with empty fields. As with client messages, a null string field
// stays empty while a null payload is kept as the text null.
TEST(RedisEvent, Decodes) {
  const struct {
    std::string input;
    bool ok;
    redisEvent want;
  } cases[] = {
      {R"({"type":"message","humanId":"h","podId":"p","payload":{"a":1}})",
       true,
       {.Type = "message", .HumanID = "h", .PodID = "p", .Payload = compact(R"({"a":1})")}},
      {R"({"type":"join","humanId":"h"})", true, {.Type = "join", .HumanID = "h"}},
      {R"({"type":"other","channel":"x","extra":[1,{}]})", true, {.Type = "other"}},
      {R"({"TYPE":"leave","HumanID":"h","PODID":"p","Payload":null})",
       true,
       {.Type = "leave", .HumanID = "h", .PodID = "p", .Payload = compact("null")}},
      // Anything may publish on the channel: what comes in is compacted like a client's payload.
      {"{\"type\":\"message\",\"payload\":[ 1 , \"<\xFF\" ]}",
       true,
       {.Type = "message", .Payload = compact(R"([1,"\u003c\ufffd"])")}},
      {R"({"podId":null})", true, {}},
      {"null", true, {}},
      {R"({"type":1})", false, {}},
      {R"({"podId":["p"]})", false, {}},
      {"[]", false, {}},
      {"", false, {}},
      {R"({"type":"join"} {})", false, {}},
      {R"({"type":"join","payload":})", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = DecodeRedisEvent(c.input);
    ASSERT_EQ(got.has_value(), c.ok);
    // A refused input leaves no event behind, and reading one through got would be undefined.
    if (!c.ok) continue;
    EXPECT_EQ(got->Type, c.want.Type);
    EXPECT_EQ(got->HumanID, c.want.HumanID);
    EXPECT_EQ(got->PodID, c.want.PodID);
    EXPECT_EQ(got->Payload.View(), c.want.Payload.View());
  }
}

// The string fields must come back exactly: the newline in HumanID is escaped on the way out and
// decoded again, and the two-byte character passes through raw. The payload is different, since it
// is kept as JSON text and its escapes are not undone.
TEST(RedisEvent, RoundTrip) {
  const redisEvent evt{.Type = "message",
                       .HumanID = "h\n\xC3\xA9",
                       .PodID = "pod-1",
                       .Payload = compact(R"({"text":"<hi> & bye","n":[1.5e2,true,null]})")};
  auto encoded = EncodeRedisEvent(evt);
  ASSERT_TRUE(encoded.has_value());
  auto decoded = DecodeRedisEvent(*encoded);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  EXPECT_EQ(decoded->Type, evt.Type);
  EXPECT_EQ(decoded->HumanID, evt.HumanID);
  EXPECT_EQ(decoded->PodID, evt.PodID);
  // The payload comes back as it was sent on: compact, with its HTML escapes.
  EXPECT_EQ(decoded->Payload.View(),
            R"({"text":"\u003chi\u003e \u0026 bye","n":[1.5e2,true,null]})");
}

// A payload is compacted once, where it comes in, and appended as it is from then on: what the
// local receivers, the other pods and their receivers get must still be the bytes that
// compacting it at every encoding gave, whatever form it came in.
TEST(PayloadPath, SameBytesAtEveryHop) {
  // `sent` is the payload as it might arrive and `want` the one form expected at each later step.
  // Only the first and last rows are compact already, and they must pass through unchanged.
  const struct {
    std::string name, sent, want;
  } cases[] = {
      {"compact", R"({"a":[1,"b"]})", R"({"a":[1,"b"]})"},
      {"blanks", " {\n \"a\" :\t[ 1 , { } ] }\r\n", R"({"a":[1,{}]})"},
      {"html", R"(["<b>&amp;</b>"])", R"(["\u003cb\u003e\u0026amp;\u003c/b\u003e"])"},
      {"line separators", "\"\xE2\x80\xA8\xE2\x80\xA9\"", R"("\u2028\u2029")"},
      {"invalid UTF-8", "[\"\xFF\xC3\xA9\xE2\x82\"]", "[\"\\ufffd\xC3\xA9\\ufffd\\ufffd\"]"},
      {"escapes kept", R"( "\u003c\/\ud83d\ude00\n\"" )", R"("\u003c\/\ud83d\ude00\n\"")"},
      {"numbers as sent", "[1.0, -0, 1E+2, 0.5e-3]", "[1.0,-0,1E+2,0.5e-3]"},
      {"null", "null", "null"},
  };
  // Both texts stop right before the payload, so an expected result is one of them, then `want`,
  // then the closing brace. They differ in that clients are told the channel and pods the podId.
  const std::string toClients = R"({"type":"message","channel":"c","humanId":"h","payload":)";
  const std::string toPods = R"({"type":"message","humanId":"h","podId":"p","payload":)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sending pod: the client's message, its local receivers' copy, the event.
    auto in = DecodeClientMessage(R"({"type":"message","channel":"c","payload":)" + c.sent + "}");
    ASSERT_TRUE(in.has_value()) << in.error().Text();
    // The decoded payload is handed over without another call to From, so this result depends on
    // the decoder having compacted it already.
    const ServerMessage local{
        .Type = "message", .Channel = in->Channel, .HumanID = "h", .Payload = in->Payload};
    EXPECT_EQ(EncodeServerMessage(local).value(), toClients + c.want + "}");
    auto published =
        EncodeRedisEvent({.Type = "message", .HumanID = "h", .PodID = "p", .Payload = in->Payload});
    // value() does not return normally if encoding failed, so the loop below dereferences
    // `published` only when it holds an event.
    EXPECT_EQ(published.value(), toPods + c.want + "}");

    // Another pod: the event as this service publishes it, and as anything else might.
    for (const std::string& event : {*published, toPods + c.sent + "}"}) {
      auto evt = DecodeRedisEvent(event);
      ASSERT_TRUE(evt.has_value()) << evt.error().Text();
      // The decoded event supplies the sender and the payload; the channel is filled in here
      // because the event text does not carry it. The result must equal what the local receivers
      // got above.
      const ServerMessage remote{
          .Type = "message", .Channel = "c", .HumanID = evt->HumanID, .Payload = evt->Payload};
      EXPECT_EQ(EncodeServerMessage(remote).value(), toClients + c.want + "}");
    }

    // What a test or a tool hands in is checked into the same bytes.
    EXPECT_EQ(CompactJson::From(c.sent).value().View(), c.want);
  }
}

}  // namespace
}  // namespace pusher
