#pragma once
// Raising alerts: each raising operation stores one alert (a single statement on its own pooled
// connection; its outcome is not looked at) and then pushes it to the pavilo app. A failed push
// is written through the plain line log as "Failed to send alert <error>". No result: callers
// do not learn about failures.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "database/alerts.h"

namespace orlane::database::pg {
class Pool;
}
namespace orlane::pavilo {
class Notifier;
}

namespace orlane::monitoring {

namespace asio = boost::asio;

// What raising an alert needs; both members are shared and outlive every check.
struct Alerting {
  std::shared_ptr<database::pg::Pool> pool;
  std::shared_ptr<pavilo::Notifier> notifier;
};

inline constexpr const char* kSeverityWarning = "warning";
inline constexpr const char* kSeverityCritical = "critical";

// Stores and pushes one alert (Timestamp is set to now). Every raising operation ends here.
asio::awaitable<void> RaiseAlert(const Alerting& alerting, database::AlertEntry alert);

// "critical" "ram" / "swap" alert with value ratio × 100 (32-bit).
asio::awaitable<void> ramAlert(const Alerting& alerting, std::string server_id, float ratio);
asio::awaitable<void> swapAlert(const Alerting& alerting, std::string server_id, float ratio);
// "disk" alert for the partition with value ratio × 100 (32-bit).
asio::awaitable<void> diskAlert(const Alerting& alerting, std::string server_id, std::string partition,
                                std::string severity, float ratio);
// "block_device" alert for the device with value temperature / 1000 (32-bit), temperature in
// thousandths of a degree Celsius.
asio::awaitable<void> blockDeviceAlert(const Alerting& alerting, std::int64_t temperature, std::string server_id,
                                       std::string device, std::string severity);
// "cpu" alert with the usage in percent as given.
asio::awaitable<void> CpuAlert(const Alerting& alerting, std::string server_id, std::string severity, float usage);

}  // namespace orlane::monitoring
