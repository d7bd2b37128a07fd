/*
 * Lends one pooled connection to a sequence of statements and gives it back when the transaction
 * ends. A non-null connection_ is what marks the transaction as open: the statement methods test
 * it first and answer kClosed without it. Commit, Rollback, move assignment and the destructor
 * give the connection up through ReturnConnection.
 */
#include "database/pg/transaction.h"

#include "database/pg/pool.h"

namespace orlane::database::pg {

namespace {
const util::Error kClosed("transaction is already closed");
}

Transaction::Transaction(std::shared_ptr<Pool> pool, std::shared_ptr<Connection> connection)
    : pool_(std::move(pool)), connection_(std::move(connection)) {}

// Moving a shared_ptr leaves it null, so the moved-from transaction counts as closed and its
// destructor returns nothing.
Transaction::Transaction(Transaction&& other) noexcept = default;

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    // The connection held so far goes back to its own pool before pool_ is overwritten. The self
    // check above keeps a self-move from giving away a connection still in use.
    ReturnConnection();
    pool_ = std::move(other.pool_);
    connection_ = std::move(other.connection_);
  }
  return *this;
}

Transaction::~Transaction() { ReturnConnection(); }

void Transaction::ReturnConnection() {
  if (pool_ && connection_) pool_->Release(std::move(connection_));
  connection_.reset();
}

asio::awaitable<util::Result<QueryResult>> Transaction::QueryParams(std::string sql, Params params) {
  if (!connection_) co_return kClosed;
  co_return co_await connection_->Query(sql, params);
}

asio::awaitable<util::Status> Transaction::Execute(std::string script) {
  if (!connection_) co_return kClosed;
  co_return co_await connection_->Execute(script);
}

asio::awaitable<util::Result<std::vector<util::Result<QueryResult>>>> Transaction::Pipeline(
    std::vector<Statement> statements) {
  if (!connection_) co_return kClosed;
  co_return co_await connection_->Pipeline(statements);
}

asio::awaitable<util::Status> Transaction::Commit() {
  if (!connection_) co_return kClosed;
  const Params no_params;
  auto result = co_await connection_->Query("commit", no_params);
  // Runs before the answer is looked at, so a failed commit closes the transaction too.
  ReturnConnection();
  if (!result) co_return result.error();
  // COMMIT of a transaction that already failed answers ROLLBACK instead of an error.
  if (result->Command() == "ROLLBACK") co_return util::Error("commit unexpectedly resulted in rollback");
  co_return util::Status();
}

asio::awaitable<util::Status> Transaction::Rollback() {
  if (!connection_) co_return kClosed;
  auto result = co_await connection_->Execute("rollback");
  ReturnConnection();
  co_return result;
}

}  // namespace orlane::database::pg
