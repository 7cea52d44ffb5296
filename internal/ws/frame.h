// The server side of the WebSocket framing: an incremental reader of client frames that holds
// bytes only for a frame or message not yet complete, and the writers of server frames. Pure
// code with no I/O; one reader per connection, used by one thread at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pusher::ws {

enum class Op : uint8_t { cont = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

inline constexpr uint16_t closeNormal = 1000;
inline constexpr uint16_t closeGoingAway = 1001;
inline constexpr uint16_t closeProtocolError = 1002;
inline constexpr uint16_t closeBadPayload = 1007;
inline constexpr uint16_t closePolicy = 1008;
inline constexpr uint16_t closeTooBig = 1009;

// The reason of the 1009 that ends a message in more frames than FrameReader allows.
inline constexpr std::string_view tooManyFramesReason = "message in too many frames";

// Whether a peer may send this code in a close frame.
bool ValidCloseCode(uint16_t code);

// UTF-8 checked a piece at a time: a character may be split between pieces.
class Utf8Check {
 public:
  // False once the bytes so far cannot begin valid UTF-8 (stays false).
  bool Write(std::string_view bytes);
  // Whether everything written ends on a whole character; then starts afresh.
  bool Finish();

 private:
  uint8_t need = 0;   // continuation bytes still due for the current character
  uint8_t lo = 0x80;  // the allowed range of the next continuation byte
  uint8_t hi = 0xBF;
  bool bad = false;
};

struct Event {
  enum class Kind : uint8_t {
    more,     // every byte was taken; nothing complete yet
    message,  // op is text or binary, data the whole message
    ping,     // data the payload
    pong,
    close,  // code 0 when the frame had none, data the reason
    fail,   // the connection must be failed: close with `code` (and `data` as the reason)
  };
  Kind kind = Kind::more;
  Op op = Op::text;
  uint16_t code = 0;
  // A message sent compressed (RSV1 on its first frame): data is its DEFLATE bytes, not yet
  // checked as UTF-8.
  bool compressed = false;
  std::string_view data;  // valid until the next call of Next
};

class FrameReader {
 public:
  // Messages longer than `messageLimit` bytes fail with 1009 and `tooBigReason`; messages in
  // more than `messageLimit` / 8 frames with 1009 and tooManyFramesReason, since empty
  // fragments cost no bytes (no client splits a message into pieces of under 8 bytes).
  // `deflate`: the connection negotiated permessage-deflate, so a message's first frame may
  // set RSV1; otherwise any reserved bit fails with 1002.
  FrameReader(size_t messageLimit, std::string_view tooBigReason, bool deflate = false)
      : limit(messageLimit),
        frameLimit(std::max<size_t>(messageLimit / 8, 1)),
        tooBig(tooBigReason),
        deflate(deflate) {}

  // Takes bytes from the front of `in` up to the end of the next complete event, unmasking
  // payload in place, and returns it; `more` once `in` is used up. After a `fail` the reader
  // takes nothing more. Views point into `in` when a message came in one piece, otherwise
  // into the reader's own buffer.
  Event Next(std::span<char>& in);
  // Heap bytes held for an incomplete frame or message (0 between messages).
  size_t Held() const { return heap(msg) + heap(ctrl); }

 private:
  static size_t heap(const std::string& s) {
    return s.capacity() > std::string().capacity() ? s.capacity() : 0;
  }
  Event failWith(uint16_t code, std::string_view reason = {});
  Event parseHeader(std::span<char>& in);
  Event controlDone(std::string_view payload);

  const size_t limit;
  const size_t frameLimit;
  const std::string_view tooBig;
  const bool deflate;
  uint8_t head[14];
  uint8_t headLen = 0;
  bool inFrame = false;    // a header was read; `remain` payload bytes are due
  bool inMessage = false;  // a data message is unfinished (fragments may follow)
  bool fin = false;
  bool failed = false;
  bool msgCompressed = false;
  Op frameOp = Op::text;
  Op msgOp = Op::text;
  uint8_t maskAt = 0;
  uint8_t mask[4] = {};
  uint64_t remain = 0;
  size_t msgSize = 0;
  size_t msgFrames = 0;
  Utf8Check utf8;
  std::string msg;   // the message so far, when it did not come in one piece
  std::string ctrl;  // a control frame's payload so far
};

// A server frame's header (unmasked) for `len` payload bytes, with RSV1 when the payload is a
// compressed message: its size, at most 10.
size_t FrameHeader(uint8_t* out, Op op, uint64_t len, bool compressed = false);
// A whole close frame: the code (none when 0) and a reason of at most 123 bytes.
std::string CloseFrame(uint16_t code, std::string_view reason);
// A whole pong frame echoing a ping's payload (at most 125 bytes).
std::string PongFrame(std::string_view payload);

}  // namespace pusher::ws
