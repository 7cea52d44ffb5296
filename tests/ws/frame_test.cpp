// The frame reader alone: a table of client byte streams and the events they must give, each
// fed whole, split in two at every byte boundary and one byte at a time.
#include "internal/ws/frame.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/ws/handshake.h"

namespace {

using pusher::ws::Event;
using pusher::ws::FrameReader;
using pusher::ws::Op;
using Kind = Event::Kind;

constexpr size_t limit = 64;
const std::string tooBig = "too big";

// The defaults make `{}` a whole, masked, empty text frame, so a case names only what it changes.
// Designated initializers must follow declaration order, so moving a field here breaks the cases
// that name several.
struct Frame {
  bool fin = true;
  uint8_t rsv = 0;  // the three bits, 4 = RSV1
  // On the wire 0 continues a message, 1 is text, 2 binary, 8 close, 9 ping and 10 pong. It is a
  // plain number so that reserved opcodes can be written too.
  uint8_t op = 1;
  // Plain bytes; masking happens in encode.
  std::string payload;
  bool masked = true;
  int lengthForm = 0;  // 126 or 127: a longer length field than needed
  // Written into the header instead of the payload's size, so a header can claim 2^63 bytes with a
  // single one behind it.
  std::optional<uint64_t> declared;
};

// Turns a Frame into wire bytes without judging it: reserved bits, a missing mask or a wrong
// length go out as given, since half the cases need broken input.
std::string encode(const Frame& f) {
  std::string out;
  // A final text frame with RSV1 gives 0x80 | 0x40 | 0x01 = 0xC1.
  out.push_back(static_cast<char>((f.fin ? 0x80 : 0) | (f.rsv << 4) | f.op));
  const uint64_t len = f.declared.value_or(f.payload.size());
  const uint8_t maskBit = f.masked ? 0x80 : 0;
  // Picks the shortest length form unless the frame forces one: 125 fits in the second byte, 126
  // to 65535 take two more bytes, larger values take eight. A forced 127 with 200 bytes gives the
  // overlong form the reader must reject.
  int form = f.lengthForm != 0 ? f.lengthForm : len < 126 ? 0 : len <= 0xffff ? 126 : 127;
  if (form == 0) {
    out.push_back(static_cast<char>(maskBit | len));
  } else {
    out.push_back(static_cast<char>(maskBit | form));
    const int bytes = form == 126 ? 2 : 8;
    // Highest byte first, as the protocol wants: a length of 126 in two bytes is 00 7e.
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(len >> (8 * i)));
  }
  // Four different bytes, so a reader that loses its place in the key when a frame is split gives
  // wrong text instead of passing by luck. The array has no terminating NUL, hence the explicit
  // count in the append.
  const char key[4] = {'\x12', '\x34', '\x56', '\x78'};
  if (f.masked) out.append(key, 4);
  // The key position restarts with each frame's payload. For "{}" the bytes are 0x7b ^ 0x12 = 0x69
  // and 0x7d ^ 0x34 = 0x49.
  for (size_t i = 0; i < f.payload.size(); ++i) {
    out.push_back(f.masked ? static_cast<char>(f.payload[i] ^ key[i % 4]) : f.payload[i]);
  }
  return out;
}

// The code comes first, high byte first: 4000 is 0x0fa0 and gives 0f a0, then the reason. Any code
// is accepted, valid or not.
std::string closePayload(uint16_t code, const std::string& reason) {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)} + reason;
}

// An event with its own copy of the data, which can be kept after the reader has moved on and
// compared as a value.
struct Seen {
  Kind kind;
  Op op = Op::text;
  // Set for close and fail events; a close frame with an empty payload is expected to give 0.
  uint16_t code = 0;
  std::string data;
  bool compressed = false;
  // Compares all the fields, so a control event wrongly marked compressed fails a case too.
  bool operator==(const Seen&) const = default;
};

// Googletest prints the two event lists through this when they differ.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{kind " << int(s.kind) << ", op " << int(s.op) << ", code " << s.code << ", \""
            << s.data << "\"" << (s.compressed ? ", compressed" : "") << "}";
}

// Feeds `pieces` in turn, collecting events up to the first failure.
std::vector<Seen> run(const std::vector<std::string>& pieces, size_t* heldMidway = nullptr,
                      bool deflate = false) {
  // A new reader for each run, so no state from one way of splitting reaches the next.
  FrameReader reader(limit, tooBig, deflate);
  std::vector<Seen> seen;
  for (const auto& piece : pieces) {
    // The reader takes a span of writable chars, and the pieces are const. The copy also dies at
    // the end of this turn, so whatever an unfinished message still needs must be in the reader's
    // own buffer by then.
    std::string copy = piece;
    std::span<char> in(copy.data(), copy.size());
    // One piece may hold several events, so the reader is asked again until it wants more bytes.
    // This relies on Next moving `in` past what it has consumed; otherwise the same message would
    // come out forever.
    while (true) {
      Event e = reader.Next(in);
      if (e.kind == Kind::more) break;
      // The data is copied at once, because the next call to Next may let go of the bytes behind
      // it.
      Seen s{e.kind, e.op, e.code, std::string(e.data), e.compressed};
      // The opcode is compared for messages only; for other kinds it is set to the default, so
      // expected events need not name it.
      if (e.kind != Kind::message) s.op = Op::text;
      seen.push_back(s);
      // A failure ends the stream: the rest of this piece and the later pieces are not fed, so a
      // fail is the last event of any list.
      if (e.kind == Kind::fail) return seen;
    }
    if (heldMidway != nullptr) *heldMidway = std::max(*heldMidway, reader.Held());
  }
  return seen;
}

std::string frames(const std::vector<Frame>& fs) {
  std::string out;
  for (const auto& f : fs) out += encode(f);
  return out;
}

Seen message(std::string data, Op op = Op::text) { return {Kind::message, op, 0, std::move(data)}; }
// A fail uses the same fields as a close: the code to close with, and the reason as data.
Seen fail(uint16_t code, std::string reason = "") { return {Kind::fail, Op::text, code, reason}; }

// `want` holds for every way of splitting `bytes`, so it can only list what does not depend on
// where the reads fall.
struct Case {
  std::string name;
  std::string bytes;
  std::vector<Seen> want;
};

// Runs a stream of n bytes n + 1 times: once whole, n - 1 times cut in two, once byte by byte. The
// masked "{}" frame has 2 + 4 + 2 = 8 bytes and so gets 9 runs, with cuts inside the header, the
// key and the payload.
void expectEverySplit(const Case& c, bool deflate = false) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(run({c.bytes}, nullptr, deflate), c.want) << "whole";
  // Starts at 1 and stops before the size, so neither half is empty.
  for (size_t cut = 1; cut < c.bytes.size(); ++cut) {
    EXPECT_EQ(run({c.bytes.substr(0, cut), c.bytes.substr(cut)}, nullptr, deflate), c.want)
        << "cut at " << cut;
  }
  std::vector<std::string> bytes;
  for (char ch : c.bytes) bytes.emplace_back(1, ch);
  EXPECT_EQ(run(bytes, nullptr, deflate), c.want) << "byte by byte";
}

// Valid streams come first, then failures grouped by close code. The table also fixes which check
// wins: a 200-byte frame in the 64-bit form gives 1002 though it is over the limit, and so does
// RSV1 on a frame claiming 2^40 bytes.
TEST(FrameReader, EveryStreamGivesItsEventsHoweverItIsSplit) {
  // One character of three bytes, so splits also fall inside it.
  const std::string euro = "\xE2\x82\xAC";
  // The limit counts message bytes over all fragments: 40 + 25 = 65 fails, 64 passes. It does not
  // bind control frames, so a ping of 125 bytes is fine. A message may have eight frames; the
  // ninth fails with a reason of its own. The HTTP line fails on its first byte: 'G' is 0x47,
  // which reads as RSV1 with opcode 7.
  const Case cases[] = {
      {"text", frames({{.payload = "{}"}}), {message("{}")}},
      {"empty text", frames({{}}), {message("")}},
      {"binary, not UTF-8",
       frames({{.op = 2, .payload = "\xff\xfe"}}),
       {message("\xff\xfe", Op::binary)}},
      {"two messages",
       frames({{.payload = "a"}, {.op = 2, .payload = "b"}}),
       {message("a"), message("b", Op::binary)}},
      {"16-bit length",
       frames({{.payload = std::string(60, 'x') + std::string(4, 'y')}}),
       {message(std::string(60, 'x') + std::string(4, 'y'))}},
      {"fragments with a ping between",
       frames({{.fin = false, .payload = "ab"},
               {.op = 9, .payload = "p"},
               {.fin = false, .op = 0, .payload = ""},
               {.op = 0, .payload = "c" + euro}}),
       {{Kind::ping, Op::text, 0, "p"}, message("abc" + euro)}},
      {"character split between fragments",
       frames({{.fin = false, .payload = "\xE2\x82"}, {.op = 0, .payload = "\xAC"}}),
       {message(euro)}},
      {"pong and empty ping",
       frames({{.op = 10, .payload = "x"}, {.op = 9}}),
       {{Kind::pong, Op::text, 0, "x"}, {Kind::ping, Op::text, 0, ""}}},
      {"ping of 125 bytes",
       frames({{.op = 9, .payload = std::string(125, 'p')}}),
       {{Kind::ping, Op::text, 0, std::string(125, 'p')}}},
      {"close without a code", frames({{.op = 8}}), {{Kind::close, Op::text, 0, ""}}},
      {"close with code and reason",
       frames({{.op = 8, .payload = closePayload(4000, "bye")}}),
       {{Kind::close, Op::text, 4000, "bye"}}},
      {"private close code 4999",
       frames({{.op = 8, .payload = closePayload(4999, "")}}),
       {{Kind::close, Op::text, 4999, ""}}},
      {"as many frames as a message may have",
       frames({{.fin = false, .payload = "a"},
               {.fin = false, .op = 0},
               {.fin = false, .op = 0},
               {.fin = false, .op = 0},
               {.fin = false, .op = 0},
               {.fin = false, .op = 0},
               {.fin = false, .op = 0},
               {.op = 0, .payload = "b"}}),
       {message("ab")}},
      // Long enough for the word-at-a-time paths, characters off the word boundaries.
      {"ASCII runs around characters",
       frames({{.payload = std::string(9, 'a') + euro + std::string(11, 'b') + "\xF0\x9F\x98\x80" +
                           std::string(17, 'c')}}),
       {message(std::string(9, 'a') + euro + std::string(11, 'b') + "\xF0\x9F\x98\x80" +
                std::string(17, 'c'))}},
      {"message of exactly the limit",
       frames({{.payload = std::string(limit, 'a')}}),
       {message(std::string(limit, 'a'))}},
      // Broken protocol: 1002 with no reason.
      {"unmasked", frames({{.payload = "{}", .masked = false}}), {fail(1002)}},
      {"RSV1", frames({{.rsv = 4, .payload = "{}"}}), {fail(1002)}},
      {"RSV3 on a continuation",
       frames({{.fin = false, .payload = "a"}, {.rsv = 1, .op = 0}}),
       {fail(1002)}},
      {"RSV2 on a ping", frames({{.rsv = 2, .op = 9}}), {fail(1002)}},
      {"reserved data opcode", frames({{.op = 3}}), {fail(1002)}},
      {"reserved control opcode", frames({{.op = 0xb}}), {fail(1002)}},
      {"ping of 126 bytes", frames({{.op = 9, .payload = std::string(126, 'p')}}), {fail(1002)}},
      {"fragmented ping", frames({{.fin = false, .op = 9, .payload = "a"}}), {fail(1002)}},
      {"continuation without a message", frames({{.op = 0, .payload = "a"}}), {fail(1002)}},
      {"new message inside a fragmented one",
       frames({{.fin = false, .payload = "a"}, {.payload = "b"}}),
       {fail(1002)}},
      {"16-bit length for a short frame",
       frames({{.payload = "ab", .lengthForm = 126}}),
       {fail(1002)}},
      {"64-bit length for a 16-bit one",
       frames({{.payload = std::string(200, 'a'), .lengthForm = 127}}),
       {fail(1002)}},
      {"close of one byte", frames({{.op = 8, .payload = "\x03"}}), {fail(1002)}},
      {"close code 1005", frames({{.op = 8, .payload = closePayload(1005, "")}}), {fail(1002)}},
      {"close code 2999", frames({{.op = 8, .payload = closePayload(2999, "")}}), {fail(1002)}},
      {"close code 999", frames({{.op = 8, .payload = closePayload(999, "")}}), {fail(1002)}},
      {"close code 5000", frames({{.op = 8, .payload = closePayload(5000, "")}}), {fail(1002)}},
      {"close reason not UTF-8",
       frames({{.op = 8, .payload = closePayload(1000, "\xc3\x28")}}),
       {fail(1002)}},
      {"close reason cut inside a character",
       frames({{.op = 8, .payload = closePayload(1000, "\xe2\x98")}}),
       {fail(1002)}},
      {"HTTP after the upgrade", "GET / HTTP/1.1\r\n\r\n", {fail(1002)}},
      // Bad text: 1007, as soon as the bytes say so.
      {"text not UTF-8", frames({{.payload = "a\xff"}}), {fail(1007)}},
      {"text ending inside a character", frames({{.payload = "\"\xe2"}}), {fail(1007)}},
      {"unfinished character before an empty last fragment",
       frames({{.fin = false, .payload = "\xe2"}, {.op = 0}}),
       {fail(1007)}},
      {"surrogate", frames({{.payload = "\xed\xa0\x80"}}), {fail(1007)}},
      {"bad byte after a long ASCII run",
       frames({{.payload = std::string(20, 'a') + "\xff"}}),
       {fail(1007)}},
      {"surrogate after a long ASCII run",
       frames({{.payload = std::string(13, 'a') + "\xed\xa0\x80" + std::string(10, 'a')}}),
       {fail(1007)}},
      {"overlong", frames({{.payload = "\xc0\xaf"}}), {fail(1007)}},
      {"past U+10FFFF", frames({{.payload = "\xf4\x90\x80\x80"}}), {fail(1007)}},
      // Too long: 1009 with the reason, as soon as a header says so.
      {"message one past the limit",
       frames({{.payload = std::string(limit + 1, 'a')}}),
       {fail(1009, tooBig)}},
      {"fragments adding up past the limit",
       frames({{.fin = false, .payload = std::string(40, 'a')},
               {.op = 0, .payload = std::string(25, 'a')}}),
       {fail(1009, tooBig)}},
      {"frame claiming 2^63 bytes",
       frames({{.payload = "a", .declared = uint64_t(1) << 63}}),
       {fail(1009, tooBig)}},
      // Empty fragments cost nothing in bytes; their count is bounded instead.
      {"one frame more than a message may have",
       frames({{.fin = false, .payload = "a"},
               {.fin = false, .op = 0},
               {.fin = false, .op = 0},
               {.fin = false, .op = 0},
               {.fin = false, .op = 0},
               {.fin = false, .op = 0},
               {.fin = false, .op = 0},
               {.fin = false, .op = 0},
               {.op = 0}}),
       {fail(1009, std::string(pusher::ws::tooManyFramesReason))}},
      {"broken header before a huge length",
       frames({{.rsv = 4, .payload = "a", .declared = uint64_t(1) << 40}}),
       {fail(1002)}},
  };
  for (const auto& c : cases) expectEverySplit(c);
}

// With permessage-deflate negotiated, RSV1 marks a message's first frame as compressed: the
// bytes come out as sent (UTF-8 is checked once they are decompressed), and RSV1 anywhere
// else still breaks the protocol.
TEST(FrameReader, CompressedMessagesWhereDeflateWasNegotiated) {
  // Like message(), but with the compressed flag that a first frame with RSV1 must produce.
  auto compressed = [](std::string data, Op op = Op::text) {
    return Seen{Kind::message, op, 0, std::move(data), true};
  };
  // The limit applies here to the compressed bytes as sent, so 65 of them fail. The rsv value 6 is
  // RSV1 and RSV2 together, and the second still breaks the protocol. In the mixed case the good
  // message is reported before the failure of the one after it.
  const Case cases[] = {
      {"compressed text, not UTF-8 as sent",
       frames({{.rsv = 4, .payload = "\xf2\x00"}}),
       {compressed("\xf2\x00")}},
      {"compressed binary",
       frames({{.rsv = 4, .op = 2, .payload = "x"}}),
       {compressed("x", Op::binary)}},
      {"compressed in fragments, RSV1 on the first only",
       frames({{.fin = false, .rsv = 4, .payload = "ab"}, {.op = 0, .payload = "\xff"}}),
       {compressed("ab\xff")}},
      {"uncompressed text beside it, still checked",
       frames({{.payload = "ok"}, {.payload = "a\xff"}}),
       {message("ok"), fail(1007)}},
      {"RSV1 on a continuation",
       frames({{.fin = false, .rsv = 4, .payload = "a"}, {.rsv = 4, .op = 0}}),
       {fail(1002)}},
      {"RSV1 on a ping", frames({{.rsv = 4, .op = 9}}), {fail(1002)}},
      {"RSV2 on a compressed message", frames({{.rsv = 6, .payload = "a"}}), {fail(1002)}},
      {"compressed bytes past the limit",
       frames({{.rsv = 4, .payload = std::string(limit + 1, 'a')}}),
       {fail(1009, tooBig)}},
  };
  for (const auto& c : cases) expectEverySplit(c, true);
}

// Which codes a peer may close with: the defined ones it may send, and the private range.
TEST(CloseCodes, ValidOnlyWhereAPeerMaySendThem) {
  // Both ends are included.
  struct Range {
    int from, to;
    bool valid;
  };
  // Codes 1012 to 1014 are in no row, so this test holds them to nothing.
  const Range ranges[] = {
      {0, 999, false},     {1000, 1003, true}, {1004, 1006, false},  {1007, 1011, true},
      {1015, 2999, false}, {3000, 4999, true}, {5000, 65535, false},
  };
  for (const auto& r : ranges) {
    std::vector<int> wrong;
    // The counter is an int because a 16-bit one would wrap from 65535 to 0 and never leave the
    // last range.
    for (int code = r.from; code <= r.to; ++code) {
      // Collected rather than checked one by one, so a wrong range gives one message, not
      // thousands.
      if (pusher::ws::ValidCloseCode(static_cast<uint16_t>(code)) != r.valid) wrong.push_back(code);
    }
    // The streamed part is evaluated only when the check fails, and then `wrong` has a first
    // element to read.
    EXPECT_TRUE(wrong.empty()) << r.from << "-" << r.to << ": " << wrong.size() << " taken as "
                               << (r.valid ? "invalid" : "valid") << ", the first " << wrong[0];
  }
}

TEST(FrameReader, HoldsBytesOnlyWhileAMessageIsIncomplete) {
  // Each frame is 2 + 4 + 30 = 36 bytes, so the cut at 40 leaves the first frame whole and the
  // second inside its masking key.
  const std::string two = frames({{.fin = false, .payload = std::string(30, 'a')},
                                  {.op = 0, .payload = std::string(30, 'b')}});
  FrameReader reader(limit, tooBig);
  std::string copy = two.substr(0, 40);
  std::span<char> in(copy.data(), copy.size());
  EXPECT_EQ(reader.Next(in).kind, Kind::more);
  // The first fragment's 30 bytes have to wait for the rest of the message.
  EXPECT_GT(reader.Held(), 0u);
  // A separate buffer, so the message can only come out in one piece if the reader joined the two
  // reads.
  std::string rest = two.substr(40);
  in = std::span<char>(rest.data(), rest.size());
  Event e = reader.Next(in);
  // Stops the test here on failure, since the data checked next means something only for a
  // message.
  ASSERT_EQ(e.kind, Kind::message);
  EXPECT_EQ(e.data, std::string(30, 'a') + std::string(30, 'b'));
  // Given back once the next call starts, with no message in hand.
  EXPECT_EQ(reader.Next(in).kind, Kind::more);
  // The joined message stays readable until the following call to Next, which is why the data is
  // checked before that call.
  EXPECT_EQ(reader.Held(), 0u);

  // A message that comes whole in one read is never copied.
  std::string whole = frames({{.payload = "{}"}});
  in = std::span<char>(whole.data(), whole.size());
  e = reader.Next(in);
  ASSERT_EQ(e.kind, Kind::message);
  // The data must point into the caller's own buffer, so it is unmasked in place and the caller
  // has to keep that buffer while using the event.
  EXPECT_GE(e.data.data(), whole.data());
  EXPECT_LT(e.data.data(), whole.data() + whole.size());
  EXPECT_EQ(reader.Held(), 0u);
}

// Frames the server sends carry no mask, so the headers here have no key and the mask bit is
// clear.
TEST(ServerFrames, HeadersLengthsAndCloseFrames) {
  struct Case {
    uint64_t len;
    std::string head;
  };
  // The lengths sit on both sides of each change of form: 125 and 126, 65535 and 65536. Heads with
  // a NUL byte need an explicit size, or the string would end at the NUL.
  const Case cases[] = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7d"},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {65535, "\x81\x7e\xff\xff"},
      {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    // Ten bytes hold the longest unmasked header: two plus an eight-byte length.
    uint8_t out[10];
    size_t n = pusher::ws::FrameHeader(out, Op::text, c.len);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.head) << c.len;
  }
  // The length 0x0e is 14: two bytes of code, 1009 = 0x03f1, and twelve of reason.
  EXPECT_EQ(pusher::ws::CloseFrame(1009, "read limited"),
            std::string("\x88\x0e\x03\xf1read limited", 16));
  // Code 0 stands for no code and gives an empty payload, matching what the reader reports for
  // such a frame.
  EXPECT_EQ(pusher::ws::CloseFrame(0, ""), std::string("\x88\x00", 2));
  // The literal is split because "\x03abc" would read a, b and c as more hex digits of the escape.
  EXPECT_EQ(pusher::ws::PongFrame("abc"),
            "\x8a\x03"
            "abc");
}

TEST(UpgradeAnswer, AcceptKeyAndHeaders) {
  // The example of the protocol's own definition.
  EXPECT_EQ(pusher::ws::AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(pusher::ws::UpgradeAnswer("dGhlIHNhbXBsZSBub25jZQ=="),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nServer: pusher\r\n\r\n");
  // A client that waits for leave to go on hears it first.
  EXPECT_EQ(pusher::ws::UpgradeAnswer("dGhlIHNhbXBsZSBub25jZQ==", true),
            "HTTP/1.1 100 Continue\r\nServer: pusher\r\nContent-Length: 0\r\n\r\n"
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nServer: pusher\r\n\r\n");
}

// Offers of permessage-deflate and the answer: the extension on our terms (no context takeover
// either way) for the first offer we can honour, nothing for the rest; never a refusal.
TEST(NegotiateDeflate, AnswersTheFirstOfferItCanHonour) {
  const std::string ours =
      "permessage-deflate; server_no_context_takeover; client_no_context_takeover";
  // The server window is named in the answer only when the offer named it.
  const std::string full = ours + "; server_max_window_bits=15";
  // No value in `want` means the answer carries no extension, and the connection goes on
  // uncompressed.
  struct Offer {
    std::string offers;
    std::optional<std::string> want;
  };
  // An offer that cannot be met is skipped and the next one tried, but a grammar error anywhere
  // voids the whole header, even after a good offer. Names match in any case, a quoted comma does
  // not separate offers, and a client window of 8 to 15 is accepted without being repeated in the
  // answer.
  const Offer cases[] = {
      {"permessage-deflate", ours},
      {"permessage-deflate; client_max_window_bits", ours},  // browsers and Node's ws
      {"permessage-deflate; server_no_context_takeover; client_no_context_takeover", ours},
      {"permessage-deflate; client_max_window_bits=8", ours},
      {"permessage-deflate; client_max_window_bits=\"12\"", ours},
      {"permessage-deflate;server_max_window_bits=15;client_max_window_bits=15", full},
      {"PerMessage-Deflate ; Client_Max_Window_Bits", ours},
      {"x-webkit-deflate-frame, permessage-deflate", ours},
      {", permessage-deflate ,", ours},
      {"permessage-deflate; server_max_window_bits=10, permessage-deflate", ours},
      // A smaller server window than the one every message is compressed with.
      {"permessage-deflate; server_max_window_bits=10", std::nullopt},
      {"permessage-deflate; server_max_window_bits=8", std::nullopt},
      // Values and parameters the extension does not define.
      {"permessage-deflate; server_max_window_bits", std::nullopt},
      {"permessage-deflate; client_max_window_bits=16", std::nullopt},
      {"permessage-deflate; client_max_window_bits=7", std::nullopt},
      {"permessage-deflate; client_max_window_bits=08", std::nullopt},
      {"permessage-deflate; client_max_window_bits=\"\"", std::nullopt},
      {"permessage-deflate; server_no_context_takeover=1", std::nullopt},
      {"permessage-deflate; client_no_context_takeover; client_no_context_takeover", std::nullopt},
      {"permessage-deflate; server_max_window_bits=15; server_max_window_bits=15", std::nullopt},
      {"permessage-deflate; mux", std::nullopt},
      // Not the list's grammar: the whole header is ignored.
      {"permessage-deflate;", std::nullopt},
      {"permessage-deflate client_max_window_bits", std::nullopt},
      {"permessage-deflate; client_max_window_bits=\"10", std::nullopt},
      {"permessage-deflate; client_max_window_bits=1 0", std::nullopt},
      {"x-foo; a=\"b,c\", permessage-deflate; =1", std::nullopt},
      {"x-foo; a=\"b,c\", permessage-deflate", ours},
      {"x-other", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pusher::ws::NegotiateDeflate(c.offers), c.want) << c.offers;
  }

  // Offers may come in several headers, in order.
  ::http::RequestMessage req;
  req.insert(boost::beast::http::field::sec_websocket_extensions,
             "permessage-deflate; server_max_window_bits=9");
  // Beast's insert adds a second field of the same name, where set would replace the first.
  req.insert(boost::beast::http::field::sec_websocket_extensions,
             "permessage-deflate; server_max_window_bits=15");
  // The first header's offer of 9 is passed over and the second's 15 is taken, so both headers
  // were read.
  EXPECT_EQ(pusher::NegotiateDeflate(req), full);
  EXPECT_EQ(pusher::NegotiateDeflate(::http::RequestMessage()), std::nullopt);

  // The agreed extension goes in as its own header, and the rest of the answer stays as it was.
  EXPECT_EQ(pusher::ws::UpgradeAnswer("dGhlIHNhbXBsZSBub25jZQ==", false, ours),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Extensions: " +
                ours + "\r\nServer: pusher\r\n\r\n");
}

}  // namespace
