#pragma once
// One libpq connection driven asynchronously on an Asio executor. Used by the pool, the
// transaction and the notification hub; other code goes through those.
//
// Not thread-safe: one operation at a time. A connection whose socket broke or whose
// operation was cancelled half-way reports IsBroken() and must be discarded.
//
// Every connection sets the session settings that reading results relies on, right after it
// connects: DateStyle ISO, extra_float_digits 3 (exact floats) and client_encoding UTF8,
// whatever the server, database or role has configured.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <string>

#include "database/pg/params.h"
#include "database/pg/result.h"
#include "util/result.h"

namespace orlane::database::pg {

namespace asio = boost::asio;

struct Notification {
  std::string channel;
  std::string payload;
};

// Checks a connection string (a postgres:// URL or key=value pairs) without connecting.
// Fails with "cannot parse DATABASE_URL: <libpq's reason>", in which the quoted parts of the
// string (which can hold the password) are left out as "...".
util::Status CheckConnectionString(const std::string& conninfo);

// "statement skipped: an earlier statement of the pipeline failed".
const util::Error& ErrSkippedInPipeline();

class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects without blocking the executor, within libpq's connect_timeout (10 seconds when the
  // string and PGCONNECT_TIMEOUT give none; no limit when it is 0). Errors: an unparsable string,
  // an unreachable or refusing server ("failed to connect to database: <reason>"), a server that
  // does not finish the start-up in time ("failed to connect to database: timeout expired").
  static asio::awaitable<util::Result<std::unique_ptr<Connection>>> Open(asio::any_io_executor executor,
                                                                         std::string conninfo);

  asio::awaitable<util::Result<QueryResult>> Query(const std::string& sql, const Params& params);
  asio::awaitable<util::Status> Execute(const std::string& script);

  // Sends every statement in one write (libpq's pipeline mode) and reads their results in
  // order: one round trip for the lot. The server runs them one after the other; after the
  // first statement that fails it skips the rest, which fail with ErrSkippedInPipeline().
  // The outer error is a connection failure (the connection is then broken).
  asio::awaitable<util::Result<std::vector<util::Result<QueryResult>>>> Pipeline(
      const std::vector<Statement>& statements);

  // Waits for the next notification (after a LISTEN on this connection; notifications that
  // arrived with earlier results come first). Cancelling the
  // awaiting coroutine ends the wait with "context canceled" and leaves the connection usable.
  asio::awaitable<util::Result<Notification>> WaitForNotification();

  // name as an SQL identifier in double quotes, escaped by libpq.
  util::Result<std::string> QuoteIdentifier(std::string_view name);

  // True once the connection broke, or when it was given up while a statement was in flight
  // (its coroutine was cancelled or ended by an exception): such a connection is discarded.
  bool IsBroken() const { return broken_ || in_flight_; }
  // True while the server has an open transaction block on this connection.
  bool InTransaction() const;

 private:
  Connection(asio::any_io_executor executor, PGconn* conn);
  // Completes the connection started by PQconnectStart and sets up the session.
  asio::awaitable<util::Status> Establish();
  enum class Wait { Read, Write };
  asio::awaitable<boost::system::error_code> WaitSocket(Wait what);
  asio::awaitable<util::Status> Flush();
  asio::awaitable<util::Result<QueryResult>> Collect();
  // Waits until a result is ready and takes it (null: the current statement has no more).
  asio::awaitable<util::Result<PGresult*>> NextResult();
  util::Error ConnectionError(std::string_view what);

  asio::any_io_executor executor_;
  PGconn* conn_;
  std::optional<asio::posix::stream_descriptor> socket_;
  bool broken_ = false;
  bool in_flight_ = false;  // a statement was sent and its results are not all read yet
};

}  // namespace orlane::database::pg
