// What a request handler sees: the request, a writer for its one response, and a way to take the
// connection over for a protocol upgrade. Handlers are coroutines on the connection's strand.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/url.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/core/context.h"

namespace http {

namespace beasthttp = boost::beast::http;

using RequestMessage = beasthttp::request<beasthttp::string_body>;
using Response = beasthttp::response<beasthttp::string_body>;

struct Request {
  RequestMessage msg;
  boost::urls::url url;  // the parsed request target
  core::Context ctx;     // cancelled once the handler has returned
};

class HttpServer;
struct Session;

class ResponseWriter {
 public:
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // Sends the response; Content-Length, the HTTP version and keep-alive are filled in, and a
  // HEAD request gets the header only. Only the first call writes.
  boost::asio::awaitable<void> Write(Response res);

  // Takes the connection out of the server for a protocol upgrade: from then on the server
  // neither reads, writes, closes nor waits for it. Only before anything has been written.
  // What the server had read past the request (a client may send its first frames right
  // behind it) is appended to `early`, or dropped without one.
  boost::asio::ip::tcp::socket Hijack(std::string* early = nullptr);

  bool Written() const { return written; }

 private:
  friend class HttpServer;
  ResponseWriter(HttpServer* server, std::shared_ptr<Session> session, const RequestMessage& req);

  HttpServer* server;
  std::shared_ptr<Session> session;
  unsigned version;
  bool head;
  bool keepAlive;
  bool written = false;
  bool failed = false;  // the write failed: the connection is not reused
  bool hijacked = false;
};

using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter& w, Request& r)>;

// A plain-text answer whose body is `text` and a line feed.
Response PlainText(beasthttp::status status, std::string_view text);

}  // namespace http
