/*
 * Turns the bytes a WebSocket client sends into events and builds the frames that go back. Next
 * takes bytes off the front of its input, has parseHeader collect and check a header, unmasks the
 * payload in place and reports control frames and finished messages. The place in header, frame
 * and message is kept in the reader's fields, so input may be cut at any byte and a ping may come
 * between two fragments. A failure is final: failWith sets a flag that Next tests first. The frame
 * builders at the end keep no state and write unmasked frames.
 */
#include "internal/ws/frame.h"

#include <algorithm>
#include <cstring>

namespace pusher::ws {

namespace {

// XORs the payload with the mask from its `at`th byte on, eight bytes at a time where it can;
// returns where the mask stands after. Byte by byte with the position kept in the reader cost
// most of a busy reader's time.
uint8_t unmask(char* p, size_t n, const uint8_t (&mask)[4], uint8_t at) {
  size_t i = 0;
  if (n >= 16) {
    uint8_t rotated[8];
    // Eight mask bytes starting at `at`: with at = 3 they are mask[3], mask[0], mask[1] and so on.
    // Whole words move the mask by a multiple of four, so `at` is still right for the tail loop:
    // 17 bytes from 3 are two words, then one byte with mask[3], and 0 is returned.
    for (size_t k = 0; k < 8; ++k) rotated[k] = mask[(at + k) & 3];
    uint64_t key;
    std::memcpy(&key, rotated, 8);
    for (; i + 8 <= n; i += 8) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      word ^= key;
      std::memcpy(p + i, &word, 8);
    }
  }
  for (; i < n; ++i) {
    p[i] = static_cast<char>(static_cast<uint8_t>(p[i]) ^ mask[at]);
    at = (at + 1) & 3;
  }
  return at;
}

}  // namespace

bool ValidCloseCode(uint16_t code) {
  switch (code) {
    case 1000:
    case 1001:
    case 1002:
    case 1003:
    case 1007:
    case 1008:
    case 1009:
    case 1010:
    case 1011:
    case 1012:
    case 1013:
      return true;
    default:
      break;
  }
  // 1004-1006 and 1014-2999 are reserved, below 1000 unused, 3000-4999 registered or private;
  // nothing is defined from 5000 up.
  return code >= 3000 && code <= 4999;
}

// Checks one chunk; a character may be split between calls. `need` counts the continuation bytes
// still due, `lo` and `hi` bound the next one: after E2 82 one byte in 80..BF is due, and a next
// chunk starting with AC completes it. Once bad, it stays so until Finish.
bool Utf8Check::Write(std::string_view bytes) {
  if (bad) return false;
  // Locals, not members, in the loop: a char store may alias them, a local it may not.
  uint8_t due = need, low = lo, high = hi;
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p != end) {
    if (due == 0) {
      // ASCII, the bulk of any JSON, eight bytes at a time.
      while (end - p >= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        if ((word & 0x8080808080808080ULL) != 0) break;
        p += 8;
      }
      // The word loop may have used up the input; the read below would then go past the end.
      if (p == end) break;
    }
    const auto c = static_cast<uint8_t>(*p++);
    if (due > 0) {
      if (c < low || c > high) return !(bad = true);
      // Only the byte right after the lead has a narrowed range; later ones take the full one.
      low = 0x80;
      high = 0xBF;
      --due;
      continue;
    }
    if (c < 0x80) continue;
    if (c >= 0xC2 && c <= 0xDF) {
      due = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      due = 2;
      if (c == 0xE0) low = 0xA0;   // overlong
      if (c == 0xED) high = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      due = 3;
      if (c == 0xF0) low = 0x90;   // overlong
      if (c == 0xF4) high = 0x8F;  // past U+10FFFF
    } else {
      // Bytes 80..C1 and F5..FF cannot start a character.
      return !(bad = true);
    }
  }
  need = due;
  lo = low;
  hi = high;
  return true;
}

// A character still missing bytes fails here, which Write cannot tell. The reset readies the
// checker for another text.
bool Utf8Check::Finish() {
  const bool ok = !bad && need == 0;
  *this = Utf8Check();
  return ok;
}

Event FrameReader::failWith(uint16_t code, std::string_view reason) {
  failed = true;
  Event e;
  e.kind = Event::Kind::fail;
  e.code = code;
  e.data = reason;
  return e;
}

// Returns an empty event both when the header is still incomplete and when it is done; `inFrame`
// tells the two apart.
Event FrameReader::parseHeader(std::span<char>& in) {
  const auto isControl = [](Op op) { return (static_cast<uint8_t>(op) & 0x8) != 0; };
  // The first two bytes say how long the header is; they alone can break the protocol.
  while (headLen < 2 && !in.empty()) {
    head[headLen++] = static_cast<uint8_t>(in.front());
    in = in.subspan(1);
  }
  if (headLen < 2) return Event{};
  const bool finBit = (head[0] & 0x80) != 0;
  const bool rsv1 = (head[0] & 0x40) != 0;
  // RSV1 is tolerated here only when deflate was negotiated; continuation and control frames
  // refuse it below in either case.
  const bool rsv = (head[0] & (deflate ? 0x30 : 0x70)) != 0;
  const auto op = static_cast<Op>(head[0] & 0x0F);
  const bool masked = (head[1] & 0x80) != 0;
  const uint8_t len7 = head[1] & 0x7F;
  switch (op) {
    case Op::text:
    case Op::binary:
      if (inMessage || rsv) return failWith(closeProtocolError);
      break;
    case Op::cont:
      // Only a message's first frame says whether it is compressed.
      if (!inMessage || rsv || rsv1) return failWith(closeProtocolError);
      break;
    case Op::close:
    case Op::ping:
    case Op::pong:
      if (!finBit || len7 > 125 || rsv || rsv1) return failWith(closeProtocolError);
      break;
    default:  // reserved opcodes
      return failWith(closeProtocolError);
  }
  if (!masked) return failWith(closeProtocolError);
  const size_t extLen = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  const size_t total = 2 + extLen + 4;
  while (headLen < total && !in.empty()) {
    head[headLen++] = static_cast<uint8_t>(in.front());
    in = in.subspan(1);
  }
  if (headLen < total) return Event{};
  uint64_t len = len7;
  if (extLen > 0) {
    len = 0;
    // Most significant byte first: 01 2C gives 300.
    for (size_t i = 0; i < extLen; ++i) len = (len << 8) | head[2 + i];
    // Lengths must come in their shortest form.
    if ((extLen == 2 && len < 126) || (extLen == 8 && len < 65536)) {
      return failWith(closeProtocolError);
    }
  }
  std::copy_n(head + 2 + extLen, 4, mask);
  headLen = 0;
  if (!isControl(op)) {
    const size_t before = op == Op::cont ? msgSize : 0;
    // Checked before any payload is stored, and by subtraction since a 64-bit `len` could overflow
    // a sum. With a limit of 32768 and 30000 bytes so far, 2768 more pass and 2769 fail.
    if (before > limit || len > limit - before) return failWith(closeTooBig, tooBig);
    if (op != Op::cont) {
      inMessage = true;
      msgOp = op;
      msgSize = 0;
      msgFrames = 0;
      msgCompressed = rsv1;
      utf8 = Utf8Check();
    }
    // Empty fragments add nothing to the size, so their number needs a bound of its own.
    if (++msgFrames > frameLimit) return failWith(closeTooBig, tooManyFramesReason);
  }
  inFrame = true;
  frameOp = op;
  fin = finBit;
  remain = len;
  maskAt = 0;
  return Event{};
}

Event FrameReader::controlDone(std::string_view payload) {
  Event e;
  e.data = payload;
  switch (frameOp) {
    case Op::ping:
      e.kind = Event::Kind::ping;
      return e;
    case Op::pong:
      e.kind = Event::Kind::pong;
      return e;
    default:
      break;
  }
  e.kind = Event::Kind::close;
  // A close frame without a code is legal; one with a single byte is not, as a code takes two.
  if (payload.empty()) return e;
  if (payload.size() == 1) return failWith(closeProtocolError);
  e.code = static_cast<uint16_t>((static_cast<uint8_t>(payload[0]) << 8) |
                                 static_cast<uint8_t>(payload[1]));
  e.data = payload.substr(2);
  Utf8Check reason;
  if (!ValidCloseCode(e.code) || !reason.Write(e.data) || !reason.Finish()) {
    return failWith(closeProtocolError);
  }
  return e;
}

// The event's data points into the caller's buffer or into `msg` or `ctrl`, so it must be used
// before the next call and before the buffer is reused. An empty event means more input is needed.
Event FrameReader::Next(std::span<char>& in) {
  if (failed) {
    in = {};
    return failWith(closeProtocolError);
  }
  // What the previous event pointed into is no longer needed.
  if (!inMessage && heap(msg) > 0) std::string().swap(msg);
  if (!inFrame && heap(ctrl) > 0) std::string().swap(ctrl);
  if (!inMessage) msg.clear();
  if (!inFrame) ctrl.clear();
  while (true) {
    if (!inFrame) {
      if (in.empty()) return Event{};
      Event e = parseHeader(in);
      if (!inFrame) return e;
    }
    const bool control = (static_cast<uint8_t>(frameOp) & 0x8) != 0;
    // An empty payload is whole at once, even with no input left.
    const bool whole = remain <= in.size();
    const size_t take = static_cast<size_t>(std::min<uint64_t>(remain, in.size()));
    char* p = in.data();
    maskAt = unmask(p, take, mask, maskAt);
    const std::string_view chunk(p, take);
    in = in.subspan(take);
    remain -= take;
    if (control) {
      if (!whole) {
        ctrl.append(chunk);
        return Event{};
      }
      inFrame = false;
      if (ctrl.empty()) return controlDone(chunk);
      ctrl.append(chunk);
      return controlDone(ctrl);
    }
    // Compressed bytes are not text yet, so such a message is reported unchecked.
    const bool checkText = msgOp == Op::text && !msgCompressed;
    if (checkText && !utf8.Write(chunk)) return failWith(closeBadPayload);
    // In one piece: the first and last frame, all of it in this input.
    const bool onePiece = whole && fin && frameOp != Op::cont && msg.empty();
    msgSize += take;
    // A message in one piece is handed out where it lies, without a copy.
    if (!onePiece) msg.append(chunk);
    if (!whole) return Event{};
    inFrame = false;
    if (!fin) continue;
    if (checkText && !utf8.Finish()) return failWith(closeBadPayload);
    inMessage = false;
    Event e;
    e.kind = Event::Kind::message;
    e.op = msgOp;
    e.compressed = msgCompressed;
    e.data = onePiece ? chunk : std::string_view(msg);
    return e;
  }
}

// `out` needs room for 10 bytes; the return value says how many were used. A length of 300 takes
// four: the opcode byte, 126, 1, 44.
size_t FrameHeader(uint8_t* out, Op op, uint64_t len, bool compressed) {
  out[0] = static_cast<uint8_t>(0x80 | (compressed ? 0x40 : 0) | static_cast<uint8_t>(op));
  if (len < 126) {
    out[1] = static_cast<uint8_t>(len);
    return 2;
  }
  if (len <= 0xffff) {
    out[1] = 126;
    out[2] = static_cast<uint8_t>(len >> 8);
    out[3] = static_cast<uint8_t>(len);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(len >> (56 - 8 * i));
  return 10;
}

std::string CloseFrame(uint16_t code, std::string_view reason) {
  std::string out;
  if (code == 0) {
    out.assign({'\x88', '\x00'});
    return out;
  }
  // A control payload holds at most 125 bytes, two of them the code.
  reason = reason.substr(0, 123);
  out.push_back('\x88');
  out.push_back(static_cast<char>(2 + reason.size()));
  out.push_back(static_cast<char>(code >> 8));
  out.push_back(static_cast<char>(code & 0xff));
  out.append(reason);
  return out;
}

// `payload` must be at most 125 bytes to fit the short length form; parseHeader holds pings to
// that.
std::string PongFrame(std::string_view payload) {
  std::string out;
  out.push_back('\x8A');
  out.push_back(static_cast<char>(payload.size()));
  out.append(payload);
  return out;
}

}  // namespace pusher::ws
