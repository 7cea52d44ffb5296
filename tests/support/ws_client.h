// A WebSocket client for tests, on its own io_context: every read has a time limit, and a read
// that timed out stays pending, so no frame is lost or torn.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace testsupport {

using namespace std::chrono_literals;

class WsClient {
 public:
  // Opens ws://host:port<target>; throws std::runtime_error when the handshake fails (its
  // text holds the HTTP status).
  WsClient(const std::string& host, int port, const std::string& target,
           const std::map<std::string, std::string>& headers = {});
  ~WsClient();

  void Send(const std::string& text);
  void SendBinary(const std::string& data);
  // The next message, or nothing when none arrived in time or the connection ended.
  std::optional<std::string> Read(std::chrono::milliseconds timeout = 5s);
  // The next message as JSON (an object), or nothing.
  std::optional<boost::json::object> ReadJson(std::chrono::milliseconds timeout = 5s);
  // Skips messages until one of this "type" arrives.
  std::optional<boost::json::object> ReadType(const std::string& type,
                                              std::chrono::milliseconds timeout = 5s);
  // Whether a message arrives within `timeout` (which then is consumed).
  bool Quiet(std::chrono::milliseconds timeout = 300ms) { return !Read(timeout).has_value(); }

  // After the peer closed: its close code and reason; nothing while open.
  bool Closed() const { return closed; }
  int CloseCode() const;
  std::string CloseReason() const;
  // Waits until the connection has ended.
  bool WaitClosed(std::chrono::milliseconds timeout = 10s);
  void Close(int code = 1000);
  // Ends the TCP connection with a reset, no close frame, as soon as what was written is on
  // its way.
  void Abort();

  // The response headers of the handshake, for checking negotiated extensions.
  std::string ResponseHeader(const std::string& name) const;

 private:
  void startRead();
  boost::asio::io_context ioc;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws;
  boost::beast::flat_buffer buffer;
  std::deque<std::string> inbox;
  bool reading = false;
  bool closed = false;
  std::map<std::string, std::string> responseHeaders;
};

// One plain HTTP/1.1 request; the status and body of the answer.
struct HttpAnswer {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
};
HttpAnswer HttpRequest(const std::string& host, int port, const std::string& method,
                       const std::string& target,
                       const std::map<std::string, std::string>& headers = {});

}  // namespace testsupport
