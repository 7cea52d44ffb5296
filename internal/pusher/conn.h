// One client's WebSocket connection: a reader (the endpoint's coroutine) and a writer
// coroutine on the connection's strand, and an outbound queue of sendBufferSize encoded
// messages. Send() is called from the hub's thread and the reader, never waits, and closes a
// connection whose queue is full. Fields never change after newConn.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "internal/core/context.h"
#include "internal/pusher/types.h"

namespace pusher {

class Hub;

inline constexpr size_t sendBufferSize = 256;
inline constexpr size_t readLimit = 32768;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using WebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

  // The socket must already be accepted as a WebSocket; its executor is a strand.
  static std::shared_ptr<Conn> newConn(std::string id, std::string humanID, WebSocket ws);

  const std::string id;
  const std::string humanID;
  // Set once the hub has handled this connection's disconnect; read and written only on the
  // hub's thread.
  bool hubDisconnected = false;

  // Reads and handles client messages until the connection can no longer be read; queues the
  // disconnect for the hub on its way out.
  boost::asio::awaitable<void> ReadPump(core::Context ctx, Hub& hub);
  // Writes queued messages until ctx ends, the queue is closed or a write fails.
  boost::asio::awaitable<void> WritePump(core::Context ctx);

  // Encodes and queues; never waits.
  void Send(const ServerMessage& msg);
  // Queues bytes already encoded (fan-out encodes once for all receivers); never waits.
  void SendEncoded(std::shared_ptr<const std::string> bytes);
  void sendError(std::string_view text);
  // Starts the closing handshake (1000 "closing") on the connection's strand without waiting
  // for it; only the first call acts.
  void Close();

 private:
  Conn(std::string id, std::string humanID, WebSocket ws);
  struct Impl;
  std::shared_ptr<Impl> impl;
};

}  // namespace pusher
