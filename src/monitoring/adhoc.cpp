/*
 * Compares the figures of one data point with limits and awaits an alert from messaging.h when one
 * is crossed. The RAM, swap and disk checks need only the figures they are given, while the block
 * device check first reads the device's own limits from the database. No check keeps state between
 * calls, so a figure that stays above its limit raises a new alert on each call.
 */
#include "monitoring/adhoc.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "database/pg/pool.h"
#include "database/servers.h"
#include "logging/log.h"

namespace orlane::monitoring {

namespace {

constexpr float kCriticalRatio = 0.9f;
constexpr float kWarningRatio = 0.75f;

// Both figures become floats before the division, because integer division would give 0 whenever
// used is below total.
float Ratio(std::uint64_t used, std::uint64_t total) { return static_cast<float>(used) / static_cast<float>(total); }

bool IsIgnoredPartition(std::string name) {
  // The name is a by-value copy, so the caller keeps its spelling for the alert. The unsigned char
  // parameter matters because tolower is undefined for negative char values.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name == "overlay" || name == "ceph";
}

}  // namespace

asio::awaitable<void> CheckRamAdhoc(Alerting alerting, database::DataPoint point) {
  const float ratio = Ratio(point.RamUsed, point.RamTotal);
  if (ratio > kCriticalRatio) co_await ramAlert(alerting, point.ServerId, ratio);
}

asio::awaitable<void> CheckSwapAdhoc(Alerting alerting, database::DataPoint point) {
  const float ratio = Ratio(point.SwapUsed, point.SwapTotal);
  if (ratio > kCriticalRatio) co_await swapAlert(alerting, point.ServerId, ratio);
}

asio::awaitable<void> CheckDiskAdhoc(Alerting alerting, database::DataPoint point, database::DiskDataPoint disk) {
  if (IsIgnoredPartition(disk.Partition)) co_return;
  const float ratio = Ratio(disk.Used, disk.Total);
  // The higher limit is tested first, since a ratio above 0.9 is also above 0.75. 95 of 100 raises
  // one critical alert, 80 of 100 a warning, and 75 of 100 nothing.
  if (ratio > kCriticalRatio) {
    co_await diskAlert(alerting, point.ServerId, disk.Partition, kSeverityCritical, ratio);
  } else if (ratio > kWarningRatio) {
    co_await diskAlert(alerting, point.ServerId, disk.Partition, kSeverityWarning, ratio);
  }
}

asio::awaitable<void> CheckBlockDeviceAdhoc(Alerting alerting, database::DataPoint point,
                                            database::BlockDeviceDataPoint device) {
  auto stored = co_await database::GetBlockDeviceByName(*alerting.pool, point.ServerId, device.Device);
  if (!stored) {
    logging::Warn("Failed to find block device", {{"error", stored.error()}});
    co_return;
  }
  if (!device.Temperature) co_return;
  const std::int64_t temperature = *device.Temperature;
  // Without a critical limit, a reading can still reach the warning test. With limits 70000 and
  // 80000, a reading of exactly 80000 is a warning and 80001 is critical.
  if (stored->CriticalTemperature && temperature > *stored->CriticalTemperature) {
    co_await blockDeviceAlert(alerting, temperature, point.ServerId, device.Device, kSeverityCritical);
  } else if (stored->WarningTemperature && temperature > *stored->WarningTemperature) {
    co_await blockDeviceAlert(alerting, temperature, point.ServerId, device.Device, kSeverityWarning);
  }
}

}  // namespace orlane::monitoring
