/*
 * Runs real Redis and PostgreSQL servers as child processes of a test and talks to them through
 * hiredis, psql and the shell. Both server constructors end in a Start that polls until the server
 * answers or throws, so a constructed object is ready for use, and a stopped one can be started
 * again on the same address or port. Redis commands open a new connection per call, while an
 * EventListener keeps one subscribed connection for its lifetime. In cluster mode, database 5 and
 * the event channels live in the RedisCluster that RedisServer owns, so commands, flushes and
 * listeners check for it first.
 */
#include "tests/support/stores.h"

#include <hiredis/hiredis.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "internal/redis/slot.h"
#include "tests/support/cluster.h"

namespace testsupport {
namespace {

bool isRoot() { return geteuid() == 0; }

// Copies a reply recursively, so nested arrays come out whole. An error reply becomes an
// exception, even one inside an array, and the caller still has to free r then. Nil and other
// types leave the defaults of redis::Reply.
redis::Reply toReply(const redisReply* r) {
  redis::Reply out;
  switch (r->type) {
    case REDIS_REPLY_STATUS:
      out.type = redis::Reply::Type::status;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      throw std::runtime_error(std::string(r->str, r->len));
    case REDIS_REPLY_INTEGER:
      out.type = redis::Reply::Type::integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_STRING:
      out.type = redis::Reply::Type::string;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ARRAY:
      out.type = redis::Reply::Type::array;
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(toReply(r->element[i]));
      break;
    default:
      break;
  }
  return out;
}

// A host counts as up when it takes a connection within 200 ms and answers PING with a status
// reply; an error reply, as from a server still loading its data, counts as down.
bool redisAnswers(const std::string& host) {
  timeval tv{0, 200000};
  redisContext* c = redisConnectWithTimeout(host.c_str(), 6379, tv);
  if (c == nullptr) return false;
  bool ok = false;
  if (c->err == 0) {
    auto* r = static_cast<redisReply*>(redisCommand(c, "PING"));
    ok = r != nullptr && r->type == REDIS_REPLY_STATUS;
    if (r) freeReplyObject(r);
  }
  redisFree(c);
  return ok;
}

}  // namespace

std::string SchemaPath() { return std::string(PUSHER_SOURCE_DIR) + "/db/schema.sql"; }

RedisServer::RedisServer() {
  std::random_device rd;
  std::mt19937 gen(rd());
  std::uniform_int_distribution<int> octet(1, 254);
  // Servers of several test processes can share port 6379 because each binds its own loopback
  // address. An address already in use costs one of the 20 attempts, and so does a runtime_error
  // from Start or from the cluster.
  for (int attempt = 0; attempt < 20; ++attempt) {
    host = "127." + std::to_string(octet(gen)) + "." + std::to_string(octet(gen)) + "." +
           std::to_string(octet(gen));
    if (redisAnswers(host)) continue;  // somebody else's
    try {
      Start();
      if (ClusterMode()) cluster = std::make_unique<RedisCluster>();
      return;
    } catch (const std::runtime_error&) {
      // another address
    }
  }
  throw std::runtime_error("could not start redis-server");
}

bool ClusterMode() {
  const char* mode = std::getenv("PUSHER_TEST_REDIS");
  return mode != nullptr && std::string_view(mode) == "cluster";
}

RedisServer::~RedisServer() { Stop(); }

void RedisServer::Start() {
  proc = std::make_unique<Process>(
      std::vector<std::string>{"/usr/bin/redis-server", "--bind", host, "--port", "6379", "--save",
                               "", "--appendonly", "no", "--databases", "16"},
      std::map<std::string, std::string>{});
  if (!Eventually([&] { return redisAnswers(host); }, 10s)) {
    // A restart that fails must not pass silently.
    std::string out = proc->Output();
    // The output is copied before proc goes. With proc null, a later Stop returns at once.
    proc.reset();
    throw std::runtime_error("redis-server did not start on " + host + ": " + out);
  }
}

void RedisServer::Stop() {
  if (!proc) return;
  proc->Signal(SIGTERM);
  proc->Wait(10s);
  proc.reset();
}

std::shared_ptr<redis::Client> RedisServer::Client(int db) const {
  redis::Options opts;
  opts.addr = Addr();
  opts.db = db;
  return std::make_shared<redis::Client>(opts);
}

redis::Reply RedisServer::Command(int db, const std::vector<std::string>& args) const {
  // Database 5 alone moves to the cluster; the others stay on the single server in both modes.
  if (cluster && db == 5) return cluster->Route(args);
  return RawCommand(host, 6379, db, args);
}

redis::Reply RawCommand(const std::string& host, int port, int db,
                        const std::vector<std::string>& args) {
  timeval tv{5, 0};
  redisContext* c = redisConnectWithTimeout(host.c_str(), port, tv);
  if (c == nullptr || c->err != 0) {
    if (c) redisFree(c);
    throw std::runtime_error("cannot connect to test redis at " + host + ":" +
                             std::to_string(port));
  }
  auto run = [&](const std::vector<std::string>& a) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (auto& s : a) {
      argv.push_back(s.data());
      lens.push_back(s.size());
    }
    auto* r = static_cast<redisReply*>(
        redisCommandArgv(c, static_cast<int>(a.size()), argv.data(), lens.data()));
    if (r == nullptr) throw std::runtime_error("redis command failed");
    try {
      redis::Reply out = toReply(r);
      freeReplyObject(r);
      return out;
    } catch (...) {
      // toReply throws on a server error, and the reply has to be freed on that path too.
      freeReplyObject(r);
      throw;
    }
  };
  try {
    // A new connection starts in database 0, so the others need a SELECT first. If that is
    // refused, run throws and the command never reaches the wrong database.
    if (db != 0) run({"SELECT", std::to_string(db)});
    redis::Reply out = run(args);
    redisFree(c);
    return out;
  } catch (...) {
    redisFree(c);
    throw;
  }
}

void RedisServer::FlushAll() const {
  // FLUSHALL empties all databases of the single server, whichever is selected. The cluster needs
  // its own call, since database 0 is not routed to it.
  Command(0, {"FLUSHALL"});
  if (cluster) cluster->FlushAll();
}

PostgresServer::PostgresServer(bool statementStats) : statementStats(statementStats) {
  char tmpl[] = "/tmp/pusher-pg-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir = tmpl;
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  std::string initdb = "/usr/lib/postgresql/15/bin/initdb -D " + dir +
                       "/data -A trust -U postgres -E UTF8 --no-sync >" + dir + "/initdb.log 2>&1";
  // initdb refuses to run as root, so root first gives the folder to the postgres user and then
  // runs initdb as that user.
  std::string cmd =
      isRoot() ? "chown postgres:postgres " + dir + " && runuser -u postgres -- " + initdb : initdb;
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("initdb failed: see " + dir);
  // The port is chosen once and reused by Start, so Url stays the same across a restart.
  port = FreePort();
  Start();
  Sql("\\i " + SchemaPath());
  // The extension's view works only in a server that has preloaded its library, which Start
  // arranges from the same flag.
  if (statementStats) Sql("CREATE EXTENSION pg_stat_statements;");
}

PostgresServer::~PostgresServer() {
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

std::string PostgresServer::Url() const {
  return "postgres://postgres@127.0.0.1:" + std::to_string(port) + "/postgres?sslmode=disable";
}

void PostgresServer::Start() {
  std::vector<std::string> argv;
  if (isRoot()) {
    // PostgreSQL refuses to run as root. setpriv changes the user and then execs the server in its
    // own place, so the signals from Stop reach postgres itself; pdeathsig has the kernel kill the
    // server when its parent dies.
    argv = {"/usr/bin/setpriv", "--reuid=postgres", "--regid=postgres",
            "--init-groups",    "--pdeathsig=KILL", "--"};
  }
  for (const char* a : {"/usr/lib/postgresql/15/bin/postgres", "-D"}) argv.emplace_back(a);
  argv.push_back(dir + "/data");
  for (const std::string& a : std::vector<std::string>{
           "-c", "listen_addresses=127.0.0.1", "-p", std::to_string(port), "-k", dir, "-c",
           "fsync=off", "-c", "synchronous_commit=off", "-c", "full_page_writes=off"}) {
    argv.push_back(a);
  }
  if (statementStats) {
    for (const char* a : {"-c", "shared_preload_libraries=pg_stat_statements"})
      argv.emplace_back(a);
  }
  proc = std::make_unique<Process>(argv, std::map<std::string, std::string>{{"LANG", "C.UTF-8"}});
  std::string probe = "/usr/bin/pg_isready -q -h 127.0.0.1 -p " + std::to_string(port);
  if (!Eventually([&] { return std::system(probe.c_str()) == 0; }, 20s)) {
    throw std::runtime_error("postgres did not start: " + proc->Output());
  }
}

void PostgresServer::Stop() {
  if (!proc) return;
  // SIGINT ends open sessions. On SIGTERM PostgreSQL would wait for its clients to leave, and a
  // connection pool still held by a test could outlast the 20 s.
  proc->Signal(SIGINT);  // fast shutdown
  proc->Wait(20s);
  proc.reset();
}

// The SQL travels in a temporary file, which keeps it clear of shell quoting and lets psql
// commands such as the \i of the constructor work. ON_ERROR_STOP turns the first failing statement
// into a non-zero exit status; statements before it stay applied unless the SQL opens a
// transaction.
void PostgresServer::Sql(const std::string& sql) const {
  char tmpl[] = "/tmp/pusher-sql-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  if (write(fd, sql.data(), sql.size()) != static_cast<ssize_t>(sql.size())) {
    close(fd);
    throw std::runtime_error("write failed");
  }
  close(fd);
  std::string cmd = "/usr/bin/psql -q -v ON_ERROR_STOP=1 -X -h 127.0.0.1 -p " +
                    std::to_string(port) + " -U postgres -d postgres -f " + tmpl + " >/dev/null";
  int rc = std::system(cmd.c_str());
  unlink(tmpl);
  if (rc != 0) throw std::runtime_error("psql failed for: " + sql);
}

// With -At psql prints bare rows without a header, and the cut at the first newline keeps the
// first row: "3\n4\n" gives "3". Standard error is merged into the output so that the exception
// can quote it.
std::string PostgresServer::Value(const std::string& sql) const {
  std::string cmd = "/usr/bin/psql -X -At -v ON_ERROR_STOP=1 -h 127.0.0.1 -p " +
                    std::to_string(port) + " -U postgres -d postgres -c \"" + sql + "\" 2>&1";
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) throw std::runtime_error("popen failed");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  if (pclose(f) != 0) throw std::runtime_error("psql failed for: " + sql + ": " + out);
  if (auto nl = out.find('\n'); nl != std::string::npos) out.resize(nl);
  return out;
}

void PostgresServer::Truncate() const {
  // PostgreSQL refuses to truncate a table that another references by foreign key unless both are
  // named in the same statement.
  Sql("TRUNCATE network_invitations, network_members, networks;");
}

EventListener::EventListener(const RedisServer& redis, const std::string& channelID,
                             std::chrono::milliseconds timeout) {
  auto ms = timeout.count();
  // A timeval holds seconds and microseconds apart: 1500 ms becomes 1 s and 500000 us.
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
  std::string name = "pusher:events:" + channelID;
  std::string host = redis.Host();
  int port = 6379;
  const char* subscribe = "SUBSCRIBE %b";
  if (RedisCluster* cluster = redis.Cluster()) {
    // Sharded messages stay within the shard that owns the channel's slot, so the listener must
    // dial that master. Its address is split at the last colon into host and port.
    const std::string addr = cluster->MasterOf(redis::KeySlot(name));
    host = addr.substr(0, addr.rfind(':'));
    port = std::stoi(addr.substr(addr.rfind(':') + 1));
    subscribe = "SSUBSCRIBE %b";
  }
  ctx = redisConnectWithTimeout(host.c_str(), port, tv);
  if (ctx == nullptr || ctx->err != 0) {
    if (ctx != nullptr) redisFree(ctx);
    throw std::runtime_error("cannot reach Redis at " + host);
  }
  redisSetTimeout(ctx, tv);
  // Waiting for the confirmation means that events published after the constructor returns are
  // heard. It is also read off here, so Next does not meet it.
  auto* reply = static_cast<redisReply*>(redisCommand(ctx, subscribe, name.data(), name.size()));
  if (reply == nullptr) {
    redisFree(ctx);
    throw std::runtime_error("SUBSCRIBE failed");
  }
  freeReplyObject(reply);
}

EventListener::~EventListener() { redisFree(ctx); }

// A pushed message is an array of kind, channel and payload, hence element 2. A time-out is final:
// hiredis keeps the error in the context, and later calls return nothing as well.
std::optional<std::string> EventListener::Next() {
  void* r = nullptr;
  if (redisGetReply(ctx, &r) != REDIS_OK) return std::nullopt;
  auto* reply = static_cast<redisReply*>(r);
  std::optional<std::string> out;
  if (reply->type == REDIS_REPLY_ARRAY && reply->elements == 3) {
    out.emplace(reply->element[2]->str, reply->element[2]->len);
  }
  freeReplyObject(reply);
  return out;
}

// Events that do not match are consumed and lost to later calls. The time limit applies to each
// Next, not to the whole search.
std::optional<std::string> EventListener::NextWith(const std::string& text, int most) {
  for (int i = 0; i < most; ++i) {
    auto event = Next();
    if (!event) return std::nullopt;
    if (event->find(text) != std::string::npos) return event;
  }
  return std::nullopt;
}

}  // namespace testsupport
