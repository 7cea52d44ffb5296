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
#include "internal/pusher/hub.h"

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
  explicit Impl(WebSocket socket);

  WebSocket ws;                     // strand only
  const asio::any_io_executor ex;   // the connection's strand
  SendQueue send;                   // safe from any thread
  std::atomic<bool> closed{false};  // set by the first close, from whichever side
  // The writer waits for messages here rather than in the queue, so that a sender on another
  // thread hands the wake-up to the writer's io_context as a whole (WriterWakeups).
  std::atomic<bool> sleeping{false};  // set by the writer; the sender that clears it wakes it
  // The writer's wait, cancelled to wake it; strand only. (A timer, so that a wait still
  // pending when the io_context goes is destroyed with it and holds nothing alive.)
  asio::steady_timer parked;
  WriterWakeups* wakeups = nullptr;  // the io_context's, when the strand runs on one
  bool writing = false;              // strand only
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

Conn::Impl::Impl(WebSocket socket)
    : ws(std::move(socket)),
      ex(ws.get_executor()),
      send(ex, sendBufferSize),
      parked(ex, asio::steady_timer::time_point::max()) {
  using IoStrand = asio::strand<asio::io_context::executor_type>;
  if (const auto* strand = ex.target<IoStrand>()) {
    wakeups = &asio::use_service<WriterWakeups>(strand->get_inner_executor().context());
  }
}

void Conn::configure(WebSocket& ws) {
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = closeWaitTimeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
}

std::shared_ptr<Conn> Conn::newConn(std::string id, std::string humanID, WebSocket ws) {
  configure(ws);
  // The layer's own limit would close with 1009 but no reason; readMessage counts instead.
  ws.read_message_max(0);
  ws.auto_fragment(false);
  ws.text(true);
  // The writer already sends whatever is queued at once; Nagle's wait for the previous ACK
  // (which the peer may delay by up to 40 ms) would only hold frames back.
  error_code ec;
  ws.next_layer().next_layer().set_option(asio::ip::tcp::no_delay(true), ec);
  return std::shared_ptr<Conn>(new Conn(std::move(id), std::move(humanID), std::move(ws)));
}

Conn::Conn(std::string id, std::string humanID, WebSocket ws)
    : id(std::move(id)), humanID(std::move(humanID)), impl(std::make_shared<Impl>(std::move(ws))) {}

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
  if (impl->send.try_send(error_code{}, std::move(bytes))) {
    if (impl->sleeping.load() && impl->sleeping.exchange(false)) {
      if (impl->wakeups != nullptr) {
        impl->wakeups->Add(impl);
      } else {
        asio::post(impl->ex, [impl = impl] { wakeParked(*impl); });
      }
    }
    return;
  }
  // A queue closed meanwhile refuses too; only a full one means a slow client.
  if (impl->closed.load()) return;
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
    auto [closedQueue, wec] = co_await writeBatch(impl);
    impl->writing = false;
    if (closedQueue) break;
    if (wec) {
      if (!ctx.Done()) {
        core::log::Debug("websocket write error", {{"connId", id}, {"error", wec.message()}});
      }
      break;
    }
  }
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
  // After a close frame (ours or the peer's) no data frame may follow.
  if (!impl->ws.is_open()) {
    co_return std::pair(false, error_code(make_error_code(websocket::error::closed)));
  }
  for (size_t i = 0; i < n; ++i) {
    size_t h = textFrameHeader(heads[i].data(), msgs[i]->size());
    bufs[2 * i] = asio::buffer(heads[i].data(), h);
    bufs[2 * i + 1] = asio::buffer(*msgs[i]);
  }
  auto [ec] = co_await impl->ws.next_layer().async_write_frames(
      std::span<const asio::const_buffer>(bufs.data(), 2 * n), awaitable);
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
  auto msg = DecodeClientMessage(data);
  if (!msg) {
    sendError("invalid message format");
    co_return;
  }
  const bool subscribe = msg->Type == "subscribe";
  const bool unsubscribe = msg->Type == "unsubscribe";
  const bool broadcast = msg->Type == "message";
  if (!subscribe && !unsubscribe && !broadcast) {
    sendError("unknown message type: " + msg->Type);
    co_return;
  }
  if (msg->Channel.empty()) {
    sendError("channel is required");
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
