// A connection's TCP socket as Beast's WebSocket stream sees it, with a second way in for the
// writer: server frames that the writer builds itself and sends many at a time in one gather
// write. Beast still writes its own frames (the opening answer, pongs, the close frame) through
// async_write_some; the two never interleave: a Beast write that comes while the writer's
// frames are going out waits for them, and the writer waits for a Beast write in flight.
// Strand only, like the stream above it.
#pragma once

#include <algorithm>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace pusher {

class FrameSocket {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using executor_type = Socket::executor_type;
  using next_layer_type = Socket;
  using error_code = boost::system::error_code;

  explicit FrameSocket(Socket s) : sock(std::move(s)) {}

  executor_type get_executor() noexcept { return sock.get_executor(); }
  Socket& next_layer() noexcept { return sock; }
  const Socket& next_layer() const noexcept { return sock; }
  bool is_open() const { return sock.is_open(); }
  // Whether frames (the writer's, or the rest of those written at once) are being written.
  bool FramesWriting() const { return framesWriting; }
  void close(error_code& ec) { sock.close(ec); }
  void cancel(error_code& ec) { sock.cancel(ec); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return sock.async_read_some(buffers, std::forward<Token>(token));
  }

  // Beast's writes: at once unless the writer's frames are being written. A Beast write that
  // comes while they wait for a Beast write in flight goes at once too: it is that write's
  // continuation after a partial write (or the frame Beast sends right after it), and holding
  // it back would let the writer's frames into the middle of Beast's frame.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          std::vector<boost::asio::const_buffer> copy(boost::asio::buffer_sequence_begin(b),
                                                      boost::asio::buffer_sequence_end(b));
          auto h = std::make_unique<WriteHandler>(std::move(handler));
          if (framesWriting) {
            held.push_back(Held{std::move(copy), std::move(h)});
            return;
          }
          startBeastWrite(std::move(copy), std::move(h));
        },
        token, buffers);
  }

  // Whole frames written at once, without waiting, when nothing else is being written: true
  // when the socket took all of them or a part (a copy of the rest then follows on its own,
  // before any other write); false when something else is being written or the socket takes
  // nothing now. `ec` is a failure of the socket. `owner` holds this socket: the rest's
  // completion does nothing once it is gone.
  bool TryWriteFrames(std::span<const boost::asio::const_buffer> frames, std::weak_ptr<void> owner,
                      error_code& ec) {
    ec = {};
    if (framesWriting || beastWrites > 0 || pendingFrames) return false;
    if (!sock.non_blocking()) sock.non_blocking(true, ec);
    if (ec) return false;
    const size_t n = sock.write_some(frames, ec);
    if (ec) {
      if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) ec = {};
      return false;
    }
    size_t total = 0;
    for (const auto& f : frames) total += f.size();
    if (n == total) return true;
    // Rare (a socket buffer nearly full): the rest is copied, the frames' bytes need not live on.
    auto rest = std::make_shared<std::vector<uint8_t>>();
    rest->reserve(total - n);
    size_t skip = n;
    for (const auto& f : frames) {
      const size_t from = std::min(skip, f.size());
      skip -= from;
      const auto* p = static_cast<const uint8_t*>(f.data());
      rest->insert(rest->end(), p + from, p + f.size());
    }
    framesWriting = true;
    boost::asio::async_write(sock, boost::asio::buffer(*rest),
                             [this, rest, owner](error_code, size_t) {
                               const auto alive = owner.lock();
                               if (!alive) return;
                               framesWriting = false;
                               releaseHeld();
                               if (!framesWriting && beastWrites == 0 && pendingFrames) {
                                 std::unique_ptr<FramesHandler> next = std::move(pendingFrames);
                                 std::move (*next)();
                               }
                             });
    return true;
  }

  // The writer's frames: whole frames, written completely before any Beast write goes. Waits
  // first for a Beast write in flight, or the rest of frames written at once. Completes with
  // the error of the write, if any.
  template <class ConstBuffers, class Token>
  auto async_write_frames(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code)>(
        [this](auto handler, const ConstBuffers& b) {
          if (beastWrites > 0 || framesWriting) {
            // Started by the Beast write's completion once its frame is whole, or by the
            // rest's.
            pendingFrames = std::make_unique<FramesHandler>(
                [this, b, h = std::move(handler)]() mutable { writeFrames(b, std::move(h)); });
            return;
          }
          writeFrames(b, std::move(handler));
        },
        token, buffers);
  }

 private:
  // Type-erased handlers are held through a pointer and only ever constructed, moved as
  // pointers or destroyed: Boost 1.81's any_completion_handler recurses without end when one
  // is assigned.
  using WriteHandler = boost::asio::any_completion_handler<void(error_code, size_t)>;
  using FramesHandler = boost::asio::any_completion_handler<void()>;
  struct Held {
    std::vector<boost::asio::const_buffer> buffers;
    std::unique_ptr<WriteHandler> handler;
  };

  // Beast's writes that came while frames were written go now, in their order.
  void releaseHeld() {
    while (!held.empty() && !framesWriting) {
      Held next = std::move(held.front());
      held.pop_front();
      startBeastWrite(std::move(next.buffers), std::move(next.handler));
    }
  }

  void startBeastWrite(std::vector<boost::asio::const_buffer> buffers,
                       std::unique_ptr<WriteHandler> handler) {
    ++beastWrites;
    sock.async_write_some(buffers, [this, h = std::move(handler)](error_code ec, size_t n) {
      --beastWrites;
      // A partial write is continued by Beast from inside this call, so a count of zero
      // afterwards means its frame is complete.
      std::move (*h)(ec, n);
      if (beastWrites == 0 && pendingFrames) {
        // At once, so that no Beast write can start before the frames do.
        std::unique_ptr<FramesHandler> next = std::move(pendingFrames);
        std::move (*next)();
      }
    });
  }

  template <class ConstBuffers, class Handler>
  void writeFrames(const ConstBuffers& buffers, Handler handler) {
    framesWriting = true;
    boost::asio::async_write(sock, buffers,
                             [this, h = std::move(handler)](error_code ec, size_t) mutable {
                               framesWriting = false;
                               // Beast's writes that came meanwhile go first.
                               releaseHeld();
                               std::move(h)(ec);
                             });
  }

  Socket sock;
  bool framesWriting = false;
  int beastWrites = 0;
  std::deque<Held> held;
  std::unique_ptr<FramesHandler> pendingFrames;
};

// How long a finished closing handshake waits for the peer to end its half of the TCP
// connection before the service closes it regardless.
inline constexpr auto closeLingerTimeout = std::chrono::seconds(1);

// Beast's closing handshake ends on the TCP socket itself. Beast's own teardown waits for the
// peer's end of input without a bound, so a client that answers the close but keeps its socket
// open (a host gone, a proxy that holds it) would keep the connection, and its presence, for
// ever; the server closes first instead, after a short grace for the peer's FIN.
inline void teardown(boost::beast::role_type role, FrameSocket& s, boost::system::error_code& ec) {
  boost::beast::websocket::teardown(role, s.next_layer(), ec);
}
template <class Handler>
void async_teardown(boost::beast::role_type role, FrameSocket& s, Handler&& handler) {
  auto& sock = s.next_layer();
  auto linger =
      std::make_shared<boost::asio::steady_timer>(sock.get_executor(), closeLingerTimeout);
  linger->async_wait([&sock, linger](boost::system::error_code ec) {
    if (!ec) sock.close(ec);
  });
  auto ex = boost::asio::get_associated_executor(handler, sock.get_executor());
  boost::beast::websocket::async_teardown(
      role, sock,
      boost::asio::bind_executor(
          ex, [linger, h = std::forward<Handler>(handler)](boost::system::error_code ec) mutable {
            linger->cancel();
            std::move(h)(ec);
          }));
}

// The header of an unmasked final text frame of `len` bytes: its size, at most 10.
inline size_t textFrameHeader(uint8_t* out, uint64_t len) {
  out[0] = 0x81;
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

}  // namespace pusher
