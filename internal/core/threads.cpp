#include "internal/core/threads.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "internal/core/log.h"

namespace core {
namespace {

constexpr size_t maxName = 15;  // the kernel's limit, without the terminating zero

pid_t currentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

struct Kind {
  ThreadRole role;
  std::set<pid_t> tids;
};

// The kinds in the order each first started; a kind stays once known, its count may drop to 0.
struct Registry {
  std::mutex mu;
  std::vector<Kind> kinds;  // guarded by mu

  void add(const ThreadRole& role, pid_t tid) {
    std::lock_guard lock(mu);
    auto it = std::find_if(kinds.begin(), kinds.end(),
                           [&](const Kind& k) { return k.role.name == role.name; });
    if (it == kinds.end()) it = kinds.insert(kinds.end(), Kind{role, {}});
    it->tids.insert(tid);
  }
  void remove(const std::string& name, pid_t tid) {
    std::lock_guard lock(mu);
    for (auto& k : kinds) {
      if (k.role.name == name) k.tids.erase(tid);
    }
  }
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: detached threads may outlive main
  return *r;
}

std::string threadName(const std::string& base, int index) {
  if (index < 0) return base.substr(0, maxName);
  const std::string suffix = "-" + std::to_string(index);
  return base.substr(0, maxName - std::min(maxName, suffix.size())) + suffix;
}

std::string commOf(const std::string& tid) {
  std::ifstream in("/proc/self/task/" + tid + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace

std::thread Threads::Start(const ThreadRole& role, std::function<void()> fn, int index) {
  // Start returns once the thread is named and counted, so a table read right after shows it.
  std::promise<void> counted;
  std::future<void> done = counted.get_future();
  std::thread t([role, index, fn = std::move(fn), counted = std::move(counted)]() mutable {
    const pid_t tid = currentTid();
    pthread_setname_np(pthread_self(), threadName(role.name, index).c_str());
    if (role.lowerBy > 0) {
      if (std::string err = LowerPriority(role.lowerBy); !err.empty()) {
        log::Warn("cannot lower the priority of a thread", {{"thread", role.name}, {"error", err}});
      }
    }
    registry().add(role, tid);
    counted.set_value();
    struct Uncount {
      const std::string& name;
      pid_t tid;
      ~Uncount() { registry().remove(name, tid); }
    } uncount{role.name, tid};
    fn();
  });
  done.wait();
  return t;
}

std::string Threads::LowerPriority(int levels) {
  const auto tid = static_cast<id_t>(currentTid());
  errno = 0;
  const int now = getpriority(PRIO_PROCESS, tid);
  if (errno == 0 && setpriority(PRIO_PROCESS, tid, std::min(19, now + levels)) == 0) return {};
  return std::strerror(errno);
}

std::vector<ThreadRow> Threads::Table() {
  std::vector<ThreadRow> rows;
  std::set<pid_t> ours;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    for (const auto& k : r.kinds) {
      ours.insert(k.tids.begin(), k.tids.end());
      if (!k.tids.empty()) rows.push_back(ThreadRow{k.role, k.tids.size(), false});
    }
  }
  std::map<std::string, size_t> others;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      const pid_t tid = static_cast<pid_t>(std::stol(e->d_name));
      if (tid == ::getpid() || ours.count(tid) != 0) continue;
      ++others[commOf(e->d_name)];
    }
    ::closedir(dir);
  }
  for (const auto& [name, count] : others) {
    rows.push_back(ThreadRow{ThreadRole{name, "a library", "", ""}, count, true});
  }
  return rows;
}

void Threads::LogTable() {
  for (const auto& row : Table()) {
    log::Debug("thread", {{"name", row.role.name},
                          {"count", static_cast<int64_t>(row.count)},
                          {"startedBy", row.role.startedBy},
                          {"owns", row.role.owns},
                          {"serves", row.role.serves}});
  }
}

std::string Threads::CurrentName() {
  char name[maxName + 1] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

Workers::Workers(const ThreadRole& role, unsigned n)
    : io_context(static_cast<int>(n)), work(boost::asio::make_work_guard(*this)) {
  for (unsigned i = 0; i < n; ++i) {
    threads.push_back(Threads::Start(
        role, [this] { run(); }, n > 1 ? static_cast<int>(i) : -1));
  }
}

Workers::~Workers() { Join(); }

void Workers::Join() {
  work.reset();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace core
