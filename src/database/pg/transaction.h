#pragma once
// A database transaction as a guard: it owns one pooled connection from Pool::Begin() until
// Commit() or Rollback(), or until it is destroyed. Destroyed without a successful Commit(),
// it rolls back (the connection returns to the pool marked for rollback, which happens
// before anyone else uses it). Move-only; use from one coroutine at a time.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <vector>

#include "database/pg/queryable.h"

namespace orlane::database::pg {

class Connection;
class Pool;

class Transaction final : public Queryable {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&& other) noexcept;
  ~Transaction() override;

  // After Commit() or Rollback() these fail with "transaction is already closed".
  asio::awaitable<util::Result<QueryResult>> QueryParams(std::string sql, Params params) override;
  asio::awaitable<util::Status> Execute(std::string script) override;

  // Runs the statements in this transaction in one round trip (see Connection::Pipeline):
  // one result per statement, in order; after the first failure the rest are skipped. The
  // outer error is a lost connection or a closed transaction.
  asio::awaitable<util::Result<std::vector<util::Result<QueryResult>>>> Pipeline(std::vector<Statement> statements);

  // Commits. A failed commit leaves nothing of the transaction in the database.
  asio::awaitable<util::Status> Commit();
  asio::awaitable<util::Status> Rollback();

 private:
  friend class Pool;
  Transaction(std::shared_ptr<Pool> pool, std::shared_ptr<Connection> connection);
  void ReturnConnection();

  std::shared_ptr<Pool> pool_;
  std::shared_ptr<Connection> connection_;
};

}  // namespace orlane::database::pg
