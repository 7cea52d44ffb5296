#include "internal/redis/pipeline.h"

#include <utility>

namespace redis {
namespace {

// Commands written in one round trip at most; the rest follow in the next, in order. Small
// enough that a backlog of publishes (after this thread was descheduled, say) reaches the
// other pods spread over round trips rather than as one burst that overruns their receivers'
// outbound queues.
constexpr size_t maxBatch = 64;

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
  if (auto cmd = r.op->Next(std::nullopt)) {
    r.cmd = std::move(*cmd);
    ready.push_back(std::move(r));
    return;
  }
  finish(r, ready);
}

void Pipeline::finish(const Running& r, std::vector<Running>& ready) {
  if (r.chain.empty()) return;
  auto it = chains.find(r.chain);
  it->second.pop_front();
  if (it->second.empty()) {
    chains.erase(it);
    return;
  }
  // `it` may not outlive start(), which can finish this chain's next operation too.
  std::string chain = r.chain;
  Op* next = it->second.front().get();
  start(Running{std::move(chain), next, nullptr, {}}, ready);
}

void Pipeline::run() {
  const Context ctx = Context::Background();
  std::vector<Running> ready;  // waiting for their command to be written, in order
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
      auto& queue = chains[chain];
      queue.push_back(std::move(op));
      // Behind an operation in progress: it starts when that one finishes.
      if (queue.size() == 1) start(Running{chain, queue.front().get(), nullptr, {}}, ready);
    }
    arrived.clear();
    if (ready.empty()) continue;

    const size_t n = std::min(ready.size(), maxBatch);
    std::vector<std::vector<std::string>> cmds;
    cmds.reserve(n);
    for (size_t i = 0; i < n; ++i) cmds.push_back(std::move(ready[i].cmd));
    auto replies = client->Pipeline(ctx, cmds);

    std::vector<Running> next;
    next.reserve(ready.size());
    for (size_t i = 0; i < n; ++i) {
      Running& r = ready[i];
      if (auto cmd = r.op->Next(std::move(replies[i]))) {
        r.cmd = std::move(*cmd);
        next.push_back(std::move(r));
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
