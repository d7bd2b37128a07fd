/*
 * Turns the checks' findings into stored alerts and push messages. Each raising coroutine scales
 * its figure to the alert's unit, fills an entry and awaits RaiseAlert, which counts it, stamps
 * it, stores it and then pushes it, in that order. Errors returned by the store or the push are
 * logged there and go no further.
 */
#include "monitoring/messaging.h"

#include <chrono>

#include "database/pg/pool.h"
#include "logging/log.h"
#include "pavilo/notify.h"
#include "util/metrics.h"

namespace orlane::monitoring {

namespace {

// Leaves Timestamp for RaiseAlert to set. The identifier names the partition or device; alerts
// about the whole server pass nullopt.
database::AlertEntry MakeAlert(std::string measurement, float value, std::string server_id, std::string severity,
                               std::optional<std::string> identifier) {
  database::AlertEntry alert;
  alert.Measurement = std::move(measurement);
  alert.Value = value;
  alert.ServerId = std::move(server_id);
  alert.Severity = std::move(severity);
  alert.Identifier = std::move(identifier);
  return alert;
}

util::metrics::CounterFamily& RaisedAlerts() {
  // Measurements are the checks' own words (ram, swap, disk, block_device, cpu).
  static auto& family = util::metrics::DefaultRegistry().AddCounter(
      "orlane_alerts_raised_total", "Alerts raised, by measurement and severity.", {"measurement", "severity"}, 32);
  return family;
}

// Registers the family during static initialization, before the first alert is raised.
[[maybe_unused]] const bool registered = (RaisedAlerts(), true);

}  // namespace

// The alert is a copy of its own because it is stamped here; the Alerting is a reference and must
// live across both awaits.
asio::awaitable<void> RaiseAlert(const Alerting& alerting, database::AlertEntry alert) {
  // Counted first, so the figure includes alerts whose insert or push then fails.
  RaisedAlerts().With({alert.Measurement, alert.Severity}).Inc();
  alert.Timestamp = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  // The stored alert and the push are independent: a failed insert still notifies.
  if (util::Status stored = co_await database::InsertAlert(*alerting.pool, alert); !stored) {
    // Logged at error level, which also notifies the operators; the failed push below is only an
    // info line.
    logging::Error("Failed to store alert", {{"machineId", alert.ServerId}, {"error", stored.error()}});
  }
  if (util::Status sent = co_await alerting.notifier->NotifyAlert(alert); !sent) {
    ORLANE_PRINTF("Failed to send alert %s", sent.error().Message().c_str());
  }
}

// A ratio of 0.95 is raised as 95, always as critical.
asio::awaitable<void> ramAlert(const Alerting& alerting, std::string server_id, float ratio) {
  co_await RaiseAlert(alerting,
                      MakeAlert("ram", ratio * 100.0f, std::move(server_id), kSeverityCritical, std::nullopt));
}

asio::awaitable<void> swapAlert(const Alerting& alerting, std::string server_id, float ratio) {
  co_await RaiseAlert(alerting,
                      MakeAlert("swap", ratio * 100.0f, std::move(server_id), kSeverityCritical, std::nullopt));
}

asio::awaitable<void> diskAlert(const Alerting& alerting, std::string server_id, std::string partition,
                                std::string severity, float ratio) {
  co_await RaiseAlert(
      alerting, MakeAlert("disk", ratio * 100.0f, std::move(server_id), std::move(severity), std::move(partition)));
}

// The cast comes before the division to keep the fraction: 71500 becomes 71.5, where integer
// division would give 71.
asio::awaitable<void> blockDeviceAlert(const Alerting& alerting, std::int64_t temperature, std::string server_id,
                                       std::string device, std::string severity) {
  co_await RaiseAlert(alerting, MakeAlert("block_device", static_cast<float>(temperature) / 1000.0f,
                                          std::move(server_id), std::move(severity), std::move(device)));
}

// The usage is already in percent, so unlike the ratios it is not multiplied.
asio::awaitable<void> CpuAlert(const Alerting& alerting, std::string server_id, std::string severity, float usage) {
  co_await RaiseAlert(alerting, MakeAlert("cpu", usage, std::move(server_id), std::move(severity), std::nullopt));
}

}  // namespace orlane::monitoring
