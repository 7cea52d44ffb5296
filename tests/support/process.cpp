/*
 * Runs child processes for tests and collects what they write, with helpers for ports and binary
 * paths. The constructor forks, sends the child's standard output and error into one pipe and
 * starts a thread that appends from it to output under mu. Wait reaps the child once and keeps the
 * result in status, on which Running and the destructor rely. status has no lock, so calls to Wait
 * and Running must not overlap.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testsupport {

Process::Process(std::vector<std::string> argv, std::map<std::string, std::string> env,
                 bool inherit) {
  std::map<std::string, std::string> full;
  if (inherit) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) full[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  for (auto& [k, v] : env) {
    if (inherit && v.empty()) {
      full.erase(k);
    } else {
      full[k] = v;
    }
  }
  std::vector<std::string> envStrings;
  for (auto& [k, v] : full) envStrings.push_back(k + "=" + v);
  // These pointers refer into argv and envStrings, which must stay unchanged until execve.
  // Everything is built before the fork, as the child of a threaded process should not allocate.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envStrings) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps the pipe out of other children; the copies made by dup2 lack the flag and
  // survive execve.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t parent = getpid();
  pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent id
    // reveals that.
    if (getppid() != parent) _exit(127);
    // A group of its own lets the destructor kill the child's descendants through -pid.
    setpgid(0, 0);
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  // While the parent held a write end, the reader would never see the end of the pipe.
  close(fds[1]);
  outFd = fds[0];
  reader = std::thread([this] {
    char buf[4096];
    while (true) {
      ssize_t n = read(outFd, buf, sizeof buf);
      // Locked only after read returns, so Output is not held up while the child is silent.
      std::lock_guard lock(mu);
      if (n <= 0) {
        outputEnded = true;
        break;
      }
      output.append(buf, static_cast<size_t>(n));
    }
  });
}

Process::~Process() {
  if (!status) {
    // The whole group: grandchildren (a server's workers) would otherwise keep the output
    // pipe open and the reader's join waiting. The child is not reaped yet, so its group id
    // cannot belong to anyone else.
    kill(-pid, SIGKILL);
    // Covers a child that has not reached setpgid yet and so has no group of its own.
    kill(pid, SIGKILL);
    Wait(10s);
  }
  if (reader.joinable()) reader.join();
  if (outFd >= 0) close(outFd);
}

void Process::Signal(int sig) const { kill(pid, sig); }

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  // Once reaped, the pid may be reused, so it is not waited for again.
  if (status) return status;
  auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      // An exit with 1 gives 1; death by SIGKILL (9) gives 137.
      status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // What the child wrote last may still be in the pipe. Grandchildren may hold the pipe
      // open, so wait for its end a moment only.
      Eventually(
          [&] {
            std::lock_guard lock(mu);
            return outputEnded;
          },
          2s);
      return status;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// May reap the child as a side effect, after which status is set.
bool Process::Running() { return !Wait(0ms).has_value(); }

std::string Process::Output() const {
  std::lock_guard lock(mu);
  return output;
}

std::vector<std::string> Process::Lines() const {
  std::vector<std::string> lines;
  std::istringstream in(Output());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Process::WaitForLine(const std::string& text, std::chrono::milliseconds timeout) const {
  return Eventually([&] { return Output().find(text) != std::string::npos; }, timeout);
}

int Process::CountLines(const std::string& text) const {
  int n = 0;
  // The comparison adds 0 or 1, so a line with several matches counts once.
  for (auto& l : Lines()) n += l.find(text) != std::string::npos;
  return n;
}

int FreePort() {
  // Below the ephemeral range, so that no outgoing connection takes the port between this
  // check and the server's own bind; checked on every address, as the service listens on all.
  static std::mutex mu;
  static std::mt19937 gen(std::random_device{}());
  std::lock_guard lock(mu);
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    int port = pick(gen);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    close(fd);
    if (rc == 0) return port;
  }
  throw std::runtime_error("no free port");
}

// The environment variable takes precedence over the directory compiled in.
std::string BinaryPath(const std::string& name) {
  const char* dir = std::getenv("PUSHER_BIN_DIR");
  return std::string(dir ? dir : PUSHER_BIN_DIR) + "/" + name;
}

int HoldPort(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Listening matters: a socket merely bound with SO_REUSEADDR would not stop another that sets it
  // too.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0) {
    close(fd);
    throw std::runtime_error("cannot hold port " + std::to_string(port));
  }
  return fd;
}

}  // namespace testsupport
