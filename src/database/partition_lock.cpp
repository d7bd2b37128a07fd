#include "database/partition_lock.h"

#include <cstdint>

#include "database/in_transaction.h"
#include "database/rows.h"

namespace orlane::database {

namespace {

// The advisory lock of package partition changes ("orlane" and 1).
constexpr std::int64_t kPartitionChangeLock = 0x6F726C616E650001;

template <class Change>
asio::awaitable<util::Status> alone(pg::Pool& pool, Change change) {
  co_return co_await InTransaction(pool, [&](pg::Queryable& tx) -> asio::awaitable<util::Status> {
    if (auto locked = StatusOf(co_await tx.Query("select pg_advisory_xact_lock($1)", kPartitionChangeLock)); !locked) {
      co_return locked.error();
    }
    co_return co_await change(tx);
  });
}

}  // namespace

asio::awaitable<util::Status> InsertServerExclusively(pg::Pool& pool, const Server& server) {
  co_return co_await alone(pool, [&](pg::Queryable& tx) { return InsertServer(tx, server); });
}

asio::awaitable<util::Status> DeleteServerExclusively(pg::Pool& pool, const std::string& machineId) {
  co_return co_await alone(pool, [&](pg::Queryable& tx) { return DeleteServer(tx, machineId); });
}

}  // namespace orlane::database
