#include "internal/pusher/conn.h"

#include <algorithm>
#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/basic_concurrent_channel.hpp>
#include <boost/asio/experimental/channel_traits.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "internal/core/log.h"
#include "internal/metrics/metrics.h"
#include "internal/pusher/delivery.h"
#include "internal/pusher/hub.h"
#include "internal/pusher/tcp_progress.h"

namespace pusher {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

constexpr auto awaitable = asio::as_tuple(asio::use_awaitable);

// Beast's own close timer (the handshake time-out) starts only once the close frame may be
// written. A write stuck on a client that reads nothing would hold that back for ever, so the
// wait before it has a guard of its own.
constexpr auto closeSendTimeout = std::chrono::seconds(5);
constexpr auto closeWaitTimeout = std::chrono::seconds(5);

// Messages taken from the queue for one gather write: one system call for all of them.
constexpr size_t maxBatch = 64;

// A read buffer that grew for a large message is given back afterwards, so that a connection
// keeps little memory while it is idle.
constexpr size_t keptReadBuffer = 1024;

// When the peer last sent anything, on a coarse clock that readers and the sweep share.
int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Set once at start, before the first connection.
std::chrono::milliseconds pingAfter{0};
std::chrono::milliseconds deadAfter{0};
bool watchPeers() { return pingAfter.count() > 0 || deadAfter.count() > 0; }

// At most echoedTypeLimit bytes of a decoded type (valid UTF-8), cut between characters.
std::string_view echoedType(std::string_view type) {
  if (type.size() <= echoedTypeLimit) return type;
  size_t cut = echoedTypeLimit;
  while (cut > 0 && (static_cast<unsigned char>(type[cut]) & 0xC0) == 0x80) --cut;
  return type.substr(0, cut);
}

const std::string& tooBigReason() {
  static const std::string text = "read limited at " + std::to_string(readLimit + 1) + " bytes";
  return text;
}

}  // namespace

// The outbound queue's storage: nothing until messages wait, then doubling up to the queue's
// bound, and given back once drained after a burst. (The channel's default, a deque, takes
// over half a kilobyte at once, which idle connections would carry for nothing.)
template <class T>
class Ring {
  static constexpr size_t keptSlots = 16;

 public:
  Ring() = default;
  Ring(Ring&& other) noexcept { *this = std::move(other); }
  Ring& operator=(Ring&& other) noexcept {
    slots = std::move(other.slots);
    capacity = std::exchange(other.capacity, 0);
    head = std::exchange(other.head, 0);
    count = std::exchange(other.count, 0);
    return *this;
  }

  size_t size() const { return count; }
  template <class U>
  void push_back(U&& item) {
    if (count == capacity) grow();
    slots[(head + count) % capacity].emplace(std::forward<U>(item));
    ++count;
  }
  T& front() { return *slots[head]; }
  void pop_front() {
    slots[head].reset();
    head = (head + 1) % capacity;
    if (--count == 0) {
      head = 0;
      if (capacity > keptSlots) clear();
    }
  }
  void clear() {
    slots.reset();
    capacity = head = count = 0;
  }

 private:
  void grow() {
    size_t next = capacity == 0 ? 4 : capacity * 2;
    auto grown = std::make_unique<std::optional<T>[]>(next);
    for (size_t i = 0; i < count; ++i) grown[i] = std::move(slots[(head + i) % capacity]);
    slots = std::move(grown);
    capacity = next;
    head = 0;
  }
  std::unique_ptr<std::optional<T>[]> slots;
  size_t capacity = 0, head = 0, count = 0;
};

template <class... Signatures>
struct SendQueueTraits : asio::experimental::channel_traits<Signatures...> {
  template <class... Other>
  struct rebind {
    using other = SendQueueTraits<Other...>;
  };
  template <class Element>
  struct container {
    using type = Ring<Element>;
  };
};

using SendQueue = asio::experimental::basic_concurrent_channel<
    asio::any_io_executor, SendQueueTraits<>, void(error_code, std::shared_ptr<const std::string>)>;

class WriterWakeups;

struct Conn::Impl {
  Impl(WebSocket socket, ConnLimits limits);

  WebSocket ws;                    // strand only
  const asio::any_io_executor ex;  // the connection's strand
  const ConnLimits limits;
  SendQueue send;  // safe from any thread
  // Bytes queued or being written: added by senders, taken off by the writer once written.
  std::atomic<size_t> queuedBytes{0};
  std::atomic<bool> closed{false};  // set by the first close, from whichever side
  // The writer waits for messages here rather than in the queue, so that a sender on another
  // thread hands the wake-up to the writer's io_context as a whole (WriterWakeups).
  std::atomic<bool> sleeping{false};  // set by the writer; the sender that clears it wakes it
  // The writer's wait, cancelled to wake it; strand only. (A timer, so that a wait still
  // pending when the io_context goes is destroyed with it and holds nothing alive.)
  asio::steady_timer parked;
  WriterWakeups* wakeups = nullptr;  // the io_context's, when the strand runs on one
  Delivery* delivery = nullptr;      // the io_context's, when it has one
  bool writing = false;              // strand only
  // Milliseconds (nowMillis) when a frame or part of one last came from the peer; written on
  // the strand, read by the sweep.
  std::atomic<int64_t> heardAt{nowMillis()};
  int64_t pingedAt = 0;  // the sweep's own
  // The check that writes make progress (watchWrites); strand only.
  asio::steady_timer watchdog;
  bool watching = false;
  uint64_t writesDone = 0, writesAtArm = 0;
  std::optional<uint64_t> ackedAtArm;
  // The reader waiting for the hub's answer to its subscribe, and an answer that came before
  // it waited; strand only. (Constructed in place, never assigned: see any_completion_handler.)
  std::optional<asio::any_completion_handler<void()>> subscribeWait;
  bool subscribeAnswered = false;
};

namespace {

// Resumes the writer if it waits; on the connection's strand.
void wakeParked(Conn::Impl& impl) { impl.parked.cancel(); }

// Resumes the reader if it waits for the hub, otherwise lets its next wait end at once; on the
// connection's strand.
void answerSubscribe(Conn::Impl& impl) {
  if (!impl.subscribeWait) {
    impl.subscribeAnswered = true;
    return;
  }
  asio::any_completion_handler<void()> handler(std::move(*impl.subscribeWait));
  impl.subscribeWait.reset();
  std::move(handler)();
}

}  // namespace

// The writers of one io_context that senders on other threads have woken: one post to the
// io_context per burst, then one strand post per writer from its own thread, instead of a
// cross-thread wake-up per receiver of a broadcast.
class WriterWakeups : public asio::execution_context::service {
 public:
  using key_type = WriterWakeups;
  inline static asio::execution_context::id id;

  explicit WriterWakeups(asio::execution_context& ctx)
      : service(ctx), io(static_cast<asio::io_context&>(ctx).get_executor()) {}

  void Add(std::shared_ptr<Conn::Impl> impl) {
    bool first;
    {
      std::lock_guard lock(mu);
      pending.push_back(std::move(impl));
      first = !scheduled;
      scheduled = true;
    }
    if (first) asio::post(io, [this] { run(); });
  }

 private:
  void shutdown() override {
    std::lock_guard lock(mu);
    pending.clear();
  }
  void run() {
    std::vector<std::shared_ptr<Conn::Impl>> batch;
    {
      std::lock_guard lock(mu);
      batch.swap(pending);
      scheduled = false;
    }
    for (auto& impl : batch) {
      const asio::any_io_executor strand = impl->ex;
      asio::post(strand, [impl = std::move(impl)] { wakeParked(*impl); });
    }
  }

  const asio::io_context::executor_type io;
  std::mutex mu;
  std::vector<std::shared_ptr<Conn::Impl>> pending;  // guarded by mu
  bool scheduled = false;                            // guarded by mu
};

// The connections of one io_context whose peers may have gone without a word: one timer for
// all of them (a timer each would cost every idle connection memory). Each tick pings those
// quiet for pingAfter and drops those silent for deadAfter; the drop closes the socket, so the
// reader ends and the connection leaves through the normal disconnect.
class PeerWatch : public asio::execution_context::service {
 public:
  using key_type = PeerWatch;
  inline static asio::execution_context::id id;

  explicit PeerWatch(asio::execution_context& ctx)
      : service(ctx), timer(static_cast<asio::io_context&>(ctx).get_executor()) {}

  void Add(std::weak_ptr<Conn> conn) {
    std::lock_guard lock(mu);
    conns.push_back(std::move(conn));
    if (!ticking) {
      ticking = true;
      arm();
    }
  }

 private:
  void shutdown() override {
    std::lock_guard lock(mu);
    conns.clear();
  }
  static std::chrono::milliseconds tick() {
    auto shortest = std::chrono::milliseconds::max();
    for (auto d : {pingAfter, deadAfter}) {
      if (d.count() > 0) shortest = std::min(shortest, d);
    }
    return std::clamp(shortest / 4, std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
  }
  void arm() {
    timer.expires_after(tick());
    timer.async_wait([this](error_code ec) {
      if (!ec) sweep();
    });
  }
  void sweep() {
    const int64_t now = nowMillis();
    std::lock_guard lock(mu);
    size_t kept = 0;
    for (auto& weak : conns) {
      auto conn = weak.lock();
      if (!conn || conn->impl->closed.load()) continue;
      // (A weak_ptr moved onto itself comes out empty.)
      if (&conns[kept] != &weak) conns[kept] = std::move(weak);
      ++kept;
      Conn::Impl& impl = *conn->impl;
      int64_t silent = now - impl.heardAt.load(std::memory_order_relaxed);
      if (deadAfter.count() > 0 && silent >= deadAfter.count()) {
        asio::post(impl.ex, [conn] { conn->dropDeadPeer(); });
      } else if (pingAfter.count() > 0 && silent >= pingAfter.count() &&
                 now - impl.pingedAt >= pingAfter.count()) {
        impl.pingedAt = now;
        asio::post(impl.ex, [impl = conn->impl] {
          if (impl->closed.load() || !impl->ws.is_open()) return;
          impl->ws.async_ping({}, [impl](error_code) {});
        });
      }
    }
    conns.resize(kept);
    if (conns.empty()) {
      ticking = false;
      return;
    }
    arm();
  }

  asio::steady_timer timer;  // created with the service, so that it goes before the timers'
  std::mutex mu;
  std::vector<std::weak_ptr<Conn>> conns;  // guarded by mu
  bool ticking = false;                    // guarded by mu
};

void Conn::SetPeerTimeouts(std::chrono::milliseconds ping, std::chrono::milliseconds dead) {
  pingAfter = ping;
  deadAfter = dead;
}

void Conn::dropDeadPeer() {
  if (impl->closed.exchange(true)) return;
  metrics::Get().deadPeerCloses.Inc();
  core::log::Info("peer not responding, closing connection",
                  {{"connId", id}, {"humanId", humanID}});
  error_code ec;
  impl->ws.next_layer().close(ec);
}

Conn::Impl::Impl(WebSocket socket, ConnLimits limits)
    : ws(std::move(socket)),
      ex(ws.get_executor()),
      limits(limits),
      send(ex, sendBufferSize),
      parked(ex, asio::steady_timer::time_point::max()),
      watchdog(ex) {
  using IoStrand = asio::strand<asio::io_context::executor_type>;
  if (const auto* strand = ex.target<IoStrand>()) {
    auto& io = strand->get_inner_executor().context();
    wakeups = &asio::use_service<WriterWakeups>(io);
    delivery = Delivery::Of(io);
  }
}

void Conn::configure(WebSocket& ws) {
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = closeWaitTimeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
}

std::shared_ptr<Conn> Conn::newConn(std::string id, std::string humanID, WebSocket ws,
                                    ConnLimits limits, std::string token) {
  configure(ws);
  // The layer's own limit would close with 1009 but no reason; readMessage counts instead.
  ws.read_message_max(0);
  ws.auto_fragment(false);
  ws.text(true);
  // The writer already sends whatever is queued at once; Nagle's wait for the previous ACK
  // (which the peer may delay by up to 40 ms) would only hold frames back.
  error_code ec;
  ws.next_layer().next_layer().set_option(asio::ip::tcp::no_delay(true), ec);
  std::shared_ptr<Conn> conn(
      new Conn(std::move(id), std::move(humanID), std::move(ws), limits, std::move(token)));
  if (watchPeers()) {
    Impl* raw = conn->impl.get();
    // Pongs (and pings, and a close) from the peer count as hearing from it.
    raw->ws.control_callback([raw](websocket::frame_type, beast::string_view) {
      raw->heardAt.store(nowMillis(), std::memory_order_relaxed);
    });
    using IoStrand = asio::strand<asio::io_context::executor_type>;
    if (const auto* strand = raw->ex.target<IoStrand>()) {
      asio::use_service<PeerWatch>(strand->get_inner_executor().context()).Add(conn);
    }
  }
  return conn;
}

Conn::Conn(std::string id, std::string humanID, WebSocket ws, ConnLimits limits, std::string token)
    : id(std::move(id)),
      humanID(std::move(humanID)),
      token(std::move(token)),
      impl(std::make_shared<Impl>(std::move(ws), limits)) {}

void Conn::Send(const ServerMessage& msg) {
  if (impl->closed.load()) return;
  auto encoded = EncodeServerMessage(msg);
  if (!encoded) {
    core::log::Error("failed to marshal server message", {{"error", encoded.error()}});
    return;
  }
  SendEncoded(std::make_shared<const std::string>(std::move(*encoded)));
}

void Conn::SendEncoded(std::shared_ptr<const std::string> bytes) {
  if (impl->closed.load()) return;
  if (impl->delivery != nullptr) {
    impl->delivery->Post(std::move(bytes), shared_from_this());
    return;
  }
  queueEncoded(std::move(bytes), false);
}

Delivery* Conn::Home() const { return impl->delivery; }

void Conn::DeliverAtHome(std::span<const std::shared_ptr<const std::string>> msgs) {
  Impl& s = *impl;
  if (s.closed.load() || msgs.empty()) return;
  // Nothing queued or being written (queuedBytes counts both) and the writer asleep: the frames
  // can go now, together, without waking the writer for them. (On the connection's one thread,
  // so the writer's state holds still.)
  if (msgs.size() <= maxBatch && s.sleeping.load(std::memory_order_relaxed) && !s.writing &&
      s.queuedBytes.load() == 0 && s.ws.is_open()) {
    std::array<std::array<uint8_t, 10>, maxBatch> heads;
    std::array<asio::const_buffer, 2 * maxBatch> frames;
    for (size_t i = 0; i < msgs.size(); ++i) {
      const size_t h = textFrameHeader(heads[i].data(), msgs[i]->size());
      frames[2 * i] = asio::buffer(heads[i].data(), h);
      frames[2 * i + 1] = asio::buffer(*msgs[i]);
    }
    error_code ec;
    if (s.ws.next_layer().TryWriteFrames(
            std::span<const asio::const_buffer>(frames.data(), 2 * msgs.size()), impl, ec)) {
      auto& stats = metrics::Get();
      for (const auto& bytes : msgs) {
        stats.deliveries.Inc();
        stats.ServerMessageSent(*bytes);
      }
      // The rest of frames the socket took only in part is a write like the writer's.
      if (s.ws.next_layer().FramesWriting() && !s.watching) watchWrites();
      return;
    }
  }
  for (const auto& bytes : msgs) {
    if (s.closed.load()) return;
    queueEncoded(bytes, true);
  }
}

void Conn::queueEncoded(std::shared_ptr<const std::string> bytes, bool atHome) {
  // Counted in bytes too: a few large messages that a client does not read would otherwise
  // hold far more than the queue's 256 entries suggest. One message alone always fits.
  const size_t size = bytes->size();
  const size_t before = impl->queuedBytes.fetch_add(size);
  const bool fits = before == 0 || before + size <= impl->limits.sendBufferBytes;
  if (fits && impl->send.try_send(error_code{}, std::move(bytes))) {
    metrics::Get().deliveries.Inc();
    if (impl->sleeping.load() && impl->sleeping.exchange(false)) {
      if (atHome) {
        wakeParked(*impl);
      } else if (impl->wakeups != nullptr) {
        impl->wakeups->Add(impl);
      } else {
        asio::post(impl->ex, [impl = impl] { wakeParked(*impl); });
      }
    }
    return;
  }
  impl->queuedBytes.fetch_sub(size);
  // A queue closed meanwhile refuses too; only a full one means a slow client.
  if (impl->closed.load()) return;
  metrics::Get().slowClientCloses.Inc();
  core::log::Warn("slow client, closing connection", {{"connId", id}, {"humanId", humanID}});
  Close();
}

void Conn::sendError(std::string_view text) {
  ServerMessage msg;
  msg.Type = "error";
  msg.Message = text;
  Send(msg);
}

void Conn::SubscribeDone() {
  asio::post(impl->ex, [impl = impl] { answerSubscribe(*impl); });
}

asio::awaitable<void> Conn::waitSubscribeDone() {
  // A plain pointer: g++ 12 copies a temporary's captures of a co_await bytewise, so a
  // captured shared_ptr would be released twice. The reader holds the connection.
  Impl* impl = this->impl.get();
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [impl](auto handler) {
        if (impl->subscribeAnswered) {
          impl->subscribeAnswered = false;
          auto ex = asio::get_associated_executor(handler, impl->ex);
          asio::post(ex, std::move(handler));
          return;
        }
        impl->subscribeWait.emplace(std::move(handler));
      },
      asio::use_awaitable);
}

void Conn::Close() {
  if (impl->closed.exchange(true)) return;
  asio::co_spawn(impl->ex, closeHandshake(impl, websocket::close_code::normal, "closing"),
                 asio::detached);
}

void Conn::GoAway() {
  if (impl->closed.exchange(true)) return;
  asio::co_spawn(impl->ex, closeHandshake(impl, websocket::close_code::going_away, "going away"),
                 asio::detached);
}

void Conn::Revoke() {
  if (impl->closed.exchange(true)) return;
  asio::co_spawn(impl->ex,
                 closeHandshake(impl, websocket::close_code::policy_error, "session revoked"),
                 asio::detached);
}

asio::awaitable<void> Conn::closeHandshake(std::shared_ptr<Impl> impl, websocket::close_code code,
                                           std::string_view reason) {
  // Not open: the peer's close or a failure got there first, and the layer has torn down.
  if (impl->ws.is_open()) {
    asio::steady_timer guard(impl->ex, closeSendTimeout);
    guard.async_wait([impl](error_code ec) {
      // Still open means the close frame never got its turn to be written.
      if (!ec && impl->ws.is_open()) impl->ws.next_layer().close(ec);
    });
    co_await impl->ws.async_close(websocket::close_reason(code, reason), awaitable);
    guard.cancel();
  }
  impl->send.close();
  wakeParked(*impl);  // to find the queue closed
}

asio::awaitable<void> Conn::WritePump(core::Context ctx) {
  auto self = shared_from_this();
  core::CancelHook stop(ctx, [impl = impl] {
    asio::post(impl->ex, [impl] {
      impl->send.cancel();
      wakeParked(*impl);
      error_code ec;
      if (impl->writing) impl->ws.next_layer().cancel(ec);
    });
  });
  while (!ctx.Done()) {
    // Closed by Close: whatever was still queued went with it.
    if (!impl->send.is_open()) break;
    if (!impl->send.ready()) {
      impl->sleeping.exchange(true);
      // A message queued before `sleeping` was set woke nobody: look once more.
      if (!impl->send.ready() && impl->send.is_open()) {
        co_await impl->parked.async_wait(awaitable);
        continue;  // woken: by a message, a close, the end of ctx, or late for one taken
      }
      impl->sleeping.store(false);
    }
    if (ctx.Done()) break;
    impl->writing = true;
    if (!impl->watching) watchWrites();
    auto [closedQueue, wec] = co_await writeBatch(impl);
    ++impl->writesDone;
    impl->writing = false;
    if (closedQueue) break;
    if (wec) {
      if (!ctx.Done()) {
        core::log::Debug("websocket write error", {{"connId", id}, {"error", wec.message()}});
      }
      break;
    }
  }
  // Nothing is written from here on (the peer's close may have come first): later messages are
  // dropped rather than piling up until the queue's bound takes this for a slow client.
  impl->closed.store(true);
}

// One timer per period while writes go on, rather than one per write: a write that is still
// in flight after a whole period without another one ending, and without the peer having
// acknowledged a byte since the period began, has made no progress for at least the period.
void Conn::watchWrites() {
  impl->watching = true;
  impl->writesAtArm = impl->writesDone;
  impl->ackedAtArm = tcpBytesAcked(impl->ws.next_layer().next_layer().native_handle());
  impl->watchdog.expires_after(impl->limits.writeTimeout);
  impl->watchdog.async_wait([weak = weak_from_this()](error_code ec) {
    auto self = weak.lock();
    if (!self) return;
    Impl& impl = *self->impl;
    impl.watching = false;
    if (ec || !(impl.writing || impl.ws.next_layer().FramesWriting()) || impl.closed.load()) {
      return;
    }
    auto& sock = impl.ws.next_layer().next_layer();
    if (!sock.is_open()) return;
    const auto acked = tcpBytesAcked(sock.native_handle());
    const bool progressed = impl.writesDone != impl.writesAtArm ||
                            (acked && impl.ackedAtArm && *acked != *impl.ackedAtArm);
    if (progressed) {
      self->watchWrites();
      return;
    }
    core::log::Warn("slow client, closing connection",
                    {{"connId", self->id},
                     {"humanId", self->humanID},
                     {"error", "no write progress for " +
                                   std::to_string(impl.limits.writeTimeout.count()) + "ms"}});
    self->Close();
  });
}

// A frame of its own, so that the batch's buffers exist only while it is written.
asio::awaitable<std::pair<bool, error_code>> Conn::writeBatch(std::shared_ptr<Impl> impl) {
  std::array<std::shared_ptr<const std::string>, maxBatch> msgs;
  std::array<std::array<uint8_t, 10>, maxBatch> heads;
  std::array<asio::const_buffer, 2 * maxBatch> bufs;
  size_t n = 0;
  bool more = true, closedQueue = false;
  while (more && n < maxBatch) {
    more = impl->send.try_receive([&](error_code ec, std::shared_ptr<const std::string> bytes) {
      if (ec) {
        more = false;
        closedQueue = true;
        return;
      }
      msgs[n++] = std::move(bytes);
    });
  }
  if (n == 0) co_return std::pair(closedQueue || !impl->send.is_open(), error_code{});
  size_t taken = 0;
  for (size_t i = 0; i < n; ++i) taken += msgs[i]->size();
  // After a close frame (ours or the peer's) no data frame may follow.
  if (!impl->ws.is_open()) {
    impl->queuedBytes.fetch_sub(taken);
    co_return std::pair(false, error_code(make_error_code(websocket::error::closed)));
  }
  for (size_t i = 0; i < n; ++i) {
    size_t h = textFrameHeader(heads[i].data(), msgs[i]->size());
    bufs[2 * i] = asio::buffer(heads[i].data(), h);
    bufs[2 * i + 1] = asio::buffer(*msgs[i]);
  }
  auto [ec] = co_await impl->ws.next_layer().async_write_frames(
      std::span<const asio::const_buffer>(bufs.data(), 2 * n), awaitable);
  impl->queuedBytes.fetch_sub(taken);
  if (!ec) {
    for (size_t i = 0; i < n; ++i) metrics::Get().ServerMessageSent(*msgs[i]);
  }
  co_return std::pair(false, ec);
}

asio::awaitable<core::Status> Conn::readMessage(beast::flat_buffer& buf) {
  while (true) {
    size_t room = readLimit + 1 - buf.size();
    // The first read of a message asks for no more than the buffer already holds, so an idle
    // connection keeps no payload buffer while the layer waits for a frame header.
    size_t want = buf.size() == 0 ? std::max<size_t>(1, buf.capacity()) : room;
    auto [ec, n] = co_await impl->ws.async_read_some(buf, std::min(want, room), awaitable);
    if (ec) co_return core::Fail(ec.message());
    if (watchPeers()) impl->heardAt.store(nowMillis(), std::memory_order_relaxed);
    if (buf.size() > readLimit) {
      if (!impl->closed.exchange(true)) {
        co_await closeHandshake(impl, websocket::close_code::too_big, tooBigReason());
      }
      co_return core::Fail(tooBigReason());
    }
    if (impl->ws.is_message_done()) co_return core::Status{};
  }
}

asio::awaitable<void> Conn::ReadPump(core::Context ctx, Hub& hub) {
  auto self = shared_from_this();
  core::CancelHook stop(ctx, [impl = impl] {
    asio::post(impl->ex, [impl] {
      error_code ec;
      impl->ws.next_layer().cancel(ec);
      // A hub that has stopped answers no subscribe.
      answerSubscribe(*impl);
    });
  });
  beast::flat_buffer buf;
  while (true) {
    auto got = co_await readMessage(buf);
    if (!got) {
      if (!ctx.Done()) {
        core::log::Debug("websocket read error", {{"connId", id}, {"error", got.error()}});
      }
      break;
    }
    co_await handleMessage(
        hub, std::string_view(static_cast<const char*>(buf.data().data()), buf.size()));
    buf.clear();
    if (buf.capacity() > keptReadBuffer) buf.shrink_to_fit();
  }
  co_await hub.disconnect(self, asio::use_awaitable);
}

// Apart from ReadPump, whose frame lives as long as the connection: these locals need not.
asio::awaitable<void> Conn::handleMessage(Hub& hub, std::string_view data) {
  auto msg = DecodeClientMessage(data, impl->limits.payloadDepth);
  auto& stats = metrics::Get();
  if (!msg) {
    stats.clientMessagesMalformed.Inc();
    sendError("invalid message format");
    co_return;
  }
  const bool subscribe = msg->Type == "subscribe";
  const bool unsubscribe = msg->Type == "unsubscribe";
  const bool broadcast = msg->Type == "message";
  stats.ClientMessage(subscribe     ? metrics::ClientType::subscribe
                      : unsubscribe ? metrics::ClientType::unsubscribe
                      : broadcast   ? metrics::ClientType::message
                                    : metrics::ClientType::unknown);
  if (!subscribe && !unsubscribe && !broadcast) {
    sendError(std::string("unknown message type: ").append(echoedType(msg->Type)));
    co_return;
  }
  if (msg->Channel.empty()) {
    sendError("channel is required");
    co_return;
  }
  if (msg->Channel.size() > impl->limits.channelIdBytes) {
    sendError("channel id too long: at most " + std::to_string(impl->limits.channelIdBytes) +
              " bytes");
    co_return;
  }
  // A full hub queue holds this reader back, and with it the client's further messages.
  // (Requests are named: g++ 12 copies aggregate temporaries of a co_await bytewise.)
  if (subscribe) {
    subscribeRequest req{shared_from_this(), std::move(msg->Channel)};
    co_await hub.subscribeCh.AsyncPush(std::move(req), asio::use_awaitable);
    // The hub answers it once the stores have: whatever the client sent next must follow it.
    co_await waitSubscribeDone();
  } else if (unsubscribe) {
    unsubscribeRequest req{shared_from_this(), std::move(msg->Channel)};
    co_await hub.unsubscribeCh.AsyncPush(std::move(req), asio::use_awaitable);
  } else {
    broadcastRequest req{shared_from_this(), std::move(msg->Channel), std::move(msg->Payload)};
    co_await hub.broadcastCh.AsyncPush(std::move(req), asio::use_awaitable);
  }
}

}  // namespace pusher
