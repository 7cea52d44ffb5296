// The pod's front door for clients: the WebSocket endpoint of "GET /ws", over the hub, the
// bridge and the session look-ups, all owned by the entry. HandleWebSocket runs on the HTTP
// server's I/O threads; a session look-up is started there and its answer resumes the request
// on its strand, so no I/O thread waits for Redis.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/auth/service.h"
#include "internal/endpoint/presence_service.h"
#include "internal/http/handler.h"
#include "internal/ws/conn.h"
#include "internal/ws/handshake.h"

namespace pusher {

class Conn;
class Hub;
class RedisBridge;

// How the endpoint finds a token's session: `done` gets GetSession's outcome, on any thread, and
// must not wait. The look-up itself must not wait either.
using SessionLookup = std::function<void(std::string_view token,
                                         std::function<void(core::Result<auth::Session>)> done)>;
// Whether each token's session is there (AuthService::SessionsExist); may wait.
using SessionsCheck = std::function<std::vector<core::Result<bool>>(
    const core::Context& ctx, const std::vector<std::string>& tokens)>;

// Also the gRPC presence query (PresenceQuery), answered from the shared presence hashes.
class Server : public PresenceQuery {
 public:
  Server(Hub* hub, RedisBridge* bridge, SessionLookup lookupSession, SessionsCheck sessionsExist,
         ConnLimits connLimits, PresenceLimits presenceLimits);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "GET /ws": checks the session token, upgrades to a WebSocket and runs the connection until
  // it ends. Refusals are answered before any upgrade.
  boost::asio::awaitable<void> HandleWebSocket(http::ResponseWriter& w, http::Request& r);

  // Before serving: upgraded connections run on these io_contexts, in turn, rather than on the
  // one their HTTP request came in on. A reconnect storm's handshakes then never queue ahead
  // of the reads and deliveries of the connections already open. None: where they came in. A
  // request that came in on one of them stays there: its upgrade makes no hand-off.
  void RunConnectionsOn(std::vector<boost::asio::io_context*> ios) { homes = std::move(ios); }

  // Before serving: an upgrade that finds this many connections open or being made is refused
  // at once with 503 "too many connections", so that descriptors run out for nobody else (the
  // probes, the stores).
  void SetMaxConnections(size_t n) { maxConnections = n; }
  // From now on new upgrades are refused with 503, and a connection accepted meanwhile is
  // sent away at once. From any thread.
  void StartDrain();
  // The connections open now, in the order they opened.
  std::vector<std::shared_ptr<Conn>> OpenConnections() const;
  // Until ctx ends: every open connection is checked once per `period`, a slice each second so
  // that the checks make no bursts. A connection whose session is gone is closed with 1008
  // "session revoked" (the normal disconnect follows); the hub checks the memberships of the
  // rest. One session look-up per token. On the calling thread.
  void Revalidate(const core::Context& ctx, std::chrono::seconds period);
  size_t OpenCount() const;
  // Connections that have ended, each with its disconnect queued for the hub.
  uint64_t EndedCount() const;

 private:
  // Answers every refusal itself; true, with the session's human id, when the request may be
  // upgraded.
  boost::asio::awaitable<bool> admit(http::ResponseWriter& w, http::Request& r,
                                     std::string& humanID);
  // Adds an accepted connection to the open ones; false when the drain has begun.
  bool track(const std::shared_ptr<Conn>& conn);
  void untrack(const std::shared_ptr<Conn>& conn);

  // Completes with the token's session on the caller's executor.
  template <class Token>
  auto asyncLookup(std::string token, Token&& completion);

  // The accepted connection, or null when accepting failed (logged).
  boost::asio::awaitable<std::shared_ptr<Conn>> upgrade(http::ResponseWriter& w, http::Request& r,
                                                        const std::string& humanID);
  // Starts the connection, which runs on its own until it ends; then it is no longer tracked.
  void runConnection(std::shared_ptr<Conn> conn);
  // Whether the socket already runs on one of `homes`.
  bool onHome(Conn::Socket& sock) const;

  Hub* hub;
  RedisBridge* bridge;
  const SessionLookup lookupSession;
  const SessionsCheck sessionsExist;
  const ConnLimits connLimits;  // given to every connection
  std::vector<boost::asio::io_context*> homes;
  std::atomic<size_t> nextHome{0};
  size_t maxConnections = SIZE_MAX;
  std::atomic<size_t> connections{0};  // open, or admitted and being made

  mutable std::mutex mu;
  bool draining = false;                              // guarded by mu
  std::map<uint64_t, std::shared_ptr<Conn>> open;     // guarded by mu; by opening order
  std::unordered_map<const Conn*, uint64_t> openSeq;  // guarded by mu
  uint64_t nextSeq = 0;                               // guarded by mu
  uint64_t ended = 0;                                 // guarded by mu
};

// The connections the process's open-file limit leaves room for: the limit less a reserve for
// the stores, the threads' own descriptors, probes and handshakes in progress.
size_t DefaultMaxConnections(unsigned ioThreads);

std::unique_ptr<Server> NewServer(Hub* hub, RedisBridge* bridge, SessionLookup lookupSession,
                                  SessionsCheck sessionsExist, ConnLimits connLimits = {},
                                  PresenceLimits presenceLimits = {});

}  // namespace pusher
