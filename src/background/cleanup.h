#pragma once
// The nightly cleanup: deletes every data point older than 28 days with its processor,
// partition and block-device values, and the pairing tokens that expired without being paired
// (their pairing dialog ended with the process). Alerts, inventory, log entries and paired app
// tokens stay.

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace orlane::database::pg {
class Pool;
}

namespace orlane::background {

struct CleanupJob {
  std::shared_ptr<database::pg::Pool> pool;

  // A failed delete is logged at error as "Failed to cleanup data points" or "Failed to cleanup
  // pairing tokens" (attribute `error`); the other delete still runs.
  boost::asio::awaitable<void> Run() const;
};

}  // namespace orlane::background
