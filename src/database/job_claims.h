#pragma once
// Who runs a scheduled job, when several instances of the server share one database.
//
// A job's lock is a session-level advisory lock on a connection of its own: while one instance
// runs the job it holds the lock, and the lock ends with that connection, so an instance that
// dies (or loses its database connection) gives it up. Table `job_claims` keeps, per job, the
// latest period that some instance claimed; a period is claimed once.
//
//   auto lock = co_await JobLock::TryLock(pool, "refresh-sysinfo");
//   if (lock && *lock) {
//     auto claimed = co_await (*lock)->ClaimPeriod(period);
//     if (claimed && *claimed) { ...run... }
//     co_await (*lock)->Unlock();
//   }

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "database/pg/pool.h"
#include "util/result.h"

namespace orlane::database {

namespace asio = boost::asio;

class JobLock {
 public:
  // Opens a connection of its own (pg::Pool::OpenSession) and takes the lock of `job` if no
  // other session holds it, without waiting. nullopt when another session holds it: another
  // instance (or another task of this one) is running the job. The connection asks the server
  // to probe the peer after a minute of silence, so that the lock of an instance whose machine
  // vanished is released within about two minutes. Errors: the connection's or the statements'.
  static asio::awaitable<util::Result<std::optional<JobLock>>> TryLock(pg::Pool& pool, std::string job);

  JobLock(JobLock&&) noexcept = default;
  JobLock& operator=(JobLock&&) noexcept = default;
  ~JobLock();

  // Claims `period` of the job: true when no period as late or later was claimed before (the
  // holder runs this period), false when it was. One statement: of claims for the same period,
  // whoever makes them, exactly one wins. A claimed period more than a day ahead of the
  // database's clock counts as never claimed: an instance whose clock was far ahead made it, and
  // it would otherwise hold the job back everywhere until real time reached it.
  asio::awaitable<util::Result<bool>> ClaimPeriod(std::int64_t period);

  // Records `period` as claimed unless a later one is (one from a clock far ahead does not
  // count, as above), without asking whether it was claimed before: for a run that goes ahead
  // either way.
  asio::awaitable<util::Status> RecordPeriod(std::int64_t period);

  // Waits until the lock's session ends (the database restarted, the connection broke or the
  // session was terminated), which ends the lock with it, and answers why. Cancelling the
  // awaiting coroutine ends the wait early with "context canceled" and leaves the lock held.
  asio::awaitable<util::Error> WaitUntilLost();

  // After the session ended: takes the lock again on a new session, without waiting. False when
  // another session took it meanwhile. Errors: TryLock's.
  asio::awaitable<util::Result<bool>> Retake(pg::Pool& pool);

  // Gives the lock up and closes the connection. Without it, destroying the object closes the
  // connection, and the server drops the lock a moment later.
  asio::awaitable<void> Unlock();

 private:
  JobLock(std::unique_ptr<pg::Connection> connection, std::string job);

  std::unique_ptr<pg::Connection> connection_;
  std::string job_;
};

// An SQL condition that holds while some session of this database holds the lock of the job
// named by the text expression `job`.
std::string JobLockIsHeld(std::string_view job);

}  // namespace orlane::database
