// One client's WebSocket connection: a reader (the endpoint's coroutine) and a writer
// coroutine on the connection's strand, and an outbound queue of sendBufferSize encoded
// messages. Send() is called from the hub's thread and the reader, never waits, and closes a
// connection whose queue is full. Fields never change after newConn.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/pusher/frame_socket.h"
#include "internal/pusher/types.h"

namespace pusher {

class Hub;
class Delivery;

inline constexpr size_t sendBufferSize = 256;
inline constexpr size_t readLimit = 32768;
// The longest "type" echoed back in an "unknown message type: " answer; the rest is dropped.
inline constexpr size_t echoedTypeLimit = 256;

// What one connection may make the pod hold: the bytes waiting in its outbound queue (a
// message that does not fit closes it as a slow client, unless nothing else waits), how long
// a write may go without the peer acknowledging anything before the connection is closed,
// and how deep a payload it sends may nest.
struct ConnLimits {
  size_t sendBufferBytes = 1 << 20;
  std::chrono::milliseconds writeTimeout{30000};
  int payloadDepth = defaultPayloadDepth;
  size_t channelIdBytes = 512;  // longer ids are refused before they reach the hub
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // A bare socket (the layer's own timer bounds the closing handshake; nothing else has a
  // time-out) and no compression support at all: both keep an idle connection small. The
  // writer frames queued messages itself and sends them together (FrameSocket).
  using WebSocket = boost::beast::websocket::stream<FrameSocket, false>;

  // The socket must already be accepted as a WebSocket; its executor is a strand. Applies the
  // connection's WebSocket settings (no message limit of the layer's own: ReadPump counts).
  static std::shared_ptr<Conn> newConn(std::string id, std::string humanID, WebSocket ws,
                                       ConnLimits limits = {}, std::string token = {});
  // The settings that already matter during the opening handshake.
  static void configure(WebSocket& ws);
  // Dead-peer detection for connections made from now on: a ping once nothing has come from
  // the peer for `ping`, the connection dropped once nothing has come for `dead` (0: never).
  // Call before serving.
  static void SetPeerTimeouts(std::chrono::milliseconds ping, std::chrono::milliseconds dead);

  const std::string id;
  const std::string humanID;
  const std::string token;  // the session it was opened with, checked again now and then
  // Set once the hub has handled this connection's disconnect; read and written only on the
  // hub's thread.
  bool hubDisconnected = false;

  // Reads and handles client messages until the connection can no longer be read; queues the
  // disconnect for the hub on its way out (waiting while its queue is full). A message longer
  // than readLimit closes the connection with 1009. On the connection's strand.
  boost::asio::awaitable<void> ReadPump(core::Context ctx, Hub& hub);
  // Writes queued messages until ctx ends, the queue is closed or a write fails. On the
  // connection's strand.
  boost::asio::awaitable<void> WritePump(core::Context ctx);

  // Encodes and queues; never waits. From any thread. A full queue (in messages or in bytes)
  // closes the connection and drops the message; after Close every message is dropped
  // silently.
  void Send(const ServerMessage& msg);
  // Queues bytes already encoded (fan-out encodes once for all receivers); never waits. A
  // connection with a Home hands them to it, behind whatever it was handed before.
  void SendEncoded(std::shared_ptr<const std::string> bytes);
  // The Delivery of the connection's io_context, through which every message to it goes; null
  // when that io_context has none (messages are then queued by the sending thread).
  Delivery* Home() const;
  // The hand-over on the connection's own thread (its Delivery's pass), of messages in their
  // order: written to the socket at once (together) when nothing else waits to be written and
  // the writer sleeps, queued otherwise, with SendEncoded's bounds and its close of a slow
  // client.
  void DeliverAtHome(std::span<const std::shared_ptr<const std::string>> msgs);
  void sendError(std::string_view text);
  // Called by the hub once it has answered a subscribe of this connection: the reader, which
  // waits for that before it reads the client's next message, goes on. From any thread.
  void SubscribeDone();
  // Starts the closing handshake (1000 "closing", at most 5 s until the close frame is on its
  // way and 5 s more for the peer's) on the connection's strand without waiting for it, then
  // closes the outbound queue. From any thread; only the first call acts.
  void Close();
  // The same with 1001 "going away": this pod is shutting down, the client may reconnect
  // elsewhere at once.
  void GoAway();
  // The same with 1008 "session revoked": the session it was opened with is gone.
  void Revoke();

  struct Impl;  // private in all but name: conn.cpp's helpers take it

 private:
  friend class PeerWatch;
  Conn(std::string id, std::string humanID, WebSocket ws, ConnLimits limits, std::string token);
  // Puts bytes onto the outbound queue and wakes the writer if it sleeps: `atHome` on the
  // connection's own thread, otherwise from any thread.
  void queueEncoded(std::shared_ptr<const std::string> bytes, bool atHome);
  // Arms the check that writes make progress for one period; on the strand.
  void watchWrites();
  // Closes the socket of a peer that stopped answering; the reader then ends. On the strand.
  void dropDeadPeer();
  boost::asio::awaitable<core::Status> readMessage(boost::beast::flat_buffer& buf);
  boost::asio::awaitable<void> handleMessage(Hub& hub, std::string_view data);
  boost::asio::awaitable<void> waitSubscribeDone();
  // Writes what is queued (up to a batch) in one gather write: whether the queue was found
  // closed, and the write's error. The batch's bytes leave the queue's count once written.
  static boost::asio::awaitable<std::pair<bool, boost::system::error_code>> writeBatch(
      std::shared_ptr<Impl> impl);
  static boost::asio::awaitable<void> closeHandshake(std::shared_ptr<Impl> impl,
                                                     boost::beast::websocket::close_code code,
                                                     std::string_view reason);
  std::shared_ptr<Impl> impl;
};

}  // namespace pusher
