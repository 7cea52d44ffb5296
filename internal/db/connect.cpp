/*
 * Opens the process's single database pool at startup and hands it out to the rest of the program.
 * Init builds the pool and stores it only after a test query has succeeded, so Get returns null
 * until then. Cleanup closes the pool but keeps the pointer, so later callers get a closed pool
 * rather than null.
 */
#include <cstdlib>

#include "internal/core/exit.h"
#include "internal/core/log.h"
#include "internal/db/pool.h"

namespace db {
namespace {

// The process's pool: set once by Init on the entry's thread before any other thread exists.
std::shared_ptr<Pool> db;

constexpr const char* connectionURLVar = "CORVEX_POSTGRES_CONNECTION_URL";

}  // namespace

std::shared_ptr<Pool> Get() { return db; }

void Init() {
  const char* url = std::getenv(connectionURLVar);
  if (url == nullptr || *url == '\0') {
    core::Refuse("must provide CORVEX_POSTGRES_CONNECTION_URL in env");
  }
  auto pool = Pool::New(url);
  if (!pool) {
    core::Refuse("unable to create connection pool", {{"error", pool.error()}});
  }
  auto row = (*pool)->QueryRow(Context::Background(), "select 'Hello, world!'");
  // A missing or NULL value becomes an error here, so that the read of the greeting below needs no
  // check of its own.
  if (row && (row->empty() || (*row)[0].is_null())) {
    row = tl::unexpected(core::Error("cannot scan NULL into text"));
  }
  if (!row) {
    core::Refuse("queryRow failed", {{"error", row.error()}});
  }
  std::string greeting = (*row)[0].c_str();
  core::log::Info("successfully connected to database", {{"greeting", greeting}});
  db = std::move(*pool);
}

void Cleanup() {
  if (db) db->Close();
}

}  // namespace db
