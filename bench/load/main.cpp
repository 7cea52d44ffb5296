// pushload: the load generator of bench/run. The conductor (this process) forks worker
// processes, each holding at most a few thousand sockets so that no process nears the file
// limit, and drives them step by step; it prints "RESULT <metric> <value>" lines.
//
//   pushload idle     --proto P --port N --pids a,b [--counts 10000,19000] [--hold S]
//   pushload fanout   --proto P --port N --receivers N [--ref R]
//   (idle, fanout, cross, churn and storm take --deflate: clients offer permessage-deflate)
//   pushload cross    --proto P --port N --port2 M [--receivers N] [--rate R] [--channels C]
//                     [--lowrate R] [--rxworkers K]
//   pushload churn    --proto P --port N
//   pushload storm    --proto P --port N [--conns 10000] [--receivers 1000] [--rate 100]
//                     [--channels 100]   (--channels 1: all in one channel, storm_shared_*)
//   pushload presence --grpc host:port --redis host [--callers C]
//   pushload churnfloor --pg URL --redis host [--callers C]
//   pushload pubsub   --redis host [--rate 1000]   (or --cluster host:port,...: SPUBLISH)
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/load/hist.h"
#include "bench/load/presence.h"
#include "bench/load/worker.h"

namespace load {
namespace {

using namespace std::chrono_literals;

std::map<std::string, std::string> opts;
bool deflate = false;  // --deflate: every client offers permessage-deflate

std::string opt(const std::string& k, const std::string& def = "") {
  auto it = opts.find(k);
  return it == opts.end() ? def : it->second;
}
double num(const std::string& k, double def) {
  auto it = opts.find(k);
  return it == opts.end() ? def : std::stod(it->second);
}

void note(const std::string& s) { std::cerr << "  " << s << std::endl; }
void result(const std::string& metric, double v) {
  std::printf("RESULT %s %.6g\n", metric.c_str(), v);
  std::fflush(stdout);
}
void failed(const std::string& metric, const std::string& why) {
  std::printf("RESULT %s fail\n", metric.c_str());
  std::fflush(stdout);
  note(metric + ": " + why);
}

struct WorkerProc {
  pid_t pid;
  int fd;
  std::string pending;

  void Send(const std::string& line) {
    std::string s = line + "\n";
    const char* p = s.data();
    size_t left = s.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n <= 0) throw std::runtime_error("worker gone");
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  std::string Read() {
    while (true) {
      auto nl = pending.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return line;
      }
      char buf[65536];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("worker gone");
      pending.append(buf, static_cast<size_t>(n));
    }
  }
  std::string Ask(const std::string& line) {
    Send(line);
    return Read();
  }
};

std::vector<WorkerProc> workers;

// Workers bind their sockets to 127.<net>.x.y: a workload that opens thousands of connections at
// once gets a network of its own, where the ports of an earlier workload's closed connections
// (TIME_WAIT) do not slow down each bind.
void startWorkers(int n, Proto proto, int net = 1) {
  for (int i = 0; i < n; ++i) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
      throw std::runtime_error("socketpair");
    pid_t pid = fork();
    if (pid == 0) {
      // A worker never outlives its conductor.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(sv[0]);
      WorkerConfig cfg;
      cfg.index = i;
      cfg.proto = proto;
      cfg.token = "benchtok" + std::to_string(i);
      cfg.deflate = deflate;
      cfg.sourceIP = "127." + std::to_string(net) + "." + std::to_string(i / 250) + "." +
                     std::to_string(i % 250 + 1);
      std::_Exit(RunWorker(cfg, sv[1]));
    }
    ::close(sv[1]);
    workers.push_back(WorkerProc{pid, sv[0], ""});
  }
}

void stopWorkers() {
  for (auto& w : workers) {
    try {
      w.Ask("quit");
    } catch (...) {
    }
    ::close(w.fd);
    waitpid(w.pid, nullptr, 0);
  }
  workers.clear();
}

// Sends each worker its own line, then gathers the replies.
std::vector<std::string> askAll(const std::vector<size_t>& which,
                                const std::vector<std::string>& lines) {
  for (size_t i = 0; i < which.size(); ++i) workers[which[i]].Send(lines[i]);
  std::vector<std::string> out;
  for (size_t i = 0; i < which.size(); ++i) out.push_back(workers[which[i]].Read());
  return out;
}

std::vector<size_t> range(size_t from, size_t to) {
  std::vector<size_t> v;
  for (size_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

// Opens `n` receivers spread over workers [from, to): "ok opened failed" summed.
std::pair<long, long> openSpread(size_t from, size_t to, const std::string& host, int port, long n,
                                 int base, int count) {
  auto ws = range(from, to);
  std::vector<std::string> lines;
  for (size_t i = 0; i < ws.size(); ++i) {
    long share = n / static_cast<long>(ws.size()) +
                 (static_cast<long>(i) < n % static_cast<long>(ws.size()) ? 1 : 0);
    lines.push_back("open " + host + " " + std::to_string(port) + " " + std::to_string(share) +
                    " " + std::to_string(base) + " " + std::to_string(count) + " 64");
  }
  long opened = 0, bad = 0;
  for (auto& r : askAll(ws, lines)) {
    std::istringstream in(r);
    std::string ok;
    long a = 0, b = 0;
    in >> ok >> a >> b;
    opened += a;
    bad += b;
  }
  return {opened, bad};
}

// What the workers' sockets received and the messages they read, summed; for the difference
// over a step.
struct Wire {
  uint64_t bytes = 0, messages = 0, compressed = 0;
};

Wire wire(const std::vector<size_t>& ws) {
  Wire w;
  for (auto& r : askAll(ws, std::vector<std::string>(ws.size(), "wire"))) {
    std::istringstream in(r);
    std::string tag;
    uint64_t a = 0, b = 0, c = 0;
    in >> tag >> a >> b >> c;
    w.bytes += a;
    w.messages += b;
    w.compressed += c;
  }
  return w;
}

struct Stats {
  uint64_t got = 0, late = 0, open = 0, dropped = 0;
  Hist hist;
};

Stats gather(const std::vector<size_t>& ws) {
  Stats s;
  std::vector<std::string> lines(ws.size(), "stats");
  for (auto& r : askAll(ws, lines)) {
    std::istringstream in(r);
    std::string tag, h;
    uint64_t a, b, c, d;
    in >> tag >> a >> b >> c >> d >> h;
    s.got += a;
    s.late += b;
    s.open += c;
    s.dropped += d;
    s.hist.Merge(Hist::Decode(h));
  }
  return s;
}

long rssKB(const std::vector<std::string>& pids) {
  long total = 0;
  for (auto& pid : pids) {
    std::ifstream f("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("VmRSS:", 0) == 0) total += std::stol(line.substr(6));
    }
  }
  return total;
}

// CPU time (user and system, all threads) the processes have used so far, in seconds; steal
// time of a shared machine is not in it.
double cpuSeconds(const std::vector<std::string>& pids) {
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0;
  for (auto& pid : pids) {
    std::ifstream f("/proc/" + pid + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Fields after the command name, which may hold blanks: state is field 3, utime 14.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    total += (utime + stime) / tick;
  }
  return total;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep))
    if (!cur.empty()) out.push_back(cur);
  return out;
}

const std::string host = "127.0.0.1";

int idle(Proto proto) {
  int port = static_cast<int>(num("port", 0));
  auto pids = split(opt("pids"), ',');
  std::vector<long> counts;
  for (auto& c : split(opt("counts", "10000,19000"), ',')) counts.push_back(std::stol(c));
  long most = *std::max_element(counts.begin(), counts.end());
  int nw = static_cast<int>(std::max<long>(2, (most + 8999) / 9000));
  startWorkers(nw, proto);
  // Warm the server's lazily made state with a few connections first.
  openSpread(0, workers.size(), host, port, 200, 0, 200);
  askAll(range(0, workers.size()), std::vector<std::string>(workers.size(), "closeall"));
  std::this_thread::sleep_for(2s);
  long rss0 = rssKB(pids);
  note("rss before: " + std::to_string(rss0) + " kB");
  long have = 0;
  for (long target : counts) {
    // Fill the workers in turn so that each stays under its file limit.
    auto [opened, bad] = openSpread(0, workers.size(), host, port, target - have, 0, 200);
    have += opened;
    std::this_thread::sleep_for(2s);
    long rss = rssKB(pids);
    Stats s = gather(range(0, workers.size()));
    note(std::to_string(target) + ": opened " + std::to_string(have) + ", failed " +
         std::to_string(bad) + ", still open " + std::to_string(s.open) + ", rss " +
         std::to_string(rss) + " kB");
    if (have < target || static_cast<long>(s.open) < target) {
      failed("idle_" + std::to_string(target) + "_bytes_per_conn", "not all connections open");
      break;
    }
    result("idle_" + std::to_string(target) + "_bytes_per_conn",
           static_cast<double>(rss - rss0) * 1024.0 / static_cast<double>(target));
  }
  // Kept open a while longer for a profiler's snapshot.
  if (long hold = static_cast<long>(num("hold", 0)); hold > 0) {
    note("holding for " + std::to_string(hold) + " s");
    std::this_thread::sleep_for(std::chrono::seconds(hold));
  }
  askAll(range(0, workers.size()), std::vector<std::string>(workers.size(), "closeall"));
  stopWorkers();
  return 0;
}

struct StepOutcome {
  bool pass = false;
  double sentRate = 0, deliveries = 0, dps = 0;
  Hist hist;
};

// One paced step: `rate` messages per second from worker 0 for `ms`, delivered to `expectEach`
// receivers per message on workers 1.. .
StepOutcome runStep(int k, double rate, double ms, long receivers) {
  auto all = range(0, workers.size());
  auto rx = range(1, workers.size());
  askAll(all, std::vector<std::string>(all.size(), "step " + std::to_string(k)));
  uint64_t count = std::max<uint64_t>(10, static_cast<uint64_t>(rate * ms / 1000.0));
  std::ostringstream cmd;
  cmd << "send " << rate << " " << count << " " << k;
  std::istringstream in(workers[0].Ask(cmd.str()));
  std::string tag;
  uint64_t sent = 0, elapsed = 1, perr = 0;
  in >> tag >> sent >> elapsed >> perr;
  StepOutcome o;
  if (tag != "sent") {
    note("sender: " + in.str());
    return o;
  }
  const double want = static_cast<double>(sent) * static_cast<double>(receivers);
  Stats s;
  for (int i = 0; i < 60; ++i) {  // up to 3 s for the tail
    s = gather(rx);
    if (static_cast<double>(s.got) >= want || s.dropped > 0) break;
    std::this_thread::sleep_for(50ms);
  }
  o.sentRate = static_cast<double>(sent) * 1e9 / static_cast<double>(elapsed);
  o.deliveries = static_cast<double>(s.got);
  o.dps = o.deliveries * 1e9 / static_cast<double>(elapsed);
  o.hist = s.hist;
  double p99 = s.hist.Quantile(0.99) / 1e6;
  o.pass = s.dropped == 0 && perr == 0 && o.deliveries >= 0.999 * want &&
           o.sentRate >= 0.9 * rate && p99 <= 100.0;
  std::ostringstream line;
  line << "step " << k << ": " << rate << " msg/s asked, " << o.sentRate << " sent, "
       << o.deliveries << "/" << want << " delivered, " << o.dps << " deliveries/s, p50 "
       << s.hist.Quantile(0.5) / 1e6 << " ms, p99 " << p99 << " ms, dropped " << s.dropped
       << (o.pass ? "" : "  -> not sustained");
  note(line.str());
  return o;
}

std::string fmtBound(double ms) {
  std::ostringstream out;
  out << ms;
  return out.str();
}

int fanout(Proto proto) {
  int port = static_cast<int>(num("port", 0));
  long n = static_cast<long>(num("receivers", 1000));
  double ref = num("ref", 100000.0 / static_cast<double>(n));
  double ms = num("stepms", 2000);
  int rxWorkers = static_cast<int>(num("rxworkers", 2));
  // The server's processes, when given: its CPU time per delivery at the first step.
  const std::vector<std::string> pids = split(opt("pids"), ',');
  startWorkers(1 + rxWorkers, proto);
  // A channel per size, so that nothing of one run's channel carries into the next.
  const int channel = 500 + static_cast<int>(n % 97);
  auto [opened, bad] = openSpread(1, workers.size(), host, port, n, channel, 1);
  note("receivers open: " + std::to_string(opened) + ", failed " + std::to_string(bad));
  std::string tag = "fanout_" + std::to_string(n);
  if (opened < n) {
    failed(tag + "_deliveries_per_s", "receivers did not open");
    failed(tag + "_p99_ms", "receivers did not open");
    stopWorkers();
    return 0;
  }
  std::string s = workers[0].Ask("sender " + host + " " + std::to_string(port) + " " +
                                 std::to_string(channel) + " 16");
  if (s != "ok") throw std::runtime_error("sender: " + s);
  std::this_thread::sleep_for(500ms);
  double best = 0, bestP99 = 0, refP99 = -1;
  // The best rate whose p99 stays under the latency bound, found on the same ramp: the ramp
  // goes on past it (to the 100-ms bound of a sustained step).
  const double bound = num("boundms", 50);
  double bestBounded = 0, bestBoundedP99 = 0;
  int maxSteps = static_cast<int>(num("maxsteps", 16));
  bool retried = false;
  // The server's CPU over the first steps and their deliveries: the same rates for every run,
  // and far more clock ticks than the first step alone gives.
  constexpr int cpuSteps = 6;
  double firstCpu = 0, firstDeliveries = 0;
  for (int k = 0, id = 1; k < maxSteps; ++k, ++id) {
    double rate = ref * std::pow(std::sqrt(2.0), k);
    double cpu0 = cpuSeconds(pids);
    const Wire wire0 = k == 0 ? wire(range(1, workers.size())) : Wire{};
    StepOutcome o = runStep(id, rate, ms, n);
    double cpu = cpuSeconds(pids) - cpu0;
    if (k == 0 && !pids.empty() && o.deliveries > 0) {
      result(tag + "_server_us_per_delivery", cpu * 1e6 / o.deliveries);
    }
    if (k == 0) {
      // TCP payload the receivers' sockets took in (WebSocket frame headers included, TCP/IP
      // headers not) per message they read.
      const Wire w = wire(range(1, workers.size()));
      const uint64_t msgs = w.messages - wire0.messages;
      if (msgs > 0) {
        result(tag + "_wire_bytes_per_message",
               static_cast<double>(w.bytes - wire0.bytes) / static_cast<double>(msgs));
        result(tag + "_compressed_share",
               static_cast<double>(w.compressed - wire0.compressed) / static_cast<double>(msgs));
      }
    }
    // One stall of a shared machine should not end the ramp: a failed step gets a second try.
    if (!o.pass && !retried) {
      retried = true;
      cpu0 = cpuSeconds(pids);
      o = runStep(++id, rate, ms, n);
      cpu = cpuSeconds(pids) - cpu0;
    }
    if (k < cpuSteps && o.pass) {
      firstCpu += cpu;
      firstDeliveries += o.deliveries;
      if (k == cpuSteps - 1 && !pids.empty()) {
        result(tag + "_server_us_per_delivery_first6", firstCpu * 1e6 / firstDeliveries);
      }
    }
    if (k == 0) refP99 = o.pass ? o.hist.Quantile(0.99) / 1e6 : -1;
    if (!o.pass) break;
    const double p99 = o.hist.Quantile(0.99) / 1e6;
    if (o.dps > best) {
      best = o.dps;
      bestP99 = p99;
    }
    if (p99 < bound && o.dps > bestBounded) {
      bestBounded = o.dps;
      bestBoundedP99 = p99;
    }
  }
  if (best > 0)
    result(tag + "_deliveries_per_s", best);
  else
    failed(tag + "_deliveries_per_s", "no rate sustained");
  const std::string boundTag = tag + "_deliveries_per_s_p99_under_" + fmtBound(bound) + "ms";
  if (bestBounded > 0)
    result(boundTag, bestBounded);
  else
    failed(boundTag, "no sustained rate with p99 under the bound");
  if (refP99 >= 0)
    result(tag + "_p99_ms", refP99);
  else
    failed(tag + "_p99_ms", "reference rate not sustained");
  note("p99 at the best rate: " + std::to_string(bestP99) + " ms; at the best rate under " +
       fmtBound(bound) + " ms: " + std::to_string(bestBoundedP99) + " ms");
  askAll(range(0, workers.size()), std::vector<std::string>(workers.size(), "closeall"));
  stopWorkers();
  return 0;
}

int cross(Proto proto) {
  int port = static_cast<int>(num("port", 0));
  int port2 = static_cast<int>(num("port2", 0));
  long n = static_cast<long>(num("receivers", 10));
  double rate = num("rate", 10000);
  double ms = num("stepms", 2000);
  // Every client on `channels` channels, the messages round them: on a cluster they spread
  // over the shards, and every receiver still gets every message.
  const int channels = static_cast<int>(num("channels", 1));
  // The receivers over `rxworkers` load processes: one reads about 600,000 deliveries/s.
  const size_t rx = static_cast<size_t>(std::max(1.0, num("rxworkers", 1)));
  startWorkers(static_cast<int>(1 + rx), proto);
  if (channels > 1) {
    if (proto != Proto::ours && proto != Proto::ws)
      throw std::runtime_error("--channels: ours, ws");
    askAll(range(0, workers.size()),
           std::vector<std::string>(workers.size(), "spread " + std::to_string(channels)));
  }
  const int channel = 700;
  auto [opened, bad] = openSpread(1, 1 + rx, host, port2, n, channel, 1);
  if (opened < n) {
    failed("cross_p99_ms", "receivers did not open");
    stopWorkers();
    return 0;
  }
  std::string s = workers[0].Ask("sender " + host + " " + std::to_string(port) + " " +
                                 std::to_string(channel) + " 16");
  if (s != "ok") throw std::runtime_error("sender: " + s);
  std::this_thread::sleep_for(1s);
  // The latency at a low rate first, where the hops rather than the load set it.
  const double low = num("lowrate", 0);
  if (low > 0) {
    runStep(90, low, 500, n);
    StepOutcome l = runStep(91, low, 2 * ms, n);
    if (l.pass) {
      result("cross_low_p50_ms", l.hist.Quantile(0.5) / 1e6);
      result("cross_low_p99_ms", l.hist.Quantile(0.99) / 1e6);
    } else {
      failed("cross_low_p99_ms", "low rate not sustained");
    }
  }
  // A short warm-up at the fixed rate, then the measured step.
  runStep(1, rate, 500, n);
  StepOutcome o = runStep(2, rate, 2 * ms, n);
  if (o.hist.Count() > 0 &&
      o.deliveries > 0.99 * o.sentRate * 2 * ms / 1000 * static_cast<double>(n)) {
    result("cross_p50_ms", o.hist.Quantile(0.5) / 1e6);
    result("cross_p99_ms", o.hist.Quantile(0.99) / 1e6);
    result("cross_p999_ms", o.hist.Quantile(0.999) / 1e6);
  } else {
    failed("cross_p50_ms", "fixed rate not delivered");
    failed("cross_p99_ms", "fixed rate not delivered");
    failed("cross_p999_ms", "fixed rate not delivered");
  }
  double best = o.pass ? o.sentRate : 0;
  bool retried = false;
  for (int k = 1, id = 3; k <= static_cast<int>(num("maxsteps", 8)); ++k, ++id) {
    StepOutcome r = runStep(id, rate * std::pow(std::sqrt(2.0), k), ms, n);
    if (!r.pass && !retried) {
      retried = true;
      r = runStep(++id, rate * std::pow(std::sqrt(2.0), k), ms, n);
    }
    if (!r.pass) break;
    best = std::max(best, r.sentRate);
  }
  if (best > 0)
    result("cross_max_msgs_per_s", best);
  else
    failed("cross_max_msgs_per_s", "no rate sustained");
  askAll(range(0, workers.size()), std::vector<std::string>(workers.size(), "closeall"));
  stopWorkers();
  return 0;
}

int churn(Proto proto) {
  int port = static_cast<int>(num("port", 0));
  int nw = static_cast<int>(num("workers", 2));
  double ms = num("stepms", 2000);
  startWorkers(nw, proto);
  double best = 0, bestP99 = 0;
  double rate = num("start", 200);
  bool retried = false;
  for (int k = 0; k < static_cast<int>(num("maxsteps", 16)); ++k, rate *= std::sqrt(2.0)) {
    std::vector<std::string> lines;
    for (int w = 0; w < nw; ++w) {
      std::ostringstream l;
      l << "churn " << host << " " << port << " " << 900 + w << " " << rate / nw << " "
        << static_cast<uint64_t>(ms);
      lines.push_back(l.str());
    }
    uint64_t ok = 0, err = 0, longest = 1;
    Hist h;
    for (auto& r : askAll(range(0, workers.size()), lines)) {
      std::istringstream in(r);
      std::string tag, hs;
      uint64_t a, b, ns;
      in >> tag >> a >> b >> ns >> hs;
      ok += a;
      err += b;
      longest = std::max(longest, ns);
      h.Merge(Hist::Decode(hs));
    }
    double achieved = static_cast<double>(ok) * 1e9 / static_cast<double>(longest);
    double p99 = h.Quantile(0.99) / 1e6;
    bool pass = err == 0 && p99 <= 100.0 && achieved >= 0.9 * rate;
    std::ostringstream line;
    line << "churn " << rate << "/s asked: " << ok << " ok, " << err << " errors, " << achieved
         << "/s, p50 " << h.Quantile(0.5) / 1e6 << " ms, p99 " << p99 << " ms"
         << (pass ? "" : "  -> not sustained");
    note(line.str());
    if (!pass && !retried) {  // the same rate once more
      retried = true;
      --k;
      rate /= std::sqrt(2.0);
      std::this_thread::sleep_for(500ms);
      continue;
    }
    if (!pass) break;
    if (achieved > best) {
      best = achieved;
      bestP99 = p99;
    }
    // Let the system finish the departures of this step before the next one.
    std::this_thread::sleep_for(500ms);
  }
  if (best > 0) {
    result("churn_per_s", best);
    result("churn_p99_ms", bestP99);
  } else {
    failed("churn_per_s", "no rate sustained");
    failed("churn_p99_ms", "no rate sustained");
  }
  stopWorkers();
  return 0;
}

// A reconnect storm as after a pod restart: `conns` connections opened and subscribed all at
// once over `channels` channels, while a steady broadcast reaches `receivers` others on the
// same server. Figures: the time until the last "subscribed" arrived, and the broadcast's p99
// during the storm against the same broadcast without it just before. With one channel every
// storm connection waits on the same channel's presence, and the figures are storm_shared_*.
int storm(Proto proto) {
  int port = static_cast<int>(num("port", 0));
  long conns = static_cast<long>(num("conns", 10000));
  const long channels = std::max(1L, static_cast<long>(num("channels", 100)));
  const std::string name = channels == 1 ? "storm_shared" : "storm", prefix = name + "_";
  const std::string lastMetric = prefix + "last_subscribed_ms", p99Metric = prefix + "p99_ms",
                    quietMetric = prefix + "quiet_p99_ms";
  long receivers = static_cast<long>(num("receivers", 1000));
  double rate = num("rate", 100);
  double ms = num("stepms", 3000);
  const int perWorker = 5000;
  const int stormWorkers = static_cast<int>((conns + perWorker - 1) / perWorker);
  // The receivers on a few workers, so that the figure is the server's latency rather than one
  // client process's backlog of 100,000 frames a second.
  const int rxWorkers = 3;
  const int firstStorm = 1 + rxWorkers;
  startWorkers(firstStorm + stormWorkers, proto, 2);  // the sender, the receivers, the storm
  const int channel = 660;
  auto [opened, bad] = openSpread(1, firstStorm, host, port, receivers, channel, 1);
  if (opened < receivers) {
    for (const auto& m : {lastMetric, p99Metric, quietMetric}) {
      failed(m, "receivers did not open");
    }
    stopWorkers();
    return 0;
  }
  std::string s = workers[0].Ask("sender " + host + " " + std::to_string(port) + " " +
                                 std::to_string(channel) + " 16");
  if (s != "ok") throw std::runtime_error("sender: " + s);
  std::this_thread::sleep_for(500ms);

  // The same broadcast on its own first.
  StepOutcome quiet = runStep(1, rate, ms, receivers);
  if (quiet.pass) {
    result(quietMetric, quiet.hist.Quantile(0.99) / 1e6);
  } else {
    failed(quietMetric, "not sustained without the storm");
  }

  // Then with the storm: the broadcast starts with it and lasts as long as the quiet step.
  auto all = range(0, workers.size());
  askAll(all, std::vector<std::string>(all.size(), "step 2"));
  std::ostringstream send;
  send << "send " << rate << " " << std::max<uint64_t>(10, static_cast<uint64_t>(rate * ms / 1000))
       << " 2";
  auto start = std::chrono::steady_clock::now();
  workers[0].Send(send.str());
  for (int w = 0; w < stormWorkers; ++w) {
    long share = std::min<long>(perWorker, conns - static_cast<long>(w) * perWorker);
    // Every connection of the worker at once; channels 0..channels-1.
    workers[firstStorm + w].Send("open " + host + " " + std::to_string(port) + " " +
                                 std::to_string(share) + " 0 " + std::to_string(channels) + " " +
                                 std::to_string(share));
  }
  long stormOpened = 0, stormFailed = 0;
  for (int w = 0; w < stormWorkers; ++w) {
    std::istringstream in(workers[firstStorm + w].Read());
    std::string ok;
    long a = 0, b = 0;
    in >> ok >> a >> b;
    stormOpened += a;
    stormFailed += b;
  }
  double lastMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::istringstream sent(workers[0].Read());
  std::string tag;
  uint64_t count = 0, elapsed = 1, perr = 0;
  sent >> tag >> count >> elapsed >> perr;
  Stats st;
  const double want = static_cast<double>(count) * static_cast<double>(receivers);
  for (int i = 0; i < 100; ++i) {
    st = gather(range(1, firstStorm));
    if (static_cast<double>(st.got) >= want || st.dropped > 0) break;
    std::this_thread::sleep_for(50ms);
  }
  double p99 = st.hist.Quantile(0.99) / 1e6;
  note(name + ": " + std::to_string(stormOpened) + " subscribed, " + std::to_string(stormFailed) +
       " failed, last after " + std::to_string(lastMs) + " ms; broadcast meanwhile " +
       std::to_string(st.got) + "/" + std::to_string(static_cast<long>(want)) + " delivered, p99 " +
       std::to_string(p99) + " ms (quiet " + std::to_string(quiet.hist.Quantile(0.99) / 1e6) +
       " ms)");
  if (stormFailed == 0 && stormOpened == conns) {
    result(lastMetric, lastMs);
  } else {
    failed(lastMetric, "not every storm connection subscribed");
  }
  if (tag == "sent" && perr == 0 && static_cast<double>(st.got) >= 0.999 * want &&
      st.dropped == 0) {
    result(p99Metric, p99);
  } else {
    failed(p99Metric, "broadcast not delivered in full during the storm");
  }
  askAll(all, std::vector<std::string>(all.size(), "closeall"));
  stopWorkers();
  return 0;
}

}  // namespace
}  // namespace load

int main(int argc, char** argv) {
  using namespace load;
  if (argc < 2) {
    std::cerr << "usage: pushload idle|fanout|cross|churn|presence --key value ...\n";
    return 2;
  }
  std::string mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string k = argv[i];
    if (k == "--deflate") {
      deflate = true;
      continue;
    }
    if (i + 1 >= argc) break;
    if (k.rfind("--", 0) == 0) k = k.substr(2);
    opts[k] = argv[++i];
  }
  try {
    if (mode == "churnfloor") {
      return RunChurnFloor(opt("pg"), opt("redis"), static_cast<int>(num("ms", 3000)),
                           static_cast<int>(num("callers", 4)));
    }
    if (mode == "pubsub") {
      return RunRedisPubSub(opt("redis"), opt("cluster"), num("rate", 1000),
                            static_cast<int>(num("ms", 4000)));
    }
    if (mode == "presence") {
      return RunPresence(opt("grpc"), opt("redis"), static_cast<int>(num("callers", 4)),
                         static_cast<int>(num("ms", 4000)));
    }
    Proto proto = ParseProto(opt("proto", "ours"));
    // Its frames are read past Beast only where nothing follows the upgrade unasked.
    if (deflate && proto != Proto::ours && proto != Proto::ws) {
      std::cerr << "pushload: --deflate is for --proto ours or ws\n";
      return 2;
    }
    if (mode == "idle") return idle(proto);
    if (mode == "fanout") return fanout(proto);
    if (mode == "cross") return cross(proto);
    if (mode == "churn") return churn(proto);
    if (mode == "storm") return storm(proto);
  } catch (const std::exception& e) {
    std::cerr << "pushload: " << e.what() << "\n";
    stopWorkers();
    return 1;
  }
  std::cerr << "unknown mode " << mode << "\n";
  return 2;
}
