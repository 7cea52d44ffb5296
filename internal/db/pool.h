// A PostgreSQL connection pool over libpqxx: connections opened on demand and reused,
// statements with bound text parameters only. Safe from many threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <pqxx/pqxx>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace db {

using core::Context;
using core::Result;
using core::Status;

// A single-row query that found no row.
extern const core::Error ErrNoRows;  // "no rows in result set"

// Parameters are always bound, never spliced into the statement's text.
using Params = std::vector<std::string>;

class Pool {
 public:
  // Parses and checks the connection string; opens no connection.
  static Result<std::shared_ptr<Pool>> New(std::string connString);
  ~Pool();

  // The first row of the result, ErrNoRows when there is none.
  Result<pqxx::row> QueryRow(const Context& ctx, std::string_view sql, const Params& params = {});
  // All rows, in the order the server sent them.
  Result<pqxx::result> Query(const Context& ctx, std::string_view sql, const Params& params = {});
  // A command: the number of rows it affected.
  Result<int64_t> Exec(const Context& ctx, std::string_view sql, const Params& params = {});

  // Refuses further use, waits for the connections in use, closes them all.
  void Close();

 private:
  struct Impl;
  explicit Pool(std::shared_ptr<Impl> impl);
  // Shared with the cancellation callbacks of running statements and waiting borrowers.
  std::shared_ptr<Impl> impl;
};

// `text` with every password that `connString` holds (URL user info, a "password" parameter,
// or a password=... pair; as written and percent-decoded) replaced by "xxxxx". Errors about a
// connection string may quote it, and they end up in log lines.
std::string RedactPasswords(std::string text, std::string_view connString);

// A time stamp column ("2024-01-02 03:04:05.123456+00") as a point in time.
Result<std::chrono::system_clock::time_point> ParseTimestamp(std::string_view text);

// The process's pool, set by Init once it has answered the test query.
std::shared_ptr<Pool> Get();
// Opens the pool from CORVEX_POSTGRES_CONNECTION_URL and proves it; exits with 1 on failure.
void Init();
// Closes the pool, if any. Called last on the way out.
void Cleanup();

}  // namespace db
