#pragma once
// Runs a store operation as one transaction.
//
// The body receives the transaction and nothing else: every statement of the operation runs
// on the transaction's connection. A body must never reach for the pool (not even for a read
// "outside the transaction"): holding one pooled connection while waiting for another
// deadlocks the process once every connection is held that way.
//
//   co_return co_await InTransaction(pool, [&](pg::Queryable& tx) -> asio::awaitable<util::Status> {
//     ...statements on tx...
//   });

#include <boost/asio/awaitable.hpp>

#include <type_traits>

#include "database/pg/pool.h"

namespace orlane::database {

// Begins a transaction, awaits body(transaction) and commits when the body succeeded. The
// body's value on success; otherwise the first error of begin, body or commit, with the
// transaction rolled back.
template <class Body>
std::invoke_result_t<Body&, pg::Queryable&> InTransaction(pg::Pool& pool, Body body) {
  auto tx = co_await pool.Begin();
  if (!tx) co_return tx.error();
  auto result = co_await body(*tx);
  if (!result) co_return result;
  if (auto committed = co_await tx->Commit(); !committed) co_return committed.error();
  co_return result;
}

}  // namespace orlane::database
