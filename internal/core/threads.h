// Every thread the process starts is started here: named for top -H and perf (at most 15
// bytes), and recorded with who started it, what it owns and what it serves, so that the pod can
// print the table of what it runs. Threads that libraries start on their own are not ours to
// name; Table() lists them as seen in /proc. Safe from any thread.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace core {

// What a kind of thread is for; every thread of one kind shares it.
struct ThreadRole {
  std::string name;  // the thread's name, cut to 15 bytes (with "-<index>" for a pool's)
  std::string startedBy;
  std::string owns;
  std::string serves;
  // Nice levels it runs below the thread that starts it: work that must leave the processors
  // to the connections when both want them.
  int lowerBy = 0;
};

// One row of the table: a kind of thread and how many of it run now.
struct ThreadRow {
  ThreadRole role;
  size_t count = 0;
  bool library = false;  // started inside a library: only its name and count are known
};

class Threads {
 public:
  // Starts `fn` on a new thread named after `role` (`index` >= 0 appends "-<index>"), counted
  // in the table until `fn` returns. The caller joins or detaches it.
  static std::thread Start(const ThreadRole& role, std::function<void()> fn, int index = -1);
  // The threads running now: ours by kind, in the order each kind first started, then the
  // others of the process but the main thread, grouped by the name they gave themselves.
  static std::vector<ThreadRow> Table();
  // Writes the table at DEBUG, a line per row.
  static void LogTable();
  // The calling thread's name as the system knows it.
  static std::string CurrentName();
  // Lowers the calling thread's priority by `levels` nice levels (threads it starts inherit
  // it); the system's error, or empty.
  static std::string LowerPriority(int levels);
};

// A fixed pool of named threads running this io_context: work posted to it runs on one of
// them. Join() lets the work already posted finish, then joins them.
class Workers : public boost::asio::io_context {
 public:
  Workers(const ThreadRole& role, unsigned threads);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void Join();

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  std::vector<std::thread> threads;
};

}  // namespace core
