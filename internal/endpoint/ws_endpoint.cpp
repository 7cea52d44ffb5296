#include "internal/endpoint/ws_endpoint.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <exception>
#include <map>

#include "internal/core/exit.h"
#include "internal/core/log.h"
#include "internal/hub/hub.h"
#include "internal/metrics/metrics.h"
#include "internal/ws/conn.h"
#include "internal/ws/handshake.h"

namespace pusher {

namespace asio = boost::asio;
namespace beasthttp = boost::beast::http;
using beasthttp::field;
using beasthttp::status;

namespace {

std::string newConnectionID() {
  try {
    thread_local boost::uuids::random_generator generate;
    return boost::uuids::to_string(generate());
  } catch (const std::exception& e) {
    // Without a random source no connection can get an id; no answer to one request helps.
    core::Fatal("cannot make a connection id: " + std::string(e.what()));
  }
}

// A place among maxConnections, given back when it goes unless kept for the connection.
struct ConnSlot {
  std::atomic<size_t>* count;
  ~ConnSlot() {
    if (count != nullptr) count->fetch_sub(1, std::memory_order_relaxed);
  }
};

}  // namespace

size_t DefaultMaxConnections(unsigned ioThreads) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 1000000;
  const auto files = static_cast<size_t>(std::min<rlim_t>(lim.rlim_cur, 10000000));
  // Each I/O thread's io_context holds a few descriptors; the store pools, gRPC and the
  // probes some hundreds more.
  const size_t reserve = std::max<size_t>(files / 10, 256 + 8 * size_t{ioThreads});
  return files > 2 * reserve ? files - reserve : std::max<size_t>(1, files / 2);
}

Server::Server(Hub* hub, RedisBridge* bridge, SessionLookup lookupSession,
               SessionsCheck sessionsExist, ConnLimits connLimits, PresenceLimits presenceLimits)
    : PresenceQuery(bridge, presenceLimits),
      hub(hub),
      bridge(bridge),
      lookupSession(std::move(lookupSession)),
      sessionsExist(std::move(sessionsExist)),
      connLimits(connLimits) {}

std::unique_ptr<Server> NewServer(Hub* hub, RedisBridge* bridge, SessionLookup lookupSession,
                                  SessionsCheck sessionsExist, ConnLimits connLimits,
                                  PresenceLimits presenceLimits) {
  return std::make_unique<Server>(hub, bridge, std::move(lookupSession), std::move(sessionsExist),
                                  connLimits, presenceLimits);
}

template <class Token>
auto Server::asyncLookup(std::string token, Token&& completion) {
  return asio::async_initiate<Token, void(core::Result<auth::Session>)>(
      [this](auto handler, std::string token) {
        auto home = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        // Shared: the look-up's callback is copyable, the handler is not.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        lookupSession(token, [h, home](core::Result<auth::Session> session) {
          asio::post(home, [h, session = std::move(session)]() mutable {
            std::move (*h)(std::move(session));
          });
        });
      },
      completion, std::move(token));
}

void Server::StartDrain() {
  std::lock_guard lock(mu);
  draining = true;
}

std::vector<std::shared_ptr<Conn>> Server::OpenConnections() const {
  std::lock_guard lock(mu);
  std::vector<std::shared_ptr<Conn>> out;
  out.reserve(open.size());
  for (const auto& [seq, conn] : open) out.push_back(conn);
  return out;
}

void Server::Revalidate(const core::Context& ctx, std::chrono::seconds period) {
  constexpr auto tick = std::chrono::seconds(1);
  const uint64_t slices = std::max<uint64_t>(1, period / tick);
  for (uint64_t n = 0; !ctx.WaitFor(tick); ++n) {
    std::vector<std::shared_ptr<Conn>> due;
    {
      std::lock_guard lock(mu);
      for (const auto& [seq, conn] : open) {
        if (seq % slices == n % slices) due.push_back(conn);
      }
    }
    if (due.empty()) continue;
    std::map<std::string, std::vector<std::shared_ptr<Conn>>> byToken;
    for (const auto& conn : due) byToken[conn->token].push_back(conn);
    std::vector<std::string> tokens;
    tokens.reserve(byToken.size());
    for (const auto& [token, conns] : byToken) tokens.push_back(token);
    auto [check, cancel] = core::WithTimeout(ctx, std::chrono::seconds(5));
    auto exist = sessionsExist(check, tokens);
    cancel();
    std::vector<MemberPtr> kept;
    size_t i = 0;
    for (const auto& [token, conns] : byToken) {
      // Only a session that is gone counts: a store that fails says nothing about it.
      const bool revoked = i < exist.size() && exist[i] && !*exist[i];
      ++i;
      for (const auto& conn : conns) {
        if (revoked) {
          conn->Revoke();
        } else {
          kept.push_back(conn);
        }
      }
    }
    if (!kept.empty()) hub->RevalidateMemberships(std::move(kept));
  }
}

size_t Server::OpenCount() const {
  std::lock_guard lock(mu);
  return open.size();
}

uint64_t Server::EndedCount() const {
  std::lock_guard lock(mu);
  return ended;
}

bool Server::track(const std::shared_ptr<Conn>& conn) {
  std::lock_guard lock(mu);
  uint64_t seq = nextSeq++;
  open.emplace(seq, conn);
  openSeq.emplace(conn.get(), seq);
  return !draining;
}

void Server::untrack(const std::shared_ptr<Conn>& conn) {
  std::lock_guard lock(mu);
  ++ended;
  if (auto it = openSeq.find(conn.get()); it != openSeq.end()) {
    open.erase(it->second);
    openSeq.erase(it);
  }
}

asio::awaitable<void> Server::HandleWebSocket(http::ResponseWriter& w, http::Request& r) {
  bool refuse;
  {
    std::lock_guard lock(mu);
    refuse = draining;
  }
  if (refuse) {
    metrics::Get().Refused(metrics::Refusal::draining);
    co_await w.Write(http::PlainText(status::service_unavailable, "draining"));
    co_return;
  }
  // Counted from before the session look-up: upgrades in progress hold descriptors too.
  if (connections.fetch_add(1, std::memory_order_relaxed) >= maxConnections) {
    connections.fetch_sub(1, std::memory_order_relaxed);
    metrics::Get().Refused(metrics::Refusal::tooManyConnections);
    co_await w.Write(http::PlainText(status::service_unavailable, "too many connections"));
    co_return;
  }
  ConnSlot slot{&connections};
  // Admission has a frame of its own: this one lasts until the upgrade.
  std::string humanID;
  if (!co_await admit(w, r, humanID)) co_return;
  auto conn = co_await upgrade(w, r, humanID);
  if (!conn) co_return;
  slot.count = nullptr;  // given back when the connection ends
  // The connection runs on its own from here: the HTTP request's frames (this one, the
  // router's, the HTTP server's) end now rather than lasting as long as the connection.
  runConnection(std::move(conn));
}

asio::awaitable<bool> Server::admit(http::ResponseWriter& w, http::Request& r,
                                    std::string& humanID) {
  std::string token;
  auto params = r.url.params();
  if (auto it = params.find("token"); it != params.end()) token = (*it).value;
  if (token.empty()) {
    metrics::Get().Refused(metrics::Refusal::tokenRequired);
    co_await w.Write(http::PlainText(status::unauthorized, "token required"));
    co_return false;
  }

  // Started here, answered elsewhere: the request resumes on its strand with the outcome.
  auto session = co_await asyncLookup(token, asio::use_awaitable);
  if (!session) {
    metrics::Get().Refused(metrics::Refusal::unauthorized);
    co_await w.Write(http::PlainText(status::unauthorized, "unauthorized"));
    co_return false;
  }

  if (auto refusal = CheckHandshake(r.msg)) {
    metrics::Get().Refused(metrics::Refusal::badHandshake);
    http::Response res = http::PlainText(refusal->status, refusal->text);
    if (refusal->hintField != field::unknown) res.set(refusal->hintField, refusal->hintValue);
    co_await w.Write(std::move(res));
    core::log::Error("websocket accept failed", {{"error", refusal->text}});
    co_return false;
  }
  humanID = std::move(session->HumanId);
  co_return true;
}

asio::awaitable<std::shared_ptr<Conn>> Server::upgrade(http::ResponseWriter& w, http::Request& r,
                                                       const std::string& humanID) {
  // No subprotocol, no origin check: the answer offers neither. Compression only where the
  // pod allows it and the client offered it in a form we accept.
  std::optional<std::string> deflate;
  if (connLimits.compression) deflate = NegotiateDeflate(r.msg);
  const std::string answer = ws::UpgradeAnswer(
      RequestKey(r.msg), boost::beast::iequals(r.msg[field::expect], "100-continue"),
      deflate.value_or(""));
  // Frames the client sent behind its request are the connection's first input.
  std::string early;
  Conn::Socket sock(w.Hijack(&early));
  auto [ec, n] =
      co_await asio::async_write(sock, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  if (ec) {
    metrics::Get().Refused(metrics::Refusal::badHandshake);
    core::log::Error("websocket accept failed", {{"error", ec.message()}});
    co_return nullptr;
  }
  if (!homes.empty() && !onHome(sock)) {
    // Its own thread from here on (see RunConnectionsOn).
    auto& home = *homes[nextHome.fetch_add(1, std::memory_order_relaxed) % homes.size()];
    boost::system::error_code err;
    const auto protocol = sock.local_endpoint(err).protocol();
    Conn::Socket::native_handle_type fd = err ? -1 : sock.release(err);
    if (err) {
      metrics::Get().Refused(metrics::Refusal::badHandshake);
      core::log::Error("websocket accept failed", {{"error", err.message()}});
      co_return nullptr;
    }
    sock = Conn::Socket(asio::make_strand(home), protocol, fd);
  }
  // The connection may last for days: keep nothing of the request but its token, against
  // which it is checked again now and then.
  std::string token;
  auto params = r.url.params();
  if (auto it = params.find("token"); it != params.end()) token = (*it).value;
  r.msg = {};
  r.url = boost::urls::url();
  co_return Conn::newConn(newConnectionID(), humanID, std::move(sock), connLimits, std::move(token),
                          std::move(early), deflate.has_value());
}

bool Server::onHome(Conn::Socket& sock) const {
  const auto* ctx = &asio::query(sock.get_executor(), asio::execution::context);
  return std::any_of(homes.begin(), homes.end(), [ctx](const asio::io_context* home) {
    return static_cast<const asio::execution_context*>(home) == ctx;
  });
}

void Server::runConnection(std::shared_ptr<Conn> conn) {
  metrics::Get().connectionsAccepted.Inc();
  core::log::Info("websocket connected", {{"connId", conn->id}, {"humanId", conn->humanID}});
  // Accepted while the drain began: it goes the way the others go.
  if (!track(conn)) conn->GoAway();
  conn->Start(*hub, [this](const std::shared_ptr<Conn>& ended) {
    untrack(ended);
    connections.fetch_sub(1, std::memory_order_relaxed);
    core::log::Info("websocket disconnected", {{"connId", ended->id}, {"humanId", ended->humanID}});
  });
}

}  // namespace pusher
