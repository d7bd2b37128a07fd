#pragma once
// Which instances of the server on one database still run. Each instance holds, from its start
// to its end, the lock of "instance <id>" (a JobLock, database/job_claims.h; the id is
// pg::Pool::Instance) on a session of its own. When that session ends while the instance runs
// (the database restarted, the connection broke) the lock is taken again at once on a new one,
// every second while the database cannot be reached. The lock of an instance that stopped ends
// with its session, so a row that names the instance whose work it marks tells by the lock
// whether that work is still in progress or was left behind.
//
//   auto lock = co_await InstanceLock::Take(pool);   // at start, before marking any work
//   ... update servers set status = 0 where not <InstanceIsRunning("status_owner")> ...

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "database/job_claims.h"
#include "database/pg/pool.h"
#include "util/result.h"

namespace orlane::database {

namespace asio = boost::asio;

class InstanceLock : public std::enable_shared_from_this<InstanceLock> {
 public:
  // Takes the lock of pool->Instance() and keeps it (see above) until Release(). Errors:
  // JobLock::TryLock's, or "the lock of instance <id> is held elsewhere" should another session
  // hold it.
  static asio::awaitable<util::Result<std::shared_ptr<InstanceLock>>> Take(std::shared_ptr<pg::Pool> pool);

  // Gives the lock up and closes its session, a moment after the call. Safe from any thread.
  void Release();

 private:
  explicit InstanceLock(const asio::any_io_executor& executor);
  static asio::awaitable<void> Keep(std::shared_ptr<InstanceLock> self, std::shared_ptr<pg::Pool> pool,
                                    JobLock lock);

  asio::strand<asio::any_io_executor> strand_;
  asio::cancellation_signal stop_;
};

// An SQL condition that holds while the instance named by the text expression `instance` holds
// its lock (false for null).
std::string InstanceIsRunning(std::string_view instance);

}  // namespace orlane::database
