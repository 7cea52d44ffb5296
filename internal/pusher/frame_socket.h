// A connection's TCP socket as Beast's WebSocket stream sees it, with a second way in for the
// writer: server frames that the writer builds itself and sends many at a time in one gather
// write. Beast still writes its own frames (the opening answer, pongs, the close frame) through
// async_write_some; the two never interleave: a Beast write that comes while the writer's
// frames are going out waits for them, and the writer waits for a Beast write in flight.
// Strand only, like the stream above it.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstdint>
#include <deque>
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
  void close(error_code& ec) { sock.close(ec); }
  void cancel(error_code& ec) { sock.cancel(ec); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return sock.async_read_some(buffers, std::forward<Token>(token));
  }

  // Beast's writes: at once unless the writer's frames are on their way.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          std::vector<boost::asio::const_buffer> copy(boost::asio::buffer_sequence_begin(b),
                                                      boost::asio::buffer_sequence_end(b));
          if (framesBusy) {
            held.push_back(Held{std::move(copy), std::move(handler)});
            return;
          }
          startBeastWrite(std::move(copy), std::move(handler));
        },
        token, buffers);
  }

  // The writer's frames: whole frames, written completely before any Beast write goes. Waits
  // first for a Beast write in flight. Completes with the error of the write, if any.
  template <class ConstBuffers, class Token>
  auto async_write_frames(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code)>(
        [this](auto handler, const ConstBuffers& b) {
          framesBusy = true;
          if (beastWrites > 0) {
            // Resumed by the Beast write's completion; its frame is whole by then.
            pendingFrames = [this, b, h = std::move(handler)]() mutable {
              writeFrames(b, std::move(h));
            };
            return;
          }
          writeFrames(b, std::move(handler));
        },
        token, buffers);
  }

 private:
  using WriteHandler = boost::asio::any_completion_handler<void(error_code, size_t)>;
  struct Held {
    std::vector<boost::asio::const_buffer> buffers;
    WriteHandler handler;
  };

  void startBeastWrite(std::vector<boost::asio::const_buffer> buffers, WriteHandler handler) {
    ++beastWrites;
    sock.async_write_some(buffers, [this, h = std::move(handler)](error_code ec, size_t n) mutable {
      --beastWrites;
      // A partial write is continued by Beast from inside this call, so a count of zero
      // afterwards means its frame is complete.
      std::move(h)(ec, n);
      if (beastWrites == 0 && pendingFrames) {
        auto next = std::move(pendingFrames);
        pendingFrames = nullptr;
        boost::asio::post(sock.get_executor(), std::move(next));
      }
    });
  }

  template <class ConstBuffers, class Handler>
  void writeFrames(const ConstBuffers& buffers, Handler handler) {
    boost::asio::async_write(
        sock, buffers, [this, h = std::move(handler)](error_code ec, size_t) mutable {
          framesBusy = false;
          // Beast's writes that came meanwhile go first, in their order.
          while (!held.empty() && !framesBusy) {
            Held next = std::move(held.front());
            held.pop_front();
            startBeastWrite(std::move(next.buffers), std::move(next.handler));
          }
          std::move(h)(ec);
        });
  }

  Socket sock;
  bool framesBusy = false;
  int beastWrites = 0;
  std::deque<Held> held;
  boost::asio::any_completion_handler<void()> pendingFrames;
};

// Beast's closing handshake ends on the TCP socket itself.
inline void teardown(boost::beast::role_type role, FrameSocket& s, boost::system::error_code& ec) {
  boost::beast::websocket::teardown(role, s.next_layer(), ec);
}
template <class Handler>
void async_teardown(boost::beast::role_type role, FrameSocket& s, Handler&& handler) {
  boost::beast::websocket::async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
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
