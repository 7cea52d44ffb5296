/*
 * Runs statements on a bounded set of reusable PostgreSQL connections and turns failures into
 * one-line errors. A query passes through timedExec, which measures it, to Impl::exec, which
 * borrows a connection with acquire, runs the statement under the context's deadline and
 * cancellation, and gives the connection back with release. One mutex and one condition variable
 * guard the shared counts, and both borrowers and Close wait on them. Text helpers mask passwords
 * before connection errors leave here, and a separate parser reads the server's time stamps.
 */
#include "internal/db/pool.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/core/cancel.h"
#include "internal/core/quote.h"
#include "internal/metrics/metrics.h"

namespace db {

const core::Error ErrNoRows("no rows in result set");

namespace {

using core::Clock;
using core::Error;

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

// libpq's messages span lines ("...failed: Connection refused\n\tIs the server running...");
// log lines want one.
std::string oneLine(std::string s) {
  s = trimRight(std::move(s));
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A line break or tab and all the blanks after it become one space, so "refused\n\tIs" turns
    // into "refused Is".
    if (s[i] == '\n' || s[i] == '\t') {
      while (i + 1 < s.size() && (s[i + 1] == '\n' || s[i + 1] == '\t' || s[i + 1] == ' ')) ++i;
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The server's error: its first line ("ERROR:  relation ... does not exist") and SQLSTATE;
// the LINE/caret lines that follow only point into the statement.
std::string sqlErrorText(const pqxx::sql_error& e) {
  std::string text = trimRight(e.what());
  if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  // Narrows the two spaces after the severity to one: in "ERROR:  relation" the match is at 5 and
  // the character at 6 goes. The bound of 16 leaves double spaces further along in the message
  // alone.
  if (auto p = text.find(":  "); p != std::string::npos && p < 16) text.erase(p + 1, 1);
  if (!e.sqlstate().empty()) text += " (SQLSTATE " + e.sqlstate() + ")";
  return text;
}

// Cancels the statement running on a connection; a connection it ran on is not reused, since
// a late cancel request could still stop its next statement.
struct CancelQuery {
  // Not owned: the connection must stay alive until the guard holding this has been disarmed.
  pqxx::connection* conn;
  void operator()() const {
    try {
      conn->cancel_query();
    } catch (const std::exception&) {
      // The connection is discarded anyway once the statement returns.
    }
  }
};
using Canceller = core::CancelGuard<CancelQuery>;

std::string percentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto hex = [](char c) {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // An escape needs two hex digits after the percent sign, so "p%40ss" gives "p@ss", while a
    // cut-off "%4" at the end is kept as written.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The passwords a connection string may hold, found without libpq: it is most needed when
// libpq cannot parse the string.
std::vector<std::string> passwordsIn(std::string_view conn) {
  std::vector<std::string> found;
  // Keeps each password both as written and decoded, since an error may quote either form. Empty
  // values are skipped: an empty secret matches at every position, and the replacing loop in
  // RedactPasswords would never end.
  auto take = [&](std::string_view value) {
    if (value.empty()) return;
    found.emplace_back(value);
    found.push_back(percentDecoded(value));
  };
  if (auto scheme = conn.find("://"); scheme != std::string_view::npos) {
    std::string_view rest = conn.substr(scheme + 3);
    const size_t query = rest.find('?');
    std::string_view authority = rest.substr(0, query);
    // The last @ ends the user info, so a password with an unescaped @ is still covered whole:
    // "u:p@ss@host" yields "p@ss".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
        take(userinfo.substr(colon + 1));
      }
    }
    if (query != std::string_view::npos) {
      std::string_view params = rest.substr(query + 1);
      while (!params.empty()) {
        const size_t amp = params.find('&');
        std::string_view param = params.substr(0, amp);
        if (param.starts_with("password=")) take(param.substr(9));
        if (amp == std::string_view::npos) break;
        params.remove_prefix(amp + 1);
      }
    }
    return found;
  }
  // key = value pairs: the value runs to the next blank, or is quoted.
  for (size_t at = conn.find("password"); at != std::string_view::npos;
       at = conn.find("password", at + 1)) {
    // Skips the 8 letters of "password". The search also matches inside longer keywords such as
    // sslpassword, whose value is then masked as well.
    size_t i = at + 8;
    while (i < conn.size() && conn[i] == ' ') ++i;
    // The word without an equals sign after it is no keyword here; the search goes on behind it.
    if (i >= conn.size() || conn[i] != '=') continue;
    ++i;
    while (i < conn.size() && conn[i] == ' ') ++i;
    size_t end = i;
    if (i < conn.size() && conn[i] == '\'') {
      end = conn.find('\'', i + 1);
      // With no closing quote, everything to the end counts as the password, so a malformed string
      // hides too much rather than too little.
      if (end == std::string_view::npos) end = conn.size();
      take(conn.substr(i + 1, end - i - 1));
    } else {
      while (end < conn.size() && conn[end] != ' ') ++end;
      take(conn.substr(i, end - i));
    }
  }
  return found;
}

}  // namespace

std::string RedactPasswords(std::string text, std::string_view connString) {
  for (const std::string& secret : passwordsIn(connString)) {
    // Searching resumes behind the five characters just written; otherwise a password such as "x"
    // would be found again in its own mask without end.
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 5)) {
      text.replace(at, secret.size(), "xxxxx");
    }
  }
  return text;
}

// The state behind a Pool. Whenever mu is free, open minus borrowed equals the size of idle, and
// open stays within maxConns; each path that changes one count has to keep the others in step.
struct Pool::Impl {
  std::string connString;
  int maxConns;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<pqxx::connection>> idle;  // guarded by mu
  int open = 0;         // guarded by mu: idle plus borrowed plus being opened
  int borrowed = 0;     // guarded by mu: borrowed plus being opened
  bool closed = false;  // guarded by mu

  // Lends a connection: the most recently returned idle one if it is still quiet, else a new one
  // while there is room, else it waits and starts over. Each success must be paired with one
  // release.
  Result<std::unique_ptr<pqxx::connection>> acquire(const Context& ctx,
                                                    const std::shared_ptr<Impl>& self) {
    core::PoolWake wake;
    std::unique_lock lock(mu);
    while (true) {
      if (closed) return core::Fail("closed pool");
      if (auto err = ctx.Err()) return core::Fail(*err);
      while (!idle.empty()) {
        auto c = std::move(idle.back());
        idle.pop_back();
        // An idle connection has nothing to read unless the server has closed it (restart,
        // administrator command): drop it rather than fail the caller's statement.
        pollfd p{c->sock(), POLLIN, 0};
        // A poll with no time-out returns 0 only when nothing is pending. Readable data, a hang-up
        // or a poll error all lead to the connection being dropped.
        if (c->sock() >= 0 && ::poll(&p, 1, 0) == 0) {
          ++borrowed;
          return c;
        }
        --open;
        // Closing may use the network, so it happens without the mutex. The idle list can change
        // meanwhile, which is why the loop tests it afresh.
        lock.unlock();
        c.reset();
        lock.lock();
      }
      if (open < maxConns) {
        // The place is reserved before the mutex is let go, so that other threads opening
        // connections at the same time cannot exceed maxConns, and so that Close waits for this
        // attempt too.
        ++open;
        ++borrowed;
        lock.unlock();
        try {
          auto c = std::make_unique<pqxx::connection>(connString);
          return c;
        } catch (const std::exception& e) {
          // Hands the reserved place back and wakes the waiters: a borrower may now try to open a
          // connection, and Close may be waiting for the borrowed count to reach zero.
          lock.lock();
          --open;
          --borrowed;
          cv.notify_all();
          return core::Fail(RedactPasswords(oneLine(e.what()), connString));
        }
      }
      // When Arm returns true the loop runs again, so the closed flag, the context and the idle
      // list are checked once more before sleeping. Waking up proves nothing by itself either; the
      // same checks decide what happens next.
      if (wake.Arm(ctx, lock, self)) continue;
      if (auto dl = ctx.Deadline()) {
        cv.wait_until(lock, *dl);
      } else {
        cv.wait(lock);
      }
    }
  }

  // Takes back what acquire lent. The connection is closed instead of kept when the caller asks
  // for it or the pool has been closed in the meantime.
  void release(std::unique_ptr<pqxx::connection> c, bool discard) {
    std::unique_lock lock(mu);
    --borrowed;
    if (discard || closed) {
      --open;
      lock.unlock();
      c.reset();
      lock.lock();
    } else {
      idle.push_back(std::move(c));
    }
    // Wakes everyone, because borrowers and Close share the condition variable and waking a single
    // thread could pick one that cannot proceed.
    cv.notify_all();
  }

  // Runs one statement on a borrowed connection. Every path after a successful acquire reaches
  // release exactly once, including the early return for a deadline that passed while waiting.
  Result<pqxx::result> exec(const Context& ctx, std::string_view sql, const Params& params,
                            const std::shared_ptr<Impl>& self) {
    if (auto err = ctx.Err()) return core::Fail(*err);
    auto conn = acquire(ctx, self);
    if (!conn) return core::Fail(conn.error());
    std::unique_ptr<pqxx::connection> c = std::move(*conn);

    // The deadline becomes the statement's time-out on the server.
    std::optional<int64_t> timeoutMillis;
    if (auto dl = ctx.Deadline()) {
      // Rounded up because PostgreSQL reads a statement_timeout of 0 as no limit: 0.4 ms left
      // becomes 1, while a deadline already passed gives 0 or less and is refused below.
      timeoutMillis = std::chrono::ceil<std::chrono::milliseconds>(*dl - Clock::now()).count();
      if (*timeoutMillis <= 0) {
        // No statement has run on it yet, so the connection can go straight back to the idle list.
        release(std::move(c), false);
        return core::Fail(core::ErrDeadlineExceeded);
      }
    }

    std::optional<std::string> failure;
    bool broken = false;
    pqxx::result res;
    Canceller cancel(ctx, CancelQuery{c.get()});
    try {
      const std::string query(sql);
      if (timeoutMillis) {
        int64_t left = *timeoutMillis;
        pqxx::work tx(*c);
        // SET LOCAL ends with the transaction, so the limit does not carry over to the next
        // borrower's statement.
        tx.exec("SET LOCAL statement_timeout = " + std::to_string(left));
        res = tx.exec_params(query, pqxx::prepare::make_dynamic_params(params));
        tx.commit();
      } else {
        // Without a deadline there is no setting to confine, so the statement runs without a
        // transaction block. Commands that PostgreSQL refuses inside such a block, VACUUM for one,
        // therefore work only with a context that has no deadline.
        pqxx::nontransaction tx(*c);
        res = tx.exec_params(query, pqxx::prepare::make_dynamic_params(params));
      }
    } catch (const pqxx::broken_connection& e) {
      failure = oneLine(e.what());
      broken = true;
    } catch (const pqxx::in_doubt_error& e) {
      // The connection was lost during the commit, so the statement may have taken effect even
      // though the caller gets an error.
      failure = oneLine(e.what());
      broken = true;
    } catch (const pqxx::sql_error& e) {
      // The server rejected the statement but the session is intact; the transaction was rolled
      // back on leaving the try block, so the connection may be reused.
      failure = sqlErrorText(e);
    } catch (const std::exception& e) {
      failure = oneLine(e.what());
      broken = true;  // unknown state: do not reuse
    }
    // Disarmed before release, while the connection still belongs to this call. If the cancel has
    // fired, the connection is discarded even when the statement succeeded.
    bool fired = cancel.Disarm();
    if (!c->is_open()) broken = true;
    release(std::move(c), broken || fired);

    // A result that arrived counts as success even if the context ended just afterwards. For a
    // failure, the context's own error comes first and the server's text is added as detail.
    if (!failure) return res;
    if (auto err = ctx.Err()) return core::Fail(*err, *failure);
    if (fired) return core::Fail(core::ErrCanceled, *failure);
    return core::Fail(*failure);
  }
};

Pool::Pool(std::shared_ptr<Impl> impl) : impl(std::move(impl)) {}

// Close may run twice: with nothing borrowed, a second call finds no idle connections and returns
// at once.
Pool::~Pool() { Close(); }

// Uses libpq's parser only to check the string; the connections opened later parse it again
// themselves.
Result<std::shared_ptr<Pool>> Pool::New(std::string connString) {
  char* errmsg = nullptr;
  PQconninfoOption* opts = PQconninfoParse(connString.c_str(), &errmsg);
  if (opts == nullptr) {
    std::string text = errmsg ? trimRight(errmsg) : "cannot parse connection string";
    if (errmsg) PQfreemem(errmsg);
    return core::Fail(RedactPasswords(std::move(text), connString));
  }
  // The parser leaves numbers to the connect; a bad port would only show at the first query.
  std::optional<std::string> bad;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val == nullptr || std::string_view(o->keyword) != "port") continue;
    std::string_view ports(o->val);
    size_t start = 0;
    // The comparison includes the end so that an empty last entry is visited as well. For
    // "5432,,70000" the entries are "5432", an empty one, which is accepted, and "70000", which is
    // refused.
    while (start <= ports.size()) {
      size_t comma = std::min(ports.find(',', start), ports.size());
      std::string_view p = ports.substr(start, comma - start);
      // Length and digits are tested before the conversion, so std::stoi sees at most 99999 and
      // cannot throw.
      if (!p.empty() && (p.size() > 5 || p.find_first_not_of("0123456789") != p.npos ||
                         std::stoi(std::string(p)) > 65535)) {
        bad = "invalid port " + std::string(p) + " in connection string";
      }
      start = comma + 1;
    }
  }
  // The port views point into these options, so they are freed only after the loop; the error text
  // is a copy of its own.
  PQconninfoFree(opts);
  if (bad) return core::Fail(RedactPasswords(*bad, connString));

  auto impl = std::make_shared<Impl>();
  impl->connString = std::move(connString);
  // The lower bound also covers hardware_concurrency returning 0 when the count is unknown.
  impl->maxConns = std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
  return std::shared_ptr<Pool>(new Pool(std::move(impl)));
}

namespace {

// The statement's first word: select, insert, update, delete (or other).
std::string_view verbOf(std::string_view sql) {
  // Opening parentheses are skipped like blanks, so "(select 1)" counts as select.
  size_t b = sql.find_first_not_of(" \t\r\n(");
  if (b == std::string_view::npos) return {};
  size_t e = sql.find_first_of(" \t\r\n(", b);
  return sql.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
}

// A template because Impl is a private type of Pool, which a free function cannot name but can
// deduce. The time measured includes waiting for a connection, not just the statement.
template <class ImplT, class Self>
Result<pqxx::result> timedExec(ImplT& impl, const Context& ctx, std::string_view sql,
                               const Params& params, Self& self) {
  auto& stats = metrics::Get().postgres;
  const size_t op = stats.Index(verbOf(sql));
  const auto start = std::chrono::steady_clock::now();
  auto r = impl.exec(ctx, sql, params, self);
  stats.Observe(op, std::chrono::steady_clock::now() - start, !r);
  return r;
}

}  // namespace

Result<pqxx::row> Pool::QueryRow(const Context& ctx, std::string_view sql, const Params& params) {
  auto r = timedExec(*impl, ctx, sql, params, impl);
  if (!r) return core::Fail(r.error());
  // No row is an error here, unlike in Query, where an empty result is a success. Rows after the
  // first are fetched and ignored.
  if (r->empty()) return core::Fail(ErrNoRows);
  return (*r)[0];
}

Result<pqxx::result> Pool::Query(const Context& ctx, std::string_view sql, const Params& params) {
  return timedExec(*impl, ctx, sql, params, impl);
}

Result<int64_t> Pool::Exec(const Context& ctx, std::string_view sql, const Params& params) {
  auto r = timedExec(*impl, ctx, sql, params, impl);
  if (!r) return core::Fail(r.error());
  return static_cast<int64_t>(r->affected_rows());
}

void Pool::Close() {
  std::vector<std::unique_ptr<pqxx::connection>> toClose;
  {
    std::unique_lock lock(impl->mu);
    // Set before waiting, so that woken borrowers fail and connections given back from now on are
    // closed instead of kept. The wait has no time limit and lasts as long as the slowest running
    // statement.
    impl->closed = true;
    impl->cv.notify_all();
    impl->cv.wait(lock, [&] { return impl->borrowed == 0; });
    toClose.swap(impl->idle);
    impl->open -= static_cast<int>(toClose.size());
  }
  // The connections are closed after the mutex has been released, since that may use the network.
  toClose.clear();
}

// Reads the text left to right through the shared position i, which the two helpers move forward.
// The result is in UTC: "2024-01-02 03:04:05.5+02" becomes 01:04:05.5 that day.
Result<std::chrono::system_clock::time_point> ParseTimestamp(std::string_view text) {
  auto bad = [&] { return core::Fail("cannot parse timestamp " + core::Quote(text)); };
  size_t i = 0;
  // Reads exactly `n` digits (at least `n` when `more` is set) as a number.
  auto digits = [&](size_t n, bool more, int64_t& out) {
    size_t start = i;
    out = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && (more || i - start < n)) {
      out = out * 10 + (text[i] - '0');
      // Stops a long run of digits well before the number could overflow.
      if (out > 1'000'000) return false;
      ++i;
    }
    return i - start >= n;
  };
  auto expect = [&](char c) {
    if (i < text.size() && text[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  int64_t year, month, day, hour, minute, second;
  if (!digits(4, true, year) || !expect('-') || !digits(2, false, month) || !expect('-') ||
      !digits(2, false, day)) {
    return bad();
  }
  if (!expect(' ') && !expect('T')) return bad();
  if (!digits(2, false, hour) || !expect(':') || !digits(2, false, minute) || !expect(':') ||
      !digits(2, false, second)) {
    return bad();
  }
  int64_t micros = 0;
  if (expect('.')) {
    size_t start = i;
    int64_t frac = 0;
    // At most nine digits are read; a tenth stays unread and fails the offset check below.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 9) {
      frac = frac * 10 + (text[i] - '0');
      ++i;
    }
    size_t n = i - start;
    if (n == 0) return bad();
    // Scales the fraction to microseconds: ".5" has one digit and grows to 500000, while
    // ".1234567" is cut to 123456 without rounding.
    for (; n < 6; ++n) frac *= 10;
    for (; n > 6; --n) frac /= 10;
    micros = frac;
  }
  int64_t offset = 0;
  // An offset or a Z is required, since a time without one names no definite instant.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    int sign = text[i] == '-' ? -1 : 1;
    ++i;
    int64_t oh = 0, om = 0, os = 0;
    if (!digits(2, false, oh)) return bad();
    if (expect(':') && !digits(2, false, om)) return bad();
    if (expect(':') && !digits(2, false, os)) return bad();
    // The sign covers all parts: "-03:30" gives -(10800 + 1800) = -12600 seconds.
    offset = sign * (oh * 3600 + om * 60 + os);
  } else if (expect('Z')) {
    offset = 0;
  } else {
    return bad();
  }
  if (i != text.size()) return bad();  // " BC", trailing text
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(static_cast<int>(year)),
                     std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // Rejects dates such as February 30. Second 60 is allowed for leap seconds and runs over into
  // the next minute.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return bad();
  // The text gives local time, so the offset is subtracted to reach UTC.
  auto t = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) + microseconds(micros) -
           seconds(offset);
  return time_point_cast<system_clock::duration>(t);
}

}  // namespace db
