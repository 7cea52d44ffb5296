// soak: holds many WebSocket connections on one pod for a long time with churn and traffic,
// and checks that every broadcast reached every connection that was subscribed to its channel
// when it was sent. Channels are split among worker processes and all connections of a channel
// live in one worker, so each worker accounts for its channels exactly, on one clock. The
// conductor (this process) writes the sessions, starts the workers, samples the pod's RSS and
// open files at the start and at the end, and prints the figures.
//
//   soak sql [--channels 100] [--humans 20]        the networks and members, as SQL
//   soak run --port N --redis HOST --pid P [--conns 10000] [--channels 100] [--humans 20]
//            [--workers 4] [--duration 600] [--rate 200] [--churn 20]
//
// --humans is the number of humans per channel (each with its own session); --rate is
// broadcasts per second and --churn connections replaced per second, both over all workers.
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr auto tok = asio::as_tuple(asio::use_awaitable);

// Time a leaving connection keeps reading for the broadcasts it is owed, and the time the end
// of a run waits for the last ones; what is still owed then counts as lost.
constexpr auto grace = 10s;
// Handshakes in flight per worker, so that the pod's listen queue never overflows.
constexpr int openWindow = 100;
// A worker reports how many it has subscribed after this long, even if short of its share.
constexpr auto rampLimit = 180s;

std::map<std::string, std::string> opts;

std::string opt(const std::string& k, const std::string& def = "") {
  auto it = opts.find(k);
  return it == opts.end() ? def : it->second;
}
long num(const std::string& k, long def) {
  auto it = opts.find(k);
  return it == opts.end() ? def : std::stol(it->second);
}

std::string network(int channel) { return "net_soak_" + std::to_string(channel); }
std::string channelID(int channel) { return "network:" + network(channel); }
std::string human(int channel, int h) {
  return "soak-" + std::to_string(channel) + "-" + std::to_string(h);
}
std::string token(int channel, int h) {
  return "session_soak_" + std::to_string(channel) + "_" + std::to_string(h);
}

// Connections of channel c: conns / channels, the first conns % channels channels one more.
int connsOf(int c, int conns, int channels) {
  return conns / channels + (c < conns % channels ? 1 : 0);
}

struct Stats {
  uint64_t sent = 0;          // broadcasts written
  uint64_t expected = 0;      // (broadcast, subscribed connection) pairs owed a delivery
  uint64_t delivered = 0;     // of those, delivered
  uint64_t lost = 0;          // of those, still owed after the grace time
  uint64_t leftovers = 0;     // deliveries to connections already leaving (not owed)
  uint64_t early = 0;         // deliveries sent before the receiver's subscription was confirmed
  uint64_t unexpected = 0;    // deliveries nobody was owed: duplicates or strays
  uint64_t churned = 0;       // connections closed by us and replaced
  uint64_t dropped = 0;       // connections ended by the service
  uint64_t openFailures = 0;  // connects, handshakes or subscribes that failed
  uint64_t errors = 0;        // "error" messages received

  std::string Line() const {
    std::ostringstream o;
    o << sent << ' ' << expected << ' ' << delivered << ' ' << lost << ' ' << leftovers << ' '
      << early << ' ' << unexpected << ' ' << churned << ' ' << dropped << ' ' << openFailures
      << ' ' << errors;
    return o.str();
  }
  void Add(const std::string& line) {
    std::istringstream in(line);
    Stats s;
    in >> s.sent >> s.expected >> s.delivered >> s.lost >> s.leftovers >> s.early >> s.unexpected >>
        s.churned >> s.dropped >> s.openFailures >> s.errors;
    sent += s.sent;
    expected += s.expected;
    delivered += s.delivered;
    lost += s.lost;
    leftovers += s.leftovers;
    early += s.early;
    unexpected += s.unexpected;
    churned += s.churned;
    dropped += s.dropped;
    openFailures += s.openFailures;
    errors += s.errors;
  }
};

// ---------------------------------------------------------------------------------------
// Worker

class Worker;

struct Conn {
  Conn(asio::io_context& io, int channel, int h) : channel(channel), h(h), ws(io) {}
  const int channel;
  const int h;
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buf;
  std::deque<std::shared_ptr<const std::string>> outbox;  // one write in flight at a time
  bool writing = false;
  bool subscribed = false;  // the "subscribed" answer has been read
  bool leaving = false;     // chosen for churn: owed nothing new
  bool closing = false;     // our close has been started or is due after the current write
  Clock::time_point leavingSince;
  Clock::time_point lastReceipt;
  Clock::time_point closeStarted;
  uint64_t firstOwed = 0;  // the first broadcast sent after the subscription was confirmed
  std::unordered_set<uint64_t> pending;  // broadcasts owed to this connection
  // Broadcasts this connection sent that some receiver is still owed. The hub serves its
  // queues in random order, so a close right behind a broadcast may overtake it; a leaving
  // connection waits for its own broadcasts to arrive before it closes.
  int unconfirmed = 0;
};
using ConnPtr = std::shared_ptr<Conn>;

class Worker {
 public:
  Worker(int index) : index(index), control(io, ::dup(STDIN_FILENO)), rng(std::random_device{}()) {
    port = static_cast<uint16_t>(num("port", 0));
    int workers = static_cast<int>(num("workers", 4));
    int channels = static_cast<int>(num("channels", 100));
    int conns = static_cast<int>(num("conns", 10000));
    humans = static_cast<int>(num("humans", 20));
    for (int c = index; c < channels; c += workers) {
      owned.push_back(c);
      target += connsOf(c, conns, channels);
    }
    rate = static_cast<double>(num("rate", 200)) / workers;
    churnRate = static_cast<double>(num("churn", 20)) / workers;
    // A source address of its own gives each worker the whole ephemeral port range.
    source = asio::ip::make_address_v4("127.0.1." + std::to_string(index + 1));
  }

  int Run() {
    asio::co_spawn(io, commands(), asio::detached);
    int conns = static_cast<int>(num("conns", 10000));
    int channels = static_cast<int>(num("channels", 100));
    for (int c : owned) {
      for (int j = 0; j < connsOf(c, conns, channels); ++j) toOpen.push_back({c, j % humans});
    }
    openMore();
    asio::co_spawn(io, rampDeadline(), asio::detached);
    io.run();
    return 0;
  }

 private:
  struct OpenRequest {
    int channel, h;
  };

  // Commands come on standard input, replies go to standard output.
  void reply(const std::string& line) {
    std::string out = line + "\n";
    for (size_t done = 0; done < out.size();) {
      ssize_t n = ::write(STDOUT_FILENO, out.data() + done, out.size() - done);
      if (n <= 0) std::exit(1);  // the conductor is gone
      done += static_cast<size_t>(n);
    }
  }

  asio::awaitable<void> commands() {
    std::string data;
    while (true) {
      auto [ec, n] =
          co_await asio::async_read_until(control, asio::dynamic_buffer(data), '\n', tok);
      if (ec) break;
      std::string line = data.substr(0, n - 1);
      data.erase(0, n);
      std::istringstream in(line);
      std::string op;
      in >> op;
      if (op == "go") {
        double seconds = 0;
        in >> seconds;
        asio::co_spawn(io, drive(std::chrono::duration<double>(seconds)), asio::detached);
      } else if (op == "quit") {
        co_await closeAll();
        break;
      }
    }
    io.stop();
  }

  asio::awaitable<void> rampDeadline() {
    asio::steady_timer t(io, rampLimit);
    co_await t.async_wait(tok);
    if (!readySent) {
      readySent = true;
      reply("ready " + std::to_string(subscribedCount));
    }
  }

  void openMore() {
    while (inFlight < openWindow && !toOpen.empty()) {
      auto r = toOpen.front();
      toOpen.pop_front();
      ++inFlight;
      asio::co_spawn(io, open(r), asio::detached);
    }
  }

  // Connects, subscribes and reads until the connection ends; retried a few times on failure.
  asio::awaitable<void> open(OpenRequest r) {
    ConnPtr c;
    for (int attempt = 0; attempt < 5 && !c; ++attempt) {
      auto conn = std::make_shared<Conn>(io, r.channel, r.h);
      auto& sock = beast::get_lowest_layer(conn->ws).socket();
      error_code ec;
      sock.open(tcp::v4(), ec);
      if (!ec) sock.bind(tcp::endpoint(source, 0), ec);
      if (!ec) {
        beast::get_lowest_layer(conn->ws).expires_after(30s);
        std::tie(ec) = co_await beast::get_lowest_layer(conn->ws).async_connect(
            tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), tok);
      }
      if (!ec) {
        std::tie(ec) = co_await conn->ws.async_handshake("127.0.0.1:" + std::to_string(port),
                                                         "/ws?token=" + token(r.channel, r.h), tok);
      }
      if (ec) {
        ++stats.openFailures;
        std::cerr << "worker " << index << ": open failed: " << ec.message() << std::endl;
        asio::steady_timer pause(io, 200ms);
        co_await pause.async_wait(tok);
        continue;
      }
      beast::get_lowest_layer(conn->ws).expires_never();
      conn->ws.text(true);
      c = conn;
    }
    --inFlight;
    openMore();
    if (!c) co_return;
    live[c->channel].push_back(c);
    send(c, "{\"type\":\"subscribe\",\"channel\":\"" + channelID(c->channel) + "\"}");
    co_await readLoop(c);
  }

  asio::awaitable<void> readLoop(ConnPtr c) {
    while (true) {
      auto [ec, n] = co_await c->ws.async_read(c->buf, tok);
      if (ec) break;
      std::string_view text(static_cast<const char*>(c->buf.data().data()), c->buf.size());
      handle(*c, text);
      c->buf.consume(c->buf.size());
    }
    ended(c);
  }

  void handle(Conn& c, std::string_view text) {
    if (text.starts_with("{\"type\":\"message\"")) {
      uint64_t id = 0;
      auto at = text.find("\"m\":");
      if (at != std::string_view::npos) {
        std::from_chars(text.data() + at + 4, text.data() + text.size(), id);
      }
      c.lastReceipt = Clock::now();
      if (c.pending.erase(id) == 1) {
        ++stats.delivered;
        settle(id);
      } else if (c.leaving) {
        ++stats.leftovers;
      } else if ((id >> 40) == static_cast<uint64_t>(index + 1) && (id & seqMask) < c.firstOwed) {
        // The hub had recorded the subscription before this broadcast, but its answer was
        // still on the way when the broadcast was sent.
        ++stats.early;
      } else {
        ++stats.unexpected;
      }
    } else if (text.starts_with("{\"type\":\"subscribed\"")) {
      if (!c.subscribed) {
        c.subscribed = true;
        c.firstOwed = seq + 1;
        c.lastReceipt = Clock::now();
        if (++subscribedCount == target && !readySent) {
          readySent = true;
          reply("ready " + std::to_string(target));
        }
      }
    } else if (text.starts_with("{\"type\":\"error\"")) {
      if (++stats.errors <= 5) std::cerr << "worker " << index << ": " << text << std::endl;
    }
  }

  void ended(const ConnPtr& c) {
    if (c->closing && Clock::now() - c->closeStarted > 2s) {
      report("a closing handshake that took more than 2 s", *c);
    }
    if (!c->closing) {
      ++stats.dropped;
      report("a connection ended by the service", *c);
    }
    loseAll(*c);
    auto& v = live[c->channel];
    v.erase(std::remove(v.begin(), v.end(), c), v.end());
    if (c->subscribed) --subscribedCount;
    // A churned connection is replaced at once; so is one the service ended, while running.
    if (!quitting) {
      if (c->closing) ++stats.churned;
      toOpen.push_back({c->channel, c->h});
      openMore();
    }
  }

  void send(const ConnPtr& c, std::string text) {
    c->outbox.push_back(std::make_shared<const std::string>(std::move(text)));
    if (!c->writing) writeNext(c);
  }

  void writeNext(const ConnPtr& c) {
    if (c->outbox.empty()) {
      c->writing = false;
      if (c->closing) startClose(c);
      return;
    }
    c->writing = true;
    auto bytes = c->outbox.front();
    c->ws.async_write(asio::buffer(*bytes), [this, c, bytes](error_code ec, size_t) {
      c->outbox.pop_front();
      if (ec) {
        c->outbox.clear();
        c->writing = false;
        return;
      }
      writeNext(c);
    });
  }

  void startClose(const ConnPtr& c) {
    if (!c->closing) c->closeStarted = Clock::now();
    c->closing = true;
    if (c->writing) return;  // writeNext closes once the write is done
    c->ws.async_close(websocket::close_code::normal, [c](error_code) {});
  }

  // Subscribed connections of `channel` that may be owed broadcasts.
  std::vector<ConnPtr> members(int channel) {
    std::vector<ConnPtr> out;
    for (auto& c : live[channel]) {
      if (c->subscribed && !c->leaving && !c->closing) out.push_back(c);
    }
    return out;
  }

  void broadcastOne() {
    int channel = owned[std::uniform_int_distribution<size_t>(0, owned.size() - 1)(rng)];
    auto m = members(channel);
    if (m.empty()) return;
    auto sender = m[std::uniform_int_distribution<size_t>(0, m.size() - 1)(rng)];
    uint64_t id = (static_cast<uint64_t>(index + 1) << 40) | ++seq;
    sentAt.push_back(Clock::now());  // sentAt[seq - 1]
    for (auto& r : m) {
      if (r == sender) continue;  // the sender never gets its own broadcast
      r->pending.insert(id);
      ++stats.expected;
    }
    if (m.size() > 1) {
      outstanding[id] = Owed{sender, Clock::now(), static_cast<uint32_t>(m.size() - 1)};
      ++sender->unconfirmed;
    }
    ++stats.sent;
    send(sender, "{\"type\":\"message\",\"channel\":\"" + channelID(channel) +
                     "\",\"payload\":{\"m\":" + std::to_string(id) + ",\"pad\":\"" + pad + "\"}}");
  }

  void churnOne() {
    int channel = owned[std::uniform_int_distribution<size_t>(0, owned.size() - 1)(rng)];
    auto m = members(channel);
    if (m.empty()) return;
    auto c = m[std::uniform_int_distribution<size_t>(0, m.size() - 1)(rng)];
    c->leaving = true;
    c->leavingSince = Clock::now();
    leavingConns.push_back(c);
  }

  // Closes the leaving connections that have been paid what they were owed, or whose grace
  // time is over.
  void settleLeaving(bool all) {
    auto now = Clock::now();
    for (auto it = leavingConns.begin(); it != leavingConns.end();) {
      auto& c = *it;
      bool settled = c->pending.empty() && c->unconfirmed == 0;
      if (settled || all || now - c->leavingSince > grace) {
        if (!c->pending.empty()) report("a leaving connection", *c);
        loseAll(*c);
        startClose(c);
        it = leavingConns.erase(it);
      } else {
        ++it;
      }
    }
  }

  // One line about a connection that is still owed broadcasts, for the first few.
  void report(const char* what, const Conn& c) {
    if (++reports > 20) return;
    auto now = Clock::now();
    auto ago = [&](Clock::time_point t) { return std::chrono::duration<double>(now - t).count(); };
    std::ostringstream o;
    o << "worker " << index << ": " << what << " of " << human(c.channel, c.h) << " is owed "
      << c.pending.size();
    if (!c.pending.empty()) {
      uint64_t oldest = UINT64_MAX;
      for (uint64_t id : c.pending) oldest = std::min(oldest, id & seqMask);
      o << ", the oldest sent " << ago(sentAt[oldest - 1]) << " s ago";
    }
    o << "; last delivery " << ago(c.lastReceipt) << " s ago";
    if (c.leaving) o << "; leaving since " << ago(c.leavingSince) << " s";
    std::cerr << o.str() << std::endl;
  }

  // One receiver fewer is owed broadcast `id`.
  void settle(uint64_t id) {
    auto it = outstanding.find(id);
    if (it == outstanding.end()) return;
    if (--it->second.receivers == 0) {
      --it->second.sender->unconfirmed;
      outstanding.erase(it);
    }
  }

  // What the connection is still owed counts as lost.
  void loseAll(Conn& c) {
    for (uint64_t id : c.pending) {
      ++stats.lost;
      if (auto it = outstanding.find(id); it != outstanding.end() && ++lossReports <= 20) {
        const Owed& o = it->second;
        std::cerr << "worker " << index << ": broadcast " << (id & seqMask) << " of "
                  << human(o.sender->channel, o.sender->h) << " lost for " << human(c.channel, c.h)
                  << "; its sender "
                  << (o.sender->closing ? "began closing " +
                                              std::to_string(std::chrono::duration<double>(
                                                                 o.sender->closeStarted - o.sentAt)
                                                                 .count()) +
                                              " s after sending it"
                                        : "is open")
                  << std::endl;
      }
      settle(id);
    }
    c.pending.clear();
  }

  uint64_t owedTotal() {
    uint64_t n = 0;
    for (auto& [ch, v] : live) {
      for (auto& c : v) n += c->pending.size();
    }
    return n;
  }

  asio::awaitable<void> drive(std::chrono::duration<double> duration) {
    auto start = Clock::now();
    auto end = start + std::chrono::duration_cast<Clock::duration>(duration);
    asio::steady_timer tick(io);
    uint64_t churns = 0;
    while (Clock::now() < end) {
      tick.expires_after(10ms);
      co_await tick.async_wait(tok);
      double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      while (static_cast<double>(stats.sent) < rate * elapsed) {
        uint64_t before = stats.sent;
        broadcastOne();
        if (stats.sent == before) break;  // nobody to send from this time
      }
      while (static_cast<double>(churns) < churnRate * elapsed) {
        ++churns;
        churnOne();
      }
      settleLeaving(false);
    }
    // No new traffic: wait for what is owed, then count the rest as lost. Connections that
    // are still being replaced are waited for too, so that the end has the start's count.
    auto until = Clock::now() + grace;
    while (Clock::now() < until &&
           (owedTotal() > 0 || !leavingConns.empty() || subscribedCount < target)) {
      tick.expires_after(20ms);
      co_await tick.async_wait(tok);
      settleLeaving(false);
    }
    settleLeaving(true);
    for (auto& [ch, v] : live) {
      for (auto& c : v) {
        if (!c->pending.empty()) report("at the end, a connection", *c);
        loseAll(*c);
      }
    }
    reply("done " + stats.Line() + " " + std::to_string(subscribedCount));
  }

  asio::awaitable<void> closeAll() {
    quitting = true;
    for (auto& [ch, v] : live) {
      for (auto& c : v) startClose(c);
    }
    asio::steady_timer tick(io);
    auto until = Clock::now() + 10s;
    while (Clock::now() < until) {
      bool any = false;
      for (auto& [ch, v] : live) any = any || !v.empty();
      if (!any) break;
      tick.expires_after(20ms);
      co_await tick.async_wait(tok);
    }
  }

  const int index;
  asio::io_context io;
  asio::posix::stream_descriptor control;
  std::mt19937_64 rng;
  uint16_t port = 0;
  int humans = 20;
  int target = 0;
  double rate = 0, churnRate = 0;
  asio::ip::address_v4 source;
  std::vector<int> owned;
  std::map<int, std::vector<ConnPtr>> live;
  std::deque<OpenRequest> toOpen;
  std::vector<ConnPtr> leavingConns;
  int inFlight = 0;
  int subscribedCount = 0;
  bool readySent = false;
  bool quitting = false;
  uint64_t seq = 0;
  static constexpr uint64_t seqMask = (uint64_t(1) << 40) - 1;
  std::vector<Clock::time_point> sentAt;
  struct Owed {
    ConnPtr sender;
    Clock::time_point sentAt;
    uint32_t receivers;  // still owed it
  };
  std::unordered_map<uint64_t, Owed> outstanding;
  int lossReports = 0;
  int reports = 0;
  Stats stats;
  const std::string pad = std::string(150, 'x');
};

// ---------------------------------------------------------------------------------------
// Conductor

struct PodSample {
  long rssKiB = 0;
  long openFiles = 0;
};

PodSample sample(pid_t pid) {
  PodSample s;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = std::stol(line.substr(6));
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++s.openFiles;
  }
  return s;
}

struct WorkerProc {
  pid_t pid = -1;
  int in = -1;   // its commands
  int out = -1;  // its replies
  std::string data;

  void Send(const std::string& line) {
    std::string s = line + "\n";
    if (::write(in, s.data(), s.size()) != static_cast<ssize_t>(s.size())) {
      throw std::runtime_error("worker gone");
    }
  }
  // The next reply line; throws when the worker has gone.
  std::string Read() {
    while (true) {
      if (auto nl = data.find('\n'); nl != std::string::npos) {
        std::string line = data.substr(0, nl);
        data.erase(0, nl + 1);
        return line;
      }
      char buf[4096];
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("worker gone");
      data.append(buf, static_cast<size_t>(n));
    }
  }
};

WorkerProc spawnWorker(const std::string& self, int index, const std::vector<std::string>& args) {
  int toChild[2], fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, toChild[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, fromChild[1], STDOUT_FILENO);
  std::vector<std::string> argv = {self, "worker", "--index", std::to_string(index)};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  WorkerProc w;
  if (posix_spawn(&w.pid, self.c_str(), &fa, nullptr, cargv.data(), environ) != 0) {
    throw std::runtime_error("cannot start a worker");
  }
  posix_spawn_file_actions_destroy(&fa);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  w.in = toChild[1];
  w.out = fromChild[0];
  return w;
}

void writeSessions(int channels, int humans) {
  timeval tv{10, 0};
  redisContext* r = redisConnectWithTimeout(opt("redis").c_str(), 6379, tv);
  if (r == nullptr || r->err != 0) throw std::runtime_error("cannot reach redis");
  freeReplyObject(redisCommand(r, "SELECT 4"));
  for (int c = 0; c < channels; ++c) {
    for (int h = 0; h < humans; ++h) {
      std::string record =
          "{\"email\":\"" + human(c, h) + "@soak.test\",\"human_id\":\"" + human(c, h) + "\"}";
      std::string t = token(c, h);
      redisAppendCommand(r, "SET %b %b EX 86400", t.data(), t.size(), record.data(), record.size());
    }
  }
  for (int i = 0; i < channels * humans; ++i) {
    void* reply = nullptr;
    if (redisGetReply(r, &reply) != REDIS_OK) throw std::runtime_error("session write failed");
    freeReplyObject(reply);
  }
  redisFree(r);
}

std::string kib(long v) {
  std::ostringstream o;
  o.precision(1);
  o << std::fixed << static_cast<double>(v) / 1024.0 << " MiB";
  return o.str();
}

int conduct(const std::string& self, const std::vector<std::string>& args) {
  const int channels = static_cast<int>(num("channels", 100));
  const int humans = static_cast<int>(num("humans", 20));
  const int conns = static_cast<int>(num("conns", 10000));
  const int workers = static_cast<int>(num("workers", 4));
  const long duration = num("duration", 600);
  const pid_t pod = static_cast<pid_t>(num("pid", 0));
  if (pod <= 0 || opt("redis").empty() || num("port", 0) <= 0) {
    std::cerr << "soak run needs --port, --redis and --pid" << std::endl;
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  writeSessions(channels, humans);
  PodSample idle = sample(pod);

  std::vector<WorkerProc> ws;
  for (int i = 0; i < workers; ++i) ws.push_back(spawnWorker(self, i, args));
  auto rampStart = Clock::now();
  int ready = 0;
  for (auto& w : ws) {
    std::string line = w.Read();  // "ready N"
    ready += std::stoi(line.substr(6));
  }
  double ramp = std::chrono::duration<double>(Clock::now() - rampStart).count();
  std::cerr << "soak: " << ready << " of " << conns << " connections subscribed in " << ramp << " s"
            << std::endl;
  PodSample start = sample(pod);

  for (auto& w : ws) w.Send("go " + std::to_string(duration));
  // A trace of the pod meanwhile, one line a minute, from the conductor's own clock.
  Stats total;
  int atEnd = 0;
  std::vector<std::pair<long, PodSample>> trace;
  {
    std::atomic<bool> running{true};
    std::thread tracer([&] {
      auto t0 = Clock::now();
      for (long minute = 1; running; ++minute) {
        auto next = t0 + std::chrono::minutes(minute);
        while (running && Clock::now() < next) std::this_thread::sleep_for(200ms);
        if (!running) break;
        auto s = sample(pod);
        std::cerr << "soak: minute " << minute << ": RSS " << kib(s.rssKiB) << ", open files "
                  << s.openFiles << std::endl;
      }
    });
    for (auto& w : ws) {
      std::string line = w.Read();  // "done <stats> <subscribed>"
      auto last = line.rfind(' ');
      total.Add(line.substr(5, last - 5));
      atEnd += std::stoi(line.substr(last + 1));
    }
    running = false;
    tracer.join();
  }
  PodSample end = sample(pod);
  for (auto& w : ws) w.Send("quit");
  for (auto& w : ws) {
    int st = 0;
    ::waitpid(w.pid, &st, 0);
  }

  std::printf("connections        %d subscribed at the start, %d at the end (%d workers)\n", ready,
              atEnd, workers);
  std::printf("duration           %ld s, ramp-up %.1f s\n", duration, ramp);
  std::printf("churn              %llu connections replaced (%.1f per s)\n",
              static_cast<unsigned long long>(total.churned),
              static_cast<double>(total.churned) / static_cast<double>(duration));
  std::printf("broadcasts         %llu sent (%.1f per s)\n",
              static_cast<unsigned long long>(total.sent),
              static_cast<double>(total.sent) / static_cast<double>(duration));
  std::printf("deliveries owed    %llu to connected subscribers\n",
              static_cast<unsigned long long>(total.expected));
  std::printf("delivered          %llu\n", static_cast<unsigned long long>(total.delivered));
  std::printf("lost               %llu\n", static_cast<unsigned long long>(total.lost));
  std::printf(
      "not owed           %llu to connections already leaving, %llu sent just before a\n"
      "                   subscription was confirmed, %llu unexpected\n",
      static_cast<unsigned long long>(total.leftovers),
      static_cast<unsigned long long>(total.early),
      static_cast<unsigned long long>(total.unexpected));
  std::printf("ended by the pod   %llu connections\n",
              static_cast<unsigned long long>(total.dropped));
  std::printf("failed opens       %llu, error answers %llu\n",
              static_cast<unsigned long long>(total.openFailures),
              static_cast<unsigned long long>(total.errors));
  std::printf(
      "pod RSS            %s idle, %s at the start, %s at the end (%+.1f %%)\n",
      kib(idle.rssKiB).c_str(), kib(start.rssKiB).c_str(), kib(end.rssKiB).c_str(),
      100.0 * static_cast<double>(end.rssKiB - start.rssKiB) / static_cast<double>(start.rssKiB));
  std::printf("pod open files     %ld idle, %ld at the start, %ld at the end\n", idle.openFiles,
              start.openFiles, end.openFiles);
  bool clean = ready == conns && atEnd == conns && total.lost == 0 && total.unexpected == 0 &&
               total.dropped == 0 && total.delivered == total.expected;
  return clean ? 0 : 1;
}

std::string sql(int channels, int humans) {
  std::ostringstream o;
  o << "INSERT INTO networks (id, name, admin_human_id) SELECT 'net_soak_' || c, 'soak', "
       "'soak-' || c || '-0' FROM generate_series(0, "
    << channels - 1 << ") c;\n";
  o << "INSERT INTO network_members (network_id, human_id) SELECT 'net_soak_' || c, 'soak-' || c "
       "|| '-' || h FROM generate_series(0, "
    << channels - 1 << ") c, generate_series(0, " << humans - 1 << ") h;\n";
  return o.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: soak sql|run [--option value]..." << std::endl;
    return 2;
  }
  std::string mode = argv[1];
  std::vector<std::string> args;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k.rfind("--", 0) != 0) {
      std::cerr << "expected an option, got " << k << std::endl;
      return 2;
    }
    opts[k.substr(2)] = argv[i + 1];
    if (k != "--index") {
      args.push_back(k);
      args.push_back(argv[i + 1]);
    }
  }
  try {
    if (mode == "sql") {
      std::cout << sql(static_cast<int>(num("channels", 100)), static_cast<int>(num("humans", 20)));
      return 0;
    }
    if (mode == "run") return conduct(std::filesystem::canonical("/proc/self/exe"), args);
    if (mode == "worker") return Worker(static_cast<int>(num("index", 0))).Run();
  } catch (const std::exception& e) {
    std::cerr << "soak: " << e.what() << std::endl;
    return 1;
  }
  std::cerr << "unknown mode " << mode << std::endl;
  return 2;
}
