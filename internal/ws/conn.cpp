// A connection is four small machines on its executor, each moved only by its enter(), which
// refuses (in the test builds) any step not listed here:
//   phase   open > closeQueued > closeInBatch > closeSent > tearing, one step at a time;
//           any of them > done (the socket closed) > ended (the disconnect queued).
//   read    none <> readable (the wait for readability; a second reader may wait again),
//           none <> control (pongs owed), none <> push,
//           none > subscribePush > subscribeAnswer > none (the push first, then the answer)
//                  subscribePush > answeredFirst > none (the answer first).
//   intake  handled > peerClosed | failed | dropped, for good.
//   writer  idle <> writing; idle | writing > drained, for good.
#include "internal/ws/conn.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/core/log.h"
#include "internal/core/owner.h"
#include "internal/hub/delivery.h"
#include "internal/hub/hub.h"
#include "internal/metrics/metrics.h"
#include "internal/ws/tcp_progress.h"

namespace pusher {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The close frame must be on its way within this (a write stuck on a client that reads
// nothing holds it back), and the peer's answer must come within as long again.
constexpr auto closeSendTimeout = std::chrono::seconds(5);
constexpr auto closeWaitTimeout = std::chrono::seconds(5);

// Messages taken from the queue for one gather write: one system call for all of them.
constexpr size_t maxBatch = 64;
// Pongs owed beyond this hold the reader back until they are written, so that a client that
// pings without reading cannot make the connection hold its answers without bound.
constexpr size_t controlBacklog = 4096;
constexpr size_t readChunk = 64 * 1024;
// What one turn of a reader takes from its socket before the other connections of its thread
// get theirs: a client that sends without pause (messages answered at once, like unknown
// types) must not hold the thread for long. Eight chunks a turn held unrelated connections of
// the thread 100 ms and more; a whole chunk, 32 KB messages from 50 clients still made another
// client's broadcast wait behind two of each of its thread's senders (p99 up to 2.5 times).
constexpr size_t readTurnBytes = 16 * 1024;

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

// The read buffer every connection of an I/O thread shares: a connection keeps bytes of its
// own only for what it could not handle yet.
std::span<char> threadReadBuffer() {
  thread_local std::unique_ptr<char[]> buf(new char[readChunk]);
  return {buf.get(), readChunk};
}

std::string errnoText(int err) {
  return error_code(err, boost::system::system_category()).message();
}

// The pod's outbound bytes: one relaxed add where a queue's bytes change, and a list of every
// connection that only the rare search past the budget walks.
std::atomic<size_t> outboundHeld{0};
size_t outboundBudget = 0;  // set once at start
std::atomic<bool> shedding{false};
// Never destroyed: a connection may still go after static destruction has begun (one held by
// a thread that ends with the process), and must find the list there.
struct ConnList {
  std::mutex mu;
  std::vector<Conn*> conns;  // guarded by mu
};
ConnList& connList() {
  static ConnList* list = new ConnList;
  return *list;
}

// A step its table does not list: a fault in this file, ended where it happens.
#ifdef NDEBUG
#define CONN_STEP(machine, from, to, ok) static_cast<void>(0)
#else
[[noreturn]] void stepRefused(const char* machine, int from, int to) {
  std::fprintf(stderr, "connection step refused: %s %d to %d\n", machine, from, to);
  std::abort();
}
#define CONN_STEP(machine, from, to, ok) \
  ((ok) ? static_cast<void>(0) : stepRefused(machine, static_cast<int>(from), static_cast<int>(to)))
#endif

}  // namespace

// What one gather write carries: control frames first, then data frames, written whole before
// anything else goes. Kept on the heap only while the socket has no room for the rest.
struct Conn::Stalled {
  std::string control;
  bool closeFrame = false;  // the control frames end with our close frame
  std::array<Encoded, maxBatch> msgs;
  std::array<std::string_view, maxBatch> bodies;  // each message's text or compressed form
  std::array<std::array<uint8_t, 10>, maxBatch> heads;
  std::array<uint8_t, maxBatch> headLens{};
  size_t n = 0;
  size_t dataBytes = 0;  // the messages' own bytes, as the queue counted them
  size_t total = 0;      // bytes in the whole batch
  size_t written = 0;    // of them

  bool empty() const { return control.empty() && n == 0; }
  // The batch's unwritten bytes as iovecs; their count.
  size_t unwritten(iovec* iov) const {
    size_t skip = written, k = 0;
    auto add = [&](const void* p, size_t len) {
      if (skip >= len) {
        skip -= len;
        return;
      }
      iov[k].iov_base = const_cast<char*>(static_cast<const char*>(p) + skip);
      iov[k].iov_len = len - skip;
      skip = 0;
      ++k;
    };
    add(control.data(), control.size());
    for (size_t i = 0; i < n; ++i) {
      add(heads[i].data(), headLens[i]);
      add(bodies[i].data(), bodies[i].size());
    }
    return k;
  }
};

// The connections of one io_context whose peers may have gone without a word: one timer for
// all of them (a timer each would cost every idle connection memory). Each tick pings those
// quiet for pingAfter and drops those silent for deadAfter; the drop closes the socket, so the
// connection leaves through the normal disconnect.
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
      if (!conn || conn->closed.load()) continue;
      // (A weak_ptr moved onto itself comes out empty.)
      if (&conns[kept] != &weak) conns[kept] = std::move(weak);
      ++kept;
      int64_t silent = now - conn->heardAt.load(std::memory_order_relaxed);
      if (deadAfter.count() > 0 && silent >= deadAfter.count()) {
        asio::post(conn->ex, [conn] { conn->dropDeadPeer(); });
      } else if (pingAfter.count() > 0 && silent >= pingAfter.count() &&
                 now - conn->pingedAt >= pingAfter.count()) {
        conn->pingedAt = now;
        asio::post(conn->ex, [conn] { conn->ping(); });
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

std::shared_ptr<Conn> Conn::newConn(std::string id, std::string humanID, Socket socket,
                                    ConnLimits limits, std::string token, std::string early,
                                    bool deflate) {
  // The writer already sends whatever is queued at once; Nagle's wait for the previous ACK
  // (which the peer may delay by up to 40 ms) would only hold frames back.
  error_code ec;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  auto conn = std::make_shared<Conn>(std::move(id), std::move(humanID), std::move(socket), limits,
                                     std::move(token), deflate);
  conn->unparsed = std::move(early);
  if (watchPeers()) asio::use_service<PeerWatch>(conn->Home()).Add(conn);
  return conn;
}

Conn::Conn(std::string id, std::string humanID, Socket socket, ConnLimits limits, std::string token,
           bool deflate)
    : Member(std::move(id), std::move(humanID)),
      token(std::move(token)),
      sock(std::move(socket)),
      ex(sock.get_executor()),
      limits(limits),
      send(sendBufferSize, limits.sendBufferBytes, &outboundHeld),
      heardAt(nowMillis()),
      deflate(deflate),
      reader(readLimit, tooBigReason(), deflate) {
  delivery = Delivery::Of(Home());
  ConnList& list = connList();
  std::lock_guard lock(list.mu);
  listedAt = list.conns.size();
  list.conns.push_back(this);
}

Conn::~Conn() {
  send.Close();
  ConnList& list = connList();
  std::lock_guard lock(list.mu);
  list.conns[listedAt] = list.conns.back();
  list.conns[listedAt]->listedAt = listedAt;
  list.conns.pop_back();
}

void Conn::SetOutboundBudget(size_t bytes) { outboundBudget = bytes; }

size_t Conn::OutboundHeld() { return outboundHeld.load(std::memory_order_relaxed); }

void Conn::checkOutbound() {
  if (outboundBudget != 0 && outboundHeld.load(std::memory_order_relaxed) > outboundBudget) {
    shedOutbound();
  }
}

// Like a server's bound on its clients' buffers: the largest holders go first, as few as
// bring the rest within the budget. One search at a time; pushes meanwhile go on.
void Conn::shedOutbound() {
  if (shedding.exchange(true, std::memory_order_acquire)) return;
  std::vector<std::shared_ptr<Conn>> victims;
  {
    ConnList& list = connList();
    std::lock_guard lock(list.mu);
    const size_t held = outboundHeld.load(std::memory_order_relaxed);
    if (held > outboundBudget) {
      std::vector<std::pair<size_t, Conn*>> holders;
      for (Conn* c : list.conns) {
        if (c->closed.load(std::memory_order_relaxed)) continue;
        if (const size_t h = c->send.Held(); h > 0) holders.emplace_back(h, c);
      }
      std::sort(holders.begin(), holders.end(),
                [](const auto& a, const auto& b) { return a.first > b.first; });
      size_t freed = 0;
      for (const auto& [h, c] : holders) {
        if (held - freed <= outboundBudget) break;
        // One being destroyed (waiting for this lock) is not locked.
        if (auto conn = c->weak_from_this().lock()) {
          victims.push_back(std::move(conn));
          freed += h;
        }
      }
    }
  }
  const std::string why =
      "outbound queues past their pod-wide bound of " + std::to_string(outboundBudget) + " bytes";
  for (const auto& c : victims) c->closeSlow(why);
  // The last reference to one may go here: outside the list's lock, which ~Conn takes.
  victims.clear();
  shedding.store(false, std::memory_order_release);
}

asio::io_context& Conn::Home() const {
  return static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
}

void Conn::Start(Hub& hub, Ended onEnded) {
  disposer.store(&hub, std::memory_order_release);
  startWriter();
  startReader(hub, std::move(onEnded));
}

void Conn::startWriter() {
  asio::post(ex, [self = shared_from_this()] {
    self->writerStarted = true;
    self->flush();
  });
}

void Conn::startReader(Hub& hub, Ended whenEnded) {
  asio::post(ex, [self = shared_from_this(), &hub, whenEnded = std::move(whenEnded)]() mutable {
    self->hub = &hub;
    self->onEnded = std::move(whenEnded);
    if (self->phase >= Phase::done) {
      self->end();
      return;
    }
    // (Already reading when the close handshake began before the reader did.) What came
    // before the upgrade's answer goes first.
    if (self->read != ReadWait::readable) self->resumeReading();
  });
}

// --- the four machines ------------------------------------------------------------------------

void Conn::enter(Phase next) {
  CONN_STEP("phase", phase, next,
            next == Phase::done ? phase < Phase::done
                                : static_cast<int>(next) == static_cast<int>(phase) + 1);
  phase = next;
}

void Conn::enter(ReadWait next) {
  using R = ReadWait;
  [[maybe_unused]] const R from = read;
  CONN_STEP("read", from, next,
            next == R::none       ? from != R::none && from != R::subscribePush
            : next == R::readable ? from == R::none || from == R::readable
            : next == R::subscribeAnswer || next == R::answeredFirst ? from == R::subscribePush
                                                                     : from == R::none);
  read = next;
}

void Conn::enter(Intake next) {
  CONN_STEP("intake", intake, next, intake == Intake::handled && next != Intake::handled);
  intake = next;
}

void Conn::enter(Writer next) {
  CONN_STEP("writer", writer, next, writer != Writer::drained && writer != next);
  writer = next;
}

// --- sending ---------------------------------------------------------------------------------

void Conn::Send(const ServerMessage& msg) {
  if (closed.load()) return;
  auto encoded = EncodeServerMessage(msg);
  if (!encoded) {
    core::log::Error("failed to marshal server message", {{"error", encoded.error()}});
    return;
  }
  SendEncoded(MakeEncoded(std::move(*encoded)));
}

void Conn::SendEncoded(Encoded bytes) {
  if (closed.load()) return;
  if (delivery != nullptr) {
    delivery->Post(std::move(bytes), shared_from_this());
    return;
  }
  switch (send.Push(std::move(bytes))) {
    case SendQueue::Pushed::queued:
      metrics::Get().deliveries.Inc();
      checkOutbound();
      return;
    case SendQueue::Pushed::wake:
      metrics::Get().deliveries.Inc();
      if (onOwnThread()) {
        flush();
      } else {
        asio::post(ex, [self = shared_from_this()] { self->flush(); });
      }
      checkOutbound();
      return;
    case SendQueue::Pushed::closed:
      return;
    case SendQueue::Pushed::full:
      break;
  }
  closeSlow();
}

namespace {
// Messages a closed slow client's queue lets go of per turn of its thread.
constexpr int reclaimSlice = 16;
}  // namespace

void Conn::closeSlow(std::string_view why) {
  // A queue closed meanwhile refuses too; only a full one means a slow client.
  if (closed.load()) return;
  metrics::Get().slowClientCloses.Inc();
  if (why.empty()) {
    core::log::Warn("slow client, closing connection", {{"connId", id}, {"humanId", humanID}});
  } else {
    core::log::Warn("slow client, closing connection",
                    {{"connId", id}, {"humanId", humanID}, {"error", why}});
  }
  // What it holds goes back to the pod now, not once its thread gets to the close; the
  // messages themselves on the hub's thread, which made most of them (200 slow clients closed
  // together freed some 51,000 from the I/O threads, all waiting on the hub's malloc arena and
  // it on them), or, with no hub, a slice at a time on the connection's own thread.
  auto held = std::make_shared<Ring<Encoded>>(send.CloseAndTake());
  if (Hub* h = disposer.load(std::memory_order_acquire); h != nullptr) {
    h->Dispose(std::move(held));
  } else {
    reclaim(ex, std::move(held));
  }
  Close();
}

void Conn::reclaim(asio::any_io_executor ex, std::shared_ptr<Ring<Encoded>> held) {
  if (held->empty()) return;
  asio::post(ex, [ex, held] {
    for (int i = 0; i < reclaimSlice && !held->empty(); ++i) held->pop_front();
    reclaim(ex, held);
  });
}

bool Conn::DeliverAtHome(std::span<const Encoded> msgs) {
  PUSHER_OWNED(Home().get_executor().running_in_this_thread());
  // On the connection's one thread (Delivery is only for an io_context one thread runs), so
  // the writer's state may be touched here even when the executor is a strand over it.
  const bool owedBefore = homeUnflushed != 0;
  bool full = false;
  for (const auto& bytes : msgs) {
    if (closed.load()) break;
    const auto pushed = send.Push(bytes);
    if (pushed == SendQueue::Pushed::closed) break;
    if (pushed == SendQueue::Pushed::full) {
      full = true;
      break;
    }
    metrics::Get().deliveries.Inc();
    if (homeUnflushed != 0 || pushed == SendQueue::Pushed::wake) ++homeUnflushed;
  }
  // A write's worth goes now: the queue's bound is for a client that reads too slowly, not for
  // what one pass hands over.
  if (homeUnflushed >= maxBatch) FlushAtHome();
  if (full) closeSlow();
  checkOutbound();
  return homeUnflushed != 0 && !owedBefore;
}

void Conn::FlushAtHome() {
  if (homeUnflushed == 0) return;
  homeUnflushed = 0;
  // The writer was told to wake: it must be, also when the connection closes meanwhile.
  flush();
}

void Conn::sendError(std::string_view text) {
  ServerMessage msg;
  msg.Type = "error";
  msg.Message = text;
  Send(msg);
}

bool Conn::onOwnThread() const {
  using IoStrand = asio::strand<asio::io_context::executor_type>;
  if (const auto* strand = ex.target<IoStrand>()) return strand->running_in_this_thread();
  if (const auto* io = ex.target<asio::io_context::executor_type>()) {
    return io->running_in_this_thread();
  }
  return false;
}

// --- the reader ------------------------------------------------------------------------------

void Conn::waitReadable() {
  enter(ReadWait::readable);
  sock.async_wait(Socket::wait_read, [self = shared_from_this()](error_code ec) {
    if (self->read == ReadWait::readable) self->enter(ReadWait::none);
    // A drain cancels the wait so that the reader goes on at once.
    if (ec && self->writer != Writer::drained) {
      self->finish(ec.message());
      return;
    }
    self->readable();
  });
}

// Reads what is there (the socket's readiness is edge-triggered: up to the point where it has
// nothing more) and handles it, then waits for readability again; after readTurnBytes it goes
// on behind the thread's other work instead.
void Conn::readable() {
  PUSHER_OWNED(onOwnThread());
  const std::span<char> buf = threadReadBuffer();
  for (size_t taken = 0; taken < readTurnBytes;) {
    if (phase >= Phase::done || read >= ReadWait::control) return;
    const ssize_t n = ::recv(sock.native_handle(), buf.data(),
                             std::min(buf.size(), readTurnBytes - taken), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        waitReadable();
        return;
      }
      finish(errnoText(errno));
      return;
    }
    if (n == 0) {
      finish(error_code(asio::error::eof).message());
      return;
    }
    taken += static_cast<size_t>(n);
    if (watchPeers()) heardAt.store(nowMillis(), std::memory_order_relaxed);
    // Once the peer has closed or broken the protocol, what else it sends goes unread.
    if (intake != Intake::handled) continue;
    if (!consume(buf.first(static_cast<size_t>(n)))) return;
  }
  asio::post(ex, [self = shared_from_this()] { self->readable(); });
}

bool Conn::consume(std::span<char> in) {
  while (intake == Intake::handled) {
    const ws::Event e = reader.Next(in);
    switch (e.kind) {
      case ws::Event::Kind::more:
        return true;
      case ws::Event::Kind::message:
        // After our close frame the peer's data goes unread.
        if (phase != Phase::open) continue;
        if (!(e.compressed ? handleCompressed(e) : handleMessage(e.data))) {
          pauseReading(in);
          return false;
        }
        continue;
      case ws::Event::Kind::ping:
        if (phase != Phase::open) continue;
        queueControl(ws::PongFrame(e.data));
        if (control.size() > controlBacklog) {
          enter(ReadWait::control);
          pauseReading(in);
          return false;
        }
        continue;
      case ws::Event::Kind::pong:
        continue;
      case ws::Event::Kind::close:
        enter(Intake::peerClosed);
        setReason("closed by the peer");
        if (phase == Phase::open) {
          // The answer echoes the peer's code, or says 1000 for none.
          startClose(e.code == 0 ? ws::closeNormal : e.code, "");
        } else if (phase == Phase::closeSent) {
          teardown();
        }
        return true;
      case ws::Event::Kind::fail:
        failRead(e.code, e.data);
        return true;
    }
  }
  return true;
}

void Conn::failRead(uint16_t code, std::string_view reason) {
  enter(phase == Phase::open ? Intake::failed : Intake::dropped);
  setReason(code == ws::closeTooBig       ? reason
            : code == ws::closeBadPayload ? "invalid UTF-8 in a text message"
                                          : "protocol error");
  if (phase == Phase::open) {
    startClose(code, reason);
  } else if (phase == Phase::closeSent) {
    teardown();
  }
}

bool Conn::handleCompressed(const ws::Event& e) {
  // Into the thread's buffer, never past the limit: a few KB that would inflate to far more
  // end at the limit as any message too long does.
  std::string_view text;
  switch (InflateMessage(e.data, readLimit, text)) {
    case Inflated::ok:
      break;
    case Inflated::tooBig:
      failRead(ws::closeTooBig, tooBigReason());
      return true;
    case Inflated::corrupt:
      failRead(ws::closeProtocolError, {});
      return true;
  }
  ws::Utf8Check utf8;
  if (e.op == ws::Op::text && (!utf8.Write(text) || !utf8.Finish())) {
    failRead(ws::closeBadPayload, {});
    return true;
  }
  return handleMessage(text);
}

void Conn::pauseReading(std::span<char> rest) {
  if (rest.empty()) {
    std::string().swap(unparsed);
    unparsedAt = 0;
    return;
  }
  if (!unparsed.empty() && rest.data() >= unparsed.data() &&
      rest.data() <= unparsed.data() + unparsed.size()) {
    unparsedAt = static_cast<size_t>(rest.data() - unparsed.data());
    return;
  }
  unparsed.assign(rest.data(), rest.size());
  unparsedAt = 0;
}

void Conn::resumeReading() {
  if (phase >= Phase::done) {
    end();
    return;
  }
  if (read >= ReadWait::control) return;
  if (unparsedAt < unparsed.size()) {
    std::span<char> rest(unparsed.data() + unparsedAt, unparsed.size() - unparsedAt);
    if (!consume(rest)) return;
  }
  std::string().swap(unparsed);
  unparsedAt = 0;
  // The socket's readiness may have come and gone meanwhile: read first, wait after.
  readable();
}

bool Conn::handleMessage(std::string_view data) {
  auto msg = DecodeClientMessage(data, limits.payloadDepth);
  auto& stats = metrics::Get();
  if (!msg) {
    stats.clientMessagesMalformed.Inc();
    sendError("invalid message format");
    return true;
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
    return true;
  }
  if (msg->Channel.empty()) {
    sendError("channel is required");
    return true;
  }
  if (msg->Channel.size() > limits.channelIDBytes) {
    sendError("channel id too long: at most " + std::to_string(limits.channelIDBytes) + " bytes");
    return true;
  }
  // A full hub queue holds this reader back, and with it the client's further messages; a
  // subscribe holds it until the hub answers, once the stores have, so that whatever the client
  // sent next follows it.
  enter(subscribe ? ReadWait::subscribePush : ReadWait::push);
  auto took = asio::bind_executor(ex, [self = shared_from_this()] { self->hubTook(); });
  if (subscribe) {
    hub->subscribeCh.AsyncPush(subscribeRequest{shared_from_this(), std::move(msg->Channel)},
                               std::move(took));
  } else if (unsubscribe) {
    hub->unsubscribeCh.AsyncPush(unsubscribeRequest{shared_from_this(), std::move(msg->Channel)},
                                 std::move(took));
  } else {
    hub->broadcastCh.AsyncPush(
        broadcastRequest{shared_from_this(), std::move(msg->Channel), std::move(msg->Payload)},
        std::move(took));
  }
  return false;
}

void Conn::SubscribeDone() {
  asio::post(ex, [self = shared_from_this()] {
    if (self->read == ReadWait::subscribePush) {
      self->enter(ReadWait::answeredFirst);
    } else if (self->read == ReadWait::subscribeAnswer) {
      self->hubTook();
    }
  });
}

// The hub took the reader's request, or answered the subscribe it had taken.
void Conn::hubTook() {
  PUSHER_OWNED(onOwnThread());
  if (read == ReadWait::subscribePush) {
    enter(ReadWait::subscribeAnswer);
    return;
  }
  enter(ReadWait::none);
  resumeReading();
}

// --- the writer ------------------------------------------------------------------------------

void Conn::queueControl(std::string frame) {
  if (writer == Writer::drained) return;
  control.append(frame);
  flush();
}

// Writes what is due, batch after batch, until nothing is due or the socket has no room; then
// waits for room. Control frames go even before the writer has started; data only after.
void Conn::flush() {
  PUSHER_OWNED(onOwnThread() || (delivery && Home().get_executor().running_in_this_thread()));
  if (writer != Writer::idle || stalled || phase >= Phase::done) return;
  enter(Writer::writing);
  struct Done {
    Conn& c;
    // (A drain meanwhile keeps the writer drained.)
    ~Done() {
      if (c.writer == Writer::writing) c.enter(Writer::idle);
    }
  } done{*this};
  while (phase < Phase::done && !stalled) {
    Stalled batch;
    batch.control = std::move(control);
    control.clear();
    if (phase == Phase::closeQueued && !batch.control.empty()) {
      batch.closeFrame = true;
      enter(Phase::closeInBatch);
    }
    if (writerStarted && phase == Phase::open) {
      batch.n = send.Take(batch.msgs.data(), maxBatch);
      for (size_t i = 0; i < batch.n; ++i) {
        const EncodedMessage& msg = *batch.msgs[i];
        // Compressed once for all the receivers that negotiated it, by the first of them;
        // sent as it is when compressing gains nothing.
        std::string_view body = msg.Text();
        const std::string_view deflated = deflate ? msg.Deflated() : std::string_view();
        if (!deflated.empty()) body = deflated;
        batch.bodies[i] = body;
        batch.headLens[i] = static_cast<uint8_t>(
            ws::FrameHeader(batch.heads[i].data(), ws::Op::text, body.size(), !deflated.empty()));
        batch.dataBytes += msg.size();
        batch.total += batch.headLens[i] + body.size();
      }
    }
    if (batch.empty()) return;
    batch.total += batch.control.size();
    switch (writeOut(batch)) {
      case Wrote::all:
        batchWritten(batch);
        continue;
      case Wrote::failed:
        return;
      case Wrote::part:
        // No room: the rest waits on the heap for the socket to drain.
        stalled = std::make_unique<Stalled>(std::move(batch));
        if (!watching) watchWrites();
        waitWritable();
        return;
    }
  }
}

Conn::Wrote Conn::writeOut(Stalled& batch) {
  iovec iov[1 + 2 * maxBatch];
  while (true) {
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = batch.unwritten(iov);
    const ssize_t w = ::sendmsg(sock.native_handle(), &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      const int err = errno;
      send.Written(batch.dataBytes);
      writeFailed(errnoText(err));
      return Wrote::failed;
    }
    if (w > 0) batch.written += static_cast<size_t>(w);
    if (batch.written == batch.total) return Wrote::all;
    if (w <= 0) return Wrote::part;
    // Partial: the socket may take more at once.
  }
}

void Conn::waitWritable() {
  sock.async_wait(Socket::wait_write, [self = shared_from_this()](error_code ec) {
    if (!self->stalled) return;
    if (ec) {
      self->send.Written(self->stalled->dataBytes);
      self->stalled.reset();
      self->writeFailed(ec.message());
      return;
    }
    switch (self->writeOut(*self->stalled)) {
      case Wrote::all: {
        std::unique_ptr<Stalled> done = std::move(self->stalled);
        self->batchWritten(*done);
        done.reset();
        self->flush();
        return;
      }
      case Wrote::failed:
        self->stalled.reset();
        return;
      case Wrote::part:
        self->waitWritable();
        return;
    }
  });
}

void Conn::batchWritten(Stalled& batch) {
  send.Written(batch.dataBytes);
  ++writesDone;
  auto& stats = metrics::Get();
  for (size_t i = 0; i < batch.n; ++i) stats.ServerMessageSent(batch.msgs[i]->Text());
  if (read == ReadWait::control && control.size() <= controlBacklog) {
    enter(ReadWait::none);
    asio::post(ex, [self = shared_from_this()] { self->resumeReading(); });
  }
  if (batch.closeFrame) closeWritten();
}

void Conn::writeFailed(std::string_view why) {
  core::log::Debug("websocket write error", {{"connId", id}, {"error", why}});
  drain(why);
}

// A write that fails (the peer reset the connection) or a peer gone silent ends the writing,
// not what the peer sent before: requests already read, and those still in the socket (Linux
// keeps what arrived before a reset), are handled in order as if the connection had stayed,
// and the disconnect comes after them. Shutting the reading side makes the socket's end of
// input follow what it holds now, so the drain ends.
void Conn::drain(std::string_view why) {
  if (writer == Writer::drained) return;
  if (phase != Phase::open || !readerStarted()) {
    finish(why);
    return;
  }
  enter(Writer::drained);
  setReason(why);
  closed = true;
  send.Close();
  std::string().swap(control);
  if (read == ReadWait::control) enter(ReadWait::none);
  ::shutdown(sock.native_handle(), SHUT_RD);
  if (read == ReadWait::readable) {
    // The wait would see the end of input too, but need not be trusted to.
    error_code ec;
    sock.cancel(ec);
  } else {
    asio::post(ex, [self = shared_from_this()] { self->resumeReading(); });
  }
}

// One timer while writes wait, rather than one per write, ticking several times a period: a
// tick that finds a write ended or bytes acknowledged since the tick before counts as progress
// then, and a write still waiting a whole period after the last progress seen is closed. So
// the close comes at most a tick (a second at most) later than the period after the last
// progress, wherever in a period that progress fell.
void Conn::watchWrites() {
  if (!watchdog) watchdog = std::make_unique<asio::steady_timer>(ex);
  watching = true;
  writesAtArm = writesDone;
  ackedAtArm = TcpBytesAcked(sock.native_handle());
  progressAt = std::chrono::steady_clock::now();
  armWatch();
}

void Conn::armWatch() {
  const auto tick = std::clamp<std::chrono::steady_clock::duration>(
      limits.writeTimeout / 8, std::chrono::milliseconds(10), std::chrono::seconds(1));
  watchdog->expires_after(tick);
  watchdog->async_wait([weak = weak_from_this()](error_code ec) {
    auto self = weak.lock();
    if (!self || ec) return;
    if (!self->stalled || self->closed.load() || self->phase >= Phase::done) {
      self->watching = false;
      if (!self->stalled) self->watchdog.reset();
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto acked = TcpBytesAcked(self->sock.native_handle());
    const bool progressed = self->writesDone != self->writesAtArm ||
                            (acked && self->ackedAtArm && *acked != *self->ackedAtArm);
    if (progressed) {
      self->writesAtArm = self->writesDone;
      self->ackedAtArm = acked;
      self->progressAt = now;
    }
    if (now - self->progressAt < self->limits.writeTimeout) {
      self->armWatch();
      return;
    }
    self->watching = false;
    core::log::Warn("slow client, closing connection",
                    {{"connId", self->id},
                     {"humanId", self->humanID},
                     {"error", "no write progress for " +
                                   std::to_string(self->limits.writeTimeout.count()) + "ms"}});
    self->Close();
  });
}

// --- the close -------------------------------------------------------------------------------

void Conn::Close() { closeWith(ws::closeNormal, "closing"); }
void Conn::GoAway() { closeWith(ws::closeGoingAway, "going away"); }
void Conn::Revoke() { closeWith(ws::closePolicy, "session revoked"); }

void Conn::closeWith(uint16_t code, std::string_view reason) {
  if (closed.exchange(true)) return;
  asio::post(ex, [self = shared_from_this(), code, reason] { self->startClose(code, reason); });
}

// Our close frame goes after the write in progress, in place of whatever was still queued.
void Conn::startClose(uint16_t code, std::string_view reason) {
  if (phase != Phase::open) return;
  closed = true;
  enter(Phase::closeQueued);
  send.Close();
  control.append(ws::CloseFrame(code, reason));
  armCloseTimer(closeSendTimeout, "the close frame could not be written in time");
  flush();
}

void Conn::closeWritten() {
  enter(Phase::closeSent);
  // A failed connection and an answered close need no answer from the peer.
  if (intake == Intake::peerClosed || intake == Intake::failed) {
    teardown();
    return;
  }
  armCloseTimer(closeWaitTimeout, "no close frame from the peer in time");
  // The peer's answer is read even where nothing else is (a connection whose reader was never
  // started): everything before it goes unread.
  if (!readerStarted() && read != ReadWait::readable) resumeReading();
}

// The closing handshake is over: our half of the TCP connection ends, and the peer's end is
// awaited only briefly, so that a client that answers the close but keeps its socket open (a
// host gone, a proxy that holds it) does not keep the connection, and its presence, for ever.
void Conn::teardown() {
  if (phase >= Phase::tearing) return;
  enter(Phase::tearing);
  if (intake == Intake::handled) enter(Intake::dropped);
  ::shutdown(sock.native_handle(), SHUT_WR);
  armCloseTimer(closeLingerTimeout, "closed");
}

void Conn::armCloseTimer(std::chrono::steady_clock::duration after, const char* why) {
  if (!closeTimer) closeTimer = std::make_unique<asio::steady_timer>(ex);
  const uint8_t mine = ++closeGen;
  closeTimer->expires_after(after);
  closeTimer->async_wait([self = shared_from_this(), mine, why](error_code ec) {
    if (ec || mine != self->closeGen) return;
    self->finish(why);
  });
}

void Conn::setReason(std::string_view why) {
  if (endReason.empty()) endReason = why;
}

void Conn::finish(std::string_view why) {
  setReason(why);
  if (phase < Phase::done) {
    enter(Phase::done);
    closed = true;
    if (intake == Intake::handled) enter(Intake::dropped);
    send.Close();
    error_code ec;
    sock.close(ec);
    finished = true;
    closeTimer.reset();
    watchdog.reset();
    if (stalled) {
      // The write in progress can never complete now.
      core::log::Debug("websocket write error", {{"connId", id}, {"error", why}});
      send.Written(stalled->dataBytes);
      stalled.reset();
    }
    std::string().swap(control);
    std::string().swap(unparsed);
    unparsedAt = 0;
  }
  end();
}

// Once the socket is closed and the reader waits for nothing from the hub: the disconnect goes
// to the hub (after every request the reader queued), then the owner hears of the end.
void Conn::end() {
  if (phase != Phase::done || read >= ReadWait::push || !readerStarted()) return;
  enter(Phase::ended);
  core::log::Debug("websocket read error", {{"connId", id}, {"error", endReason}});
  hub->disconnect(shared_from_this(), asio::bind_executor(ex, [self = shared_from_this()] {
                    Ended whenEnded = std::move(self->onEnded);
                    self->onEnded = nullptr;
                    if (whenEnded) whenEnded(self);
                  }));
}

void Conn::dropDeadPeer() {
  if (closed.exchange(true)) return;
  metrics::Get().deadPeerCloses.Inc();
  core::log::Info("peer not responding, closing connection",
                  {{"connId", id}, {"humanId", humanID}});
  drain("peer not responding");
}

void Conn::ping() {
  if (closed.load() || phase != Phase::open) return;
  queueControl(std::string("\x89\x00", 2));
}

}  // namespace pusher
