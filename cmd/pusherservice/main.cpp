// The process entry: reads the settings, builds every component once, starts the long-running
// tasks and the two listeners, and shuts down in order on SIGINT or SIGTERM.
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/auth/auth.h"
#include "internal/authz/authorizer.h"
#include "internal/bridge/redis_bridge.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/log.h"
#include "internal/core/version.h"
#include "internal/db/pool.h"
#include "internal/endpoint/ws_endpoint.h"
#include "internal/health/readiness.h"
#include "internal/http/server.h"
#include "internal/hub/delivery.h"
#include "internal/hub/hub.h"
#include "internal/metrics/grpc_calls.h"
#include "internal/metrics/metrics.h"
#include "internal/network/service.h"
#include "internal/redis/connect.h"
#include "internal/utils/env.h"
#include "internal/utils/settings.h"
#include "internal/ws/conn.h"

namespace {

namespace asio = boost::asio;

std::string podIDFromHost() {
  char name[256];
  if (gethostname(name, sizeof name) != 0) return "pod-" + std::to_string(getpid());
  name[sizeof name - 1] = '\0';
  return name;
}

// Our own probe of the gRPC address, so that a refusal comes with the socket's reason.
core::Status probeListen(const std::string& port) {
  char* end = nullptr;
  errno = 0;
  long n = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || errno != 0 || n < 0 || n > 65535) {
    return core::Fail("listen tcp: address 0.0.0.0:" + port + ": invalid port");
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::Fail(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(n));
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int err = errno;
  close(fd);
  if (rc != 0) return core::Fail("listen tcp 0.0.0.0:" + port + ": bind: " + std::strerror(err));
  return {};
}

// One I/O thread per processor this process may run on (its affinity, not the machine's).
unsigned ioThreadCount() {
  cpu_set_t set;
  unsigned n = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
  if (n == 0) n = std::thread::hardware_concurrency();
  return n < 2 ? 2 : n;
}

// The bounds on what a client may make this pod hold, from their settings (see the README).
struct Limits {
  http::ServerOptions http;
  pusher::ConnLimits conn;
  pusher::PresenceLimits presence;
  size_t sendBufferTotal = 0;
  size_t maxConnections = 0;
};

Limits readLimits() {
  using std::chrono::seconds;
  Limits l;
  // GET /ws and GET /health take no body; a few KB is room enough for a client that sends one.
  l.http.bodyLimit = 4096;
  l.http.requestTimeout = seconds(utils::IntSetting("HTTP_HEADER_TIMEOUT_SECONDS", 10, 1, 3600));
  l.http.idleTimeout = seconds(utils::IntSetting("HTTP_IDLE_TIMEOUT_SECONDS", 60, 1, 86400));
  l.conn.sendBufferBytes = static_cast<size_t>(
      utils::IntSetting("SEND_BUFFER_BYTES", 1 << 20, 64 * 1024, int64_t{1} << 30));
  l.sendBufferTotal = static_cast<size_t>(
      utils::IntSetting("SEND_BUFFER_TOTAL_BYTES", 256 << 20, 64 * 1024, int64_t{1} << 40));
  l.conn.writeTimeout = seconds(utils::IntSetting("WRITE_TIMEOUT_SECONDS", 30, 1, 3600));
  l.conn.payloadDepth = static_cast<int>(
      utils::IntSetting("MAX_PAYLOAD_DEPTH", pusher::defaultPayloadDepth, 1, 9999));
  l.conn.channelIdBytes =
      static_cast<size_t>(utils::IntSetting("MAX_CHANNEL_ID_BYTES", 512, 1, 32768));
  l.presence.maxIds = static_cast<size_t>(utils::IntSetting("PRESENCE_MAX_IDS", 10000, 1, 1000000));
  l.presence.maxCalls = static_cast<size_t>(utils::IntSetting("PRESENCE_MAX_CALLS", 64, 1, 100000));
  l.maxConnections = static_cast<size_t>(utils::IntSetting(
      "MAX_CONNECTIONS", static_cast<int64_t>(pusher::DefaultMaxConnections(ioThreadCount())), 1,
      10000000));
  return l;
}

// Waits for SIGINT or SIGTERM until `until`; whether one came.
bool waitSignal(const sigset_t& signals, std::chrono::steady_clock::time_point until) {
  while (true) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    if (sigtimedwait(&signals, nullptr, &ts) > 0) return true;
    if (errno != EINTR && errno != EAGAIN) return false;
  }
}

// After the first signal: every open WebSocket is sent away with 1001, one at a time, spread
// evenly over `period`, so that the clients' reconnects reach the other pods gradually; a
// second signal sends the rest away at once. Returns once the hub has handled every one of
// their disconnects (presence removed, leaves published), or after a bound past the period.
void drain(pusher::Server& server, const pusher::Hub& hub, std::chrono::milliseconds period,
           const sigset_t& signals) {
  constexpr auto lateBound = std::chrono::seconds(12);  // two closing handshakes and then some
  server.StartDrain();
  auto conns = server.OpenConnections();
  core::log::Info("draining connections", {{"connections", static_cast<int64_t>(conns.size())},
                                           {"period", std::to_string(period.count()) + "ms"}});
  const auto start = std::chrono::steady_clock::now();
  bool hurry = period.count() == 0;
  for (size_t i = 0; i < conns.size(); ++i) {
    if (!hurry && waitSignal(signals, start + period * i / conns.size())) {
      core::log::Info("second signal: closing the remaining connections at once");
      hurry = true;
    }
    conns[i]->GoAway();
  }
  conns.clear();
  const auto until = std::chrono::steady_clock::now() + lateBound;
  // Done once every connection is gone, the hub has taken each disconnect and the presence
  // removals (and leaves) they started have completed.
  while (server.OpenCount() > 0 || hub.DisconnectsHandled() < server.EndedCount() ||
         hub.InFlight() > 0) {
    if (std::chrono::steady_clock::now() >= until) {
      core::log::Warn("drain ended with connections still open",
                      {{"connections", static_cast<int64_t>(server.OpenCount())}});
      break;
    }
    // Signals now change nothing; they only shorten this pause.
    waitSignal(signals, std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
  }
}

[[noreturn]] void exitNow(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// The settings that have defaults, checked before anything starts: a bad one ends start-up
// with one line naming it (status 2, as a missing required one does).
struct Settings {
  std::chrono::milliseconds drainPeriod;
  bool idleHandshakes;
};

Settings readSettings() {
  auto level = utils::Choice("LOG_LEVEL", "info", {"debug", "info", "warn", "error"});
  if (!level) core::Fatal(level.error().Text());
  auto format = utils::Choice("LOG_FORMAT", "text", {"text", "json"});
  if (!format) core::Fatal(format.error().Text());
  if (auto port = utils::RedisPort(); !port) core::Fatal(port.error().Text());
  auto drain = utils::DrainPeriod();
  if (!drain) core::Fatal(drain.error().Text());
  auto handshakes = utils::Choice("PUSHER_HANDSHAKE_PRIORITY", "idle", {"idle", "normal"});
  if (!handshakes) core::Fatal(handshakes.error().Text());

  using core::log::Level;
  core::log::SetLevel(*level == "debug"   ? Level::Debug
                      : *level == "warn"  ? Level::Warn
                      : *level == "error" ? Level::Error
                                          : Level::Info);
  core::log::SetFormat(*format == "json" ? core::log::Format::Json : core::log::Format::Text);
  return Settings{*drain, *handshakes == "idle"};
}

void printHelp() {
  std::printf(
      "Usage: pusherservice [--help | --version]\n\n"
      "The real-time push service: WebSocket clients on PORT, the presence query on GRPC_PORT.\n"
      "Settings come from the environment only, read once at start:\n\n%s\n"
      "Exit status: 0 after SIGINT/SIGTERM; 1 for a missing database URL, an unreachable\n"
      "database or a port that cannot be listened on; 2 for a missing required setting, a bad\n"
      "value of a setting or a Redis that fails its start-up test.\n",
      utils::SettingsTable().c_str());
}

int run() {
  // Signals go to the one thread that waits for them; every thread made later inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Settings settings = readSettings();
  std::string port = utils::MustGetEnv("PORT");
  std::string grpcPort = utils::MustGetEnv("GRPC_PORT");
  auto pingAfter = utils::GetEnvSeconds("WS_PING_INTERVAL", std::chrono::seconds(25));
  auto deadAfter = utils::GetEnvSeconds("WS_PEER_TIMEOUT", std::chrono::seconds(60));
  if (pingAfter.count() > 0 && deadAfter.count() > 0 && pingAfter >= deadAfter) {
    utils::RefuseSetting("WS_PING_INTERVAL", "must be shorter than WS_PEER_TIMEOUT");
  }
  pusher::Conn::SetPeerTimeouts(pingAfter, deadAfter);
  const Limits limits = readLimits();
  pusher::Conn::SetOutboundBudget(limits.sendBufferTotal);
  const auto revalidatePeriod =
      utils::GetEnvSeconds("REVALIDATE_SECONDS", std::chrono::seconds(60));
  const auto maxSubscriptions = static_cast<size_t>(
      utils::IntSetting("MAX_SUBSCRIPTIONS", pusher::defaultMaxSubscriptions, 1, 1000000));
  const auto maxInFlight = static_cast<size_t>(utils::IntSetting(
      "PUSHER_HUB_MAX_INFLIGHT", pusher::defaultMaxInFlight, 1, pusher::maxMaxInFlight));

  db::Init();
  auto authRedis = redis::ConnectAndTestRedis(4);
  auto pusherRedis = redis::ConnectAndTestRedis(5);

  auto authService = auth::NewAuthService(authRedis, nullptr);
  auto networkService = network::NewService(db::Get());

  std::string podID = podIDFromHost();
  pusher::RedisBridge bridge(pusherRedis, podID);
  pusher::Authorizer authorizer([svc = networkService.get()](const core::Context& ctx,
                                                             std::string_view networkID,
                                                             std::string_view humanID) {
    return svc->IsMember(ctx, networkID, humanID);
  });
  pusher::Hub hub(&bridge, &authorizer, maxInFlight);
  hub.SetMaxSubscriptions(maxSubscriptions);
  bridge.SetHub(&hub);
  // Upgrades look their sessions up through a pipeline of their own: none waits on Redis.
  auth::SessionLookups sessionLookups(authRedis);
  auto server = pusher::NewServer(
      &hub, &bridge,
      [&sessionLookups](std::string_view token, auth::SessionLookups::Done done) {
        sessionLookups.Lookup(token, std::move(done));
      },
      [svc = authService.get()](const core::Context& ctx, const std::vector<std::string>& tokens) {
        return svc->SessionsExist(ctx, tokens);
      },
      limits.conn, limits.presence);
  server->SetMaxConnections(limits.maxConnections);

  auto [rootCtx, cancelRoot] = core::WithCancel(core::Context::Background());
  std::thread hubThread([&hub, ctx = rootCtx] { hub.Run(ctx); });
  std::thread listenThread([&bridge, ctx = rootCtx] { bridge.Listen(ctx); });
  std::thread heartbeatThread([&bridge, ctx = rootCtx] { bridge.Heartbeat(ctx); });
  std::thread revalidateThread;
  if (revalidatePeriod.count() > 0) {
    revalidateThread = std::thread(
        [&server, ctx = rootCtx, revalidatePeriod] { server->Revalidate(ctx, revalidatePeriod); });
  }

  if (auto ok = probeListen(grpcPort); !ok) {
    core::log::Error("failed to listen for gRPC", {{"port", grpcPort}, {"error", ok.error()}});
    exitNow(1);
  }
  grpc::EnableDefaultHealthCheckService(true);
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  int boundPort = 0;
  builder.AddListeningPort("0.0.0.0:" + grpcPort, grpc::InsecureServerCredentials(), &boundPort);
  builder.RegisterService(server.get());
  // Counts calls only: every answer stays what the services make it.
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> counters;
  counters.push_back(metrics::NewGrpcCallCounter());
  builder.experimental().SetInterceptorCreators(std::move(counters));
  std::unique_ptr<grpc::Server> grpcServer = builder.BuildAndStart();
  if (!grpcServer || boundPort == 0) {
    core::log::Error(
        "failed to listen for gRPC",
        {{"port", grpcPort}, {"error", "listen tcp 0.0.0.0:" + grpcPort + ": failed"}});
    exitNow(1);
  }
  // Ready while the stores answer and no drain has begun; the gRPC health service says the same.
  health::Readiness readiness(
      {
          {"redis database 4",
           [&](const core::Context& ctx) -> core::Status {
             auto r = authRedis->Do(ctx, {"PING"});
             if (!r) return core::Fail(r.error());
             return {};
           }},
          {"redis database 5",
           [&](const core::Context& ctx) -> core::Status {
             auto r = pusherRedis->Do(ctx, {"PING"});
             if (!r) return core::Fail(r.error());
             return {};
           }},
          {"postgresql",
           [pool = db::Get()](const core::Context& ctx) -> core::Status {
             auto r = pool->QueryRow(ctx, "SELECT 1");
             if (!r) return core::Fail(r.error());
             return {};
           }},
      },
      std::chrono::seconds(2), std::chrono::seconds(1));
  auto* grpcHealth = grpcServer->GetHealthCheckService();
  readiness.OnChange([grpcHealth](bool ready) {
    if (grpcHealth != nullptr) grpcHealth->SetServingStatus(ready);
  });
  if (grpcHealth != nullptr) grpcHealth->SetServingStatus(true);
  readiness.Start();

  std::thread grpcThread([&grpcServer, grpcPort] {
    core::log::Info("gRPC server listening", {{"port", grpcPort}});
    grpcServer->Wait();
  });

  http::Router router;
  router.Handle("GET /health",
                [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
                  co_await w.Write(http::Response(http::beasthttp::status::ok, 11));
                });
  router.Handle(
      "GET /ready", [&readiness](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
        std::string reason = readiness.NotReadyReason();
        if (reason.empty()) {
          co_await w.Write(http::PlainText(http::beasthttp::status::ok, "ready"));
        } else {
          co_await w.Write(http::PlainText(http::beasthttp::status::service_unavailable, reason));
        }
      });
  // Read from their owners at scrape time; the counters live in metrics::Get().
  std::vector<metrics::GaugeSource> gauges = {
      {"pusher_connections_open",
       "Open WebSocket connections.",
       {},
       [s = server.get()] { return static_cast<double>(s->OpenCount()); }},
      {"pusher_channels",
       "Channels with members on this pod.",
       {},
       [&hub] { return static_cast<double>(hub.ChannelGauge()); }},
      {"pusher_subscriptions",
       "Subscriptions of this pod's connections.",
       {},
       [&hub] { return static_cast<double>(hub.SubscriptionGauge()); }},
      {"pusher_outbound_queued_bytes",
       "Bytes the open connections' outbound queues hold together.",
       {},
       [] { return static_cast<double>(pusher::Conn::OutboundHeld()); }},
      {"pusher_ready",
       "1 while GET /ready answers 200.",
       {},
       [&readiness] { return readiness.Ready() ? 1.0 : 0.0; }},
  };
  const char* queueNames[] = {"subscribe", "unsubscribe", "broadcast", "disconnect", "remote"};
  for (size_t i = 0; i < std::size(queueNames); ++i) {
    gauges.push_back({"pusher_hub_queue_depth",
                      "Entries waiting in each of the hub's queues.",
                      {{"queue", queueNames[i]}},
                      [&hub, i] { return static_cast<double>(hub.QueueDepths()[i]); }});
  }
  router.Handle("GET /metrics",
                [&gauges](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
                  http::Response res(http::beasthttp::status::ok, 11);
                  res.set(http::beasthttp::field::content_type, metrics::contentType);
                  res.body() = metrics::Scrape(core::Version(), gauges);
                  co_await w.Write(std::move(res));
                });
  router.Handle("GET /ws", [s = server.get()](http::ResponseWriter& w, http::Request& r) {
    return s->HandleWebSocket(w, r);
  });
  // An io_context per I/O thread: the hub's hand-over of a message to a connection then wakes
  // only that connection's thread, and only when it sleeps (one shared io_context woke an idle
  // thread for nearly every receiver of a broadcast).
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<asio::io_context*> connIos;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> ioThreads;
  for (unsigned i = 0; i < ioThreadCount(); ++i) {
    ios.push_back(std::make_unique<asio::io_context>(1));
    // One thread runs it: messages reach its connections in one pass of that thread.
    pusher::Delivery::Enable(*ios.back());
    connIos.push_back(ios.back().get());
    work.push_back(asio::make_work_guard(*ios.back()));
    ioThreads.emplace_back([io = ios.back().get()] { io->run(); });
  }
  // HTTP requests, WebSocket handshakes included, on threads of their own: a reconnect storm
  // keeps them busy while the threads above go on serving the connections already open. As
  // SCHED_IDLE threads they take a processor only when no other thread wants it, and an I/O
  // thread that wakes takes it from them at once; lower nice levels made no difference.
  std::vector<std::unique_ptr<asio::io_context>> httpIos;
  std::vector<asio::io_context*> requestIos;
  for (unsigned i = 0; i < ioThreadCount(); ++i) {
    httpIos.push_back(std::make_unique<asio::io_context>(1));
    requestIos.push_back(httpIos.back().get());
    work.push_back(asio::make_work_guard(*httpIos.back()));
    ioThreads.emplace_back([io = httpIos.back().get(), idle = settings.idleHandshakes] {
      if (idle) {
        sched_param none{};
        if (int err = pthread_setschedparam(pthread_self(), SCHED_IDLE, &none); err != 0) {
          core::log::Warn("cannot lower the priority of an HTTP thread",
                          {{"error", std::strerror(err)}});
        }
      }
      io->run();
    });
  }
  server->RunConnectionsOn(connIos);
  std::string addr = "0.0.0.0:" + port;
  // One accept loop on a thread of its own: it takes a reconnect storm off the listen queue
  // without waiting behind the connections already taken, and each new connection wakes one
  // thread (loops on several descriptors of the socket were all woken and then queued on its
  // lock).
  asio::io_context acceptIo(1);
  auto acceptWork = asio::make_work_guard(acceptIo);
  std::thread acceptThread([&acceptIo] { acceptIo.run(); });
  http::HttpServer httpServer(acceptIo, std::move(router), requestIos, limits.http);
  std::thread httpThread([&httpServer, addr] {
    core::log::Info("HTTP server listening", {{"addr", addr}});
    auto ok = httpServer.ListenAndServe(addr);
    if (!ok && !core::Is(ok.error(), http::ErrServerClosed)) {
      core::log::Error("HTTP server failed", {{"error", ok.error()}});
      exitNow(1);
    }
  });

  int sig = 0;
  sigwait(&signals, &sig);  // later signals stay blocked and pending: no effect

  core::log::Info("shutting down...");
  readiness.StartDrain();
  drain(*server, hub, settings.drainPeriod, signals);
  readiness.Stop();
  cancelRoot();
  // An orderly stop leaves no presence of this pod behind: wait for the heartbeat task's
  // clean-up (bounded by the Redis client's time-outs).
  heartbeatThread.join();
  grpcServer->Shutdown();
  httpServer.Shutdown();
  core::log::Info("shutdown complete");
  cancelRoot();
  db::Cleanup();
  hubThread.detach();
  listenThread.detach();
  if (revalidateThread.joinable()) revalidateThread.detach();
  grpcThread.detach();
  httpThread.detach();
  for (auto& t : ioThreads) t.detach();
  acceptThread.detach();
  exitNow(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::string_view arg = argv[1];
    if (arg == "--help" || arg == "-h") {
      printHelp();
      return 0;
    }
    if (arg == "--version") {
      std::printf("pusherservice %s\n", core::Version());
      return 0;
    }
    std::fprintf(stderr, "pusherservice: unknown argument \"%s\" (try --help)\n", argv[1]);
    return 2;
  }
  try {
    return run();
  } catch (const core::FatalError& fatal) {
    db::Cleanup();
    std::fprintf(stderr, "%s\n", fatal.text.c_str());
    exitNow(2);
  }
}
