#include "database/partition_lock.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "database/in_transaction.h"
#include "database/rows.h"

namespace orlane::database {

namespace {

// The advisory lock of package partition changes ("orlane" and 1).
constexpr std::int64_t kPartitionChangeLock = 0x6F726C616E650001;

// A deleted server's packages go by the cascade of its foreign key, a statement over `packages`
// that the session keeps prepared. From its sixth run on a session, PostgreSQL plans it once
// for any server, which locks every package table: more than the lock table holds in a large
// fleet. The deletion's transaction plans it for the server at hand.
constexpr std::string_view kPlanForTheServer = "set local plan_cache_mode to 'force_custom_plan'";

template <class Change>
asio::awaitable<util::Status> Alone(pg::Pool& pool, Change change) {
  co_return co_await InTransaction(pool, [&](pg::Queryable& tx) -> asio::awaitable<util::Status> {
    if (auto locked = StatusOf(co_await tx.Query("select pg_advisory_xact_lock($1)", kPartitionChangeLock)); !locked) {
      co_return locked.error();
    }
    co_return co_await change(tx);
  });
}

}  // namespace

asio::awaitable<util::Status> InsertServerExclusively(pg::Pool& pool, const Server& server) {
  co_return co_await Alone(pool, [&](pg::Queryable& tx) { return InsertServer(tx, server); });
}

asio::awaitable<util::Status> DeleteServerExclusively(pg::Pool& pool, const std::string& machine_id) {
  co_return co_await Alone(pool, [&](pg::Queryable& tx) -> asio::awaitable<util::Status> {
    const std::string plan_for_the_server(kPlanForTheServer);
    if (auto planned = co_await tx.Execute(plan_for_the_server); !planned) co_return planned.error();
    co_return co_await DeleteServer(tx, machine_id);
  });
}

}  // namespace orlane::database
