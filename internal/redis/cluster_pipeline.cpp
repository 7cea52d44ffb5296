/*
 * Runs multi-step operations against a cluster by breaking each step into single commands and
 * streaming them to the nodes that own their keys. Submit queues an operation, the starter's
 * thread asks it for its first step, and dispatch, route and send pass the commands on as Forward
 * operations of per-node pipelines. Replies return through handle, which delivers, redirects or
 * parks each one; once a step has all its replies, answer asks for the next step or finish takes
 * the operation off its chain. A retry thread refreshes the slot map and routes parked commands
 * again.
 */
#include "internal/redis/cluster_pipeline.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "internal/core/threads.h"

namespace redis {

using Clock = core::Clock;

// An operation without a chain is held only by its Kick and its shots, so it goes away with the
// last of them.
struct ClusterPipeline::Task {
  std::string chain;
  std::unique_ptr<Op> op;
  Step step;  // the step in flight; replaced only once all its replies are in
  std::mutex mu;
  std::vector<Result<Reply>> replies;  // guarded by mu
  size_t owed = 0;                     // guarded by mu

  void prepare() {
    std::lock_guard lock(mu);
    // Every slot gets a placeholder before anything is sent, because replies are stored by index
    // and may come from several nodes' threads in any order.
    replies.assign(step.cmds.size(), Result<Reply>(core::Fail("redis: not answered")));
    owed = step.cmds.size();
  }
};

// Moves from send to handle and back, so the redirect count and the time of the first failure
// follow one command through all its tries.
struct ClusterPipeline::Shot {
  std::shared_ptr<Task> task;
  size_t index = 0;
  int redirects = 0;
  std::optional<std::string> ask;          // the node of an ASK, for the next try only
  std::optional<Clock::time_point> since;  // when it first could not be sent
  std::optional<core::Error> lastError;

  const Command& cmd() const { return task->step.cmds[index]; }
};

// The commands of one step for one node, as an operation of that node's pipeline.
class ClusterPipeline::Forward : public Op {
 public:
  Forward(ClusterPipeline& owner, std::vector<Shot> shots)
      : owner(owner), shots(std::move(shots)) {}

  std::optional<Step> Next(std::vector<Result<Reply>> replies) override {
    // A shot with an ASK is sent alone, so the first shot speaks for the whole group.
    const bool asking = shots.front().ask.has_value();
    if (replies.empty()) {
      Step step{{}, true};
      step.cmds.reserve(shots.size() + (asking ? 1 : 0));
      if (asking) step.cmds.push_back({"ASKING"});
      for (const auto& s : shots) step.cmds.push_back(s.cmd());
      return step;
    }
    // ASKING has a reply of its own: with it, reply 0 is skipped and reply 1 belongs to shots[0];
    // without it, reply i belongs to shots[i].
    for (size_t i = 0; i < shots.size(); ++i) {
      owner.handle(std::move(shots[i]), std::move(replies[i + (asking ? 1 : 0)]));
    }
    return std::nullopt;
  }

 private:
  ClusterPipeline& owner;
  std::vector<Shot> shots;
};

// Starts an operation on the starter's thread, without commands of its own.
class ClusterPipeline::Kick : public Op {
 public:
  Kick(ClusterPipeline& owner, std::shared_ptr<Task> task) : owner(owner), task(std::move(task)) {}
  std::optional<Step> Next(std::vector<Result<Reply>>) override {
    owner.start(task);
    return std::nullopt;
  }

 private:
  ClusterPipeline& owner;
  std::shared_ptr<Task> task;
};

// Needs at least one seed. The starter borrows that seed's client only to have a thread, since a
// Kick never returns a step to write.
ClusterPipeline::ClusterPipeline(std::shared_ptr<ClusterClient> c) : client(std::move(c)) {
  starter = std::make_unique<Pipeline>(
      client->Node(client->GetOptions().seeds.front()),
      core::ThreadRole{"cluster-start", "the cluster pipeline", "its chains' first steps",
                       "first steps, in order; never dials"});
  retrier = core::Threads::Start({"cluster-retry", "the cluster pipeline", "operations sent again",
                                  "MOVED, ASK and lost-node retries"},
                                 [this] { retryLoop(); });
}

ClusterPipeline::~ClusterPipeline() {
  // The pipelines are taken out under mu but destroyed after it is released, because their threads
  // lock mu themselves in send and finish. With `stopping` set, send returns before node(), so no
  // new pipeline appears after the swap.
  std::unordered_map<std::string, std::unique_ptr<Pipeline>> nodes;
  {
    std::lock_guard lock(mu);
    stopping = true;
    nodes.swap(pipelines);
  }
  retryCv.notify_all();
  retrier.join();
  // Their threads may be handing replies on; with `stopping` set they send nothing more.
  starter.reset();
  nodes.clear();
}

void ClusterPipeline::Submit(std::string chain, std::unique_ptr<Op> op) {
  auto t = std::make_shared<Task>();
  t->chain = std::move(chain);
  t->op = std::move(op);
  std::lock_guard lock(mu);
  if (stopping) return;
  std::shared_ptr<Task> now;
  if (t->chain.empty()) {
    now = t;
  } else {
    Chain& c = chains[t->chain];
    c.ops.push_back(t);
    // Start at once when nothing in the chain has begun, or when the newest begun operation has
    // already sent its last step; otherwise dispatch or finish starts this one later.
    if (c.started == 0 || c.tailDone) now = takeNext(t->chain);
  }
  // Under mu: operations start in the order they were submitted.
  if (now) starter->Submit("", std::make_unique<Kick>(*this, std::move(now)));
}

// ops[0, started) have begun and the rest wait: with three queued and started at 1, this returns
// ops[1] and leaves started at 2. tailDone is cleared because the newest begun operation is now
// this one, whose last step is still to come.
std::shared_ptr<ClusterPipeline::Task> ClusterPipeline::takeNext(const std::string& chain) {
  auto it = chains.find(chain);
  if (it == chains.end() || it->second.started >= it->second.ops.size()) return nullptr;
  Chain& c = it->second;
  c.tailDone = false;
  return c.ops[c.started++];
}

void ClusterPipeline::start(const std::shared_ptr<Task>& t) {
  if (auto step = t->op->Next({}); step && !step->cmds.empty()) {
    t->step = std::move(*step);
    dispatch(t);
    return;
  }
  finish(t);
}

// From route on, another thread may be running answer for this task and replacing its step, so
// whatever is needed afterwards is copied first. An operation without a chain leaves `chain` empty
// and has no successor to start.
void ClusterPipeline::dispatch(const std::shared_ptr<Task>& t) {
  t->prepare();
  const bool last = t->step.last;
  std::vector<Shot> shots(t->step.cmds.size());
  for (size_t i = 0; i < shots.size(); ++i) {
    shots[i].task = t;
    shots[i].index = i;
  }
  // The replies may all be in (and `t` on its next step) before route returns.
  const std::string chain = last ? t->chain : std::string();
  route(std::move(shots));
  if (chain.empty()) return;
  std::shared_ptr<Task> next;
  {
    std::lock_guard lock(mu);
    auto it = chains.find(chain);
    if (it == chains.end()) return;
    // Written after this step on the same nodes, the next operation sees all it did.
    it->second.tailDone = true;
    next = takeNext(chain);
  }
  if (next) start(next);
}

// Commands for nodes A, B, A become two groups, A with indexes 0 and 2 and B with index 1. Each
// group keeps the step's order, and the index puts the replies back in place.
void ClusterPipeline::route(std::vector<Shot> shots) {
  std::vector<std::pair<std::string, std::vector<Shot>>> groups;
  for (auto& s : shots) {
    if (s.ask) {
      // Copied out first, because the shot that holds the address is moved away by the call.
      std::string addr = *s.ask;
      send({std::move(s)}, addr);
      continue;
    }
    const Command& cmd = s.cmd();
    auto addr = client->NodeFor(std::vector<std::string_view>(cmd.begin(), cmd.end()));
    if (!addr) {
      // Having no owner takes the same path as a failed reply, so the error's kind decides between
      // parking the command and delivering the error.
      handle(std::move(s), core::Fail(addr.error()));
      continue;
    }
    auto g = std::find_if(groups.begin(), groups.end(), [&](auto& x) { return x.first == *addr; });
    if (g == groups.end()) g = groups.insert(groups.end(), {*addr, {}});
    g->second.push_back(std::move(s));
  }
  for (auto& [addr, group] : groups) send(std::move(group), addr);
}

Pipeline* ClusterPipeline::node(const std::string& addr) {
  auto& p = pipelines[addr];
  if (!p) {
    p = std::make_unique<Pipeline>(client->Node(addr),
                                   core::ThreadRole{"cluster-pipe", "the cluster pipeline",
                                                    "its node's connection", "streamed commands"});
  }
  return p.get();
}

void ClusterPipeline::send(std::vector<Shot> shots, const std::string& addr) {
  std::lock_guard lock(mu);
  if (stopping) return;
  node(addr)->Submit("", std::make_unique<Forward>(*this, std::move(shots)));
}

// Ends in one of three ways: sent to the node a redirection names, parked for the retry thread, or
// delivered. Past the redirect limit the MOVED or ASK error itself is delivered: with a limit of
// 5, the sixth redirection is the answer.
void ClusterPipeline::handle(Shot s, Result<Reply> reply) {
  if (!reply) {
    const ClusterOptions& opts = client->GetOptions();
    if (auto redirect = ParseRedirect(reply.error().Text())) {
      if (++s.redirects <= opts.maxRedirects) {
        if (redirect->ask) {
          s.ask = redirect->addr;
        } else {
          s.ask.reset();
          client->NoteOwner(redirect->slot, redirect->addr);
          wantRefresh();
        }
        send({std::move(s)}, redirect->addr);
        return;
      }
    } else if (const Retry kind = RetryKind(reply.error()); kind != Retry::no) {
      if (kind == Retry::unsent || Resendable(s.cmd()[0])) {
        const auto now = Clock::now();
        // Set at the first failure only, so the retry window covers all tries together and does
        // not start anew with each.
        if (!s.since) s.since = now;
        if (now - *s.since < opts.retryWindow) {
          // The next try follows the refreshed map, not the node an earlier ASK named.
          s.ask.reset();
          s.lastError = reply.error();
          park(std::move(s));
          return;
        }
      } else {
        // The command may already have run, so its error is delivered instead of a second try; the
        // map is still refreshed for the commands after it.
        wantRefresh();
      }
    }
  }
  deliver(s, std::move(reply));
}

void ClusterPipeline::deliver(const Shot& s, Result<Reply> reply) {
  bool done;
  {
    std::lock_guard lock(s.task->mu);
    s.task->replies[s.index] = std::move(reply);
    // Counted under the task's lock, so exactly one caller sees zero and goes on to answer, even
    // when two nodes' last replies come together.
    done = --s.task->owed == 0;
  }
  if (done) answer(s.task);
}

void ClusterPipeline::answer(const std::shared_ptr<Task>& t) {
  // Read before the step can be replaced. A step returned after one marked last is not sent,
  // because the chain's next operation may already be under way.
  const bool wasLast = t->step.last;
  std::vector<Result<Reply>> replies;
  {
    std::lock_guard lock(t->mu);
    replies = std::move(t->replies);
  }
  auto step = t->op->Next(std::move(replies));
  if (step && !step->cmds.empty() && !wasLast) {
    t->step = std::move(*step);
    dispatch(t);
    return;
  }
  finish(t);
}

void ClusterPipeline::finish(const std::shared_ptr<Task>& t) {
  if (t->chain.empty()) return;
  std::shared_ptr<Task> next;
  {
    std::lock_guard lock(mu);
    auto it = chains.find(t->chain);
    if (it == chains.end()) return;
    Chain& c = it->second;
    auto begun = c.ops.begin() + static_cast<std::ptrdiff_t>(c.started);
    // Operations of a chain can end out of order, so `t` is searched for among all that have
    // begun.
    auto pos = std::find(c.ops.begin(), begun, t);
    if (pos == begun) return;
    const bool newest = pos + 1 == begun;
    c.ops.erase(pos);
    --c.started;
    if (c.ops.empty()) {
      chains.erase(it);
    } else if (newest) {
      // The newest operation ended without a last step: the next one may begin.
      next = takeNext(t->chain);
    }
  }
  if (next) start(next);
}

void ClusterPipeline::park(Shot s) {
  {
    std::lock_guard lock(mu);
    if (stopping) return;
    parked.push_back(std::move(s));
    refreshWanted = true;
  }
  retryCv.notify_all();
}

void ClusterPipeline::wantRefresh() {
  {
    std::lock_guard lock(mu);
    refreshWanted = true;
  }
  retryCv.notify_all();
}

// Each pass clears the request, refreshes without the lock so that sending goes on meanwhile, then
// settles what was parked. A request made during the refresh sets the flag again and causes
// another pass. A failed refresh is ignored: the shots are routed by the map as it stands.
void ClusterPipeline::retryLoop() {
  auto [life, end] = core::WithCancel(Context::Background());
  const ClusterOptions& opts = client->GetOptions();
  std::unique_lock lock(mu);
  while (true) {
    retryCv.wait(lock, [&] { return stopping || refreshWanted; });
    if (stopping) return;
    refreshWanted = false;
    lock.unlock();
    // Bounded by the dial and read time-outs of each node it asks.
    (void)client->Refresh(life);
    lock.lock();
    if (stopping) return;
    std::deque<Shot> shots;
    shots.swap(parked);
    lock.unlock();
    std::vector<Shot> again;
    const auto now = Clock::now();
    for (auto& s : shots) {
      // `since` and `lastError` are set for every parked shot, as handle fills both before park.
      // With a window of 5000 ms, a shot that first failed 4900 ms ago is sent again, and one at
      // 5000 ms gets its last error.
      if (now - *s.since >= opts.retryWindow) {
        deliver(s, core::Fail(*s.lastError));
      } else {
        again.push_back(std::move(s));
      }
    }
    route(std::move(again));
    lock.lock();
    // Shots that fail again wait a pause before the next refresh.
    if (!shots.empty()) retryCv.wait_for(lock, opts.retryPause, [&] { return stopping; });
  }
}

}  // namespace redis
