#pragma once
// The connection pool: the one shared handle to the database. Built once at start-up and
// handed down; safe to use from every thread and coroutine at once.
//
// Connections are opened lazily, up to the pool size. A statement waits for a free connection
// when all are busy. A connection that breaks fails only the statement in flight; it is
// dropped and the next caller opens a new one, so the pool recovers when the database is
// back.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "database/pg/connection.h"
#include "database/pg/queryable.h"
#include "database/pg/slot_queue.h"
#include "database/pg/transaction.h"

namespace orlane::database::pg {

struct PoolOptions {
  // A postgres:// URL or key=value pairs, as libpq takes them.
  std::string conninfo;
  // Most connections open at once.
  int size = 16;
};

// A snapshot of the pool's slots.
struct PoolStats {
  int size = 0;     // the most connections open at once
  int free = 0;     // slots nobody uses: idle connections plus places for connections not opened
  int idle = 0;     // open connections among the free slots
  int waiting = 0;  // statements waiting for a slot
};

// DATABASE_URL and DATABASE_POOL_SIZE (default 16; a value that is not a positive number
// fails with "invalid DATABASE_POOL_SIZE: <value>").
util::Result<PoolOptions> PoolOptionsFromEnvironment();

class Lease;

class Pool final : public Queryable, public std::enable_shared_from_this<Pool> {
 public:
  // Checks the connection string (without connecting). Errors: "cannot parse DATABASE_URL: ...".
  static util::Result<std::shared_ptr<Pool>> Create(asio::any_io_executor executor, PoolOptions options);
  ~Pool() override;

  asio::awaitable<util::Result<QueryResult>> QueryParams(std::string sql, Params params) override;
  asio::awaitable<util::Status> Execute(std::string script) override;

  // Starts a transaction on a connection of its own ("begin"). The guard rolls back unless
  // Commit() succeeded; see transaction.h.
  asio::awaitable<util::Result<Transaction>> Begin();

  // Opens a connection of its own, outside the pool's slots and not counted in Size(), for a
  // session that must last across statements (a session-level advisory lock). The caller owns
  // it; destroying it closes the connection and so ends the session. Errors: Connection::Open's.
  asio::awaitable<util::Result<std::unique_ptr<Connection>>> OpenSession();

  // Closes the idle connections and refuses new statements ("database pool is closed").
  // Connections in use are closed when their statement gives them back. Safe from any thread.
  void Close();

  const asio::any_io_executor& Executor() const { return executor_; }
  int Size() const { return options_.size; }
  // This process's name among the instances of the server that share the database: a random
  // UUID made with the pool. Work that an instance marks in shared rows names it, so that a
  // start elsewhere can tell work in progress from work a stopped instance left behind
  // (database/instance_lock.h).
  const std::string& Instance() const { return instance_; }
  PoolStats Stats() const;

 private:
  friend class Transaction;
  friend class Lease;
  using Slot = std::shared_ptr<Connection>;  // null: a free place for a new connection
  Pool(asio::any_io_executor executor, PoolOptions options);

  // A slot of the pool with its connection, opened if needed; waits while all are busy. The
  // lease gives the slot back on every way out, exceptions included.
  asio::awaitable<util::Result<Lease>> Acquire();
  // Gives a slot back: broken connections are dropped (the slot stays, empty), open
  // transactions are rolled back first. After Close() the connection is closed here.
  void Release(Slot connection);

  asio::any_io_executor executor_;
  PoolOptions options_;
  std::string instance_;
  SlotQueue<Slot> slots_;
};

}  // namespace orlane::database::pg
