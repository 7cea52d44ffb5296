// A small HTTP/1.1 server on the process's io_context: one coroutine per connection, on its own
// strand, with keep-alive and optional time-outs for reading requests; the router is its only
// handler. The io_context is
// run by the caller's threads; Serve and Shutdown block and must not run on one of them.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/core/error.h"
#include "internal/http/handler.h"
#include "internal/http/router.h"

namespace http {

// What Serve returns once Shutdown has been called.
extern const core::Error ErrServerClosed;  // "server closed"

// What a client may take before its request is handed to a handler. A request beyond a limit
// is answered 400 "bad request"; a client too slow for a time-out is disconnected without an
// answer. Zero time-outs mean none. A connection taken over by Hijack is no longer bound by
// any of these.
struct ServerOptions {
  size_t headerLimit = 16 * 1024;
  size_t bodyLimit = 1024 * 1024;
  // From the connection's accept (the first request) or the first byte of a later request,
  // until its head and body are in.
  std::chrono::milliseconds requestTimeout{0};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idleTimeout{0};
};

class HttpServer {
 public:
  HttpServer(boost::asio::io_context& io, Router router);
  // Connections are spread over `connIos` in turn (each typically run by one thread of its
  // own, so that work handed to a connection wakes at most that thread); the accept loop runs
  // on `io`.
  HttpServer(boost::asio::io_context& io, Router router,
             std::vector<boost::asio::io_context*> connIos, ServerOptions options = {});
  // Shutdown must have returned before the server is destroyed, if Serve ran.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listener on "host:port" (port 0 picks a free one). Fails when it cannot listen.
  core::Status Listen(std::string_view addr);
  // The port listened on, once Listen has succeeded.
  uint16_t Port() const { return port; }
  // Accepts and serves connections until Shutdown; then returns ErrServerClosed.
  core::Status Serve();
  // Listen, then Serve.
  core::Status ListenAndServe(std::string_view addr);

  // Closes the listener and the idle connections, lets requests in progress finish (their
  // connections are closed after the response) and returns when they have. Connections taken
  // over by Hijack are not waited for.
  void Shutdown();

 private:
  friend class ResponseWriter;
  // What became of a connection after a request.
  enum class Outcome { keepAlive, closed, malformed, hijacked };
  boost::asio::awaitable<void> acceptLoop();
  // Starts serving an accepted connection; false once Shutdown has begun.
  bool take(boost::asio::ip::tcp::socket sock);
  // Out of descriptors: the spare one makes room to take the oldest waiting connection off
  // the listen queue and close it at once, rather than leaving every client there to time
  // out; false when even that failed.
  bool refuseOne();
  // The io_context of the next connection, in turn.
  boost::asio::io_context& nextConnIo();
  boost::asio::awaitable<void> serveConn(std::shared_ptr<Session> s);
  boost::asio::awaitable<Outcome> readRequest(Session& s, std::optional<Request>& out);
  boost::asio::awaitable<Outcome> serveRequest(std::shared_ptr<Session>& s);
  boost::asio::awaitable<void> writeDefault(ResponseWriter& w, bool failed);
  boost::asio::awaitable<void> refuseMalformed(Session& s);
  void untrack(const std::shared_ptr<Session>& s);
  bool closing() const;

  boost::asio::io_context& io;
  const std::vector<boost::asio::io_context*> connIos;
  std::atomic<size_t> nextIo{0};
  const Router router;
  const ServerOptions options;
  // Used only on the strand once Serve has begun.
  boost::asio::strand<boost::asio::io_context::executor_type> strand;
  boost::asio::ip::tcp::acceptor acceptor;
  uint16_t port = 0;
  int spareFd = -1;  // on the strand: held for refuseOne

  mutable std::mutex mu;
  std::condition_variable cv;
  bool shuttingDown = false;                              // guarded by mu
  bool accepting = false;                                 // guarded by mu: the loop runs
  std::unordered_set<std::shared_ptr<Session>> sessions;  // guarded by mu; not hijacked ones
};

}  // namespace http
