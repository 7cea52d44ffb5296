#include "internal/http/server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <exception>
#include <optional>
#include <vector>

#include "internal/core/log.h"

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto awaitable = asio::as_tuple(asio::use_awaitable);

using namespace std::chrono_literals;

const core::Error ErrServerClosed("server closed");

namespace {

bool isMalformed(const error_code& ec) {
  static const auto& httpErrors =
      beasthttp::make_error_code(beasthttp::error::bad_target).category();
  // A clean or half-sent end of input is the client leaving, not a malformed request.
  return ec.category() == httpErrors && ec != beasthttp::error::end_of_stream &&
         ec != beasthttp::error::partial_message;
}

core::Result<tcp::endpoint> parseAddr(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos)
    return core::Fail("missing port in address " + std::string(addr));
  std::string host(addr.substr(0, colon));
  std::string_view portText = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto [end, err] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || err != std::errc() || end != portText.data() + portText.size() ||
      port > 65535) {
    return core::Fail("invalid port \"" + std::string(portText) + "\"");
  }
  error_code ec;
  auto ip = host.empty() ? asio::ip::address(asio::ip::address_v4::any())
                         : asio::ip::make_address(host, ec);
  if (ec) return core::Fail("invalid host \"" + host + "\"");
  return tcp::endpoint(ip, static_cast<uint16_t>(port));
}

}  // namespace

// One accepted connection. Everything but `ex` is used only on its strand.
struct Session {
  explicit Session(tcp::socket sock)
      : ex(sock.get_executor()), socket(std::move(sock)), timer(ex) {}
  const asio::any_io_executor ex;
  tcp::socket socket;
  boost::beast::flat_buffer buffer;
  bool idle = false;  // waiting for the next request: Shutdown may close it
  // The time-out of the wait or read in progress; `deadline` counts arms, so that a late
  // expiry of an earlier one does nothing.
  asio::steady_timer timer;
  uint64_t deadline = 0;
  bool armed = false;
};

namespace {

// Cancels what the connection is waiting for once `after` has passed, unless disarmed first.
void arm(const std::shared_ptr<Session>& s, std::chrono::milliseconds after) {
  if (after <= std::chrono::milliseconds::zero()) return;
  s->armed = true;
  const uint64_t mine = ++s->deadline;
  s->timer.expires_after(after);
  s->timer.async_wait([s, mine](error_code ec) {
    if (ec || !s->armed || s->deadline != mine) return;
    error_code ignored;
    s->socket.cancel(ignored);
  });
}

void disarm(Session& s) {
  if (!s.armed) return;
  s.armed = false;
  s.timer.cancel();
}

}  // namespace

Response PlainText(beasthttp::status status, std::string_view text) {
  Response res(status, 11);
  res.set(beasthttp::field::content_type, "text/plain; charset=utf-8");
  res.body().reserve(text.size() + 1);
  res.body().append(text).push_back('\n');
  return res;
}

ResponseWriter::ResponseWriter(HttpServer* server, std::shared_ptr<Session> session,
                               const RequestMessage& req)
    : server(server),
      session(std::move(session)),
      version(req.version()),
      head(req.method() == beasthttp::verb::head),
      keepAlive(req.keep_alive()) {}

asio::awaitable<void> ResponseWriter::Write(Response res) {
  if (written || hijacked) co_return;
  written = true;
  keepAlive = keepAlive && !server->closing();
  res.version(version);
  res.keep_alive(keepAlive);
  res.prepare_payload();
  error_code ec;
  if (head) {
    beasthttp::response_serializer<beasthttp::string_body> sr(res);
    std::tie(ec, std::ignore) =
        co_await beasthttp::async_write_header(session->socket, sr, awaitable);
  } else {
    std::tie(ec, std::ignore) = co_await beasthttp::async_write(session->socket, res, awaitable);
  }
  if (ec) failed = true;
}

tcp::socket ResponseWriter::Hijack(std::string* early) {
  hijacked = true;
  if (early != nullptr) {
    const auto rest = session->buffer.cdata();
    early->append(static_cast<const char*>(rest.data()), rest.size());
  }
  // The new owner keeps the connection for its whole life; free what served the request.
  session->buffer.clear();
  session->buffer.shrink_to_fit();
  server->untrack(session);
  return std::move(session->socket);
}

HttpServer::HttpServer(asio::io_context& io, Router router)
    : HttpServer(io, std::move(router), {&io}) {}

HttpServer::HttpServer(asio::io_context& io, Router router, std::vector<asio::io_context*> connIos,
                       ServerOptions options)
    : io(io),
      connIos(connIos.empty() ? std::vector<asio::io_context*>{&io} : std::move(connIos)),
      router(std::move(router)),
      options(options),
      strand(asio::make_strand(io)),
      acceptor(strand) {}

HttpServer::~HttpServer() {
  if (spareFd >= 0) ::close(spareFd);
}

bool HttpServer::closing() const {
  std::lock_guard lock(mu);
  return shuttingDown;
}

core::Status HttpServer::Listen(std::string_view addr) {
  auto ep = parseAddr(addr);
  if (!ep) return core::Fail(ep.error(), "cannot listen on " + std::string(addr));
  error_code ec;
  auto fail = [&](const error_code& e) {
    error_code ignored;
    acceptor.close(ignored);
    return core::Fail("cannot listen on " + std::string(addr) + ": " + e.message());
  };
  if (acceptor.open(ep->protocol(), ec); ec) return fail(ec);
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) return fail(ec);
  if (acceptor.bind(*ep, ec); ec) return fail(ec);
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail(ec);
  // The loop takes what the queue holds without waiting.
  if (acceptor.non_blocking(true, ec); ec) return fail(ec);
  port = acceptor.local_endpoint(ec).port();
  if (spareFd < 0) spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return {};
}

core::Status HttpServer::Serve() {
  std::unique_lock lock(mu);
  if (shuttingDown) return core::Fail(ErrServerClosed);
  if (!acceptor.is_open()) return core::Fail("server is not listening");
  accepting = true;
  asio::co_spawn(strand, acceptLoop(), asio::detached);
  cv.wait(lock, [&] { return shuttingDown; });
  return core::Fail(ErrServerClosed);
}

core::Status HttpServer::ListenAndServe(std::string_view addr) {
  if (auto ok = Listen(addr); !ok) return ok;
  return Serve();
}

void HttpServer::Shutdown() {
  std::vector<std::shared_ptr<Session>> idleCandidates;
  {
    std::lock_guard lock(mu);
    shuttingDown = true;
    idleCandidates.assign(sessions.begin(), sessions.end());
    if (accepting) {
      asio::post(strand, [this] {
        error_code ec;
        acceptor.close(ec);
      });
    } else {
      error_code ec;
      acceptor.close(ec);
    }
  }
  cv.notify_all();
  // Busy connections see the flag once their response is out and close themselves.
  for (auto& s : idleCandidates) {
    asio::post(s->ex, [s] {
      error_code ec;
      if (s->idle) s->socket.cancel(ec);
    });
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return sessions.empty() && !accepting; });
}

void HttpServer::untrack(const std::shared_ptr<Session>& s) {
  {
    std::lock_guard lock(mu);
    sessions.erase(s);
  }
  cv.notify_all();
}

asio::io_context& HttpServer::nextConnIo() {
  return *connIos[nextIo.fetch_add(1, std::memory_order_relaxed) % connIos.size()];
}

bool HttpServer::refuseOne() {
  if (spareFd < 0) return false;
  ::close(spareFd);
  const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) ::close(fd);
  spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return fd >= 0;
}

bool HttpServer::take(tcp::socket sock) {
  auto s = std::make_shared<Session>(std::move(sock));
  {
    std::lock_guard lock(mu);
    if (shuttingDown) return false;
    sessions.insert(s);
  }
  asio::co_spawn(s->ex, serveConn(s), asio::detached);
  return true;
}

asio::awaitable<void> HttpServer::acceptLoop() {
  // Connections taken per wake-up beyond the first, without a trip through this thread's
  // queue for each: a burst leaves the listen queue before it overflows (an overflow costs
  // the client a SYN retry a second or more later).
  constexpr int burst = 256;
  auto backoff = std::chrono::milliseconds(5);
  auto warnedAt = std::chrono::steady_clock::time_point();
  bool open = true;
  while (open) {
    tcp::socket sock(asio::make_strand(nextConnIo()));
    auto [ec] = co_await acceptor.async_accept(sock, awaitable);
    if (ec) {
      if (closing() || !acceptor.is_open()) break;
      // Once a second at most: out of descriptors, every waiting client meets it.
      if (const auto now = std::chrono::steady_clock::now(); now - warnedAt >= 1s) {
        warnedAt = now;
        core::log::Warn("http accept failed", {{"error", ec.message()}});
      }
      const bool outOfFiles = ec == asio::error::no_descriptors ||
                              ec == error_code(ENFILE, asio::error::get_system_category());
      if (outOfFiles && refuseOne()) continue;
      // Waiting lets connections finish.
      asio::steady_timer pause(strand, backoff);
      co_await pause.async_wait(awaitable);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    open = take(std::move(sock));
    for (int i = 0; open && i < burst; ++i) {
      tcp::socket more(asio::make_strand(nextConnIo()));
      error_code aec;
      // Non-blocking: would_block once the queue is empty; any other failure the next
      // asynchronous accept meets again and reports.
      acceptor.accept(more, aec);
      if (aec) break;
      open = take(std::move(more));
    }
  }
  {
    std::lock_guard lock(mu);
    accepting = false;
  }
  cv.notify_all();
}

// A handler that hijacks the connection ends this coroutine; the work of reading and answering
// lives in coroutines of its own, so their frames are gone even while a handler runs long.
asio::awaitable<void> HttpServer::serveConn(std::shared_ptr<Session> s) {
  Outcome outcome = Outcome::closed;
  // The first request's time runs from the accept: a client that connects and sends nothing
  // holds a descriptor no longer than one that sends half a head.
  bool first = true;
  arm(s, options.requestTimeout);
  while (true) {
    if (s->buffer.size() == 0) {
      if (closing()) break;
      if (!first) arm(s, options.idleTimeout);
      s->idle = true;
      auto [ec] = co_await s->socket.async_wait(tcp::socket::wait_read, awaitable);
      s->idle = false;
      if (ec || closing()) break;
    }
    if (!first) arm(s, options.requestTimeout);
    first = false;
    outcome = co_await serveRequest(s);
    // The connection belongs to the handler now; so does everything about it.
    if (outcome == Outcome::hijacked) co_return;
    if (outcome != Outcome::keepAlive) break;
  }
  disarm(*s);
  if (outcome == Outcome::malformed) co_await refuseMalformed(*s);
  error_code ec;
  s->socket.shutdown(tcp::socket::shutdown_send, ec);
  s->socket.close(ec);
  untrack(s);
}

asio::awaitable<HttpServer::Outcome> HttpServer::readRequest(Session& s,
                                                             std::optional<Request>& out) {
  beasthttp::request_parser<beasthttp::string_body> parser;
  parser.header_limit(options.headerLimit);
  parser.body_limit(options.bodyLimit);
  auto [ec, n] = co_await beasthttp::async_read_header(s.socket, s.buffer, parser, awaitable);
  if (!ec && !parser.is_done()) {
    if (boost::beast::iequals(parser.get()[beasthttp::field::expect], "100-continue")) {
      beasthttp::response<beasthttp::empty_body> cont(beasthttp::status::continue_, 11);
      std::tie(ec, n) = co_await beasthttp::async_write(s.socket, cont, awaitable);
    }
    if (!ec)
      std::tie(ec, n) = co_await beasthttp::async_read(s.socket, s.buffer, parser, awaitable);
  }
  if (ec) co_return isMalformed(ec) ? Outcome::malformed : Outcome::closed;
  RequestMessage msg = parser.release();
  // HTTP/1.1 makes Host mandatory.
  if (msg.version() >= 11 && msg.count(beasthttp::field::host) != 1) co_return Outcome::malformed;
  auto url = boost::urls::parse_uri_reference(msg.target());
  if (!url) co_return Outcome::malformed;
  boost::urls::url target(*url);  // before msg moves: the view points into it
  out.emplace(Request{std::move(msg), std::move(target), core::Context::Background()});
  co_return Outcome::keepAlive;
}

asio::awaitable<HttpServer::Outcome> HttpServer::serveRequest(std::shared_ptr<Session>& s) {
  std::optional<Request> r;
  auto read = co_await readRequest(*s, r);
  // In, or given up on: from here the handler's own rules hold, an upgrade's included.
  disarm(*s);
  if (read != Outcome::keepAlive) co_return read;
  core::CancelFunc cancel;
  std::tie(r->ctx, cancel) = core::WithCancel(core::Context::Background());
  ResponseWriter w(this, s, r->msg);
  bool failed = false;
  try {
    co_await router.Serve(w, *r);
  } catch (const std::exception& e) {
    core::log::Error("http handler failed", {{"error", e.what()}});
    failed = true;
  }
  cancel();
  if (w.hijacked) co_return Outcome::hijacked;
  if (!w.Written()) co_await writeDefault(w, failed);
  co_return w.failed || !w.keepAlive ? Outcome::closed : Outcome::keepAlive;
}

asio::awaitable<void> HttpServer::writeDefault(ResponseWriter& w, bool failed) {
  Response res(beasthttp::status::ok, 11);
  if (failed) res = PlainText(beasthttp::status::internal_server_error, "internal error");
  co_await w.Write(std::move(res));
}

asio::awaitable<void> HttpServer::refuseMalformed(Session& s) {
  Response res = PlainText(beasthttp::status::bad_request, "bad request");
  res.keep_alive(false);
  res.prepare_payload();
  co_await beasthttp::async_write(s.socket, res, awaitable);
  // Unread input at close would reset the connection and could destroy the answer before the
  // client has read it: stop sending, then drain for a moment.
  error_code ec;
  s.socket.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer linger(s.ex, std::chrono::seconds(1));
  linger.async_wait([&s](error_code e) {
    error_code ignored;
    if (!e) s.socket.cancel(ignored);
  });
  char discard[512];
  for (size_t total = 0; total < 64 * 1024;) {
    auto [rec, n] = co_await s.socket.async_read_some(asio::buffer(discard), awaitable);
    if (rec) break;
    total += n;
  }
  linger.cancel();
}

}  // namespace http
