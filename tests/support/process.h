// Child processes for tests: started with their own environment, standard error collected,
// killed with the test process if it dies (parent-death signal).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

class Process {
 public:
  // argv[0] is a path. `env` is the child's whole environment unless `inherit` is set, in
  // which case it is laid over this process's environment (an empty value removes a name).
  Process(std::vector<std::string> argv, std::map<std::string, std::string> env,
          bool inherit = false);
  ~Process();  // SIGKILL if still running, then reaps
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid; }
  void Signal(int sig) const;
  // The exit status (or 128 + signal) once it has ended; nothing after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 10s);
  bool Running();

  // Everything the child wrote to standard error and standard output so far.
  std::string Output() const;
  std::vector<std::string> Lines() const;
  // Waits until a line containing `text` has appeared; false after `timeout`.
  bool WaitForLine(const std::string& text, std::chrono::milliseconds timeout = 10s) const;
  // How many lines contain `text`.
  int CountLines(const std::string& text) const;

 private:
  pid_t pid = -1;
  int outFd = -1;
  std::thread reader;
  mutable std::mutex mu;
  std::string output;        // guarded by mu
  bool outputEnded = false;  // guarded by mu
  std::optional<int> status;
};

// Polls `cond` every few milliseconds until it holds or `timeout` passes.
template <class F>
bool Eventually(F&& cond, std::chrono::milliseconds timeout = 10s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// A TCP port below the ephemeral range that nothing is bound to at the moment of the call.
int FreePort();
// A listening socket on every address of `port`, as another program would hold it; the caller
// closes it. Throws when the port cannot be taken.
int HoldPort(int port);

// Path of a built binary (from the build tree), e.g. BinaryPath("pusherservice").
std::string BinaryPath(const std::string& name);

}  // namespace testsupport
