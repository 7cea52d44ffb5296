/*
 * Opens a TCP connection to a Redis server and runs commands on it, using hiredis to format
 * commands and parse replies while the non-blocking socket is handled here. An operation arms a
 * Canceller, writes, then loops in read over parsing buffered bytes, receiving more and waiting in
 * poll. Replies are matched to commands by order alone, so a failure that loses the place in the
 * stream sets `broken`, which nothing here clears. An error reply from the server leaves it unset,
 * and that is how callers of read tell the two apart. Nothing here locks, so operations must not
 * overlap.
 */
#include "internal/redis/conn.h"

#include <hiredis/hiredis.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "internal/core/cancel.h"
#include "internal/core/quote.h"

namespace redis::detail {
namespace {

using core::Clock;
using core::Error;

// The earlier of the context's deadline and now + timeout, and whether the deadline won.
std::pair<Clock::time_point, bool> bound(const Context& ctx, std::chrono::milliseconds timeout) {
  // With 2 s left to the deadline and a timeout of 3 s this gives the deadline and true; with 5 s
  // left, now + 3 s and false. A tie counts as the deadline, so the context's error is reported.
  auto own = Clock::now() + timeout;
  auto dl = ctx.Deadline();
  if (dl && *dl <= own) return {*dl, true};
  return {own, false};
}

std::string errnoText(int err) { return std::strerror(err); }

// hiredis builds each reply straight into a Reply through these functions: no reply objects of
// its own, one allocation per array and none for a short string (an HVALS of a channel with
// thousands of members was two allocations and two copies per member). A reply's root is
// allocated here; every other part lives in its parent's elements. hiredis frees only roots.
// The error of a reply (the first, when nested in an array) goes to the reading connection's
// slot; hiredis calls these functions only from redisReaderGetReply, on the reading thread.
thread_local std::optional<std::string>* replyError = nullptr;

// A child is built in place in its parent's elements, which createArray has already sized. They
// must not be resized while the reply is being read, since hiredis holds pointers to nested arrays
// inside them.
Reply* place(const redisReadTask* task) {
  if (task->parent == nullptr) return new Reply();
  auto* parent = static_cast<Reply*>(task->parent->obj);
  return &parent->elements[static_cast<size_t>(task->idx)];
}

// hiredis is C code, so no exception may pass through it: running out of memory becomes a null
// return here and in the functions below.
void* createString(const redisReadTask* task, char* str, size_t len) noexcept {
  try {
    Reply* r = place(task);
    if (task->type == REDIS_REPLY_ERROR) {
      // A nested error (inside EXEC's array, say) fails the whole command as well.
      if (replyError != nullptr && !*replyError) replyError->emplace(str, len);
      // The text is kept in the connection's slot, and the element itself reads as nil.
      r->type = Reply::Type::nil;
      return r;
    }
    r->type = task->type == REDIS_REPLY_STATUS ? Reply::Type::status : Reply::Type::string;
    r->str.assign(str, len);
    return r;
  } catch (const std::bad_alloc&) {
    return nullptr;  // hiredis reports it as out of memory
  }
}

void* createArray(const redisReadTask* task, int elements) noexcept {
  try {
    Reply* r = place(task);
    r->type = Reply::Type::array;
    // A negative count becomes an empty array; the cast alone would turn it into a huge size.
    r->elements.resize(static_cast<size_t>(std::max(elements, 0)));
    return r;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void* createInteger(const redisReadTask* task, long long value) noexcept {
  try {
    Reply* r = place(task);
    r->type = Reply::Type::integer;
    r->integer = value;
    return r;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void* createNil(const redisReadTask* task) noexcept {
  try {
    // Nothing is filled in, so this relies on a newly made Reply standing for nil.
    return place(task);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void freeReply(void* reply) noexcept { delete static_cast<Reply*>(reply); }

redisReplyObjectFunctions replyFunctions{createString, createArray, createInteger, createNil,
                                         freeReply};

// The command in the wire protocol, or nothing when hiredis cannot format it.
std::optional<std::string> format(const std::vector<std::string_view>& args) {
  // Lengths go along with the pointers, so arguments may hold zero bytes and need no terminator.
  // {"GET", "k"} becomes "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n", 20 bytes. hiredis allocates the buffer,
  // so it is copied and then freed with hiredis's own function.
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (auto a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  char* cmd = nullptr;
  int n = redisFormatCommandArgv(&cmd, static_cast<int>(args.size()), argv.data(), lens.data());
  if (n < 0 || cmd == nullptr) return std::nullopt;
  std::string out(cmd, static_cast<size_t>(n));
  redisFreeCommand(cmd);
  return out;
}

// Non-blocking reads tried before waiting in poll (about 20 microseconds' worth).
constexpr int spinReads = 40;

// 0.4 ms left gives 1, and a time already passed gives 0, which makes poll check once without
// waiting. The upper limit keeps a far deadline from overflowing into a negative number, which
// poll takes as forever.
int pollMillis(Clock::time_point until) {
  auto left = until - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Round up, so that a poll that times out at the context's deadline sees it passed.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// The host ("[...]" unwrapped) and the port of "host:port", or the dial's error for an address
// without a port or with a bad one.
Result<std::pair<std::string, std::string>> hostAndPort(const std::string& addr,
                                                        const std::string& prefix) {
  // The last colon separates the port, so "[::1]:6379" gives the host "::1" and the port "6379".
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return core::Fail(prefix + "missing port in address");
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // The order matters: std::stoi runs only on one to five digits, so it can neither throw nor
  // overflow. "0" and "65536" are refused by the range.
  bool portOK = !port.empty() && port.size() <= 5 &&
                port.find_first_not_of("0123456789") == std::string::npos && std::stoi(port) > 0 &&
                std::stoi(port) <= 65535;
  if (!portOK) return core::Fail(prefix + "invalid port " + core::Quote(port));
  return std::pair{std::move(host), std::move(port)};
}

}  // namespace

namespace {

// Shuts the socket down without closing it, so the descriptor's number stays taken and cannot pass
// to another file while the operation still uses it.
struct ShutdownSocket {
  int fd;
  void operator()() const { ::shutdown(fd, SHUT_RDWR); }
};

}  // namespace

// Arms a context's cancellation for one operation: cancelling shuts the socket down, which
// wakes the poll at once.
struct Conn::Canceller : core::CancelGuard<ShutdownSocket> {
  Canceller(const Context& ctx, int fd) : CancelGuard(ctx, ShutdownSocket{fd}) {}
};

// Takes over the descriptor, which the destructor closes. The reader is created with the functions
// above, so the roots it hands out are Reply objects.
Conn::Conn(int fd, const Options& opts)
    : fd(fd),
      addr(opts.addr),
      readTimeout(opts.readTimeout),
      writeTimeout(opts.writeTimeout),
      reader(redisReaderCreateWithFunctions(&replyFunctions)) {}

Conn::~Conn() {
  ::close(fd);
  redisReaderFree(reader);
}

// Resolves the name, tries its addresses in turn until one connects, then logs in and selects the
// database. A failure at one address is kept and the next is tried; a context that ends stops the
// dial at once.
Result<std::unique_ptr<Conn>> Conn::Dial(const Context& ctx, const Options& opts) {
  if (auto err = ctx.Err()) return core::Fail(*err);
  const std::string prefix = "dial tcp " + opts.addr + ": ";
  auto parts = hostAndPort(opts.addr, prefix);
  if (!parts) return core::Fail(parts.error());
  const auto& [host, port] = *parts;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return core::Fail(prefix + "lookup " + host + ": " + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> resGuard(res, freeaddrinfo);

  // Taken after the lookup and shared by all addresses: with 3 s allowed, a first address that
  // uses up 2 s leaves 1 s for the others.
  auto [until, deadlineFirst] = bound(ctx, opts.dialTimeout);
  std::optional<Error> lastErr;
  int fd = -1;
  for (addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    int s =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (s < 0) {
      lastErr = Error(prefix + "socket: " + errnoText(errno));
      continue;
    }
    Canceller cancel(ctx, s);
    std::optional<std::string> failure;
    // A non-blocking connect normally reports EINPROGRESS. The socket turns writable when the
    // attempt ends, well or badly, and SO_ERROR then tells which.
    if (::connect(s, ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        failure = "connect: " + errnoText(errno);
      } else {
        pollfd p{s, POLLOUT, 0};
        int rc;
        do {
          rc = ::poll(&p, 1, pollMillis(until));
        } while (rc < 0 && errno == EINTR);
        if (rc == 0) {
          // At the context's deadline the other addresses are not worth trying; the dial's own
          // time-out is recorded as this address's failure.
          if (deadlineFirst) {
            ::close(s);
            return core::Fail(core::ErrDeadlineExceeded, "redis: dial " + opts.addr);
          }
          failure = "i/o timeout";
        } else {
          int soErr = 0;
          socklen_t len = sizeof soErr;
          ::getsockopt(s, SOL_SOCKET, SO_ERROR, &soErr, &len);
          if (soErr != 0) failure = "connect: " + errnoText(soErr);
        }
      }
    }
    // Checked before the failure, because cancelling shuts the socket down and can look like an
    // ordinary connect error.
    if (cancel.Fired()) {
      ::close(s);
      return core::Fail(core::ErrCanceled, "redis: dial " + opts.addr);
    }
    if (failure) {
      ::close(s);
      lastErr = Error(prefix + *failure);
      continue;
    }
    fd = s;
  }
  if (fd < 0) return core::Fail(lastErr.value_or(Error(prefix + "no address")));

  // Sends small commands at once instead of holding them back to be merged with later data.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // From here the Conn owns the descriptor, so the early returns below close it.
  std::unique_ptr<Conn> conn(new Conn(fd, opts));
  if (!opts.password.empty()) {
    if (auto r = conn->Do(ctx, {"AUTH", opts.password}); !r) return core::Fail(r.error());
  }
  // Comes after AUTH, since a server that wants a password refuses other commands before it. It is
  // sent for database 0 as well, so Dial succeeds only once the server has answered a command.
  std::string db = std::to_string(opts.db);
  if (auto r = conn->Do(ctx, {"SELECT", db}); !r) return core::Fail(r.error());
  return conn;
}

// The time left is worked out again on each turn, so signals do not stretch the wait. An error or
// hang-up on the socket also counts as ready, and the send or recv that follows reports it.
Conn::Wait Conn::waitFd(short events, Clock::time_point until) const {
  pollfd p{fd, events, 0};
  while (true) {
    int rc = ::poll(&p, 1, pollMillis(until));
    if (rc > 0) return Wait::ready;
    if (rc == 0) return Wait::timeout;
    if (errno != EINTR) return Wait::failed;
  }
}

// Picks the error to report: cancellation first, then the deadline, then the I/O error, which is
// often only a symptom of the cancelled socket. hitDeadline must be set before the call.
Error Conn::fail(const Context& ctx, const Canceller& cancel, Error ioErr) {
  broken = true;
  auto ctxErr = ctx.Err();
  if (cancel.Fired() || (ctxErr && Is(*ctxErr, core::ErrCanceled))) {
    return Error::Wrap(core::ErrCanceled, "redis");
  }
  if (hitDeadline || ctxErr) return Error::Wrap(core::ErrDeadlineExceeded, "redis");
  return ioErr;
}

// Drops what was sent from the front of `bytes`. Success with bytes left over means the socket is
// full for now, so callers must look at the view as well as the status.
Status Conn::sendSome(std::string_view& bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE, which ends the
    // process by default.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
    return core::Fail("write tcp " + addr + ": " + errnoText(errno));
  }
  return {};
}

Status Conn::write(const Context& ctx, std::string_view bytes, Canceller& cancel) {
  // One limit for the whole text, not renewed for each part sent.
  auto [until, deadlineFirst] = bound(ctx, writeTimeout);
  while (true) {
    if (auto st = sendSome(bytes); !st) return core::Fail(fail(ctx, cancel, st.error()));
    if (bytes.empty()) return {};
    Wait w = waitFd(POLLOUT, until);
    if (w == Wait::ready) continue;
    if (w == Wait::timeout) {
      hitDeadline = deadlineFirst;
      return core::Fail(fail(ctx, cancel, Error("write tcp " + addr + ": i/o timeout")));
    }
    return core::Fail(fail(ctx, cancel, Error("write tcp " + addr + ": " + errnoText(errno))));
  }
}

// Gives true with a complete reply, false when more bytes are needed. An error text found inside a
// reply that is still incomplete stays in errorReply, a member, until a later call completes that
// reply.
Result<bool> Conn::take(Reply& out, std::optional<std::string>& err) {
  void* raw = nullptr;
  replyError = &errorReply;
  const int got = redisReaderGetReply(reader, &raw);
  replyError = nullptr;
  if (got != REDIS_OK) {
    // After malformed input the start of the next reply is unknown, so the connection cannot go
    // on.
    broken = true;
    return core::Fail("redis: protocol error: " + std::string(reader->errstr));
  }
  if (raw == nullptr) return false;
  std::unique_ptr<Reply> reply(static_cast<Reply*>(raw));
  out = std::move(*reply);
  if (errorReply) {
    err = std::move(*errorReply);
    errorReply.reset();
  }
  return true;
}

// True means bytes were handed to the reader, false that none are waiting. It returns after one
// successful recv, so the caller can look for a reply before asking for more.
Result<bool> Conn::recvSome() {
  char buf[16384];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      redisReaderFeed(reader, buf, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) {
      broken = true;
      return core::Fail("read tcp " + addr + ": server closed the connection");
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    broken = true;
    return core::Fail("read tcp " + addr + ": " + errnoText(errno));
  }
}

// The buffer is tried before the socket, because one recv may have brought several replies. A
// time-out is returned as a value, not an error, since Receive may treat it as normal.
Result<Conn::Wait> Conn::read(Clock::time_point until, Reply& out) {
  // Not reset when part of a reply arrives: after 40 empty reads in one call, every further one
  // waits in poll.
  int spun = 0;
  while (true) {
    std::optional<std::string> err;
    auto got = take(out, err);
    if (!got) return core::Fail(got.error());
    if (*got) {
      if (err) return core::Fail(std::move(*err));
      return Wait::ready;
    }
    auto more = recvSome();
    if (!more) return core::Fail(more.error());
    if (*more) continue;
    // A reply on loopback usually comes within microseconds: asking again for a moment is
    // cheaper than sleeping in poll and being woken, which dominates a round trip here.
    if (spun < spinReads) {
      ++spun;
      continue;
    }
    Wait w = waitFd(POLLIN, until);
    if (w == Wait::ready) continue;
    if (w == Wait::timeout) return Wait::timeout;
    broken = true;
    return core::Fail("read tcp " + addr + ": " + errnoText(errno));
  }
}

// Appends, so several commands can share one buffer; on false, `out` is unchanged.
bool Conn::Format(const std::vector<std::string>& cmd, std::string& out) {
  std::vector<std::string_view> args(cmd.begin(), cmd.end());
  auto one = args.empty() ? std::nullopt : format(args);
  if (!one) return false;
  out += *one;
  return true;
}

Status Conn::WriteSome(std::string& out) {
  if (broken) return core::Fail("redis: connection is broken");
  std::string_view left = out;
  auto st = sendSome(left);
  // Of 100 bytes with 60 sent, `left` holds 40 and the first 60 are erased. The rest stays at the
  // front and must go out first on the next call.
  out.erase(0, out.size() - left.size());
  if (!st) broken = true;
  return st;
}

// For a caller that does its own waiting. The connection is given up because a late reply would be
// taken for the next command's.
core::Error Conn::TimedOut(bool writing) {
  broken = true;
  return Error((writing ? "write tcp " : "read tcp ") + addr + ": i/o timeout");
}

// The canceller belongs to the caller, so that Do keeps it armed while reading. It stays empty
// when a check fails before anything is written, and the connection is then no worse than before.
Status Conn::writeCommand(const Context& ctx, const std::vector<std::string_view>& args,
                          std::optional<Canceller>& cancel) {
  if (broken) return core::Fail("redis: connection is broken");
  if (auto err = ctx.Err()) return core::Fail(*err);
  auto bytes = format(args);
  if (!bytes) return core::Fail("redis: cannot format command");
  cancel.emplace(ctx, fd);
  hitDeadline = false;
  return write(ctx, *bytes, *cancel);
}

Status Conn::Send(const Context& ctx, const std::vector<std::string_view>& args) {
  std::optional<Canceller> cancel;
  auto st = writeCommand(ctx, args, cancel);
  if (cancel && cancel->Fired()) broken = true;
  return st;
}

Result<Reply> Conn::Do(const Context& ctx, const std::vector<std::string_view>& args) {
  if (args.empty()) return core::Fail("redis: empty command");
  std::optional<Canceller> cancel;
  if (auto st = writeCommand(ctx, args, cancel); !st) return core::Fail(st.error());
  // The read time-out starts only once the command has been written.
  auto [until, deadlineFirst] = bound(ctx, readTimeout);
  Reply reply;
  auto r = read(until, reply);
  if (!r) {
    if (!broken) return core::Fail(r.error());  // the server's error reply
    return core::Fail(fail(ctx, *cancel, r.error()));
  }
  if (*r == Wait::timeout) {
    hitDeadline = deadlineFirst;
    return core::Fail(fail(ctx, *cancel, Error("read tcp " + addr + ": i/o timeout")));
  }
  // A cancellation that raced the reply has shut the socket down: the reply stands, the
  // connection goes.
  if (cancel->Fired()) broken = true;
  return reply;
}

// Returns one result per command whatever happens. If the second of three gets an error reply and
// the connection fails on the third, the first two results stand and failRest gives the third the
// failure.
std::vector<Result<Reply>> Conn::DoBatch(const Context& ctx,
                                         const std::vector<std::vector<std::string>>& cmds) {
  std::vector<Result<Reply>> out;
  out.reserve(cmds.size());
  auto failRest = [&](const Error& err) {
    while (out.size() < cmds.size()) out.emplace_back(core::Fail(err));
    return std::move(out);
  };
  if (broken) return failRest(Error("redis: connection is broken"));
  if (auto err = ctx.Err()) return failRest(*err);
  std::string bytes;
  for (const auto& cmd : cmds) {
    // All commands are formatted before the first byte goes out, so one that cannot be formatted
    // fails the batch with nothing sent.
    if (!Format(cmd, bytes)) return failRest(Error("redis: cannot format command"));
  }
  Canceller cancel(ctx, fd);
  hitDeadline = false;
  if (auto st = write(ctx, bytes, cancel); !st) return failRest(st.error());
  while (out.size() < cmds.size()) {
    // Each reply gets the whole read time-out: a long batch is not one slow reply.
    auto [until, deadlineFirst] = bound(ctx, readTimeout);
    Reply reply;
    auto r = read(until, reply);
    if (!r) {
      if (!broken) {  // the server's error reply to this command alone
        out.emplace_back(core::Fail(r.error()));
        continue;
      }
      return failRest(fail(ctx, cancel, r.error()));
    }
    if (*r == Wait::timeout) {
      hitDeadline = deadlineFirst;
      return failRest(fail(ctx, cancel, Error("read tcp " + addr + ": i/o timeout")));
    }
    out.emplace_back(std::move(reply));
  }
  if (cancel.Fired()) broken = true;
  return out;
}

// Reads one reply without writing a command. An empty optional means `quiet` passed first; the
// connection stays usable, and a reply received in part waits in the reader for the next call.
// Reaching the context's deadline is a failure and breaks the connection.
Result<std::optional<Reply>> Conn::Receive(const Context& ctx, std::chrono::milliseconds quiet) {
  if (broken) return core::Fail("redis: connection is broken");
  if (auto err = ctx.Err()) return core::Fail(*err);
  Canceller cancel(ctx, fd);
  hitDeadline = false;
  auto [until, deadlineFirst] = bound(ctx, quiet);
  Reply reply;
  auto r = read(until, reply);
  if (!r) {
    if (!broken) return core::Fail(r.error());
    return core::Fail(fail(ctx, cancel, r.error()));
  }
  if (*r == Wait::timeout) {
    if (deadlineFirst) {
      hitDeadline = true;
      return core::Fail(fail(ctx, cancel, Error("read tcp " + addr + ": i/o timeout")));
    }
    return std::optional<Reply>();
  }
  if (cancel.Fired()) broken = true;
  return std::optional<Reply>(std::move(reply));
}

bool Conn::IdleReadable() const {
  // A zero time-out makes this a check without waiting. Unread bytes, a closed peer and a failed
  // poll all give true; bytes already in the reader are not seen.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

}  // namespace redis::detail
