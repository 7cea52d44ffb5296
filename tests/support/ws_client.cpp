/*
 * Gives tests a blocking WebSocket client and a one-shot HTTP request on top of Boost.Beast.
 * Writes are synchronous, while reads are asynchronous and advance only while Read runs the
 * io_context on the calling thread. Finished messages queue in inbox, and the closed flag, set by
 * a failed read, Close or Abort, stops further reads. ReadJson, ReadType and WaitClosed are all
 * built on Read, so a message taken by one of them is gone for the others.
 */
#include "tests/support/ws_client.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <boost/asio/connect.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

WsClient::WsClient(const std::string& host, int port, const std::string& target,
                   const std::map<std::string, std::string>& headers)
    : ws(ioc) {
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(host, std::to_string(port));
  beast::get_lowest_layer(ws).connect(results);
  // Each message leaves at once, so that what a test sent before an Abort has reached the peer.
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
  // The decorator runs while the handshake request is built, so it must be set before handshake.
  // It is stored in the stream and therefore captures a copy of the headers.
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (auto& [k, v] : headers) req.set(k, v);
  }));
  websocket::response_type res;
  beast::error_code ec;
  ws.handshake(res, host + ":" + std::to_string(port), target, ec);
  // The headers are copied before the error check, and the error code overload leaves a refusing
  // server's response in res, so the exception can name its status, such as 401.
  for (auto& f : res) responseHeaders[std::string(f.name_string())] = std::string(f.value());
  if (ec) {
    throw std::runtime_error("websocket handshake failed: " + std::to_string(res.result_int()) +
                             " " + ec.message());
  }
  // 16 * 1024 * 1024 is 16777216 bytes; a larger message fails the read and so marks the client as
  // closed.
  ws.read_message_max(16 * 1024 * 1024);
}

// No close frame is sent. A read still pending never runs its handler, which holds this, because
// nothing runs ioc any more.
WsClient::~WsClient() {
  beast::error_code ec;
  beast::get_lowest_layer(ws).socket().close(ec);
}

void WsClient::Send(const std::string& text) {
  ws.text(true);
  ws.write(boost::asio::buffer(text));
}

void WsClient::SendBinary(const std::string& data) {
  ws.binary(true);
  ws.write(boost::asio::buffer(data));
}

// A stream allows one pending read at a time, and that read owns buffer until it completes. The
// reading flag keeps a second Read from starting another after a time-out.
void WsClient::startRead() {
  if (reading || closed) return;
  reading = true;
  ws.async_read(buffer, [this](beast::error_code ec, size_t) {
    reading = false;
    if (ec) {
      closed = true;
      return;
    }
    inbox.push_back(beast::buffers_to_string(buffer.data()));
    // The next read appends to buffer, so without this the next message would begin with the text
    // of this one.
    buffer.consume(buffer.size());
  });
}

// Messages already queued are handed out even after the connection has ended. One handler run need
// not complete a message, hence the loop; on a time-out reading stays true and the next Read
// carries on with the same pending read.
std::optional<std::string> WsClient::Read(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (inbox.empty() && !closed) {
    startRead();
    // An io_context that ran out of work is stopped and would return at once without this.
    ioc.restart();
    ioc.run_one_until(until);
    if (std::chrono::steady_clock::now() >= until) break;
  }
  if (inbox.empty()) return std::nullopt;
  std::string out = std::move(inbox.front());
  inbox.pop_front();
  return out;
}

std::optional<boost::json::object> WsClient::ReadJson(std::chrono::milliseconds timeout) {
  auto text = Read(timeout);
  if (!text) return std::nullopt;
  boost::json::error_code ec;
  auto v = boost::json::parse(*text, ec);
  if (ec || !v.is_object()) throw std::runtime_error("not a JSON object: " + *text);
  return v.as_object();
}

// All the skipped messages share one time budget: with 5000 ms, an unwanted message after 1200 ms
// leaves 3800 ms for the next. A message that is not a JSON object throws from ReadJson.
std::optional<boost::json::object> WsClient::ReadType(const std::string& type,
                                                      std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    auto obj = ReadJson(left);
    if (!obj) return std::nullopt;
    if (auto* t = obj->if_contains("type"); t && t->is_string() && t->as_string() == type) {
      return obj;
    }
  }
}

// The end of the connection shows only as a failed read, so this keeps reading and drops the
// messages that arrive meanwhile.
bool WsClient::WaitClosed(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!closed && std::chrono::steady_clock::now() < until) {
    Read(std::chrono::duration_cast<std::chrono::milliseconds>(until -
                                                               std::chrono::steady_clock::now()));
  }
  return closed;
}

int WsClient::CloseCode() const { return closed ? ws.reason().code : 0; }
std::string WsClient::CloseReason() const {
  return closed ? std::string(ws.reason().reason.c_str()) : std::string();
}

// Errors are ignored and closed is set either way, so no new read starts afterwards.
void WsClient::Close(int code) {
  beast::error_code ec;
  ws.close(websocket::close_reason(static_cast<websocket::close_code>(code)), ec);
  closed = true;
}

void WsClient::Abort() {
  auto& sock = beast::get_lowest_layer(ws).socket();
  // What was written goes on the wire first (a congestion window can hold it back), so that it
  // reaches the peer before the reset does.
  const auto until = std::chrono::steady_clock::now() + 2s;
  int unsent = 0;
  // SIOCOUTQNSD counts bytes not yet sent, leaving out those sent but not acknowledged. If the
  // ioctl fails or 2 s pass, the reset goes out anyway.
  while (::ioctl(sock.native_handle(), SIOCOUTQNSD, &unsent) == 0 && unsent > 0 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100us);
  }
  beast::error_code ec;
  // Linger with a zero time makes close send a reset instead of the normal FIN, so it must be set
  // first.
  sock.set_option(boost::asio::socket_base::linger(true, 0), ec);
  sock.close(ec);
  closed = true;
}

// HTTP header names ignore case, while the map keeps them as the server spelled them.
std::string WsClient::ResponseHeader(const std::string& name) const {
  for (auto& [k, v] : responseHeaders) {
    if (beast::iequals(k, name)) return v;
  }
  return "";
}

HttpAnswer HttpRequest(const std::string& host, int port, const std::string& method,
                       const std::string& target,
                       const std::map<std::string, std::string>& headers) {
  boost::asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  tcp::resolver resolver(ioc);
  stream.connect(resolver.resolve(host, std::to_string(port)));
  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  req.set(http::field::host, host);
  // Set after Host, so the caller's headers can replace it.
  for (auto& [k, v] : headers) req.set(k, v);
  http::write(stream, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // An answer to HEAD may carry a Content-Length but has no body; without skip the read would wait
  // for bytes that never come.
  if (req.method() == http::verb::head) parser.skip(true);
  http::read(stream, buf, parser);
  auto res = parser.release();
  HttpAnswer out;
  out.status = res.result_int();
  out.body = res.body();
  for (auto& f : res) out.headers[std::string(f.name_string())] = std::string(f.value());
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  return out;
}

}  // namespace testsupport
