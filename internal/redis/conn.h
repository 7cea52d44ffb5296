// One connection to a Redis server: our own non-blocking socket, hiredis only for the protocol
// (command formatting and the reply reader). Used by one thread at a time (the pool's borrower
// or the subscription's thread); a cancellation from another thread shuts the socket down.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/redis/client.h"

struct redisReader;

namespace redis::detail {

class Conn {
 public:
  // Dials opts.addr within the dial time-out and the context, then AUTH (when a password is
  // set) and SELECT opts.db. A failure closes the socket.
  static Result<std::unique_ptr<Conn>> Dial(const Context& ctx, const Options& opts);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends one command and reads its reply. A server error reply is an Error with the
  // server's text and leaves the connection usable; every other failure breaks it.
  Result<Reply> Do(const Context& ctx, const std::vector<std::string_view>& args);
  // Writes all commands at once, then reads their replies in order: one result per command.
  // A server error fails only its own command; an I/O failure fails it and every later one.
  std::vector<Result<Reply>> DoBatch(const Context& ctx,
                                     const std::vector<std::vector<std::string>>& cmds);

  // For subscribed mode: writes a command without reading a reply.
  Status Send(const Context& ctx, const std::vector<std::string_view>& args);
  // For subscribed mode: the next reply, or nothing when none came within `quiet` (the
  // connection stays usable then).
  Result<std::optional<Reply>> Receive(const Context& ctx, std::chrono::milliseconds quiet);

  // For a stream of commands on one thread that never waits (the pipeline): the socket, to
  // poll; a command appended to `out` in the wire protocol (false when it cannot be formatted);
  // as much of `out` written as the socket takes now, the rest left in it; and every reply that
  // has arrived handed to `fn` in order (a server error as a failed result). The Status is the
  // failure that broke the connection.
  int Fd() const { return fd; }
  static bool Format(const std::vector<std::string>& cmd, std::string& out);
  Status WriteSome(std::string& out);
  template <class F>
  Status ReadSome(F&& fn);
  // Breaks the connection because a reply (or a write) took longer than the time-out.
  core::Error TimedOut(bool writing);
  std::chrono::milliseconds ReadTimeout() const { return readTimeout; }
  std::chrono::milliseconds WriteTimeout() const { return writeTimeout; }

  // True after an I/O or protocol failure, a time-out or a cancellation: never reuse it.
  bool Broken() const { return broken; }
  // Whether an idle connection has something to read; on an idle connection that means the
  // server closed it or sent something unexpected, so it must not be reused.
  bool IdleReadable() const;

 private:
  struct Canceller;
  enum class Wait { ready, timeout, failed };

  Conn(int fd, const Options& opts);
  // Sends what the socket takes now; `bytes` keeps the rest.
  Status sendSome(std::string_view& bytes);
  Status write(const Context& ctx, std::string_view bytes, Canceller& cancel);
  // The checks and the write that Send and Do share; `cancel` is armed once the checks pass,
  // so that a context cancelled already fails them without shutting the socket down.
  Status writeCommand(const Context& ctx, const std::vector<std::string_view>& args,
                      std::optional<Canceller>& cancel);
  // The next whole reply already read, if any; fails on a protocol error.
  Result<bool> take(Reply& out, std::optional<std::string>& err);
  // One non-blocking read fed to the reader: false when nothing was there.
  Result<bool> recvSome();
  // Fills `out` with the next reply; Timeout when `until` passed first.
  Result<Wait> read(core::Clock::time_point until, Reply& out);
  Wait waitFd(short events, core::Clock::time_point until) const;
  core::Error fail(const Context& ctx, const Canceller& cancel, core::Error ioErr);

  int fd;
  std::string addr;
  std::chrono::milliseconds readTimeout;
  std::chrono::milliseconds writeTimeout;
  redisReader* reader;
  // The error of the reply being read, until it is whole (a reply may span several reads).
  std::optional<std::string> errorReply;
  bool broken = false;
  // Set when a read or write ended at the context's deadline rather than our own time-out.
  bool hitDeadline = false;
};

template <class F>
Status Conn::ReadSome(F&& fn) {
  if (broken) return core::Fail("redis: connection is broken");
  while (true) {
    Reply reply;
    std::optional<std::string> err;
    auto got = take(reply, err);
    if (!got) return core::Fail(got.error());
    if (*got) {
      if (err) {
        fn(Result<Reply>(core::Fail(std::move(*err))));
      } else {
        fn(Result<Reply>(std::move(reply)));
      }
      continue;
    }
    auto more = recvSome();
    if (!more) return core::Fail(more.error());
    if (!*more) return {};
  }
}

}  // namespace redis::detail
