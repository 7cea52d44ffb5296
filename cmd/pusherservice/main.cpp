// The process entry: reads the settings, builds every component once, starts the long-running
// tasks and the two listeners, and shuts down in order on SIGINT or SIGTERM.
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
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
#include "internal/core/exit.h"
#include "internal/core/log.h"
#include "internal/core/quote.h"
#include "internal/core/threads.h"
#include "internal/core/version.h"
#include "internal/db/pool.h"
#include "internal/endpoint/drain.h"
#include "internal/endpoint/ws_endpoint.h"
#include "internal/health/cluster_check.h"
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

// Nice levels gRPC's threads and the presence workers run below the pod's with
// PUSHER_GRPC_PRIORITY=low: a tenth of a processor's share against a connection's thread.
constexpr int grpcLowerBy = 10;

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

// Columns of the terminal on standard output, or 100 when it does not say.
unsigned terminalWidth() {
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 40) return ws.ws_col;
  return 100;
}

// The settings as aligned plain text at a terminal; as the README's Markdown table otherwise,
// for a reader that pipes it into a document.
void printHelp() {
  const std::string settings =
      isatty(STDOUT_FILENO) ? utils::SettingsText(terminalWidth()) : utils::SettingsTable();
  std::printf(
      "Usage: pusherservice [--help | --version]\n\n"
      "The real-time push service: WebSocket clients on PORT, the presence query on GRPC_PORT.\n"
      "Settings come from the environment only, read once at start:\n\n%s\n"
      "Exit status: 0 after SIGINT/SIGTERM; 1 for a missing database URL, an unreachable\n"
      "database or a port that cannot be listened on; 2 for a missing required setting, a bad\n"
      "value of a setting or a Redis that fails its start-up test.\n",
      settings.c_str());
}

// Signals go to the one thread that waits for them; every thread made later inherits the mask.
sigset_t blockSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return signals;
}

// Everything the settings decide, with the bounds on what a client may make this pod hold.
struct Settings {
  std::chrono::milliseconds drainPeriod;
  bool idleHandshakes;
  std::string port;
  std::string grpcPort;
  http::ServerOptions http;
  pusher::ConnLimits conn;
  pusher::PresenceLimits presence;
  std::chrono::seconds revalidatePeriod;
  size_t maxSubscriptions;
  size_t maxHumanSubscriptions;
  size_t maxInFlight;
  size_t sendBufferTotal;
  size_t maxConnections;
  pusher::EventSubscriptions eventSubscriptions = pusher::EventSubscriptions::channels;
  std::string clusterNodes;  // empty: presence and events on REDIS_HOST database 5
};

// Settings: each one read and checked before anything is opened, a bad one ending start-up
// with one line naming it (status 2, as a missing required one does); defaults and ranges come
// from the settings table.
Settings readSettings() {
  auto level = utils::ChoiceSetting("LOG_LEVEL");
  if (!level) core::Fatal(level.error().Text());
  auto format = utils::ChoiceSetting("LOG_FORMAT");
  if (!format) core::Fatal(format.error().Text());
  if (auto port = utils::RedisPort(); !port) core::Fatal(port.error().Text());
  auto drain = utils::DrainPeriod();
  if (!drain) core::Fatal(drain.error().Text());
  auto handshakes = utils::ChoiceSetting("PUSHER_HANDSHAKE_PRIORITY");
  if (!handshakes) core::Fatal(handshakes.error().Text());
  auto grpcPriority = utils::ChoiceSetting("PUSHER_GRPC_PRIORITY");
  if (!grpcPriority) core::Fatal(grpcPriority.error().Text());
  auto compression = utils::ChoiceSetting("WS_COMPRESSION");
  if (!compression) core::Fatal(compression.error().Text());
  auto events = utils::ChoiceSetting("PUSHER_EVENT_SUBSCRIPTIONS");
  if (!events) core::Fatal(events.error().Text());

  using core::log::Level;
  core::log::SetLevel(*level == "debug"   ? Level::debug
                      : *level == "warn"  ? Level::warn
                      : *level == "error" ? Level::error
                                          : Level::info);
  core::log::SetFormat(*format == "json" ? core::log::Format::json : core::log::Format::text);

  Settings s{*drain, *handshakes == "idle"};
  s.port = utils::MustGetEnv("PORT");
  s.grpcPort = utils::MustGetEnv("GRPC_PORT");
  auto pingAfter = utils::SecondsSetting("WS_PING_INTERVAL");
  auto deadAfter = utils::SecondsSetting("WS_PEER_TIMEOUT");
  if (pingAfter.count() > 0 && deadAfter.count() > 0 && pingAfter >= deadAfter) {
    utils::RefuseSetting("WS_PING_INTERVAL", "must be shorter than WS_PEER_TIMEOUT");
  }
  pusher::Conn::SetPeerTimeouts(pingAfter, deadAfter);
  // GET /ws and GET /health take no body; a few KB is room enough for a client that sends one.
  s.http.bodyLimit = 4096;
  s.http.requestTimeout = utils::SecondsSetting("HTTP_HEADER_TIMEOUT_SECONDS");
  s.http.idleTimeout = utils::SecondsSetting("HTTP_IDLE_TIMEOUT_SECONDS");
  s.conn.sendBufferBytes = static_cast<size_t>(utils::IntSetting("SEND_BUFFER_BYTES"));
  s.sendBufferTotal = static_cast<size_t>(utils::IntSetting("SEND_BUFFER_TOTAL_BYTES"));
  pusher::Conn::SetOutboundBudget(s.sendBufferTotal);
  s.conn.compression = *compression == "on" || *compression == "1";
  s.conn.writeTimeout = utils::SecondsSetting("WRITE_TIMEOUT_SECONDS");
  s.conn.payloadDepth = static_cast<int>(utils::IntSetting("MAX_PAYLOAD_DEPTH"));
  s.conn.channelIDBytes = static_cast<size_t>(utils::IntSetting("MAX_CHANNEL_ID_BYTES"));
  s.presence.maxIds = static_cast<size_t>(utils::IntSetting("PRESENCE_MAX_IDS"));
  s.presence.maxCalls = static_cast<size_t>(utils::IntSetting("PRESENCE_MAX_CALLS"));
  s.presence.lowerBy = *grpcPriority == "low" ? grpcLowerBy : 0;
  s.maxConnections = static_cast<size_t>(utils::IntSetting(
      "MAX_CONNECTIONS", static_cast<int64_t>(pusher::DefaultMaxConnections(ioThreadCount()))));
  s.revalidatePeriod = utils::SecondsSetting("REVALIDATE_SECONDS");
  s.maxSubscriptions = static_cast<size_t>(utils::IntSetting("MAX_SUBSCRIPTIONS"));
  s.maxHumanSubscriptions = static_cast<size_t>(utils::IntSetting("MAX_SUBSCRIPTIONS_PER_HUMAN"));
  s.maxInFlight = static_cast<size_t>(utils::IntSetting("PUSHER_HUB_MAX_INFLIGHT"));
  s.eventSubscriptions = *events == "pattern" ? pusher::EventSubscriptions::pattern
                                              : pusher::EventSubscriptions::channels;
  s.clusterNodes = utils::GetEnvOr("REDIS_CLUSTER_NODES", "");
  if (!s.clusterNodes.empty()) {
    if (!redis::ParseSeeds(s.clusterNodes)) {
      utils::RefuseSetting(
          "REDIS_CLUSTER_NODES",
          core::Quote(s.clusterNodes) + " is not a comma-separated list of host:port");
    }
    // Sharded pub/sub has no patterns: every pod would need a subscription on every node.
    if (s.eventSubscriptions == pusher::EventSubscriptions::pattern) {
      utils::RefuseSetting("PUSHER_EVENT_SUBSCRIPTIONS",
                           "\"pattern\" is not available with REDIS_CLUSTER_NODES");
    }
  }
  return s;
}

struct Stores {
  std::shared_ptr<db::Pool> pool;
  std::shared_ptr<redis::Client> authRedis;  // database 4: sessions
  // Presence and events: database 5, or the cluster when one is named (the other is null).
  std::shared_ptr<redis::Client> pusherRedis;
  std::shared_ptr<redis::ClusterClient> pusherCluster;
};

// Stores: PostgreSQL first, then the Redis databases (or database 4 and the cluster), each
// proved before anything uses it. A fatal error of the Redis tests closes the pool already open.
Stores openStores(const Settings& settings) {
  db::Init();
  core::OnFatal(db::Cleanup);
  Stores stores{db::Get(), redis::ConnectAndTestRedis(4), nullptr, nullptr};
  if (settings.clusterNodes.empty()) {
    stores.pusherRedis = redis::ConnectAndTestRedis(5);
  } else {
    stores.pusherCluster = redis::ConnectAndTestCluster(settings.clusterNodes);
  }
  // Nothing later ends start-up fatally; an I/O thread's fatal error must not wait on the pool.
  core::OnFatal(nullptr);
  return stores;
}

// Services: the components that serve clients, built once and wired to each other; they live
// until the process ends.
struct Services {
  Services(const Settings& settings, const Stores& stores)
      : authService(auth::NewAuthService(stores.authRedis, nullptr)),
        networkService(network::NewService(stores.pool)),
        bridge(stores.pusherCluster
                   ? std::make_unique<pusher::RedisBridge>(stores.pusherCluster, podIDFromHost())
                   : std::make_unique<pusher::RedisBridge>(stores.pusherRedis, podIDFromHost())),
        authorizer([svc = networkService.get()](
                       const core::Context& ctx, std::string_view networkID,
                       std::string_view humanID) { return svc->IsMember(ctx, networkID, humanID); },
                   [svc = networkService.get()](const core::Context& ctx, std::string_view humanID,
                                                const std::vector<std::string>& networkIDs) {
                     return svc->MemberNetworks(ctx, humanID, networkIDs);
                   },
                   [svc = networkService.get()](
                       const core::Context& ctx,
                       const std::vector<std::pair<std::string, std::string>>& pairs) {
                     return svc->AreMembers(ctx, pairs);
                   }),
        hub(bridge.get(), &authorizer, settings.maxInFlight) {
    hub.SetMaxSubscriptions(settings.maxSubscriptions);
    hub.SetMaxHumanSubscriptions(settings.maxHumanSubscriptions);
    bridge->SetPayloadDepth(settings.conn.payloadDepth);
    bridge->SetEventSubscriptions(settings.eventSubscriptions);
    bridge->SetHub(&hub);
    sessionLookups = std::make_unique<auth::SessionLookups>(stores.authRedis);
    server = pusher::NewServer(
        &hub, bridge.get(),
        [lookups = sessionLookups.get()](std::string_view token, auth::SessionLookups::Done done) {
          lookups->Lookup(token, std::move(done));
        },
        [svc = authService.get()](const core::Context& ctx,
                                  const std::vector<std::string>& tokens) {
          return svc->SessionsExist(ctx, tokens);
        },
        settings.conn, settings.presence);
    server->SetMaxConnections(settings.maxConnections);
  }

  std::unique_ptr<auth::AuthService> authService;
  std::unique_ptr<network::Service> networkService;
  std::unique_ptr<pusher::RedisBridge> bridge;
  pusher::Authorizer authorizer;
  pusher::Hub hub;
  // Upgrades look their sessions up through a pipeline of their own: none waits on Redis.
  std::unique_ptr<auth::SessionLookups> sessionLookups;
  std::unique_ptr<pusher::Server> server;
};

// The long-running tasks, each on a thread of its own until the root context ends.
struct Tasks {
  core::Context root;
  core::CancelFunc cancelRoot;
  std::thread hub;
  std::thread heartbeat;
  std::thread revalidate;  // only with a revalidation period
};

// Threads: the hub's loop, the bridge's heartbeat, and the revalidation of open connections;
// and the bridge's event subscription, whose own thread hands other pods' events to the hub.
Tasks startTasks(Services& services, const Settings& settings) {
  auto [rootCtx, cancelRoot] = core::WithCancel(core::Context::Background());
  Tasks t{rootCtx, cancelRoot, {}, {}, {}};
  t.hub = core::Threads::Start(
      {"hub", "main", "channels, connChannels, departures, the in-flight count",
       "the hub's five queues and its store completions"},
      [&hub = services.hub, ctx = rootCtx] { hub.Run(ctx); });
  // Other pods' events go from the subscription's own thread to the hub.
  services.bridge->StartListening();
  t.heartbeat = core::Threads::Start(
      {"heartbeat", "main", "this pod's key", "its refresh; the pod's clean-up at shutdown"},
      [&bridge = *services.bridge, ctx = rootCtx] { bridge.Heartbeat(ctx); });
  if (settings.revalidatePeriod.count() > 0) {
    t.revalidate = core::Threads::Start(
        {"revalidate", "main", "nothing shared", "the sessions check of open connections"},
        [server = services.server.get(), ctx = rootCtx, period = settings.revalidatePeriod] {
          server->Revalidate(ctx, period);
        });
  }
  return t;
}

// Servers: the gRPC services on GRPC_PORT, every call counted. A port that cannot be listened
// on is refused (status 1).
std::unique_ptr<grpc::Server> listenGrpc(const std::string& grpcPort, pusher::Server& service) {
  if (auto ok = probeListen(grpcPort); !ok) {
    core::Refuse("failed to listen for gRPC", {{"port", grpcPort}, {"error", ok.error()}});
  }
  grpc::EnableDefaultHealthCheckService(true);
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  int boundPort = 0;
  builder.AddListeningPort("0.0.0.0:" + grpcPort, grpc::InsecureServerCredentials(), &boundPort);
  builder.RegisterService(&service);
  // Counts calls only: every answer stays what the services make it.
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> counters;
  counters.push_back(metrics::NewGrpcCallCounter());
  builder.experimental().SetInterceptorCreators(std::move(counters));
  std::unique_ptr<grpc::Server> grpcServer = builder.BuildAndStart();
  if (!grpcServer || boundPort == 0) {
    core::Refuse("failed to listen for gRPC",
                 {{"port", grpcPort}, {"error", "listen tcp 0.0.0.0:" + grpcPort + ": failed"}});
  }
  return grpcServer;
}

// Started from a thread of lowered priority unless PUSHER_GRPC_PRIORITY=normal: every thread
// gRPC starts, now or later, inherits it from this one or from another of its own. (1,000
// presence calls at once kept gRPC's threads on five processors, and broadcasts waited for
// them.)
std::unique_ptr<grpc::Server> startGrpc(const Settings& settings, pusher::Server& service) {
  if (settings.presence.lowerBy == 0) return listenGrpc(settings.grpcPort, service);
  std::unique_ptr<grpc::Server> server;
  core::Threads::Start(
      {"grpc-start", "main", "nothing", "starts the gRPC server, whose threads start from it",
       settings.presence.lowerBy},
      [&] { server = listenGrpc(settings.grpcPort, service); })
      .join();
  return server;
}

// Servers: readiness, while the stores answer and no drain has begun; the gRPC health service
// says the same.
std::unique_ptr<health::Readiness> startReadiness(const Stores& stores, grpc::Server& grpcServer) {
  auto ping = [](std::shared_ptr<redis::Client> client) {
    return [client](const core::Context& ctx) -> core::Status {
      auto r = client->Do(ctx, {"PING"});
      if (!r) return core::Fail(r.error());
      return {};
    };
  };
  std::vector<health::Check> checks{{"redis database 4", ping(stores.authRedis)}};
  if (stores.pusherCluster) {
    checks.push_back({"redis cluster", [cluster = stores.pusherCluster](const core::Context& ctx) {
                        return health::CheckCluster(ctx, *cluster);
                      }});
  } else {
    checks.push_back({"redis database 5", ping(stores.pusherRedis)});
  }
  checks.push_back({"postgresql", [pool = stores.pool](const core::Context& ctx) -> core::Status {
                      auto r = pool->QueryRow(ctx, "SELECT 1");
                      if (!r) return core::Fail(r.error());
                      return {};
                    }});
  auto readiness = std::make_unique<health::Readiness>(std::move(checks), std::chrono::seconds(2),
                                                       std::chrono::seconds(1));
  // The whole server ("") and the one service by name, as health clients ask either way.
  auto* grpcHealth = grpcServer.GetHealthCheckService();
  auto setServing = [grpcHealth](bool ready) {
    if (grpcHealth == nullptr) return;
    grpcHealth->SetServingStatus(ready);
    grpcHealth->SetServingStatus(pusher::PusherService::service_full_name(), ready);
  };
  readiness->OnChange(setServing);
  setServing(true);
  readiness->Start();
  return readiness;
}

// Threads: the one that serves gRPC until its shutdown.
std::thread serveGrpc(grpc::Server& grpcServer, const std::string& grpcPort) {
  return core::Threads::Start({"grpc-wait", "main", "nothing", "waits for the gRPC server's end"},
                              [&grpcServer, grpcPort] {
                                core::log::Info("gRPC server listening", {{"port", grpcPort}});
                                grpcServer.Wait();
                              });
}

// Read from their owners at scrape time; the counters live in metrics::Get().
std::vector<metrics::GaugeSource> gaugeSources(Services& services,
                                               const health::Readiness& readiness) {
  pusher::Hub& hub = services.hub;
  std::vector<metrics::GaugeSource> gauges = {
      {"pusher_connections_open",
       "Open WebSocket connections.",
       {},
       [s = services.server.get()] { return static_cast<double>(s->OpenCount()); }},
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
  return gauges;
}

// Servers: the HTTP routes. `gauges` must outlive the router.
http::Router routes(Services& services, const health::Readiness& readiness,
                    const std::vector<metrics::GaugeSource>& gauges) {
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
  router.Handle("GET /metrics",
                [&gauges](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
                  http::Response res(http::beasthttp::status::ok, 11);
                  res.set(http::beasthttp::field::content_type, metrics::contentType);
                  res.body() = metrics::Scrape(core::Version(), gauges);
                  co_await w.Write(std::move(res));
                });
  router.Handle("GET /ws", [s = services.server.get()](http::ResponseWriter& w, http::Request& r) {
    return s->HandleWebSocket(w, r);
  });
  return router;
}

// The I/O threads' event loops, kept running by their work guards until the process ends.
struct IoThreads {
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<asio::io_context*> connIos;
  std::vector<std::unique_ptr<asio::io_context>> httpIos;
  std::vector<asio::io_context*> requestIos;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
};

// Threads: the connections' I/O threads, then the HTTP requests' threads.
void startIoThreads(IoThreads& io, bool idleHandshakes) {
  // An io_context per I/O thread: the hub's hand-over of a message to a connection then wakes
  // only that connection's thread, and only when it sleeps (one shared io_context woke an idle
  // thread for nearly every receiver of a broadcast).
  for (unsigned i = 0; i < ioThreadCount(); ++i) {
    io.ios.push_back(std::make_unique<asio::io_context>(1));
    // One thread runs it: messages reach its connections in one pass of that thread.
    pusher::Delivery::Enable(*io.ios.back());
    io.connIos.push_back(io.ios.back().get());
    io.work.push_back(asio::make_work_guard(*io.ios.back()));
    io.threads.push_back(core::Threads::Start(
        {"io", "main", "its connections: sockets, readers, writers, timers, Delivery",
         "WebSocket frames in and out"},
        [ctx = io.ios.back().get()] { ctx->run(); }, static_cast<int>(i)));
  }
  // HTTP requests, WebSocket handshakes included, on threads of their own: a reconnect storm
  // keeps them busy while the threads above go on serving the connections already open. As
  // SCHED_IDLE threads they take a processor only when no other thread wants it, and an I/O
  // thread that wakes takes it from them at once; lower nice levels made no difference.
  // At normal priority such threads would buy nothing but a hand-off per upgrade: requests
  // are read, and upgraded, on the I/O thread that keeps the connection.
  if (!idleHandshakes) {
    io.requestIos = io.connIos;
    return;
  }
  for (unsigned i = 0; i < ioThreadCount(); ++i) {
    io.httpIos.push_back(std::make_unique<asio::io_context>(1));
    io.requestIos.push_back(io.httpIos.back().get());
    io.work.push_back(asio::make_work_guard(*io.httpIos.back()));
    io.threads.push_back(core::Threads::Start(
        {"http", "main", "HTTP requests until the 101", "probes, /metrics, GET /ws upgrades"},
        [ctx = io.httpIos.back().get()] {
          sched_param none{};
          if (int err = pthread_setschedparam(pthread_self(), SCHED_IDLE, &none); err != 0) {
            core::log::Warn("cannot lower the priority of an HTTP thread",
                            {{"error", std::strerror(err)}});
          }
          ctx->run();
        },
        static_cast<int>(i)));
  }
}

// Servers and threads: HTTP on PORT. One accept loop on a thread of its own: it takes a
// reconnect storm off the listen queue without waiting behind the connections already taken,
// and each new connection wakes one thread (loops on several descriptors of the socket were all
// woken and then queued on its lock). A port that cannot be listened on is refused (status 1).
struct HttpServing {
  HttpServing(http::Router router, const IoThreads& io, const Settings& settings)
      : addr("0.0.0.0:" + settings.port),
        acceptWork(asio::make_work_guard(acceptIo)),
        acceptThread(core::Threads::Start(
            {"accept", "main", "the listening socket", "new TCP connections to the HTTP threads"},
            [this] { acceptIo.run(); })),
        server(acceptIo, std::move(router), io.requestIos, settings.http),
        thread(core::Threads::Start(
            {"http-wait", "main", "nothing", "listens, then waits for the HTTP server's end"},
            [this] {
              core::log::Info("HTTP server listening", {{"addr", addr}});
              auto ok = server.ListenAndServe(addr);
              if (!ok && !core::Is(ok.error(), http::ErrServerClosed)) {
                core::Refuse("HTTP server failed", {{"error", ok.error()}});
              }
            })) {}

  const std::string addr;
  asio::io_context acceptIo{1};
  asio::executor_work_guard<asio::io_context::executor_type> acceptWork;
  std::thread acceptThread;
  http::HttpServer server;
  std::thread thread;
};

// Shutdown, after the first signal: readiness goes, the connections drain, the tasks end and
// the pod's presence is cleaned up, then the servers close and the pool last. Threads still
// running are detached: the process ends here with status 0.
[[noreturn]] void shutdown(const Settings& settings, const sigset_t& signals, Services& services,
                           Tasks& tasks, health::Readiness& readiness, grpc::Server& grpcServer,
                           std::thread& grpcThread, IoThreads& io, HttpServing& http) {
  core::log::Info("shutting down...");
  readiness.StartDrain();
  pusher::Drain(*services.server, services.hub, settings.drainPeriod, signals);
  readiness.Stop();
  tasks.cancelRoot();
  // An orderly stop leaves no presence of this pod behind: wait for the heartbeat task's
  // clean-up (bounded by the Redis client's time-outs).
  tasks.heartbeat.join();
  grpcServer.Shutdown();
  http.server.Shutdown();
  core::log::Info("shutdown complete");
  tasks.cancelRoot();
  db::Cleanup();
  tasks.hub.detach();
  if (tasks.revalidate.joinable()) tasks.revalidate.detach();
  grpcThread.detach();
  http.thread.detach();
  for (auto& t : io.threads) t.detach();
  http.acceptThread.detach();
  core::Exit(0);
}

// The steps in the order start-up takes them; nothing here returns.
[[noreturn]] void run() {
  const sigset_t signals = blockSignals();
  const Settings settings = readSettings();
  const Stores stores = openStores(settings);
  Services services(settings, stores);
  Tasks tasks = startTasks(services, settings);
  std::unique_ptr<grpc::Server> grpcServer = startGrpc(settings, *services.server);
  std::unique_ptr<health::Readiness> readiness = startReadiness(stores, *grpcServer);
  std::thread grpcThread = serveGrpc(*grpcServer, settings.grpcPort);
  const std::vector<metrics::GaugeSource> gauges = gaugeSources(services, *readiness);
  http::Router router = routes(services, *readiness, gauges);
  IoThreads io;
  startIoThreads(io, settings.idleHandshakes);
  services.server->RunConnectionsOn(io.connIos);
  HttpServing http(std::move(router), io, settings);
  core::Threads::LogTable();

  int sig = 0;
  sigwait(&signals, &sig);  // later signals stay blocked and pending: no effect
  shutdown(settings, signals, services, tasks, *readiness, *grpcServer, grpcThread, io, http);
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
  run();
}
