#include "internal/redis/pipeline.h"

#include <algorithm>
#include <utility>

namespace redis {
namespace {

// Commands written in one round trip at most (a step is never split; the rest follow in the
// next round, in order): room for the next step of each of a few hundred channels' presence
// operations, so that a reconnect storm over many channels moves every chain each round.
constexpr size_t maxBatch = 1024;
// PUBLISHes in one round trip at most: a backlog of publishes (after this thread was
// descheduled, say) reaches the other pods spread over round trips rather than as one burst
// that overruns their receivers' outbound queues.
constexpr size_t maxPublishes = 64;

size_t publishes(const Pipeline::Step& step) {
  size_t n = 0;
  for (const auto& cmd : step.cmds) n += !cmd.empty() && cmd[0] == "PUBLISH" ? 1 : 0;
  return n;
}

}  // namespace

Pipeline::Pipeline(std::shared_ptr<Client> client)
    : client(std::move(client)), thread([this] { run(); }) {}

Pipeline::~Pipeline() {
  {
    std::lock_guard lock(mu);
    stopping = true;
  }
  cv.notify_all();
  thread.join();
}

void Pipeline::Submit(std::string chain, std::unique_ptr<Op> op) {
  bool wake;
  {
    std::lock_guard lock(mu);
    wake = incoming.empty();
    incoming.emplace_back(std::move(chain), std::move(op));
  }
  if (wake) cv.notify_one();
}

void Pipeline::start(Running r, std::vector<Running>& ready) {
  if (auto step = r.op->Next({}); step && !step->cmds.empty()) {
    r.step = std::move(*step);
    schedule(std::move(r), ready);
    return;
  }
  finish(r, ready);
}

void Pipeline::schedule(Running r, std::vector<Running>& ready) {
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

void Pipeline::startNext(const std::string& chain, std::vector<Running>& ready) {
  auto it = chains.find(chain);
  if (it == chains.end() || it->second.started >= it->second.ops.size()) return;
  Chain& c = it->second;
  Op* op = c.ops[c.started].get();
  ++c.started;
  c.tailDone = false;
  // `c` may not outlive start(), which can finish this operation and the chain with it.
  start(Running{chain, op, nullptr, {}}, ready);
}

void Pipeline::finish(const Running& r, std::vector<Running>& ready) {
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

void Pipeline::run() {
  const Context ctx = Context::Background();
  std::vector<Running> ready;  // waiting for their step to be written, in order
  std::vector<std::pair<std::string, std::unique_ptr<Op>>> arrived;
  while (true) {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return stopping || !incoming.empty() || !ready.empty(); });
      if (stopping) return;
      arrived.swap(incoming);
    }
    for (auto& [chain, op] : arrived) {
      if (chain.empty()) {
        Op* raw = op.get();
        start(Running{std::string(), raw, std::move(op), {}}, ready);
        continue;
      }
      Chain& c = chains[chain];
      c.ops.push_back(std::move(op));
      // Behind an operation whose last step is not written yet: it starts later.
      if (c.started == 0 || c.tailDone) startNext(chain, ready);
    }
    arrived.clear();
    if (ready.empty()) continue;

    // Whole steps in their order, as many as the round has room for (at least one).
    size_t n = 0, count = 0, published = 0;
    while (n < ready.size()) {
      const size_t k = ready[n].step.cmds.size(), p = publishes(ready[n].step);
      if (n > 0 && (count + k > maxBatch || published + p > maxPublishes)) break;
      count += k;
      published += p;
      ++n;
    }
    std::vector<Command> cmds;
    cmds.reserve(count);
    for (size_t i = 0; i < n; ++i) {
      for (auto& cmd : ready[i].step.cmds) cmds.push_back(std::move(cmd));
    }
    auto replies = client->Pipeline(ctx, cmds);

    std::vector<Running> next;
    next.reserve(ready.size());
    size_t at = 0;
    for (size_t i = 0; i < n; ++i) {
      Running& r = ready[i];
      const size_t k = r.step.cmds.size();
      std::vector<Result<Reply>> mine;
      mine.reserve(k);
      for (size_t j = 0; j < k; ++j) mine.push_back(std::move(replies[at + j]));
      at += k;
      const bool wasLast = r.step.last;
      auto step = r.op->Next(std::move(mine));
      if (step && !step->cmds.empty() && !wasLast) {
        r.step = std::move(*step);
        schedule(std::move(r), next);
      } else {
        finish(r, next);
      }
    }
    // Those left out of this round keep their place ahead of what became ready since.
    std::vector<Running> rest;
    rest.reserve(ready.size() - n + next.size());
    for (size_t i = n; i < ready.size(); ++i) rest.push_back(std::move(ready[i]));
    for (auto& r : next) rest.push_back(std::move(r));
    ready.swap(rest);
  }
}

}  // namespace redis
