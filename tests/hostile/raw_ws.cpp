/*
 * Drives a loopback TCP connection with raw system calls and speaks just enough HTTP and WebSocket
 * on top of it. Apart from WaitEof, reading goes through fill, which appends to `pending`;
 * ReadHead, ReadExactly and ReadFrame then take bytes off its front, so frames that arrive
 * together with the handshake answer wait there for the first ReadFrame. Waiting calls turn their
 * timeout into a steady-clock deadline, and waitFor sleeps in poll no longer than what is left of
 * it. Outgoing frames are built by Encode and sent unchecked by Client.
 */
#include "tests/hostile/raw_ws.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace rawws {

using Clock = std::chrono::steady_clock;

namespace {

// Clamped at 0 because poll takes a negative timeout as "wait forever". Fractions round down, so
// 0.9 ms left becomes a poll that returns at once.
int millisLeft(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for `events`; false on time-out.
bool waitFor(int fd, short events, Clock::time_point until) {
  while (true) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, millisLeft(until));
    // Errors and hang-ups also make poll return a positive count, so true only means the send or
    // recv is worth retrying; that call then reports the failure.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

Socket::Socket(int port, int receiveBuffer) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  if (receiveBuffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connects while the descriptor is still blocking; with O_NONBLOCK set earlier, connect could
  // return EINPROGRESS and be taken for a failure.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

Socket::~Socket() {
  if (fd >= 0) ::close(fd);
}

std::optional<size_t> Socket::WriteSome(std::string_view bytes, std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that would end the test process.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(fd, POLLOUT, until)) return done;
      continue;
    }
    // The count is dropped here, even if earlier rounds of the loop sent some bytes.
    return std::nullopt;
  }
  return done;
}

bool Socket::Write(std::string_view bytes, std::chrono::milliseconds timeout) {
  auto n = WriteSome(bytes, timeout);
  return n && *n == bytes.size();
}

// Returns after the first successful recv, however short, so callers loop until they have enough.
// It tries recv before waiting, so data already received is taken even when the deadline has
// passed. A time-out leaves `ended` false, unlike end of input or an error.
bool Socket::fill(Clock::time_point until) {
  char buf[16384];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      pending.append(buf, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) {
      ended = true;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ended = true;
      return false;
    }
    if (!waitFor(fd, POLLIN, until)) return false;
  }
}

bool Socket::Fill(size_t n, std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  while (pending.size() < n) {
    if (!fill(until)) return false;
  }
  return true;
}

bool Socket::ReadExactly(size_t n, std::string& out, std::chrono::milliseconds timeout) {
  if (!Fill(n, timeout)) return false;
  out.append(pending, 0, n);
  pending.erase(0, n);
  return true;
}

std::optional<std::string> Socket::ReadHead(std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  while (true) {
    // Searches the whole buffer each time, since the terminator may be split between two reads.
    // Bytes after it stay in `pending`.
    if (auto end = pending.find("\r\n\r\n"); end != std::string::npos) {
      std::string head = pending.substr(0, end + 4);
      pending.erase(0, end + 4);
      return head;
    }
    if (!fill(until)) return std::nullopt;
  }
}

bool Socket::WaitEof(std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  char buf[16384];
  while (true) {
    // Reads past `pending` straight from the socket: bytes buffered earlier stay there, and
    // `ended` is not updated.
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return true;  // reset
    if (!waitFor(fd, POLLIN, until)) return false;
  }
}

// Closes the sending side only; answers can still be read.
void Socket::ShutdownWrite() { ::shutdown(fd, SHUT_WR); }

std::optional<HttpAnswer> ReadHttpAnswer(Socket& s, std::chrono::milliseconds timeout) {
  auto head = s.ReadHead(timeout);
  if (!head) return std::nullopt;
  HttpAnswer a;
  a.head = *head;
  // "HTTP/1.1 " is 9 characters and the status 3 more, hence the minimum of 12.
  if (head->rfind("HTTP/1.", 0) != 0 || head->size() < 12) return std::nullopt;
  a.status = std::stoi(head->substr(9, 3));
  size_t length = 0;
  // `at` is the line break before the next header line. With "HTTP/1.1 200 OK" and
  // "Content-Length: 5" it goes 15, 34, 36, and stops there because 36 + 2 is the head's size, 38.
  for (size_t at = head->find("\r\n"); at != std::string::npos && at + 2 < head->size();) {
    size_t next = head->find("\r\n", at + 2);
    std::string line = head->substr(at + 2, next - at - 2);
    at = next;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "content-length") length = std::stoul(line.substr(colon + 1));
  }
  // The body gets the full timeout again, after the head's. Without a Content-Length the body
  // stays empty and nothing more is read.
  if (length > 0 && !s.ReadExactly(length, a.body, timeout)) return std::nullopt;
  return a;
}

std::string Encode(const FrameSpec& f) {
  std::string out;
  // With fin, rsv 4 and opcode 1 this is 0x80 | 0x40 | 0x01 = 0xc1.
  out.push_back(static_cast<char>((f.fin ? 0x80 : 0) | ((f.rsv & 7) << 4) | (f.opcode & 0x0f)));
  // A declared length changes the header only; the payload is still written whole.
  uint64_t len = f.declaredLength.value_or(f.payload.size());
  // Lengths 125, 126, 65535 and 65536 choose forms 0, 126, 126 and 127. A forced 126 keeps only
  // the low 16 bits of a longer length.
  int form = f.lengthForm != 0 ? f.lengthForm : len < 126 ? 0 : len <= 0xffff ? 126 : 127;
  uint8_t maskBit = f.masked ? 0x80 : 0;
  if (form == 0) {
    out.push_back(static_cast<char>(maskBit | len));
  } else if (form == 126) {
    out.push_back(static_cast<char>(maskBit | 126));
    // Highest byte first; the cast keeps the low eight bits, so 300 becomes 0x01 0x2c.
    for (int shift = 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>(len >> shift));
  } else {
    out.push_back(static_cast<char>(maskBit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(len >> shift));
  }
  if (!f.masked) return out + f.payload;
  const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
  out.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < f.payload.size(); ++i) {
    out.push_back(static_cast<char>(f.payload[i] ^ key[i % 4]));
  }
  return out;
}

std::string ClosePayload(uint16_t code, std::string_view reason) {
  std::string out;
  out.push_back(static_cast<char>(code >> 8));
  out.push_back(static_cast<char>(code & 0xff));
  out.append(reason);
  return out;
}

Client::Client(int port, const std::string& token, int receiveBuffer, std::string_view early)
    : sock(port, receiveBuffer) {
  std::string req =
      "GET /ws?token=" + token +
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  req.append(early);
  if (!sock.Write(req)) throw std::runtime_error("handshake not sent");
  auto head = sock.ReadHead();
  // A throw from here still closes the descriptor, as `sock` is already constructed.
  if (!head || head->rfind("HTTP/1.1 101", 0) != 0) {
    throw std::runtime_error("handshake refused: " + head.value_or("(nothing)"));
  }
}

std::optional<Frame> Client::ReadFrame(std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  auto left = [&] { return std::chrono::milliseconds(millisLeft(until)); };
  // Only looks at `pending` until the Consume at the end, which is what lets a timed-out call be
  // repeated.
  if (!sock.Fill(2, left())) return std::nullopt;
  // Fetches Pending() on each use because Fill may grow and move the string. The index must lie
  // within what was already filled.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(sock.Pending()[i]); };
  if ((byte(1) & 0x80) != 0) throw std::runtime_error("the service sent a masked frame");
  uint64_t len = byte(1) & 0x7f;
  size_t head = 2;
  if (len >= 126) {
    size_t ext = len == 126 ? 2 : 8;
    if (!sock.Fill(head + ext, left())) return std::nullopt;
    len = 0;
    // For 0x01 0x2c this gives 300; `head` becomes 4, and the frame is complete at 304 bytes.
    for (size_t i = 0; i < ext; ++i) len = (len << 8) | byte(head + i);
    head += ext;
  }
  if (!sock.Fill(head + len, left())) return std::nullopt;
  Frame f;
  f.fin = (byte(0) & 0x80) != 0;
  f.opcode = byte(0) & 0x0f;
  f.payload = sock.Pending().substr(head, len);
  sock.Consume(head + len);
  return f;
}

std::optional<std::string> Client::ReadText(std::chrono::milliseconds timeout) {
  auto f = ReadFrame(timeout);
  // A frame of another kind, or a text fragment, has been consumed by now and is lost to the
  // caller.
  if (!f || f->opcode != 1 || !f->fin) return std::nullopt;
  return f->payload;
}

std::optional<CloseFrame> Client::ReadClose(std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  while (true) {
    // Passes on only the time left, so skipped frames do not extend the wait.
    auto f = ReadFrame(std::chrono::milliseconds(millisLeft(until)));
    if (!f) return std::nullopt;
    if (f->opcode != 8) continue;
    CloseFrame c;
    // A one-byte payload cannot hold a code and leaves it 0; 0x03 0xe8 gives 1000.
    if (f->payload.size() >= 2) {
      c.code = (static_cast<unsigned char>(f->payload[0]) << 8) |
               static_cast<unsigned char>(f->payload[1]);
      c.reason = f->payload.substr(2);
    }
    return c;
  }
}

}  // namespace rawws
