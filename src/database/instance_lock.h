#pragma once
// Which instances of the server on one database still run. Each instance keeps, from its start
// to its end, the lock of "instance <id>" (the id is pg::Pool::Instance) on a session of its own
// (a KeptLock: taken again at once when its session ends while the instance runs). The lock of an
// instance that stopped ends with its session, so a row that names the instance whose work it
// marks tells by the lock whether that work is still in progress or was left behind.
//
//   auto lock = co_await TakeInstanceLock(pool);   // at start, before marking any work
//   ... update servers set status = 0 where not <InstanceIsRunning("status_owner")> ...

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "database/kept_lock.h"
#include "database/pg/pool.h"
#include "util/result.h"

namespace orlane::database {

// Takes the lock of pool->Instance() and keeps it until Release(). Logs "Instance lost its lock",
// "Instance took its lock again" and "Instance lock is held elsewhere" (attribute `instance`).
// Errors: JobLock::TryLock's, or "the lock of instance <id> is held elsewhere" should another
// session hold it.
asio::awaitable<util::Result<std::shared_ptr<KeptLock>>> TakeInstanceLock(std::shared_ptr<pg::Pool> pool);

// An SQL condition that holds while the instance named by the text expression `instance` holds
// its lock (false for null).
std::string InstanceIsRunning(std::string_view instance);

}  // namespace orlane::database
