#pragma once
// The nightly cleanup: adds the day tables of the data points for the days ahead, deletes every
// data point older than 28 days with its processor, partition and block-device values, and the
// pairing tokens that expired without being paired (their pairing dialog ended with the
// process), and the audit entries older than the audit retention. Alerts, inventory, log entries
// and paired app tokens stay.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "util/result.h"

namespace orlane::database::pg {
class Pool;
}

namespace orlane::background {

// The most days AUDIT_LOG_RETENTION_DAYS may name (about 270 years).
inline constexpr std::int64_t kMaxAuditRetentionDays = 100000;

// AUDIT_LOG_RETENTION_DAYS: a whole number of days from 1 to kMaxAuditRetentionDays, 365 when
// unset or empty. Error: "invalid AUDIT_LOG_RETENTION_DAYS: <value>".
util::Result<std::int64_t> AuditRetentionDaysFromEnvironment();

struct CleanupJob {
  std::shared_ptr<database::pg::Pool> pool;
  std::int64_t audit_retention_days = 365;

  // A failed step is logged at error as "Failed to prepare data point days", "Failed to cleanup
  // data points", "Failed to cleanup pairing tokens" or "Failed to cleanup audit log" (attribute
  // `error`); the others still run.
  // Old audit entries go in batches, so that no statement holds many row locks for long.
  boost::asio::awaitable<void> Run() const;
};

}  // namespace orlane::background
