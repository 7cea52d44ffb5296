// Raw bytes on one connection to the real HTTP server with the real router and WebSocket
// endpoint, up to the upgrade. The expected answers come from parsing the same bytes here with
// the server's limits and the routing and handshake rules; the handshake check is also compared
// with the rules written out again. A session service that knows the one token "valid" and a
// hub without stores stand in for the pod's collaborators: no request gets past the upgrade.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/auth/service.h"
#include "internal/core/log.h"
#include "internal/endpoint/ws_endpoint.h"
#include "internal/http/router.h"
#include "internal/http/server.h"
#include "internal/hub/hub.h"
#include "tests/fuzz/check.h"
#include "tests/fuzz/targets.h"
#include "tests/support/endpoint.h"

namespace fuzz {
namespace {

namespace asio = boost::asio;
namespace beasthttp = boost::beast::http;
using beasthttp::field;
using beasthttp::status;

// The server's own limits, which the reference parser must share to agree with it.
constexpr size_t headerLimit = 16 * 1024;
constexpr size_t bodyLimit = 1024 * 1024;
constexpr std::string_view validToken = "valid";
constexpr std::string_view acceptFailed = "websocket accept failed";

class OneTokenSessions : public auth::AuthService {
 public:
  bool IsSystemAdmin(const core::Context&, std::string_view) override { return false; }
  core::Status RequestSignInCode(const core::Context&, std::string_view) override {
    return core::Fail("not in this test");
  }
  core::Result<std::string> VerifySignInCode(const core::Context&, std::string_view,
                                             std::string_view, std::string_view) override {
    return core::Fail("not in this test");
  }
  core::Result<auth::Session> GetSession(const core::Context&, std::string_view token) override {
    if (token == validToken) return auth::Session{"someone@example.com", "human-1"};
    return core::Fail(auth::ErrSessionNotFound);
  }
  core::Status ExtendSession(const core::Context&, std::string_view) override { return {}; }
  core::Status SignOut(const core::Context&, std::string_view) override { return {}; }
};

// One server for the whole run, on a loopback port of the system's choosing. Never torn down:
// the fuzzer ends the process.
struct Rig {
  asio::io_context io;
  OneTokenSessions sessions;
  pusher::Hub hub{nullptr, nullptr};
  std::unique_ptr<pusher::Server> server = testsupport::NewServerOverAuth(&hub, nullptr, &sessions);
  std::unique_ptr<http::HttpServer> http;
  std::atomic<int> acceptFailures{0};
  std::atomic<int> connected{0};

  Rig() {
    core::log::SetSink([this](std::string_view line) {
      if (line.find(acceptFailed) != std::string_view::npos) ++acceptFailures;
      if (line.find("websocket connected") != std::string_view::npos) ++connected;
    });
    http::Router router;
    router.Handle("GET /health", [](http::ResponseWriter& w, http::Request&) {
      return w.Write(http::PlainText(status::ok, "ok"));
    });
    pusher::Server* s = server.get();
    router.Handle("GET /ws", [s](http::ResponseWriter& w, http::Request& r) {
      return s->HandleWebSocket(w, r);
    });
    http = std::make_unique<http::HttpServer>(io, std::move(router));
    if (auto ok = http->Listen("127.0.0.1:0"); !ok) fail("listen: " + ok.error().Text());
    // Only disconnects reach this hub: no connection gets to send a frame.
    std::thread([this] { hub.Run(core::Context::Background()); }).detach();
    std::thread([this] { (void)http->Serve(); }).detach();
    for (int i = 0; i < 2; ++i) {
      std::thread([this] {
        auto work = asio::make_work_guard(io);
        io.run();
      }).detach();
    }
  }
};

Rig& rig() {
  static Rig* r = new Rig;
  return *r;
}

// --- The handshake rules, written out independently of CheckHandshake. ---

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool listsToken(const http::RequestMessage& req, field name, std::string_view token) {
  for (const auto& f : req) {
    if (f.name() != name) continue;
    std::string_view v = f.value();
    size_t start = 0;
    for (size_t i = 0; i <= v.size(); ++i) {
      if (i == v.size() || v[i] == ',') {
        if (boost::beast::iequals(trimOWS(v.substr(start, i - start)), token)) return true;
        start = i + 1;
      }
    }
  }
  return false;
}

bool base64Of16Bytes(std::string_view key) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (key.size() != 24 || !key.ends_with("==")) return false;
  return key.substr(0, 22).find_first_not_of(alphabet) == std::string_view::npos;
}

// Every status the request deserves; any one of them is a right answer, none means accept.
std::set<status> handshakeFaults(const http::RequestMessage& req) {
  std::set<status> out;
  if (req.version() != 11 || !listsToken(req, field::connection, "upgrade") ||
      !listsToken(req, field::upgrade, "websocket")) {
    out.insert(status::upgrade_required);
  }
  if (req.method() != beasthttp::verb::get) out.insert(status::method_not_allowed);
  if (req.count(field::sec_websocket_key) != 1 ||
      !base64Of16Bytes(trimOWS(req[field::sec_websocket_key])) ||
      req.count(field::sec_websocket_version) != 1 ||
      trimOWS(req[field::sec_websocket_version]) != "13") {
    out.insert(status::bad_request);
  }
  return out;
}

void checkHandshakeRules(const http::RequestMessage& req, std::string_view input) {
  const auto faults = handshakeFaults(req);
  const auto refusal = pusher::CheckHandshake(req);
  Expect(refusal.has_value() == !faults.empty(), "handshake accepted exactly when well formed",
         [&] { return Printable(input); });
  if (!refusal) return;
  Expect(faults.count(refusal->status) == 1, "handshake refusal has a status the request earns",
         [&] {
           return std::to_string(static_cast<int>(refusal->status)) + " for " + Printable(input);
         });
  Expect(!refusal->text.empty(), "a handshake refusal says why");
  const field hint = refusal->status == status::upgrade_required     ? field::upgrade
                     : refusal->status == status::method_not_allowed ? field::allow
                                                                     : refusal->hintField;
  Expect(refusal->hintField == hint, "426 names Upgrade, 405 names Allow",
         [&] { return Printable(input); });
}

// --- What the server must answer, request by request. ---

struct Answer {
  status code = status::ok;
  bool head = false;              // no body in the response
  std::string body;               // when not empty and not head: the exact body
  std::string allow;              // when not empty: the Allow header
  bool refusedHandshake = false;  // logged as a failed accept
};

struct Prediction {
  std::vector<Answer> answers;
  size_t sendBytes = 0;  // what to send: all of the input, or up to the end of an upgrade
  bool upgraded = false;
};

Answer route(http::RequestMessage& req, boost::urls::url_view url) {
  std::string path = url.path();
  if (path.empty()) path = "/";
  const bool getOrHead = req.method_string() == "GET" || req.method() == beasthttp::verb::head;
  Answer a;
  a.head = req.method() == beasthttp::verb::head;
  if (path != "/ws" && path != "/health") {
    a.code = status::not_found;
    a.body = "not found\n";
    return a;
  }
  if (!getOrHead) {
    a.code = status::method_not_allowed;
    a.body = "method not allowed\n";
    a.allow = "GET, HEAD";
    return a;
  }
  if (path == "/health") {
    a.body = "ok\n";
    return a;
  }
  std::string token;
  auto params = url.params();
  if (auto it = params.find("token"); it != params.end()) token = (*it).value;
  if (token.empty()) {
    a.code = status::unauthorized;
    a.body = "token required\n";
    return a;
  }
  if (token != validToken) {
    a.code = status::unauthorized;
    a.body = "unauthorized\n";
    return a;
  }
  if (auto refusal = pusher::CheckHandshake(req)) {
    a.code = refusal->status;
    a.body = refusal->text + "\n";
    a.refusedHandshake = true;
    return a;
  }
  a.code = status::switching_protocols;
  return a;
}

// The server's reads, replayed: all of the input is already waiting on the socket, and the
// parser sees it in the pieces Beast reads into the connection's buffer (512 bytes first, then
// what the buffer has room for). Those pieces matter: after a first read that ends inside a
// malformed header the parser may wait for more instead of refusing it.
class Wire {
 public:
  explicit Wire(std::string_view input) : input(input) {}

  // As http::async_read_header (body false) or http::async_read (body true).
  boost::system::error_code read(beasthttp::request_parser<beasthttp::string_body>& parser,
                                 bool body) {
    parser.eager(body);
    const auto finished = [&] { return body ? parser.is_done() : parser.is_header_done(); };
    while (!finished()) {
      if (auto ec = readSome(parser)) return ec;
    }
    return {};
  }

  size_t consumed() const { return sent - buffer.size(); }

 private:
  boost::system::error_code readSome(beasthttp::request_parser<beasthttp::string_body>& parser) {
    boost::system::error_code ec;
    bool parse = buffer.size() != 0;
    while (true) {
      if (parse) {
        buffer.consume(parser.put(buffer.data(), ec));
        if (ec != beasthttp::error::need_more) return ec;
      }
      parse = true;
      const size_t room = boost::beast::read_size(buffer, 65536);
      const size_t n = std::min(room, input.size() - sent);
      if (n == 0) {
        if (!parser.got_some()) return beasthttp::error::end_of_stream;
        ec = {};
        parser.put_eof(ec);
        return ec;
      }
      auto mb = buffer.prepare(room);
      std::memcpy(mb.data(), input.data() + sent, n);
      buffer.commit(n);
      sent += n;
    }
  }

  std::string_view input;
  size_t sent = 0;
  boost::beast::flat_buffer buffer;
};

Prediction predictOnce(std::string_view input) {
  Prediction p;
  p.sendBytes = input.size();
  Wire wire(input);
  const Answer badRequest{status::bad_request, false, "bad request\n"};
  // A clean or half-sent end of input is the client leaving: no answer.
  const auto malformed = [](const boost::system::error_code& ec) {
    return ec != beasthttp::error::end_of_stream && ec != beasthttp::error::partial_message;
  };
  while (true) {
    beasthttp::request_parser<beasthttp::string_body> parser;
    parser.header_limit(headerLimit);
    parser.body_limit(bodyLimit);
    // The header first, then the body after any 100 Continue.
    auto ec = wire.read(parser, false);
    if (!ec && !parser.is_done()) {
      if (boost::beast::iequals(parser.get()[field::expect], "100-continue")) {
        p.answers.push_back({status::continue_, true});
      }
      ec = wire.read(parser, true);
    }
    if (ec) {
      if (malformed(ec)) p.answers.push_back(badRequest);
      return p;
    }
    http::RequestMessage req = parser.release();
    auto url = boost::urls::parse_uri_reference(req.target());
    if ((req.version() >= 11 && req.count(field::host) != 1) || !url) {
      p.answers.push_back(badRequest);
      return p;
    }
    // Any request that parses can be put to the handshake check, routed there or not.
    checkHandshakeRules(req, input);
    Answer a = route(req, *url);
    // The WebSocket layer answers an Expect: 100-continue of its own before accepting.
    if (a.code == status::switching_protocols &&
        boost::beast::iequals(req[field::expect], "100-continue")) {
      p.answers.push_back({status::continue_, true});
    }
    p.answers.push_back(a);
    if (a.code == status::switching_protocols) {
      p.upgraded = true;
      p.sendBytes = wire.consumed();
      return p;
    }
    if (!req.keep_alive()) return p;
  }
}

// After an upgrade only the request itself is sent: the rest would be WebSocket frames.
Prediction predict(std::string_view input) {
  Prediction p = predictOnce(input);
  if (p.upgraded && p.sendBytes < input.size()) p = predictOnce(input.substr(0, p.sendBytes));
  return p;
}

// --- One connection. ---

struct Exchange {
  std::string received;
  bool reset = false;  // the server closed with unread input: the tail may be lost
};

// Client ports come from above the ephemeral range. A run makes over a thousand connections a
// second, each ending in TIME_WAIT on our side; drawn from the ephemeral range they would take
// the ports that other tests on this machine have just picked and are about to listen on.
constexpr uint16_t firstClientPort = 61000;
constexpr int clientPorts = 65535 - firstClientPort + 1;

// A connected socket, or -1 with errno set.
int connectFrom(const sockaddr_in& server) {
  static std::atomic<int> next{static_cast<int>(::getpid()) % clientPorts};
  for (int attempt = 0; attempt < clientPorts; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    timeval limit{8, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(static_cast<uint16_t>(firstClientPort + next++ % clientPorts));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      continue;
    }
    // libFuzzer's timer interrupts system calls; a connect then goes on without us.
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server);
    if (rc != 0 && errno == EINTR) {
      pollfd pfd{fd, POLLOUT, 0};
      while ((rc = ::poll(&pfd, 1, 8000)) < 0 && errno == EINTR) {
      }
      int err = rc == 1 ? 0 : ETIMEDOUT;
      socklen_t len = sizeof err;
      if (rc == 1) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      errno = err;
      rc = err == 0 ? 0 : -1;
    }
    if (rc == 0) return fd;
    const int err = errno;
    ::close(fd);
    // A client port still held by an earlier connection: take the next one.
    if (err != EADDRNOTAVAIL && err != EADDRINUSE) {
      errno = err;
      return -1;
    }
  }
  errno = EADDRNOTAVAIL;
  return -1;
}

Exchange exchange(std::string_view bytes) {
  Exchange ex;
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(rig().http->Port());
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = connectFrom(server);
  Expect(fd >= 0, "the server still accepts connections",
         [] { return std::string(strerror(errno)); });
  for (size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ex.reset = true;  // it stopped reading and closed: what it answered is still readable
      break;
    }
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      ex.received.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ECONNRESET) ex.reset = true;
    Expect(n == 0 || errno == ECONNRESET, "the server ends the connection",
           [&] { return std::string(strerror(errno)) + " after " + Printable(ex.received); });
    break;
  }
  ::close(fd);
  return ex;
}

}  // namespace

void HttpRequest(std::string_view data) {
  Rig& r = rig();
  const Prediction want = predict(data);
  const int failuresBefore = r.acceptFailures.load();
  const int connectedBefore = r.connected.load();
  const Exchange got = exchange(data.substr(0, want.sendBytes));

  std::string_view rest = got.received;
  size_t refused = 0;
  bool complete = true;
  for (const Answer& a : want.answers) {
    beasthttp::response_parser<beasthttp::string_body> parser;
    parser.skip(a.head && a.code != status::continue_);
    parser.eager(true);
    boost::system::error_code ec;
    size_t used = 0;
    while (!ec && !parser.is_done() && used < rest.size()) {
      used += parser.put(asio::buffer(rest.data() + used, rest.size() - used), ec);
    }
    if (!parser.is_done() && (ec == beasthttp::error::need_more || !ec) && got.reset) {
      complete = false;
      break;
    }
    Expect(parser.is_done() && !ec, "each request gets a well-formed answer", [&] {
      return "expected " + std::to_string(static_cast<int>(a.code)) + ", got " +
             Printable(got.received) + " for " + Printable(data);
    });
    rest.remove_prefix(used);
    const auto& res = parser.get();
    Expect(res.result() == a.code, "the answer has the expected status", [&] {
      return "expected " + std::to_string(static_cast<int>(a.code)) + ", got " +
             Printable(got.received) + " for " + Printable(data);
    });
    if (!a.head && !a.body.empty()) {
      Expect(res.body() == a.body, "the answer has the expected text",
             [&] { return Printable(res.body()) + " for " + Printable(data); });
    }
    if (!a.allow.empty()) {
      Expect(res[field::allow] == a.allow, "405 lists the allowed methods",
             [&] { return Printable(got.received); });
    }
    if (a.code == status::switching_protocols) {
      Expect(!res[field::sec_websocket_accept].empty() &&
                 res[field::sec_websocket_protocol].empty() &&
                 res[field::sec_websocket_extensions].empty(),
             "an upgrade answers the key and negotiates nothing",
             [&] { return Printable(got.received); });
    }
    if (a.refusedHandshake) ++refused;
  }
  // After an upgrade the connection speaks WebSocket; otherwise nothing may follow the answers.
  if (complete && !want.upgraded) {
    Expect(rest.empty(), "no answer without a request",
           [&] { return Printable(got.received) + " for " + Printable(data); });
  }
  if (complete) {
    Expect(r.acceptFailures.load() - failuresBefore == static_cast<int>(refused),
           "each refused handshake is logged once", [&] { return Printable(data); });
    Expect(r.connected.load() - connectedBefore == (want.upgraded ? 1 : 0),
           "each upgrade is logged as connected", [&] { return Printable(data); });
  }
}

}  // namespace fuzz

PUSHER_FUZZ_ENTRY(fuzz::HttpRequest)
