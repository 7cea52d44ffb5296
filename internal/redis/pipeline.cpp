#include "internal/redis/pipeline.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "internal/metrics/metrics.h"
#include "internal/redis/conn.h"

namespace redis {
namespace {

// Commands unanswered at once at most (a step is never split; the rest wait their turn, in
// order): room for the next step of each of a few hundred channels' presence operations, so
// that a reconnect storm over many channels moves every chain each round trip.
constexpr size_t maxInFlight = 1024;
// PUBLISHes (and SPUBLISHes) unanswered at once at most: a backlog of publishes (after this thread
// was descheduled, say) reaches the other pods spread over round trips rather than as one burst
// that overruns their receivers' outbound queues.
constexpr size_t maxPublishes = 64;
// Non-blocking reads tried before sleeping in poll while replies are owed: on loopback a reply
// usually comes within microseconds, and being woken from poll dominates a round trip here.
constexpr int spinReads = 40;

size_t publishes(const Pipeline::Step& step) {
  size_t n = 0;
  for (const auto& cmd : step.cmds) {
    n += !cmd.empty() && (cmd[0] == "PUBLISH" || cmd[0] == "SPUBLISH") ? 1 : 0;
  }
  return n;
}

void wake(int fd) {
  const uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace

Pipeline::Pipeline(std::shared_ptr<Client> client, const core::ThreadRole& role)
    : client(std::move(client)), wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (wakeFd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  thread = core::Threads::Start(role, [this] { run(); });
}

Pipeline::~Pipeline() {
  {
    std::lock_guard lock(mu);
    stopping = true;
  }
  wake(wakeFd);
  thread.join();
  ::close(wakeFd);
}

void Pipeline::Submit(std::string chain, std::unique_ptr<Op> op) {
  bool wake;
  {
    std::lock_guard lock(mu);
    wake = incoming.empty();
    incoming.emplace_back(std::move(chain), std::move(op));
  }
  if (wake) redis::wake(wakeFd);
}

void Pipeline::start(Running r, Ready& ready) {
  PUSHER_OWNED(owner.Current());
  if (auto step = r.op->Next({}); step && !step->cmds.empty()) {
    r.step = std::move(*step);
    schedule(std::move(r), ready);
    return;
  }
  finish(r, ready);
}

void Pipeline::schedule(Running r, Ready& ready) {
  PUSHER_OWNED(owner.Current());
  const bool last = r.step.last;
  std::string chain = last ? r.chain : std::string();
  ready.push_back(std::move(r));
  if (chain.empty()) return;
  // Written after this step on the same connection, the next operation sees everything this
  // one does: it need not wait for the replies.
  auto it = chains.find(chain);
  it->second.tailDone = true;
  startNext(chain, ready);
}

void Pipeline::startNext(const std::string& chain, Ready& ready) {
  PUSHER_OWNED(owner.Current());
  auto it = chains.find(chain);
  if (it == chains.end() || it->second.started >= it->second.ops.size()) return;
  Chain& c = it->second;
  Op* op = c.ops[c.started].get();
  ++c.started;
  c.tailDone = false;
  // `c` may not outlive start(), which can finish this operation and the chain with it.
  start(Running{chain, op, nullptr, {}}, ready);
}

void Pipeline::finish(const Running& r, Ready& ready) {
  PUSHER_OWNED(owner.Current());
  if (r.chain.empty()) return;
  std::string chain = r.chain;
  auto it = chains.find(chain);
  Chain& c = it->second;
  auto begun = c.ops.begin() + static_cast<std::ptrdiff_t>(c.started);
  auto pos = std::find_if(c.ops.begin(), begun, [&](const auto& op) { return op.get() == r.op; });
  const bool newest = pos + 1 == begun;
  c.ops.erase(pos);
  --c.started;
  if (c.ops.empty()) {
    chains.erase(it);
    return;
  }
  // The newest operation ended without a last step: the next one may begin.
  if (newest) startNext(chain, ready);
}

void Pipeline::answer(Running r, std::vector<Result<Reply>> replies, Ready& ready) {
  PUSHER_OWNED(owner.Current());
  const bool wasLast = r.step.last;
  auto step = r.op->Next(std::move(replies));
  if (step && !step->cmds.empty() && !wasLast) {
    r.step = std::move(*step);
    schedule(std::move(r), ready);
  } else {
    finish(r, ready);
  }
}

// The pipeline thread's connection and what is owed on it, kept between rounds, and the steps
// of one round: take what was submitted, write the steps that are ready, read the replies
// (spinning briefly, then sleeping in poll).
class Pipeline::Loop {
 public:
  explicit Loop(Pipeline& p) : p(p) {}

  void Run() {
    while (takeArrived()) {
      const bool noneWaiting = out.empty();
      writeReady();
      if (!flush(noneWaiting)) continue;
      // Steps that followed a failed dial dial again.
      if (!conn && !ready.empty()) continue;
      if (spin()) continue;
      sleep();
    }
  }

 private:
  using Clock = core::Clock;

  // A step written and owed its replies.
  struct Flight {
    Running r;
    std::vector<Result<Reply>> replies;
    Clock::time_point sent;
    size_t publishes;
  };

  // Starts what was submitted since the last round; false once the pipeline is stopping.
  bool takeArrived() {
    {
      std::lock_guard lock(p.mu);
      if (p.stopping) return false;
      arrived.swap(p.incoming);
    }
    for (auto& [chain, op] : arrived) {
      if (chain.empty()) {
        Op* raw = op.get();
        p.start(Running{std::string(), raw, std::move(op), {}}, ready);
        continue;
      }
      Chain& c = p.chains[chain];
      c.ops.push_back(std::move(op));
      // Behind an operation whose last step is not written yet: it starts later.
      if (c.started == 0 || c.tailDone) p.startNext(chain, ready);
    }
    arrived.clear();
    return true;
  }

  // Formats whole steps in their order, as many as there is room for (at least one), dialling
  // first when there is no connection.
  void writeReady() {
    while (!ready.empty()) {
      const size_t k = ready.front().step.cmds.size(), n = publishes(ready.front().step);
      if (!flying.empty() && (flyingCmds + k > maxInFlight || flyingPublishes + n > maxPublishes)) {
        break;
      }
      if (!conn) {
        auto dialled = detail::Conn::Dial(ctx, p.client->GetOptions());
        if (!dialled) {
          // Those waiting now fail with the dial's cause; what they send next dials again.
          for (size_t left = ready.size(); left > 0; --left) {
            Flight f{std::move(ready.front()), {}, Clock::now(), 0};
            ready.pop_front();
            failWith(std::move(f), dialled.error());
          }
          continue;
        }
        conn = std::move(*dialled);
      }
      Flight f{std::move(ready.front()), {}, Clock::now(), n};
      ready.pop_front();
      const size_t mark = out.size();
      bool formatted = true;
      for (const auto& cmd : f.r.step.cmds) formatted = formatted && detail::Conn::Format(cmd, out);
      if (!formatted) {
        out.resize(mark);
        failWith(std::move(f), core::Error("redis: cannot format command"));
        continue;
      }
      f.replies.reserve(k);
      flyingCmds += k;
      flyingPublishes += n;
      flying.push_back(std::move(f));
    }
  }

  // Writes what the socket takes of `out`; false when the connection broke.
  bool flush(bool noneWaiting) {
    if (out.empty()) return true;
    const size_t before = out.size();
    if (noneWaiting) lastWrite = Clock::now();
    if (auto st = conn->WriteSome(out); !st) {
      breakOff(st.error());
      return false;
    }
    if (out.size() < before) lastWrite = Clock::now();
    return true;
  }

  // A few non-blocking reads while replies are owed; whether any came.
  bool spin() {
    const size_t seen = answered;
    for (int i = 0; i < spinReads && conn && !flying.empty() && answered == seen; ++i) {
      readReplies();
    }
    return answered != seen;
  }

  // Sleeps in poll until a submission, the connection or the time-out of what is owed wakes it.
  void sleep() {
    const size_t seen = answered;
    int timeout = -1;
    Clock::time_point readBy, writeBy = Clock::time_point::max();
    if (conn && !flying.empty()) {
      readBy = std::max(lastReply, flying.front().sent) + conn->ReadTimeout();
      if (!out.empty()) writeBy = lastWrite + conn->WriteTimeout();
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(std::min(readBy, writeBy) - Clock::now());
      timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
    }
    pollfd fds[2] = {{p.wakeFd, POLLIN, 0}, {-1, 0, 0}};
    if (conn) fds[1] = {conn->Fd(), static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT)), 0};
    const int rc = ::poll(fds, conn ? 2 : 1, timeout);
    if (rc < 0 && errno != EINTR) {
      breakOff(core::Error(std::string("redis: poll: ") + std::strerror(errno)));
      return;
    }
    if (fds[0].revents != 0) {
      uint64_t n;
      while (::read(p.wakeFd, &n, sizeof n) < 0 && errno == EINTR) {
      }
    }
    // Also on an idle connection: the server closing it is seen here, not by a command.
    if (conn && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) readReplies();
    if (conn && !flying.empty() && answered == seen && timeout >= 0) {
      const auto now = Clock::now();
      if (now >= writeBy || now >= readBy) breakOff(conn->TimedOut(now >= writeBy));
    }
  }

  void land(Flight f) {
    const auto took = Clock::now() - f.sent;
    for (size_t i = 0; i < f.replies.size(); ++i) {
      const auto& cmd = f.r.step.cmds[i];
      stats.Observe(stats.Index(cmd.empty() ? std::string_view() : cmd[0]), took, !f.replies[i]);
    }
    p.answer(std::move(f.r), std::move(f.replies), ready);
  }

  void failWith(Flight f, const core::Error& err) {
    while (f.replies.size() < f.r.step.cmds.size()) f.replies.emplace_back(core::Fail(err));
    land(std::move(f));
  }

  // Everything owed on a broken connection fails with its cause, in order; the next step dials
  // a fresh one.
  void breakOff(const core::Error& err) {
    conn.reset();
    out.clear();
    auto lost = std::move(flying);
    flying.clear();
    flyingCmds = flyingPublishes = 0;
    for (auto& f : lost) failWith(std::move(f), err);
  }

  void onReply(Result<Reply> reply) {
    ++answered;
    if (flying.empty()) {
      stray = true;
      return;
    }
    Flight& f = flying.front();
    f.replies.push_back(std::move(reply));
    if (f.replies.size() < f.r.step.cmds.size()) return;
    Flight done = std::move(f);
    flying.pop_front();
    flyingCmds -= done.r.step.cmds.size();
    flyingPublishes -= done.publishes;
    land(std::move(done));
  }

  void readReplies() {
    stray = false;
    const size_t before = answered;
    auto st = conn->ReadSome([this](Result<Reply> reply) { onReply(std::move(reply)); });
    if (answered != before) lastReply = Clock::now();
    if (!st) {
      breakOff(st.error());
    } else if (stray) {
      breakOff(core::Error("redis: protocol error: a reply to no command"));
    }
  }

  Pipeline& p;
  const Context ctx = Context::Background();
  metrics::StoreOps& stats = metrics::Get().redis;
  std::unique_ptr<detail::Conn> conn;
  Ready ready;  // waiting for their step to be written, in order
  std::deque<Flight> flying;
  size_t flyingCmds = 0, flyingPublishes = 0;
  std::string out;  // written to the connection, not yet taken by the socket
  // Each reply gets the whole read time-out from its step's write or the reply before, and
  // bytes waiting to be written the write time-out from the last that went.
  Clock::time_point lastReply, lastWrite;
  size_t answered = 0;
  bool stray = false;  // a reply came with nothing owed
  std::vector<std::pair<std::string, std::unique_ptr<Op>>> arrived;
};

void Pipeline::run() {
  owner.Claim();
  Loop(*this).Run();
}

}  // namespace redis
