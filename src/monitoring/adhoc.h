#pragma once
// The threshold checks on a freshly stored data point. The refresh starts each one as a task of
// its own (co_spawn(..., detached)): they take their arguments by value and never throw.
//
// Ratios are both figures converted to 32-bit floats and divided in 32-bit; every comparison
// is strictly greater than, against the 32-bit constants 0.9 and 0.75. A zero total gives no
// alert when the used figure is zero too (0/0 is not greater), and an alert with an infinite
// value when it is not.

#include <boost/asio/awaitable.hpp>

#include "database/datapoints.h"
#include "monitoring/messaging.h"

namespace orlane::monitoring {

namespace asio = boost::asio;

// RamUsed / RamTotal > 0.9: a "critical" "ram" alert.
asio::awaitable<void> CheckRamAdhoc(Alerting alerting, database::DataPoint point);
// SwapUsed / SwapTotal > 0.9: a "critical" "swap" alert.
asio::awaitable<void> CheckSwapAdhoc(Alerting alerting, database::DataPoint point);
// Used / Total of one partition: > 0.9 "critical", > 0.75 "warning". Partitions named "overlay"
// or "ceph" (in any case) are never checked. The alert carries the name as sent.
asio::awaitable<void> CheckDiskAdhoc(Alerting alerting, database::DataPoint point, database::DiskDataPoint disk);
// Looks the device up among the server's stored block devices first (a failed or empty lookup
// logs "Failed to find block device" at warning with attribute `error` and ends the check).
// Then, with a temperature: above the device's critical limit "critical", otherwise above its
// warning limit "warning" (limits that are not set are never crossed).
asio::awaitable<void> CheckBlockDeviceAdhoc(Alerting alerting, database::DataPoint point,
                                            database::BlockDeviceDataPoint device);

}  // namespace orlane::monitoring
