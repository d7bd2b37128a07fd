#include "database/job_claims.h"

#include <string>

namespace orlane::database {

namespace {

// Probe a silent client after 60 s, every 10 s, three times: a session whose machine vanished
// (no connection reset ever arrives) ends after about 90 s, and its lock with it.
constexpr const char* kKeepalives =
    "set tcp_keepalives_idle = 60; set tcp_keepalives_interval = 10; set tcp_keepalives_count = 3";

// The two-key form of advisory locks (class "orlj", then the job), apart from the one-key locks
// of schema changes.
constexpr const char* kTryLock = "select pg_try_advisory_lock(1869769834, hashtext($1)) as locked";
constexpr const char* kUnlock = "select pg_advisory_unlock(1869769834, hashtext($1))";
// pg_locks shows a two-key advisory lock with the keys as oids in classid and objid, and 2 in objsubid.
constexpr std::string_view kHeldLocks =
    "exists (select 1 from pg_locks l where l.locktype = 'advisory' and l.granted and l.objsubid = 2 "
    "and l.database = (select oid from pg_database where datname = current_database()) "
    "and l.classid = 1869769834 and l.objid = hashtext(";

// A claimed period more than a day ahead of the database's clock was claimed by an instance
// whose clock was wrong (periods of local-time schedules run at most 14 hours ahead of UTC).
// Such a claim would keep every instance from running the job until real time caught up with
// it, so a claim of any period takes its place.
const std::string kClaimFromAWrongClock = "job_claims.period > extract(epoch from now())::bigint + 86400";

const std::string kClaim =
    "insert into job_claims (job, period) values ($1, $2) "
    "on conflict (job) do update set period = excluded.period "
    "where job_claims.period < excluded.period or " +
    kClaimFromAWrongClock + " returning period";

const std::string kRecord =
    "insert into job_claims (job, period) values ($1, $2) "
    "on conflict (job) do update set period = case when " +
    kClaimFromAWrongClock + " then excluded.period else greatest(job_claims.period, excluded.period) end";

}  // namespace

JobLock::JobLock(std::unique_ptr<pg::Connection> connection, std::string job)
    : connection_(std::move(connection)), job_(std::move(job)) {}

JobLock::~JobLock() = default;

asio::awaitable<util::Result<std::optional<JobLock>>> JobLock::TryLock(pg::Pool& pool, std::string job) {
  auto connection = co_await pool.OpenSession();
  if (!connection) co_return connection.error();
  const std::string keepalives = kKeepalives;
  if (auto set = co_await (*connection)->Execute(keepalives); !set) co_return set.error();
  const std::string sql = kTryLock;
  const pg::Params params{pg::ToParam(job)};
  auto locked = co_await (*connection)->Query(sql, params);
  if (!locked) co_return locked.error();
  auto held = (*locked)[0].Get<bool>("locked");
  if (!held) co_return held.error();
  if (!*held) co_return std::optional<JobLock>();
  co_return std::optional<JobLock>(JobLock(std::move(*connection), std::move(job)));
}

asio::awaitable<util::Result<bool>> JobLock::ClaimPeriod(std::int64_t period) {
  const pg::Params params{pg::ToParam(job_), pg::ToParam(period)};
  auto claimed = co_await connection_->Query(kClaim, params);
  if (!claimed) co_return claimed.error();
  co_return claimed->RowCount() == 1;
}

asio::awaitable<util::Status> JobLock::RecordPeriod(std::int64_t period) {
  const pg::Params params{pg::ToParam(job_), pg::ToParam(period)};
  auto recorded = co_await connection_->Query(kRecord, params);
  if (!recorded) co_return recorded.error();
  co_return util::Status();
}

asio::awaitable<util::Error> JobLock::WaitUntilLost() {
  for (;;) {
    // No notification is ever asked for on this session: waiting for one waits for its end.
    auto waited = co_await connection_->WaitForNotification();
    if (!waited) co_return waited.error();
  }
}

asio::awaitable<util::Result<bool>> JobLock::Retake(pg::Pool& pool) {
  connection_.reset();
  auto retaken = co_await TryLock(pool, job_);
  if (!retaken) co_return retaken.error();
  if (!*retaken) co_return false;
  connection_ = std::move((*retaken)->connection_);
  co_return true;
}

std::string JobLockIsHeld(std::string_view job) { return std::string(kHeldLocks) + std::string(job) + ")::oid)"; }

asio::awaitable<void> JobLock::Unlock() {
  if (!connection_) co_return;
  const std::string sql = kUnlock;
  const pg::Params params{pg::ToParam(job_)};
  auto unlocked = co_await connection_->Query(sql, params);
  (void)unlocked;  // on failure the connection closes below, which ends the lock all the same
  connection_.reset();
}

}  // namespace orlane::database
