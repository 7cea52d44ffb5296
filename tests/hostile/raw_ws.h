// A client on a bare socket for tests that must write what a well-behaved library never would:
// WebSocket frames built byte by byte, malformed HTTP, and clients that stop reading with a
// small receive buffer. Every wait has a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rawws {

using namespace std::chrono_literals;

class Socket {
 public:
  // Connects to 127.0.0.1:port. A receive buffer set before connecting also caps the window
  // the peer may fill, so a client that stops reading is noticed after little data.
  explicit Socket(int port, int receiveBuffer = 0);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Writes all bytes; false when the peer is gone or the time ran out.
  bool Write(std::string_view bytes, std::chrono::milliseconds timeout = 5s);
  // Writes what fits before `timeout`; how many bytes went, or nothing once the peer is gone.
  std::optional<size_t> WriteSome(std::string_view bytes, std::chrono::milliseconds timeout);
  // Exactly n bytes appended to `out`; false on end of input or time-out, and then nothing
  // is taken.
  bool ReadExactly(size_t n, std::string& out, std::chrono::milliseconds timeout = 5s);
  // Waits until at least n bytes have been received and not yet taken; they stay in Pending()
  // until Consume.
  bool Fill(size_t n, std::chrono::milliseconds timeout);
  const std::string& Pending() const { return pending; }
  void Consume(size_t n) { pending.erase(0, n); }
  // Whether the peer has ended the connection (seen by a read).
  bool Ended() const { return ended; }
  // Up to the next "\r\n\r\n" inclusive; nothing on end of input or time-out.
  std::optional<std::string> ReadHead(std::chrono::milliseconds timeout = 5s);
  // Whether the peer ends the connection (end of input or reset) within `timeout`; data that
  // still arrives is read and dropped.
  bool WaitEof(std::chrono::milliseconds timeout = 5s);
  void ShutdownWrite();

 private:
  bool fill(std::chrono::steady_clock::time_point until);
  int fd = -1;
  std::string pending;  // read but not yet handed out
  bool ended = false;
};

// An HTTP answer read off the socket: status, head and body (by Content-Length).
struct HttpAnswer {
  int status = 0;
  std::string head;
  std::string body;
};
std::optional<HttpAnswer> ReadHttpAnswer(Socket& s, std::chrono::milliseconds timeout = 5s);

// A client frame. Lengths are encoded in the shortest form unless `lengthForm` (126 or 127)
// forces one; `declaredLength` claims a length other than the payload's.
struct FrameSpec {
  bool fin = true;
  uint8_t rsv = 0;  // the three reserved bits, RSV1 = 4, RSV2 = 2, RSV3 = 1
  uint8_t opcode = 1;
  std::string payload;
  bool masked = true;
  int lengthForm = 0;
  std::optional<uint64_t> declaredLength;
};
std::string Encode(const FrameSpec& f);
// A close frame's payload: the code in network order, then the reason.
std::string ClosePayload(uint16_t code, std::string_view reason);

struct Frame {
  bool fin = false;
  uint8_t opcode = 0;
  std::string payload;
};
struct CloseFrame {
  int code = 0;  // 0 when the frame had no payload
  std::string reason;
};

// A WebSocket client on a Socket: the opening handshake, then frames as given.
class Client {
 public:
  // Opens /ws with the token; throws std::runtime_error unless the answer is 101. `early`
  // goes in the same write as the request, before the answer.
  Client(int port, const std::string& token, int receiveBuffer = 0, std::string_view early = {});
  Socket& Sock() { return sock; }
  bool Send(const FrameSpec& f) { return sock.Write(Encode(f)); }
  bool SendText(const std::string& text) { return Send(FrameSpec{.payload = text}); }
  // The next frame from the service (unmasked, as it must be); nothing on time-out or end. A
  // time-out takes nothing, so a later call reads the frame whole.
  std::optional<Frame> ReadFrame(std::chrono::milliseconds timeout = 5s);
  // The next text message, skipping nothing; nothing if another kind of frame comes.
  std::optional<std::string> ReadText(std::chrono::milliseconds timeout = 5s);
  // Skips data frames until the service's close frame; nothing if none comes in time.
  std::optional<CloseFrame> ReadClose(std::chrono::milliseconds timeout = 5s);

 private:
  Socket sock;
};

}  // namespace rawws
