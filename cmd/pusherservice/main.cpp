// The process entry: reads the settings, builds every component once, starts the long-running
// tasks and the two listeners, and shuts down in order on SIGINT or SIGTERM.
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/log.h"
#include "internal/db/pool.h"
#include "internal/http/server.h"
#include "internal/network/service.h"
#include "internal/pusher/authorizer.h"
#include "internal/pusher/conn.h"
#include "internal/pusher/hub.h"
#include "internal/pusher/redis_bridge.h"
#include "internal/pusher/server.h"
#include "internal/redis/connect.h"
#include "internal/utils/env.h"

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
  l.conn.writeTimeout = seconds(utils::IntSetting("WRITE_TIMEOUT_SECONDS", 30, 1, 3600));
  l.conn.payloadDepth = static_cast<int>(
      utils::IntSetting("MAX_PAYLOAD_DEPTH", pusher::defaultPayloadDepth, 1, 9999));
  l.conn.channelIdBytes =
      static_cast<size_t>(utils::IntSetting("MAX_CHANNEL_ID_BYTES", 512, 1, 32768));
  l.presence.maxIds = static_cast<size_t>(utils::IntSetting("PRESENCE_MAX_IDS", 10000, 1, 1000000));
  return l;
}

[[noreturn]] void exitNow(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

int run() {
  // Signals go to the one thread that waits for them; every thread made later inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string port = utils::MustGetEnv("PORT");
  std::string grpcPort = utils::MustGetEnv("GRPC_PORT");
  auto pingAfter = utils::GetEnvSeconds("WS_PING_INTERVAL", std::chrono::seconds(25));
  auto deadAfter = utils::GetEnvSeconds("WS_PEER_TIMEOUT", std::chrono::seconds(60));
  if (pingAfter.count() > 0 && deadAfter.count() > 0 && pingAfter >= deadAfter) {
    utils::RefuseSetting("WS_PING_INTERVAL", "must be shorter than WS_PEER_TIMEOUT");
  }
  pusher::Conn::SetPeerTimeouts(pingAfter, deadAfter);
  const Limits limits = readLimits();
  const auto maxInFlight = static_cast<size_t>(utils::IntSetting(
      "PUSHER_HUB_MAX_INFLIGHT", pusher::defaultMaxInFlight, 1, pusher::maxMaxInFlight));

  db::Init();
  auto authRedis = redis::ConnectAndTestRedis(4);
  auto pusherRedis = redis::ConnectAndTestRedis(5);

  auto authService = auth::NewAuthService(authRedis, nullptr);
  auto networkService = network::NewService(db::Get());

  std::string podID = podIDFromHost();
  pusher::RedisBridge bridge(pusherRedis, podID);
  pusher::Authorizer authorizer(networkService.get());
  pusher::Hub hub(&bridge, &authorizer, maxInFlight);
  bridge.SetHub(&hub);
  auto server = pusher::NewServer(&hub, &bridge, authService.get(), limits.conn, limits.presence);

  auto [rootCtx, cancelRoot] = core::WithCancel(core::Context::Background());
  std::thread hubThread([&hub, ctx = rootCtx] { hub.Run(ctx); });
  std::thread listenThread([&bridge, ctx = rootCtx] { bridge.Listen(ctx); });
  std::thread heartbeatThread([&bridge, ctx = rootCtx] { bridge.Heartbeat(ctx); });

  if (auto ok = probeListen(grpcPort); !ok) {
    core::log::Error("failed to listen for gRPC", {{"port", grpcPort}, {"error", ok.error()}});
    exitNow(1);
  }
  grpc::ServerBuilder builder;
  int boundPort = 0;
  builder.AddListeningPort("0.0.0.0:" + grpcPort, grpc::InsecureServerCredentials(), &boundPort);
  builder.RegisterService(server.get());
  std::unique_ptr<grpc::Server> grpcServer = builder.BuildAndStart();
  if (!grpcServer || boundPort == 0) {
    core::log::Error(
        "failed to listen for gRPC",
        {{"port", grpcPort}, {"error", "listen tcp 0.0.0.0:" + grpcPort + ": failed"}});
    exitNow(1);
  }
  std::thread grpcThread([&grpcServer, grpcPort] {
    core::log::Info("gRPC server listening", {{"port", grpcPort}});
    grpcServer->Wait();
  });

  http::Router router;
  router.Handle("GET /health",
                [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
                  co_await w.Write(http::Response(http::beasthttp::status::ok, 11));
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
    connIos.push_back(ios.back().get());
    work.push_back(asio::make_work_guard(*ios.back()));
    ioThreads.emplace_back([io = ios.back().get()] { io->run(); });
  }
  std::string addr = "0.0.0.0:" + port;
  http::HttpServer httpServer(*ios[0], std::move(router), connIos, limits.http);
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
  grpcThread.detach();
  httpThread.detach();
  for (auto& t : ioThreads) t.detach();
  exitNow(0);
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const core::FatalError& fatal) {
    db::Cleanup();
    std::fprintf(stderr, "%s\n", fatal.text.c_str());
    exitNow(2);
  }
}
