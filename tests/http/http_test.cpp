// The HTTP server against real loopback sockets: routing answers, keep-alive, malformed input,
// and the shutdown rules (idle connections closed, requests in progress finished, hijacked
// connections left alone).
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/http/server.h"
#include "tests/support/process.h"

namespace {

namespace asio = boost::asio;
namespace bh = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using namespace std::string_literals;
using testsupport::Eventually;

// A raw HTTP client on its own io_context; every read gives up after a time limit.
class RawConn {
 public:
  // The connect overload without an error_code throws boost::system::system_error when nothing
  // accepts on the port. The shutdown tests rely on that throw to tell that the listener is gone.
  explicit RawConn(uint16_t port) : sock(io) {
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  // Blocks until all bytes are handed to the kernel and throws on error. Unlike the reads, it has
  // no time limit.
  void Write(const std::string& raw) { asio::write(sock, asio::buffer(raw)); }
  // The next response, or nothing when none came in time or the connection ended.
  std::optional<bh::response<bh::string_body>> Read(bool head = false) {
    // Bytes read past the end of one response stay in `buf`, so the next Read starts with them;
    // pipelined answers depend on this. A HEAD answer may announce a length without sending a
    // body, and without skip(true) the parser would wait for that body until the limit.
    bh::response_parser<bh::string_body> parser;
    parser.skip(head);
    if (!runFor([&](auto done) { bh::async_read(sock, buf, parser, done); })) return std::nullopt;
    return parser.release();
  }
  // Whatever bytes arrive next.
  std::string ReadRaw() {
    // Takes one chunk of at most 256 bytes straight off the socket, so anything an earlier Read
    // left in `buf` is not seen here. On time-out or end of input `got` is 0 and the result is an
    // empty string.
    char chunk[256];
    size_t got = 0;
    runFor([&](auto done) {
      sock.async_read_some(asio::buffer(chunk), [&, done](error_code ec, size_t n) {
        got = n;
        done(ec, n);
      });
    });
    return std::string(chunk, got);
  }
  // Whether the server closed the connection (rather than sending more, or nothing in time).
  bool AtEof() {
    // Leftover bytes in `buf` mean the server sent more than the last response, so the answer is
    // no without touching the socket.
    if (buf.size() > 0) return false;
    char c;
    // Stays a success code if a byte arrives and becomes operation_aborted after a time-out, so
    // neither counts as closed. A reset does count: TCP may send one instead of an orderly end
    // when a socket is closed with input still unread.
    error_code got;
    runFor([&](auto done) {
      sock.async_read_some(asio::buffer(&c, 1), [&, done](error_code ec, size_t n) {
        got = ec;
        done(ec, n);
      });
    });
    return got == asio::error::eof || got == asio::error::connection_reset;
  }

 private:
  // Starts one asynchronous operation and drives `io` on the calling thread until it completes or
  // 5 s pass. `start` receives the completion handler to hand on; the result is true only if the
  // operation finished in time and without error.
  template <class Start>
  bool runFor(Start start) {
    bool finished = false;
    error_code result;
    start([&](error_code ec, size_t) {
      finished = true;
      result = ec;
    });
    // An io_context that ran out of work stays stopped, and running it again would return at once.
    // The restart makes the second and later reads on a connection work.
    io.restart();
    io.run_for(5s);
    if (!finished) {
      error_code ignored;
      // The pending handler refers to locals of this call and of the caller, such as the parser or
      // the chunk. Cancelling and then running `io` dry makes the aborted handler finish before
      // those go out of scope.
      sock.cancel(ignored);
      io.restart();
      io.run();
      return false;
    }
    return !result;
  }
  // Declared before `sock`, which is built on it and must be destroyed before it.
  asio::io_context io;
  tcp::socket sock;
  boost::beast::flat_buffer buf;
};

// `extra` holds whole header lines, each with its own "\r\n", for example "Connection: close\r\n";
// the blank line that ends the head is added after it.
std::string Get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// Starts a server for each test on a port the system picks. Two threads run `io`, where the
// handlers execute, while a third sits in Serve. The atomics and the gate are how a test on the
// main thread follows and steers handlers running on the others.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http::Router router;
    // Writes no answer of its own; RouterAnswers expects the server to turn that into a 200 with
    // an empty body.
    router.Handle(
        "GET /health",
        [](http::ResponseWriter&, http::Request&) -> asio::awaitable<void> { co_return; });
    router.Handle("POST /echo",
                  [](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
                    co_await w.Write(http::PlainText(bh::status::ok, r.msg.body()));
                  });
    // The unreachable co_return makes this lambda a coroutine, so the exception comes out when the
    // handler is awaited and not from the plain call that creates it.
    router.Handle("GET /throw", [](http::ResponseWriter&, http::Request&) -> asio::awaitable<void> {
      throw std::runtime_error("handler bug");
      co_return;
    });
    router.Handle("GET /slow",
                  [this](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
                    // Set before waiting on the gate, so a test that sees the flag knows the
                    // request is in progress. With as_tuple, closing the gate arrives as an error
                    // value and not as an exception, and the handler goes on to answer.
                    slowEntered = true;
                    co_await slowGate.async_receive(asio::as_tuple(asio::use_awaitable));
                    co_await w.Write(http::PlainText(bh::status::ok, "done"));
                  });
    router.Handle(
        "GET /hijack", [this](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
          // From here the socket belongs to this coroutine and closes when it ends. The flag is
          // set before the 101 goes out, so a client that has read the 101 is certain to see it
          // true.
          tcp::socket s = w.Hijack();
          hijackedOpen = true;
          // Echo one chunk, then let the connection go.
          std::string hello =
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n";
          co_await asio::async_write(s, asio::buffer(hello), asio::as_tuple(asio::use_awaitable));
          char chunk[64];
          auto [ec, n] =
              co_await s.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
          if (!ec)
            co_await asio::async_write(s, asio::buffer(chunk, n),
                                       asio::as_tuple(asio::use_awaitable));
          hijackedOpen = false;
        });
    server = std::make_unique<http::HttpServer>(io, std::move(router));
    // Port 0 lets the system choose a free port, which Port() gives after a successful Listen.
    auto listening = server->Listen("127.0.0.1:0");
    ASSERT_TRUE(listening) << listening.error().Text();
    port = server->Port();
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    // Serve blocks until shutdown, hence its own thread. `serveClosed` is stored before
    // `serveReturned`, so whoever sees the second true can rely on the first.
    serving = std::thread([this] {
      auto result = server->Serve();
      serveClosed = !result && result.error().Is(http::ErrServerClosed);
      serveReturned = true;
    });
  }

  // The order matters. Closing the gate first releases a /slow handler that would otherwise hold
  // Shutdown. Serve's thread can be joined once Shutdown has made it return, and the `io` threads
  // are joined last, before the members they use are destroyed. Some tests have already called
  // Shutdown, so this may be the second call.
  void TearDown() override {
    slowGate.close();
    server->Shutdown();
    serving.join();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }

  // First member, therefore destroyed last, after the server, the work guard and the channel that
  // use it.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  std::unique_ptr<http::HttpServer> server;
  std::thread serving;
  uint16_t port = 0;
  std::atomic<bool> serveReturned{false};
  std::atomic<bool> serveClosed{false};
  std::atomic<bool> slowEntered{false};
  // Room for one message: /slow sets `slowEntered` before it starts to receive, and a token sent
  // in that gap is kept in the channel instead of being lost.
  asio::experimental::concurrent_channel<void(error_code)> slowGate{io, 1};
  std::atomic<bool> hijackedOpen{false};
};

// Matching ignores the query string but not a trailing slash, and a GET route also answers HEAD,
// which is why Allow names both. An empty `allow` stands for an absent header, since looking up a
// missing field gives an empty string.
TEST_F(HttpServerTest, RouterAnswers) {
  struct Case {
    std::string method, target;
    int status;
    std::string body, allow;
  };
  const Case cases[] = {
      {"GET", "/health", 200, "", ""},
      {"GET", "/health?probe=1", 200, "", ""},
      {"HEAD", "/health", 200, "", ""},
      {"POST", "/health", 405, "method not allowed\n", "GET, HEAD"},
      {"DELETE", "/health", 405, "method not allowed\n", "GET, HEAD"},
      {"GET", "/echo", 405, "method not allowed\n", "POST"},
      {"GET", "/nothing", 404, "not found\n", ""},
      {"GET", "/health/", 404, "not found\n", ""},
      {"GET", "/throw", 500, "internal error\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // A new connection for each case, so no answer can be affected by what the one before did to
    // its connection.
    RawConn conn(port);
    conn.Write(c.method + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto res = conn.Read(c.method == "HEAD");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), c.status);
    EXPECT_EQ(res->body(), c.body);
    EXPECT_EQ(std::string((*res)[bh::field::allow]), c.allow);
    if (c.status >= 400) {
      EXPECT_EQ((*res)[bh::field::content_type], "text/plain; charset=utf-8");
    } else {
      // Successful cases in the table all go to /health, whose handler writes nothing, so the
      // announced length is 0 for HEAD as well.
      EXPECT_EQ((*res)[bh::field::content_length], "0");
    }
  }
}

TEST_F(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  RawConn conn(port);
  for (int i = 0; i < 3; ++i) {
    conn.Write(Get("/health"));
    auto res = conn.Read();
    ASSERT_TRUE(res) << "request " << i;
    EXPECT_EQ(res->result_int(), 200);
    EXPECT_TRUE(res->keep_alive());
  }
  // Pipelined requests are answered in order.
  conn.Write(Get("/nothing") + Get("/health"));
  // Both answers may arrive in a single read; the second call then parses what the first left in
  // the connection's buffer.
  auto first = conn.Read();
  auto second = conn.Read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->result_int(), 404);
  EXPECT_EQ(second->result_int(), 200);

  conn.Write(Get("/health", "Connection: close\r\n"));
  auto last = conn.Read();
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->keep_alive());
  EXPECT_TRUE(conn.AtEof());

  // HTTP/1.0 closes after the answer unless the client asks otherwise, and it does not require a
  // Host header.
  RawConn old(port);
  old.Write("GET /health HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(old.Read());
  EXPECT_TRUE(old.AtEof());
}

// The body is held back until the interim 100 has been read, so the server has to send it on the
// head alone. The parser treats a 1xx answer as complete without a body, which lets the second
// Read find the real one.
TEST_F(HttpServerTest, BodyIsReadAfterContinue) {
  RawConn conn(port);
  conn.Write(
      "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nExpect: "
      "100-continue\r\n\r\n");
  auto interim = conn.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->result_int(), 100);
  conn.Write("hello");
  auto res = conn.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200);
  EXPECT_EQ(res->body(), "hello\n");
}

TEST_F(HttpServerTest, MalformedRequestsGet400AndTheConnectionCloses) {
  // Each entry breaks one rule: request line, missing or repeated Host, header without a colon,
  // oversized header, bad percent escape, non-numeric length, NUL in a value. The last needs the
  // `s` suffix, because a plain literal turned into a std::string would end at the NUL.
  const std::string cases[] = {
      "NOT A REQUEST\r\n\r\n",
      "GET /health HTTP/1.1\r\n\r\n",  // no Host
      "GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
      "GET /health HTTP/1.1\r\nHost: a\r\nno colon here\r\n\r\n",
      "GET /health HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(20000, 'x') + "\r\n\r\n",
      "GET /he%zzlth HTTP/1.1\r\nHost: a\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: nope\r\n\r\n",
      "GET /health HTTP/1.1\r\nHost: a\0b\r\n\r\n"s,
  };
  for (const auto& raw : cases) {
    // Cut to 60 characters so that the 20000-byte header does not fill the failure output.
    SCOPED_TRACE(raw.substr(0, 60));
    RawConn conn(port);
    conn.Write(raw);
    auto res = conn.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 400);
    EXPECT_EQ(res->body(), "bad request\n");
    EXPECT_TRUE(conn.AtEof());
  }
  // The server must still serve new connections after the whole series of bad ones.
  RawConn after(port);
  after.Write(Get("/health"));
  auto res = after.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200);
}

TEST_F(HttpServerTest, ShutdownClosesIdleConnectionsAndReturnsServerClosed) {
  RawConn idle(port);
  // One complete exchange first, so the connection is open and idle between requests when Shutdown
  // comes.
  idle.Write(Get("/health"));
  ASSERT_TRUE(idle.Read());

  server->Shutdown();
  EXPECT_TRUE(Eventually([&] { return serveReturned.load(); }));
  EXPECT_TRUE(serveClosed);
  EXPECT_TRUE(idle.AtEof());
  EXPECT_THROW(RawConn late(port), boost::system::system_error);
}

TEST_F(HttpServerTest, ShutdownWaitsForARequestInProgress) {
  RawConn busy(port);
  busy.Write(Get("/slow"));
  // Without this wait Shutdown could run before the request reaches its handler, and the test
  // would not exercise a request in progress.
  ASSERT_TRUE(Eventually([&] { return slowEntered.load(); }));

  std::atomic<bool> shutDown{false};
  // Shutdown blocks while /slow is parked, so it needs its own thread; the main thread has to stay
  // free to open the gate.
  std::thread stopper([&] {
    server->Shutdown();
    shutDown = true;
  });
  // The listener goes at once...
  EXPECT_TRUE(Eventually([&] {
    // A probe that still connects is dropped at once and tried again; only a refused connect, seen
    // as the constructor's exception, ends the wait.
    try {
      RawConn probe(port);
      return false;
    } catch (const boost::system::system_error&) {
      return true;
    }
  }));
  // ...but the request holds Shutdown until it has its answer.
  EXPECT_FALSE(shutDown);
  // A default error_code means success, so the handler wakes and answers as usual.
  slowGate.try_send(error_code{});
  auto res = busy.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "done\n");
  // Although the client asked for no close, an answer finished during shutdown must announce that
  // the connection ends.
  EXPECT_FALSE(res->keep_alive());
  EXPECT_TRUE(busy.AtEof());
  EXPECT_TRUE(Eventually([&] { return shutDown.load(); }));
  stopper.join();
}

TEST_F(HttpServerTest, ShutdownDoesNotWaitForHijackedConnections) {
  RawConn upgraded(port);
  upgraded.Write(Get("/hijack"));
  auto res = upgraded.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 101);
  ASSERT_TRUE(hijackedOpen);

  std::atomic<bool> shutDown{false};
  std::thread stopper([&] {
    server->Shutdown();
    shutDown = true;
  });
  // The handler is still waiting for input here, so Shutdown can only return if it leaves the
  // hijacked connection out of its count.
  EXPECT_TRUE(Eventually([&] { return shutDown.load(); }));
  stopper.join();

  // Still the handler's: it echoes.
  EXPECT_TRUE(hijackedOpen);
  upgraded.Write("ping");
  // Reading past `buf` is fine: the handler sends nothing between its 101 and the echo, so the
  // earlier Read had nothing extra to buffer.
  EXPECT_EQ(upgraded.ReadRaw(), "ping");
  EXPECT_TRUE(Eventually([&] { return !hijackedOpen.load(); }));
}

// Connections spread over several io_contexts: a burst taken at once is served in full, and the
// listening socket is closed at shutdown.
TEST(HttpServerAccept, ServesABurstAndClosesAtShutdown) {
  // Three contexts with one thread each. Every thread gets a raw pointer to its context, which
  // stays valid when the vector grows because only the unique_ptr moves.
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<asio::io_context*> connIos;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    ios.push_back(std::make_unique<asio::io_context>(1));
    connIos.push_back(ios.back().get());
    // Keeps run() from returning while a context has nothing to do yet.
    work.push_back(asio::make_work_guard(*ios.back()));
    threads.emplace_back([io = ios.back().get()] { io->run(); });
  }
  http::Router router;
  router.Handle("GET /health",
                [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
                  co_await w.Write(http::PlainText(bh::status::ok, "ok"));
                });
  // The first context is passed as the server's own and is also among the three passed for
  // connections.
  http::HttpServer server(*ios[0], std::move(router), connIos);
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  const uint16_t port = server.Port();
  std::atomic<bool> serveClosed{false};
  std::thread serving([&] {
    auto result = server.Serve();
    serveClosed = !result && result.error().Is(http::ErrServerClosed);
  });

  // A second server cannot take the port (no SO_REUSEPORT).
  {
    // This context is never run, so Listen has to report the conflict from the call itself.
    asio::io_context other;
    http::HttpServer rival(other, http::Router{});
    EXPECT_FALSE(rival.Listen("127.0.0.1:" + std::to_string(port)));
  }

  // Connected all at once, before any request: every one is answered.
  std::vector<std::unique_ptr<RawConn>> conns;
  // All 300 connections are opened before a single request is sent, so the server has to hold them
  // together while they are silent.
  for (int i = 0; i < 300; ++i) conns.push_back(std::make_unique<RawConn>(port));
  for (auto& c : conns) c->Write(Get("/health"));
  int answered = 0;
  for (auto& c : conns) {
    auto res = c->Read();
    if (res && res->result_int() == 200 && res->body() == "ok\n") ++answered;
  }
  EXPECT_EQ(answered, 300);
  conns.clear();

  server.Shutdown();
  serving.join();
  EXPECT_TRUE(serveClosed);
  // The listening socket is closed: nothing accepts any more.
  EXPECT_THROW(RawConn late(port), boost::system::system_error);
  // Dropping the guards lets each run() return once its remaining handlers are done; unlike the
  // fixture, nothing is stopped by force, so leftover work would make the joins hang.
  work.clear();
  for (auto& t : threads) t.join();
}

TEST(HttpServerListen, FailsWhenItCannotListen) {
  asio::io_context io;
  // Holds a listening port for the whole test, which makes the first address in the loop one that
  // is in use.
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string busy = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  for (const std::string& addr : {busy, std::string("127.0.0.1:nope"), std::string("127.0.0.1"),
                                  std::string("127.0.0.1:70000"), std::string("no-such-host:80")}) {
    SCOPED_TRACE(addr);
    http::HttpServer server(io, http::Router{});
    // This call would block if listening succeeded, so it must fail for every address: port in
    // use, port not a number, no port, port above 65535, unknown host.
    auto result = server.ListenAndServe(addr);
    ASSERT_FALSE(result);
    // Start-up failure must stay distinct from the error that marks an orderly shutdown, and its
    // text has to name the address.
    EXPECT_FALSE(result.error().Is(http::ErrServerClosed));
    EXPECT_NE(result.error().Text().find(addr), std::string::npos) << result.error().Text();
  }
}

}  // namespace
