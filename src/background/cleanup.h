#pragma once
// The nightly cleanup: deletes every data point older than 28 days with its processor,
// partition and block-device values. Alerts, inventory and log entries stay.

#include <boost/asio/awaitable.hpp>
#include <memory>

namespace orlane::database::pg {
class Pool;
}

namespace orlane::background {

struct CleanupJob {
  std::shared_ptr<database::pg::Pool> pool;

  // A failed delete is logged at error as "Failed to cleanup data points" (attribute `error`).
  boost::asio::awaitable<void> Run() const;
};

}  // namespace orlane::background
