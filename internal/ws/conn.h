// One client's WebSocket connection on its TCP socket, after the endpoint has written the 101
// answer: a reader, a writer and the closing handshake, all plain completion handlers on the
// socket's executor (a strand, or one io_context run by one thread). An idle connection holds
// no buffer and no frame: only the socket's wait for readability. Send() is called from the
// hub's thread and the reader, never waits, and closes a connection whose queue is full.
// Fields never change after newConn.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/hub/member.h"
#include "internal/wire/messages.h"
#include "internal/ws/frame.h"
#include "internal/ws/send_queue.h"

namespace pusher {

class Hub;
class Delivery;

inline constexpr size_t sendBufferSize = 256;
inline constexpr size_t readLimit = 32768;
// The longest "type" echoed back in an "unknown message type: " answer; the rest is dropped.
inline constexpr size_t echoedTypeLimit = 256;

// How long a finished closing handshake waits for the peer to end its half of the TCP
// connection before the service closes it regardless.
inline constexpr auto closeLingerTimeout = std::chrono::seconds(1);

// What one connection may make the pod hold: the bytes waiting in its outbound queue (a
// message that does not fit closes it as a slow client, unless nothing else waits), how long
// a write may go without the peer acknowledging anything before the connection is closed,
// and how deep a payload it sends may nest.
struct ConnLimits {
  size_t sendBufferBytes = 1 << 20;
  std::chrono::milliseconds writeTimeout{30000};
  int payloadDepth = defaultPayloadDepth;
  // Whether the upgrade accepts a client's offer of permessage-deflate (WS_COMPRESSION).
  bool compression = false;
  size_t channelIDBytes = 512;  // longer ids are refused before they reach the hub
};

class Conn : public Member, public std::enable_shared_from_this<Conn> {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  // Runs once the connection is over and its disconnect is queued for the hub.
  using Ended = std::function<void(const std::shared_ptr<Conn>&)>;

  // The socket has had its 101 answer; its executor is a strand or an io_context run by one
  // thread. Nothing is read or written before Start. `early`: bytes the client sent before the
  // answer, read ahead of the socket's. `deflate`: the 101 answer accepted permessage-deflate.
  static std::shared_ptr<Conn> newConn(std::string id, std::string humanID, Socket socket,
                                       ConnLimits limits = {}, std::string token = {},
                                       std::string early = {}, bool deflate = false);
  // Dead-peer detection for connections made from now on: a ping once nothing has come from
  // the peer for `ping`, the connection dropped once nothing has come for `dead` (0: never).
  // Call before serving.
  static void SetPeerTimeouts(std::chrono::milliseconds ping, std::chrono::milliseconds dead);

  const std::string token;  // the session it was opened with, checked again now and then

  // Starts the writer and the reader. The reader handles client messages until the connection
  // can no longer be read, then queues the disconnect for the hub (waiting while its queue is
  // full) and calls `onEnded`. A message longer than readLimit closes the connection with 1009.
  // From any thread.
  void Start(Hub& hub, Ended onEnded);
  // Whether the socket has been closed for good; from any thread.
  bool Finished() const { return finished.load(); }
  // The io_context the connection runs on.
  boost::asio::io_context& Home() const;
  // What all connections' outbound queues may hold together (0: no bound). Past it the
  // connections holding the most are closed as slow clients until the rest is within it; the
  // search runs only then, never per message. Call before serving.
  static void SetOutboundBudget(size_t bytes);
  // The bytes the open connections' outbound queues hold together; from any thread.
  static size_t OutboundHeld();

  // Encodes and queues; never waits. From any thread. A full queue (in messages or in bytes)
  // closes the connection and drops the message; after Close every message is dropped
  // silently.
  void Send(const ServerMessage& msg) override;
  // Queues bytes already encoded (fan-out encodes once for all receivers); never waits. A
  // connection with a HomeDelivery hands them to it, behind whatever it was handed before.
  void SendEncoded(Encoded bytes) override;
  // The Delivery of the connection's io_context, through which every message to it goes; null
  // when that io_context has none (messages are then queued by the sending thread).
  Delivery* HomeDelivery() const override { return delivery; }
  // The hand-over on the connection's own thread (its Delivery's pass), of messages in their
  // order: queued, with SendEncoded's bounds and its close of a slow client. When the writer
  // sleeps the write waits for FlushAtHome, unless a gather write's worth is already waiting.
  bool DeliverAtHome(std::span<const Encoded> msgs) override;
  void FlushAtHome() override;
  void sendError(std::string_view text) override;
  // Called by the hub once it has answered a subscribe of this connection: the reader, which
  // waits for that before it reads the client's next message, goes on. From any thread.
  void SubscribeDone() override;
  // Starts the closing handshake (1000 "closing", at most 5 s until the close frame is on its
  // way and 5 s more for the peer's) without waiting for it; what was still queued is dropped.
  // From any thread; only the first call acts.
  void Close();
  // The same with 1001 "going away": this pod is shutting down, the client may reconnect
  // elsewhere at once.
  void GoAway();
  // The same with 1008 "session revoked": the session it was opened with is gone.
  void Revoke();

  Conn(std::string id, std::string humanID, Socket socket, ConnLimits limits, std::string token,
       bool deflate = false);
  ~Conn() override;

 private:
  friend class PeerWatch;
  // Tests of the connection alone start its two halves one at a time.
  friend class ConnTestAccess;
  // The two halves of Start: queued messages go out only once the writer has started.
  void startWriter();
  void startReader(Hub& hub, Ended onEnded);
  struct Stalled;
  // Four small machines, each changed only through its enter(), which checks the step in the
  // test builds (the table is at the top of conn.cpp).
  // The connection's way to its end, the closing handshake's steps included.
  enum class Phase : uint8_t {
    open,
    closeQueued,   // our close frame waits behind the write in progress
    closeInBatch,  // it is in the write in progress
    closeSent,     // it is written; waiting for the peer's
    tearing,       // the handshake is over: our side is shut, waiting for the peer's end
    done,          // the socket is closed
    ended,         // and the disconnect is queued for the hub
  };
  // What holds the reader back; from `control` on it reads nothing.
  enum class ReadWait : uint8_t {
    none,             // reading, or nothing started
    readable,         // the wait for readability is pending
    control,          // the pongs it owes must go out first
    push,             // a request is on its way into a hub queue
    subscribePush,    // a subscribe is, and the hub has yet to answer it
    subscribeAnswer,  // the hub took the subscribe and has yet to answer it
    answeredFirst,    // the hub answered the subscribe before its push completed
  };
  // What becomes of what the peer sends.
  enum class Intake : uint8_t {
    handled,
    peerClosed,  // the peer's close frame came: what follows goes unread
    failed,      // the peer broke the protocol or a limit, and our close answers it
    dropped,     // unread for another reason: broken after our close, or the socket shut
  };
  enum class Writer : uint8_t {
    idle,
    writing,  // a flush runs: a nested one does nothing
    drained,  // nothing more is written; the reader goes on to the end of input
  };
  void enter(Phase next);
  void enter(ReadWait next);
  void enter(Intake next);
  void enter(Writer next);
  bool readerStarted() const { return hub != nullptr; }

  // A full queue, or one of the largest when the pod's budget is spent: the client reads too
  // slowly; closes it. `why`, when given, is logged with it.
  void closeSlow(std::string_view why = {});
  static void reclaim(boost::asio::any_io_executor ex, std::shared_ptr<Ring<Encoded>> held);
  // After a push: closes the largest holders when the queues together are past the budget.
  static void checkOutbound();
  static void shedOutbound();
  // Whether the caller runs on the connection's executor now.
  bool onOwnThread() const;

  // The reader.
  void waitReadable();
  void readable();
  // Handles what `in` holds; false once the reader must stop for now (what is left of `in` is
  // kept for resume) or for good.
  bool consume(std::span<char> in);
  void pauseReading(std::span<char> rest);
  void resumeReading();
  // One client message; false when the reader must wait for the hub before it goes on.
  bool handleMessage(std::string_view data);
  // A client message that came compressed, handled as handleMessage does once it is
  // decompressed; a broken one fails the connection.
  bool handleCompressed(const ws::Event& e);
  // The peer broke the protocol or a limit: nothing more is read, and the close says `code`.
  void failRead(uint16_t code, std::string_view reason);
  void hubTook();

  // The writer.
  enum class Wrote : uint8_t { all, part, failed };
  void flush();
  Wrote writeOut(Stalled& batch);
  void waitWritable();
  void batchWritten(Stalled& batch);
  void queueControl(std::string frame);
  void writeFailed(std::string_view why);
  // Nothing more can be written: stops the writer and lets the reader handle what the peer
  // sent before the end, then end the connection.
  void drain(std::string_view why);
  // Starts the check that writes make progress, from now; armWatch waits for its next tick.
  void watchWrites();
  void armWatch();

  // The close.
  void closeWith(uint16_t code, std::string_view reason);
  void startClose(uint16_t code, std::string_view reason);
  void closeWritten();
  void teardown();
  // Ends the connection after `after` unless armed again first.
  void armCloseTimer(std::chrono::steady_clock::duration after, const char* why);
  void setReason(std::string_view why);
  // Closes the socket; the connection ends once the reader no longer waits for the hub.
  void finish(std::string_view why);
  void end();
  // Closes the socket of a peer that stopped answering. On the connection's executor.
  void dropDeadPeer();
  void ping();

  Socket sock;
  const boost::asio::any_io_executor ex;
  const ConnLimits limits;
  SendQueue send;                   // safe from any thread
  Delivery* delivery = nullptr;     // the io_context's, when it has one
  std::atomic<bool> closed{false};  // set by the first close, from whichever side
  std::atomic<bool> finished{false};
  // Milliseconds when anything last came from the peer; written on the executor, read by the
  // sweep.
  std::atomic<int64_t> heardAt;
  int64_t pingedAt = 0;  // the sweep's own
  size_t listedAt = 0;   // its place among all connections, guarded by their list's lock

  // Everything below: on the connection's executor only.
  Phase phase = Phase::open;
  ReadWait read = ReadWait::none;
  Intake intake = Intake::handled;
  Writer writer = Writer::idle;
  bool writerStarted = false;  // data may go; control frames go before
  bool watching = false;       // the write watchdog ticks
  // The messages queued since a Delivery pass woke the writer to write at its end
  // (FlushAtHome); 0: no flush is owed.
  size_t homeUnflushed = 0;
  uint8_t closeGen = 0;
  // Negotiated permessage-deflate without context takeover: messages both ways may come
  // compressed, each on its own. (Here, where it takes no room of its own.)
  const bool deflate;
  ws::FrameReader reader;
  std::string unparsed;  // what the reader had not handled when it stopped, or sent before the 101
  size_t unparsedAt = 0;
  std::string control;               // pongs, pings and the close frame, due before the next data
  std::unique_ptr<Stalled> stalled;  // a write waiting for room in the socket
  std::unique_ptr<boost::asio::steady_timer> watchdog;
  uint64_t writesDone = 0, writesAtArm = 0;
  std::optional<uint64_t> ackedAtArm;  // what TCP had acknowledged at the last progress seen
  std::chrono::steady_clock::time_point progressAt;  // the last tick that saw progress
  std::unique_ptr<boost::asio::steady_timer> closeTimer;
  Hub* hub = nullptr;
  // Where a slow client's queue is let go of once Start has named the hub (from any thread).
  std::atomic<Hub*> disposer{nullptr};
  Ended onEnded;
  std::string endReason;
};

}  // namespace pusher
