#pragma once
// A JobLock kept for as long as its holder needs it. The lock lives with its session: when that
// session ends while the lock is kept (the database restarted, the connection broke, the backend
// was terminated), it is taken again at once on a new session, every second while the database
// cannot be reached. Should another session have taken it meanwhile, keeping ends (logged at
// error): nothing of ours can make that session let go.
//
//   auto kept = KeptLock::Keep(pool, std::move(lock), {"Scheduled job lost its lock", ...});
//   ... the work the lock guards ...
//   kept->Release();
//   co_await kept->Released();

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>

#include <memory>
#include <string>

#include "database/job_claims.h"
#include "database/pg/pool.h"
#include "logging/log.h"

namespace orlane::database {

namespace asio = boost::asio;

// What keeping a lock logs, each line with `attribute`: `lost` at warning (with `error`), once the
// session ended; `retaken` at info; `taken_elsewhere` at error.
struct KeptLockLog {
  std::string lost;
  std::string retaken;
  std::string taken_elsewhere;
  logging::Attr attribute;
};

class KeptLock : public std::enable_shared_from_this<KeptLock> {
 public:
  // Keeps `lock` (held) from now on, on a strand of its own.
  static std::shared_ptr<KeptLock> Keep(std::shared_ptr<pg::Pool> pool, JobLock lock, KeptLockLog log);

  // Stops keeping the lock, gives it up and closes its session, a moment after the call. Safe
  // from any thread; a second call does nothing more.
  void Release();

  // Completes once keeping has ended and the lock is given up (after Release(), or at once when
  // another session took the lock).
  asio::awaitable<void> Released();

 private:
  explicit KeptLock(const asio::any_io_executor& executor);
  static asio::awaitable<void> KeepHeld(std::shared_ptr<KeptLock> self, std::shared_ptr<pg::Pool> pool, JobLock lock,
                                        KeptLockLog log);

  asio::strand<asio::any_io_executor> strand_;
  asio::cancellation_signal stop_;
  // Never sent to, closed once keeping has ended.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ended_;
};

}  // namespace orlane::database
