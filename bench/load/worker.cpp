/*
 * Runs one load-generating process that opens WebSocket clients, sends paced messages and measures
 * how long they take to arrive, as told by text commands on a file descriptor. The control
 * coroutine reads one line at a time, lets handle carry it out and writes one reply line before it
 * reads the next. Clients, the sender, publisher lanes and churn connections are coroutines on a
 * single io_context thread, so they share the counters and scratch buffers without locks, and
 * state can change only where a coroutine suspends. Sent payloads carry a monotonic time and a
 * step number; readLoop hands each received message to onFrame, which records the latency when the
 * step is the current one. The step command therefore has to come before the sends it is to
 * measure.
 */
#include "bench/load/worker.h"

#include <netinet/tcp.h>
#include <time.h>
#include <zlib.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "bench/load/hist.h"
#include "bench/load/tcp_bytes.h"

namespace load {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
// Makes awaited operations return their error code as part of a tuple instead of throwing, which
// is why results are unpacked as [ec, n].
constexpr auto tok = asio::as_tuple(asio::use_awaitable);

Proto ParseProto(const std::string& name) {
  if (name == "ours") return Proto::ours;
  if (name == "ws") return Proto::ws;
  if (name == "sio") return Proto::sio;
  if (name == "nchan") return Proto::nchan;
  throw std::runtime_error("unknown protocol " + name);
}

// Channel 7 is c7 for nchan, where the name becomes part of a URL path, and network:net_c7 for the
// others.
std::string ChannelName(Proto p, int n) {
  if (p == Proto::nchan) return "c" + std::to_string(n);
  return "network:net_c" + std::to_string(n);
}

namespace {

// The monotonic clock is shared by all processes of one machine, so a time stamped by one worker
// can be compared in another on the same host.
uint64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// The unsigned number after `key` in `data`, if any.
bool numberAfter(std::string_view data, std::string_view key, uint64_t& out) {
  // Takes the first occurrence of the key. It returns false when no digit follows or the number
  // does not fit in 64 bits; for key "s": the text "s":12,"p" gives 12.
  auto p = data.find(key);
  if (p == std::string_view::npos) return false;
  const char* b = data.data() + p + key.size();
  auto [end, ec] = std::from_chars(b, data.data() + data.size(), out);
  return ec == std::errc() && end != b;
}

// A 100-byte JSON object carrying its send time and step.
std::string payload(uint64_t t, uint64_t step) {
  // The fixed text takes 16 bytes and two 64-bit numbers at most 40, so the padding always reaches
  // 98, and the closing quote and brace make 100.
  std::string s = "{\"t\":" + std::to_string(t) + ",\"s\":" + std::to_string(step) + ",\"p\":\"";
  while (s.size() < 98) s.push_back('x');
  s += "\"}";
  return s;
}

// Without context takeover every message is compressed on its own, which is what lets one inflate
// stream serve all clients of the worker.
constexpr const char* deflateOffer =
    "permessage-deflate; client_no_context_takeover; server_no_context_takeover";

// Held by shared pointers because the coroutines that read and write it can outlast its entry in
// the worker's list. shared_from_this lets readRaw, which has only a reference, start a drain that
// keeps the client alive.
struct Client : std::enable_shared_from_this<Client> {
  explicit Client(asio::io_context& io) : ws(io) {}
  websocket::stream<tcp::socket> ws;
  // On the raw path this can hold bytes of later frames beyond the current one, so only the
  // handled frame may be consumed.
  beast::flat_buffer buf;
  std::deque<std::string> outq;  // writes in order, one in flight
  // True from the moment a drain is started until it ends; whoever finds it false sets it and
  // starts one, so that two writes never overlap.
  bool writing = false;
  // Set when this side closes the socket, so that readLoop does not count the client as dropped.
  bool closing = false;
  bool open = false;
  // The sender's frames are masked here and written together, straight to the socket: one
  // write per batch rather than per frame, so that the load's one sender is not what limits
  // the rate measured. Only between Beast's own writes (the handshake, a close).
  bool rawFrames = false;
  // State of a xorshift generator, which must not be zero: from zero it would yield only zeros.
  uint32_t maskSeed = 0x9e3779b9;
  // Compression negotiated: frames are read here rather than by Beast (which would refuse RSV1),
  // and every write, pongs included, goes out as raw frames.
  bool deflate = false;
  std::string ctrl;      // control frames waiting to be written, already framed
  std::string fragment;  // a fragmented message so far
  bool fragmentCompressed = false;
};
using ClientPtr = std::shared_ptr<Client>;

// One keep-alive HTTP connection of the nchan publisher.
struct Lane {
  explicit Lane(asio::io_context& io) : sock(io) {}
  tcp::socket sock;
  beast::flat_buffer buf;
  bool busy = false;
  // Set after a failed write or read and not cleared again, so sendPaced passes over the lane from
  // then on.
  bool broken = false;
};

class Worker {
 public:
  // The negative window size asks zlib for raw deflate data, without the zlib header and checksum,
  // with a window of 2^15 bytes. The descriptor object takes over `fd` and closes it when the
  // worker is destroyed.
  Worker(const WorkerConfig& cfg, int fd) : cfg(cfg), ctl(io, fd) {
    if (cfg.deflate && inflateInit2(&zs, -15) != Z_OK) throw std::runtime_error("inflateInit2");
  }
  ~Worker() {
    if (cfg.deflate) inflateEnd(&zs);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  int Run() {
    // An exception from the control coroutine is thrown again inside io.run, so it leaves Run and
    // reaches RunWorker.
    asio::co_spawn(io, control(), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io.run();
    return 0;
  }

 private:
  asio::awaitable<void> control() {
    std::string line;
    while (true) {
      // The read may bring in more than one line; n counts up to and including the newline, so
      // only that much is erased and the rest waits for the next turn.
      auto [ec, n] = co_await asio::async_read_until(ctl, asio::dynamic_buffer(line), '\n', tok);
      if (ec) break;
      // Drops the newline: for "quit" followed by a newline n is 5 and the command has 4
      // characters.
      std::string cmd = line.substr(0, n - 1);
      line.erase(0, n);
      std::string reply = co_await handle(cmd);
      reply.push_back('\n');
      co_await asio::async_write(ctl, asio::buffer(reply), tok);
      if (cmd == "quit") break;
    }
    // The read loops may still be waiting on their sockets and would keep io.run going; stopping
    // the context ends it without them.
    io.stop();
  }

  asio::awaitable<std::string> handle(const std::string& cmd) {
    std::istringstream in(cmd);
    std::string op;
    in >> op;
    if (op == "open") {
      std::string host;
      int port, n, base, count, conc;
      in >> host >> port >> n >> base >> count >> conc;
      co_return co_await openMany(host, port, n, base, count, conc);
    }
    if (op == "sender") {
      std::string host;
      int port, channel, lanes;
      in >> host >> port >> channel >> lanes;
      co_return co_await openSender(host, port, channel, lanes);
    }
    if (op == "spread") {
      in >> spread;
      // Kept at 1 or more because frameFor takes a remainder by it. It applies to clients opened
      // after this command and to the frames sent after it.
      spread = std::max(1, spread);
      co_return "ok";
    }
    if (op == "step") {
      in >> step;
      // From here on only messages stamped with the new step are timed; stragglers of an earlier
      // one count as late.
      got = late = 0;
      hist.Clear();
      co_return "ok";
    }
    if (op == "send") {
      double rate;
      uint64_t count, k;
      in >> rate >> count >> k;
      co_return co_await sendPaced(rate, count, k);
    }
    if (op == "stats") {
      std::ostringstream out;
      out << "stats " << got << ' ' << late << ' ' << openCount() << ' ' << dropped << ' '
          << hist.Encode();
      co_return out.str();
    }
    if (op == "wire") {
      // Bytes the open clients' sockets have received, the messages read and how many of them
      // came compressed: the conductor takes the difference over a step.
      uint64_t bytes = 0;
      for (auto& c : clients) {
        // Closed clients are left out, so their bytes vanish from the sum; a difference between
        // two readings is meaningful while the same clients stay open.
        if (c->open) bytes += TcpBytesReceived(c->ws.next_layer().native_handle());
      }
      std::ostringstream out;
      out << "wire " << bytes << ' ' << messagesIn << ' ' << compressedIn;
      co_return out.str();
    }
    if (op == "churn") {
      std::string host;
      int port, channel;
      double rate;
      uint64_t ms;
      in >> host >> port >> channel >> rate >> ms;
      co_return co_await churn(host, port, channel, rate, ms);
    }
    if (op == "closeall") {
      // Each readLoop has its own pointer to its client, so the list can be cleared while the
      // loops are still waking up to the closed sockets.
      for (auto& c : clients) closeClient(*c);
      if (sender) closeClient(*sender);
      for (auto& l : lanes) {
        error_code ec;
        l->sock.close(ec);
      }
      clients.clear();
      sender.reset();
      lanes.clear();
      dropped = 0;
      // Let the closes reach the sockets before answering.
      asio::steady_timer t(io, std::chrono::milliseconds(50));
      co_await t.async_wait(tok);
      co_return "ok";
    }
    if (op == "quit") co_return "bye";
    co_return "error unknown command";
  }

  size_t openCount() const {
    size_t n = 0;
    for (auto& c : clients) n += c->open ? 1 : 0;
    return n;
  }

  // Closes the TCP socket directly, without a WebSocket close handshake; the pending read then
  // fails and ends the client's readLoop.
  void closeClient(Client& c) {
    c.closing = true;
    error_code ec;
    c.ws.next_layer().close(ec);
  }

  std::string targetFor(int channel) const {
    switch (cfg.proto) {
      case Proto::ours:
      case Proto::ws:
        return "/ws?token=" + cfg.token;
      case Proto::sio:
        return "/socket.io/?EIO=4&transport=websocket";
      case Proto::nchan:
        return "/sub/" + ChannelName(cfg.proto, channel);
    }
    return "/";
  }

  // Opens the socket and, when a source address is configured, binds it; the caller does the
  // connecting. Port 0 leaves the choice of the local port to the kernel.
  error_code connectSocket(tcp::socket& s) {
    error_code ec;
    s.open(tcp::v4(), ec);
    if (ec) return ec;
    if (!cfg.sourceIP.empty()) {
      s.bind(tcp::endpoint(asio::ip::make_address(cfg.sourceIP), 0), ec);
      if (ec) return ec;
    }
    return ec;
  }

  // Returns a copy, so the text stays valid after the next read. The raw path sets `ec` only on
  // failure, so callers must pass it in clear.
  asio::awaitable<std::string> readText(Client& c, error_code& ec) {
    if (c.deflate) {
      std::string_view m = co_await readRaw(c, ec);
      co_return std::string(m);
    }
    c.buf.clear();
    size_t n;
    std::tie(ec, n) = co_await c.ws.async_read(c.buf, tok);
    if (ec) co_return std::string();
    co_return beast::buffers_to_string(c.buf.data());
  }

  // The text is taken by value so that it lives in this coroutine's frame until the write has
  // finished.
  asio::awaitable<error_code> writeText(Client& c, std::string text) {
    auto [ec, n] = co_await c.ws.async_write(asio::buffer(text), tok);
    co_return ec;
  }

  // The first few failures are told, so that a refusing system is seen.
  bool why(const char* what, const error_code& ec) {
    // Returns false so that callers can report and fail in one statement. The count runs over the
    // worker's whole life and is shared with the message about compression.
    if (++failures <= 3)
      std::cerr << "worker " << cfg.index << ": " << what << ": " << ec.message() << std::endl;
    return false;
  }

  // Connects, opens the WebSocket and subscribes; true once the system has confirmed (or, for
  // nchan, once the WebSocket is open).
  asio::awaitable<bool> openClient(Client& c, const std::string& host, int port, int channel) {
    // The host must be a numeric address, since make_address resolves no names and throws on
    // anything else.
    tcp::endpoint ep(asio::ip::make_address(host), static_cast<uint16_t>(port));
    if (auto e = connectSocket(c.ws.next_layer())) co_return why("socket", e);
    auto [cec] = co_await c.ws.next_layer().async_connect(ep, tok);
    if (cec) co_return why("connect", cec);
    // Keeps small frames from being held back by Nagle's algorithm, a delay that would show up in
    // the measured latencies.
    c.ws.next_layer().set_option(tcp::no_delay(true));
    c.ws.auto_fragment(false);
    c.ws.text(true);
    if (cfg.deflate) {
      // The offer is added to the request by hand because compression is handled by readRaw, not
      // by Beast's own extension.
      c.ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
        req.set(bhttp::field::sec_websocket_extensions, deflateOffer);
      }));
      websocket::response_type res;
      auto [hec] = co_await c.ws.async_handshake(res, host + ":" + std::to_string(port),
                                                 targetFor(channel), tok);
      if (hec) co_return why("handshake", hec);
      if (!deflateAnswerOk(res[bhttp::field::sec_websocket_extensions])) {
        if (++failures <= 3) {
          std::cerr << "worker " << cfg.index << ": compression not agreed: \""
                    << res[bhttp::field::sec_websocket_extensions] << "\"" << std::endl;
        }
        co_return false;
      }
      c.deflate = true;
      c.rawFrames = true;
    } else {
      auto [hec] =
          co_await c.ws.async_handshake(host + ":" + std::to_string(port), targetFor(channel), tok);
      if (hec) co_return why("handshake", hec);
    }
    const std::string name = ChannelName(cfg.proto, channel);
    error_code ec;
    switch (cfg.proto) {
      case Proto::nchan:
        break;
      case Proto::ours:
      case Proto::ws: {
        // With a spread, the channels `channel` .. `channel + spread - 1`, one after another.
        for (int i = 0; i < spread; ++i) {
          // Each subscription is confirmed before the next is sent: with channel 900 and a spread
          // of 3 that is 900, 901, 902. Other messages that arrive in between are read and thrown
          // away, so they are not timed.
          const std::string each = i == 0 ? name : ChannelName(cfg.proto, channel + i);
          if (co_await writeText(c, "{\"type\":\"subscribe\",\"channel\":\"" + each + "\"}")) {
            co_return false;
          }
          while (true) {
            std::string m = co_await readText(c, ec);
            if (ec || m.starts_with("{\"type\":\"error\"")) co_return false;
            if (m.starts_with("{\"type\":\"subscribed\"")) break;
          }
        }
        break;
      }
      case Proto::sio: {
        // Packets begin with their type: 0 opens the transport, 40 joins the namespace and is
        // echoed as confirmation, 42 is an event. The 1 after 42 asks for an acknowledgement,
        // which comes back as 431.
        std::string open = co_await readText(c, ec);
        if (ec || !open.starts_with("0")) co_return false;
        if (co_await writeText(c, "40")) co_return false;
        std::string ack = co_await readText(c, ec);
        if (ec || !ack.starts_with("40")) co_return false;
        if (co_await writeText(c, "421[\"subscribe\",\"" + name + "\"]")) co_return false;
        while (true) {
          std::string m = co_await readText(c, ec);
          if (ec) co_return false;
          // A ping during the subscription has to be answered here, since onFrame, which does so
          // later, does not run until readLoop starts.
          if (m == "2") {
            if (co_await writeText(c, "3")) co_return false;
            continue;
          }
          if (m.starts_with("431")) break;
        }
        break;
      }
    }
    // Beast appends to the buffer, and the last confirmation is still in it; left there, it would
    // sit in front of the first message that readLoop views.
    c.buf.clear();
    c.open = true;
    co_return true;
  }

  void queueWrite(const ClientPtr& c, std::string text) {
    c->outq.push_back(std::move(text));
    // A running drain looks at the queue again after each write, so text added in the meantime
    // needs no second coroutine.
    if (!c->writing) {
      c->writing = true;
      asio::co_spawn(io, drain(c), asio::detached);
    }
  }

  // A client's text frame: FIN, opcode 1, masked.
  static void appendFrame(Client& c, std::string_view text, std::string& out,
                          uint8_t first = 0x81) {
    out.push_back(static_cast<char>(first));
    const uint64_t n = text.size();
    // Lengths below 126 fit in the second byte, 126 announces two more bytes and 127 eight,
    // highest byte first. A text of 300 bytes is written as 0xfe 0x01 0x2c, where 0xfe is the mask
    // bit plus 126.
    if (n < 126) {
      out.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
      out.push_back(static_cast<char>(0x80 | 126));
      out.push_back(static_cast<char>(n >> 8));
      out.push_back(static_cast<char>(n & 0xff));
    } else {
      out.push_back(static_cast<char>(0x80 | 127));
      for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    }
    // Three xorshift steps give each frame a new mask.
    c.maskSeed ^= c.maskSeed << 13;
    c.maskSeed ^= c.maskSeed >> 17;
    c.maskSeed ^= c.maskSeed << 5;
    char mask[4];
    std::memcpy(mask, &c.maskSeed, 4);
    out.append(mask, 4);
    const size_t at = out.size();
    out.append(text);
    // Masks the copy in place from `at`, since `out` may already hold earlier frames of the batch;
    // byte i is combined with mask byte i % 4.
    for (size_t i = 0; i < n; ++i) out[at + i] ^= mask[i % 4];
  }

  asio::awaitable<void> drain(ClientPtr c) {
    if (c->rawFrames) {
      std::string batch;
      // Whatever is queued while a write is under way goes out together in the next turn, so
      // batches grow when the socket is slow.
      while (!c->outq.empty() || !c->ctrl.empty()) {
        // Pongs go ahead of the queued text. The swap leaves the batch written last time in
        // `ctrl`, so that has to be cleared or it would be sent again.
        batch.swap(c->ctrl);
        c->ctrl.clear();
        for (const auto& text : c->outq) appendFrame(*c, text, batch);
        c->outq.clear();
        auto [ec, n] = co_await asio::async_write(c->ws.next_layer(), asio::buffer(batch), tok);
        if (ec) {
          c->outq.clear();
          break;
        }
      }
      c->writing = false;
      co_return;
    }
    while (!c->outq.empty()) {
      // The buffer refers to the string at the front, so it is popped only after the write. Adding
      // to the back of a deque does not move the existing elements.
      auto [ec, n] = co_await c->ws.async_write(asio::buffer(c->outq.front()), tok);
      c->outq.pop_front();
      if (ec) {
        c->outq.clear();
        break;
      }
    }
    c->writing = false;
  }

  void onFrame(const ClientPtr& c, std::string_view data) {
    if (cfg.proto == Proto::sio && data == "2") {
      queueWrite(c, "3");
      return;
    }
    uint64_t t, s;
    // Messages without both numbers, such as confirmations, are passed over without being counted.
    if (!numberAfter(data, "\"t\":", t) || !numberAfter(data, "\"s\":", s)) return;
    if (s != step) {
      ++late;
      return;
    }
    uint64_t now = nowNs();
    // A send time later than now would wrap around in unsigned arithmetic, so it is recorded as 0.
    hist.Record(now > t ? now - t : 0);
    ++got;
  }

  asio::awaitable<void> readLoop(ClientPtr c) {
    if (c->deflate) {
      while (true) {
        error_code ec;
        std::string_view m = co_await readRaw(*c, ec);
        if (ec) break;
        ++messagesIn;
        onFrame(c, m);
      }
    } else {
      while (true) {
        auto [ec, n] = co_await c->ws.async_read(c->buf, tok);
        if (ec) break;
        ++messagesIn;
        onFrame(c, std::string_view(static_cast<const char*>(c->buf.data().data()), n));
        c->buf.consume(n);
      }
    }
    // Only a connection lost from the other side counts as dropped. The sender runs this loop too,
    // so its loss is included.
    if (c->open && !c->closing) ++dropped;
    c->open = false;
  }

  static bool deflateAnswerOk(std::string_view answer) {
    // One extension, permessage-deflate, with both no-context parameters and nothing we did not
    // offer (a server may name its window when it is the largest).
    bool name = false, serverNoContext = false, clientNoContext = false;
    size_t at = 0;
    // The comparison includes the end so that an empty part after a trailing semicolon is looked
    // at as well, and refused. An empty answer leaves `name` false.
    while (at <= answer.size()) {
      size_t end = std::min(answer.find(';', at), answer.size());
      std::string_view part = answer.substr(at, end - at);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      if (at == 0) {
        name = part == "permessage-deflate";
      } else if (part == "server_no_context_takeover") {
        serverNoContext = true;
      } else if (part == "client_no_context_takeover") {
        clientNoContext = true;
      } else if (part != "server_max_window_bits=15") {
        return false;
      }
      at = end + 1;
    }
    return name && serverNoContext && clientNoContext;
  }

  // The next data message of a client that negotiated compression, read from the socket
  // frame by frame (server frames are never masked), inflated when it came compressed. Pings
  // are answered on the way; a close frame or a broken frame ends it with an error. The view
  // holds until the next read on this worker.
  asio::awaitable<std::string_view> readRaw(Client& c, error_code& ec) {
    auto& sock = c.ws.next_layer();
    while (true) {
      // Enough bytes for the frame header, then for the whole frame.
      size_t header = 0;
      uint64_t len = 0;
      while (true) {
        const auto* p = static_cast<const unsigned char*>(c.buf.data().data());
        const size_t have = c.buf.size();
        // Grows in stages: two bytes tell the header's size, the full header tells the payload's
        // length. For a length field of 126 followed by 0x01 0x2c, header is 4, len is 300 and
        // need is 304.
        uint64_t need = 2;
        if (have >= 2) {
          header = 2 + ((p[1] & 0x7f) == 126 ? 2 : 0) + ((p[1] & 0x7f) == 127 ? 8 : 0) +
                   ((p[1] & 0x80) ? 4 : 0);
          need = header;
          if (have >= header) {
            len = p[1] & 0x7f;
            if (len == 126) len = (uint64_t{p[2]} << 8) | p[3];
            if (len == 127) {
              len = 0;
              for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
            }
            need = header + len;
            if (have >= need) break;
          }
        }
        // Compared before the buffer is enlarged, so the announced size is checked against 64 MiB
        // (64 << 20 = 67108864 bytes) before memory is set aside for it.
        if (need > (64u << 20)) {
          ec = websocket::error::buffer_overflow;
          co_return std::string_view();
        }
        // Asks for at least 4096 bytes so that one read can take in many small frames; those after
        // the current one stay in the buffer for later calls.
        auto [rec, n] =
            co_await sock.async_read_some(c.buf.prepare(std::max<size_t>(4096, need - have)), tok);
        if (rec) {
          ec = rec;
          co_return std::string_view();
        }
        c.buf.commit(n);
      }
      // Fetched again after the loop, because preparing the buffer may have moved its contents.
      const auto* p = static_cast<const unsigned char*>(c.buf.data().data());
      const bool fin = (p[0] & 0x80) != 0;
      const bool rsv1 = (p[0] & 0x40) != 0;
      const uint8_t op = p[0] & 0x0f;
      if (p[1] & 0x80) {  // a masked frame from a server
        ec = websocket::error::bad_masked_frame;
        co_return std::string_view();
      }
      const std::string_view body(reinterpret_cast<const char*>(p) + header, len);
      if (op == 0x9) {  // ping: its pong goes out with the next batch
        // The pong repeats the ping's body, which is copied before consume gives up those bytes.
        // 0x8a is the FIN bit with opcode 10.
        appendFrame(c, body, c.ctrl, 0x8a);
        if (!c.writing) {
          c.writing = true;
          asio::co_spawn(io, drain(c.shared_from_this()), asio::detached);
        }
        c.buf.consume(header + len);
        continue;
      }
      if (op == 0xa) {
        c.buf.consume(header + len);
        continue;
      }
      if (op == 0x8) {
        ec = websocket::error::closed;
        co_return std::string_view();
      }
      // Control frames were handled above, so they may arrive between the fragments of a message
      // without disturbing what has been collected.
      if (op == 0x0 || !fin) {  // a fragment: kept until the last one
        if (op != 0x0) {
          c.fragment.clear();
          // The compression bit stands on the first fragment only, so it is remembered until the
          // last one arrives.
          c.fragmentCompressed = rsv1;
        }
        c.fragment.append(body);
        c.buf.consume(header + len);
        if (!fin) continue;
        // The returned view may point into the message, so the text moves to the worker's own
        // buffer before the fragment is cleared for the next one.
        message.swap(c.fragment);
        c.fragment.clear();
        co_return finish(c.fragmentCompressed, message, ec);
      }
      message.assign(body);
      c.buf.consume(header + len);
      co_return finish(rsv1, message, ec);
    }
  }

  // Returns a view of `m` itself or of `inflated`, both of which the next message overwrites. It
  // never suspends, so two clients cannot mix their data in the shared stream.
  std::string_view finish(bool compressed, const std::string& m, error_code& ec) {
    if (!compressed) return m;
    ++compressedIn;
    // No context is kept: every message is a stream of its own, ended by the flush's tail.
    inflateReset(&zs);
    static constexpr unsigned char tail[4] = {0x00, 0x00, 0xff, 0xff};
    // A first guess at the output size: 100 compressed bytes get 656. The buffer never shrinks, so
    // later messages mostly reuse it.
    if (inflated.size() < 4 * m.size() + 256) inflated.resize(4 * m.size() + 256);
    size_t have = 0;
    // The payload and the tail are fed as two inputs, which avoids copying the message just to
    // append four bytes.
    for (int part = 0; part < 2; ++part) {
      zs.next_in = part == 0 ? reinterpret_cast<Bytef*>(const_cast<char*>(m.data()))
                             : const_cast<Bytef*>(tail);
      zs.avail_in = part == 0 ? static_cast<uInt>(m.size()) : 4u;
      while (true) {
        // The output filled up, so the buffer doubles and inflate continues behind the `have`
        // bytes already produced; its pointer is set again each time because resizing can move the
        // data.
        if (have == inflated.size()) inflated.resize(2 * inflated.size());
        zs.next_out = reinterpret_cast<Bytef*>(inflated.data() + have);
        zs.avail_out = static_cast<uInt>(inflated.size() - have);
        const int r = inflate(&zs, Z_SYNC_FLUSH);
        have = inflated.size() - zs.avail_out;
        // Done with this part once its input is in and the output did not fill up.
        if (r == Z_STREAM_END || (zs.avail_in == 0 && zs.avail_out > 0)) break;
        // Reached when the last output filled the buffer exactly: another call with fresh room has
        // nothing left to do and reports no progress, which is no error here.
        if (r == Z_BUF_ERROR && zs.avail_in == 0) break;
        if (r != Z_OK && !(r == Z_BUF_ERROR && zs.avail_out == 0)) {
          ec = websocket::error::bad_frame_payload;
          return std::string_view();
        }
      }
    }
    return std::string_view(inflated.data(), have);
  }

  asio::awaitable<std::string> openMany(std::string host, int port, int n, int base, int count,
                                        int conc) {
    int next = 0, opened = 0, failed = 0;
    auto one = [&]() -> asio::awaitable<void> {
      while (next < n) {
        // Taken and advanced without a suspension in between, so no two of the coroutines open the
        // same index.
        int i = next++;
        auto c = std::make_shared<Client>(io);
        // Spreads clients over the channels in turn: base 900 and count 3 give 900, 901, 902, 900.
        // The count must not be zero.
        if (co_await openClient(*c, host, port, base + i % count)) {
          ++opened;
          clients.push_back(c);
          asio::co_spawn(io, readLoop(c), asio::detached);
        } else {
          ++failed;
        }
      }
    };
    int running = std::max(1, std::min(conc, n));
    int done = 0;
    for (int k = 0; k < running; ++k) {
      // The coroutines and this handler refer to local variables of openMany, so it may return
      // only after all have ended. The handler also counts one that ended by an exception, so the
      // wait below does not hang on it.
      asio::co_spawn(io, one(), [&](std::exception_ptr) { ++done; });
    }
    asio::steady_timer t(io);
    while (done < running) {
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(tok);
    }
    co_return "ok " + std::to_string(opened) + " " + std::to_string(failed);
  }

  asio::awaitable<std::string> openSender(std::string host, int port, int channel, int nlanes) {
    senderChannel = channel;
    senderHost = host;
    if (cfg.proto == Proto::nchan) {
      tcp::endpoint ep(asio::ip::make_address(host), static_cast<uint16_t>(port));
      for (int i = 0; i < nlanes; ++i) {
        auto l = std::make_unique<Lane>(io);
        if (connectSocket(l->sock)) co_return "error socket";
        auto [ec] = co_await l->sock.async_connect(ep, tok);
        if (ec) co_return "error connect " + ec.message();
        l->sock.set_option(tcp::no_delay(true));
        lanes.push_back(std::move(l));
      }
      co_return "ok";
    }
    sender = std::make_shared<Client>(io);
    if (!co_await openClient(*sender, host, port, channel)) {
      sender.reset();
      co_return "error sender";
    }
    // Its reads keep pings answered; it receives nothing else of interest. A server pings it
    // only after long silence, never while a step's batches are being written.
    sender->rawFrames = true;
    asio::co_spawn(io, readLoop(sender), asio::detached);
    co_return "ok";
  }

  // Messages go round the sender's spread of channels in turn.
  std::string frameFor(uint64_t t, uint64_t k) {
    // With sender channel 900 and a spread of 3 the frames go to 900, 901, 902 and 900 again. The
    // counter is not reset by a new step, so the turn goes on where it stopped.
    const int offset = static_cast<int>(sentFrames++ % static_cast<uint64_t>(spread));
    const std::string name = ChannelName(cfg.proto, senderChannel + offset);
    if (cfg.proto == Proto::sio) return "42[\"message\",\"" + name + "\"," + payload(t, k) + "]";
    return "{\"type\":\"message\",\"channel\":\"" + name + "\",\"payload\":" + payload(t, k) + "}";
  }

  asio::awaitable<void> publish(Lane& l, uint64_t k) {
    l.busy = true;
    bhttp::request<bhttp::string_body> req(bhttp::verb::post,
                                           "/pub/" + ChannelName(cfg.proto, senderChannel), 11);
    req.set(bhttp::field::host, senderHost);
    req.set(bhttp::field::content_type, "application/json");
    // Stamped before the request is written, so the measured latency includes the HTTP publish
    // itself.
    req.body() = payload(nowNs(), k);
    req.prepare_payload();
    auto [ec, n] = co_await bhttp::async_write(l.sock, req, tok);
    if (!ec) {
      bhttp::response<bhttp::string_body> res;
      std::tie(ec, n) = co_await bhttp::async_read(l.sock, l.buf, res, tok);
      // A status of 300 or more counts as a publish error but leaves the connection usable; a
      // failed write or read marks the lane broken instead.
      if (!ec && res.result_int() >= 300) ++publishErrors;
    }
    if (ec) l.broken = true;
    l.busy = false;
  }

  // Sends `count` messages at `rate` per second, each stamped when it is handed to the socket.
  asio::awaitable<std::string> sendPaced(double rate, uint64_t count, uint64_t k) {
    asio::steady_timer t(io);
    const uint64_t start = nowNs();
    uint64_t sent = 0;
    publishErrors = 0;
    // Bounded in time too: three times the step's length and five seconds more.
    const uint64_t giveUp =
        start + static_cast<uint64_t>(3e9 * static_cast<double>(count) / rate) + 5000000000ull;
    while (sent < count) {
      // Due times are counted from the start, so a delay does not shift the later ones: at 500 a
      // second message 250 is due after 500 ms. A sender that has fallen behind sends without
      // sleeping until it has caught up.
      uint64_t due = start + static_cast<uint64_t>(static_cast<double>(sent) * 1e9 / rate);
      uint64_t now = nowNs();
      if (now > giveUp) co_return "error sender stalled after " + std::to_string(sent);
      // Within 20 microseconds of the due time the message goes out at once, as a sleep that short
      // would tend to overshoot.
      if (due > now + 20000) {
        t.expires_after(std::chrono::nanoseconds(due - now));
        co_await t.async_wait(tok);
        continue;
      }
      if (cfg.proto == Proto::nchan) {
        Lane* free = nullptr;
        for (auto& l : lanes) {
          if (!l->busy && !l->broken) {
            free = l.get();
            break;
          }
        }
        // No idle lane means waiting for a response, unless every lane is broken and none can
        // become free again.
        if (free == nullptr) {
          bool allBroken = true;
          for (auto& l : lanes) allBroken = allBroken && l->broken;
          if (allBroken) co_return "error every publisher connection failed";
          t.expires_after(std::chrono::microseconds(20));
          co_await t.async_wait(tok);
          continue;
        }
        asio::co_spawn(io, publish(*free, k), asio::detached);
        ++sent;
        continue;
      }
      if (!sender || !sender->open) co_return "error sender closed";
      // Hold back while the socket does not take our frames: that is the system pushing back.
      if (sender->outq.size() >= 64) {
        t.expires_after(std::chrono::microseconds(20));
        co_await t.async_wait(tok);
        continue;
      }
      // The time is taken after the wait above, so being held back lowers the achieved rate and
      // does not count as latency.
      queueWrite(sender, frameFor(nowNs(), k));
      ++sent;
    }
    // Wait for what is still queued or in flight.
    for (int i = 0; i < 2000; ++i) {
      // Waits up to 2000 turns of 1 ms, then reports even if something is still unfinished.
      bool busy = sender ? sender->writing : false;
      for (auto& l : lanes) busy = busy || l->busy;
      if (!busy) break;
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(tok);
    }
    // Includes the wait for the last writes, so the conductor's rate reflects when the messages
    // had left, not when they were queued.
    uint64_t elapsed = nowNs() - start;
    co_return "sent " + std::to_string(sent) + " " + std::to_string(elapsed) + " " +
        std::to_string(publishErrors);
  }

  // Connect plus subscribe at `rate` per second for `ms`; each is closed once confirmed.
  // Shared by a churn step with its connections: those still in progress when the step's
  // report goes out outlive the step's frame.
  struct ChurnTally {
    Hist lat;
    // `inflight` counts connections that have started and not yet finished; churn uses it as a
    // limit and to know when to stop waiting.
    uint64_t ok = 0, err = 0, inflight = 0;
  };
  // One connection of a churn step: open, subscribe, confirmed within 5 s, closed. Its
  // arguments are copies in its own frame.
  asio::awaitable<void> churnOne(std::shared_ptr<ChurnTally> tally, std::string host, int port,
                                 int channel) {
    ++tally->inflight;
    auto c = std::make_shared<Client>(io);
    asio::steady_timer limit(io, std::chrono::seconds(5));
    auto timedOut = std::make_shared<bool>(false);
    // The handler also runs after a cancel, possibly when churnOne's frame is gone, so it owns its
    // flag and client by shared pointer. Closing the socket makes the pending operation in
    // openClient fail, which ends the attempt.
    limit.async_wait([timedOut, c](error_code e) {
      if (!e) {
        *timedOut = true;
        error_code ignored;
        c->ws.next_layer().close(ignored);
      }
    });
    uint64_t t0 = nowNs();
    bool good = co_await openClient(*c, host, port, channel);
    limit.cancel();
    // The flag is checked as well because the limit may have struck just as the last confirmation
    // was being handled.
    if (good && !*timedOut) {
      tally->lat.Record(nowNs() - t0);
      ++tally->ok;
    } else {
      ++tally->err;
    }
    error_code ec;
    c->ws.next_layer().close(ec);
    --tally->inflight;
  }

  asio::awaitable<std::string> churn(std::string host, int port, int channel, double rate,
                                     uint64_t ms) {
    auto tally = std::make_shared<ChurnTally>();
    uint64_t launched = 0;
    const uint64_t start = nowNs();
    // 200 a second for 5000 ms makes 1000 connections.
    const uint64_t total = static_cast<uint64_t>(rate * static_cast<double>(ms) / 1000.0);
    constexpr uint64_t maxInflight = 4000;
    asio::steady_timer t(io);
    while (launched < total) {
      uint64_t due = start + static_cast<uint64_t>(static_cast<double>(launched) * 1e9 / rate);
      uint64_t now = nowNs();
      if (due > now + 20000) {
        t.expires_after(std::chrono::nanoseconds(due - now));
        co_await t.async_wait(tok);
        continue;
      }
      // Counted before the limit is checked, so a skipped connection still uses up its place in
      // the schedule and shows as an error rather than being tried later.
      ++launched;
      if (tally->inflight >= maxInflight) {
        ++tally->err;  // the system is not keeping up
        continue;
      }
      asio::co_spawn(io, churnOne(tally, host, port, channel), asio::detached);
    }
    uint64_t launchedNs = nowNs() - start;
    // Up to 700 waits of 10 ms, about 7 s, which leaves room for the 5 s limit of a connection
    // launched at the very end.
    for (int i = 0; i < 700 && tally->inflight > 0; ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(tok);
    }
    std::ostringstream out;
    // Connections still in progress are reported as errors. The time given covers the launching
    // only, not the wait after it.
    out << "churn " << tally->ok << ' ' << tally->err + tally->inflight << ' ' << launchedNs << ' '
        << tally->lat.Encode();
    co_return out.str();
  }

  const WorkerConfig cfg;
  // Declared before `ctl`, which is constructed with it; members are initialised in this order
  // whatever the constructor's list says. The hint of 1 says that a single thread runs it.
  asio::io_context io{1};
  asio::posix::stream_descriptor ctl;
  // A client stays listed after its connection ends, until closeall; its `open` flag tells whether
  // it still counts.
  std::vector<ClientPtr> clients;
  ClientPtr sender;
  std::vector<std::unique_ptr<Lane>> lanes;
  int senderChannel = 0;
  int spread = 1;  // channels per client, ours and ws only
  uint64_t sentFrames = 0;
  std::string senderHost;
  int failures = 0;
  uint64_t step = 0, got = 0, late = 0, dropped = 0, publishErrors = 0;
  // Running totals that a new step does not reset, unlike `got` and `late`.
  uint64_t messagesIn = 0, compressedIn = 0;
  Hist hist;
  // One stream for all clients, set up only with compression configured; finish resets it before
  // each message.
  z_stream zs{};
  std::string message, inflated;  // scratch of readRaw, one message at a time
};

}  // namespace

// Turns an exception from setup or from the control coroutine into a line on stderr and exit
// status 1.
int RunWorker(const WorkerConfig& cfg, int fd) {
  try {
    Worker w(cfg, fd);
    return w.Run();
  } catch (const std::exception& e) {
    std::cerr << "worker " << cfg.index << ": " << e.what() << "\n";
    return 1;
  }
}

}  // namespace load
