#pragma once
// The alerts raised for one managed server within the last 7 days (database time), for the
// charts. All run behind WithServer and the JSON step; alerts are in the database's order.

#include "api/common/context.h"
#include "http/router.h"

namespace orlane::api::ui {

// GET /api/analytics/{machineId}/cpu/alerts: 200 with the "cpu" alerts; 500 "Failed to get cpu
// alerts".
http::Handler getCpuAlerts(common::Services services);
// GET .../memory/alerts: 200 {"ram":[...],"swap":[...]}; 500 "Failed to get ram alerts" or
// "Failed to get swap alerts" (the swap alerts are not read when the ram alerts fail).
http::Handler getMemoryAlerts(common::Services services);
// GET .../disk/alerts: 200 with an object from each partition name of the server (ascending) to
// its "disk" alerts; 500 "Failed to get disk alerts" when the partitions cannot be read. A
// partition whose alerts cannot be read gets [].
http::Handler getDiskAlerts(common::Services services);
// GET .../block-device/alerts: the same for the server's block devices and "block_device";
// 500 "Failed to get block device alerts".
http::Handler getBlockDeviceAlerts(common::Services services);

// GET /api/management/server/{machineId}/alerts/recent?limit=N: 200 {"total":<the server's alerts
// of the last 7 days>,"alerts":[the newest, at most N (default 50), newest first]}, whatever their
// measurement and identifier; 400 "Invalid limit" for a limit that is not a number from 1 to 500;
// 500 "Failed to get alerts".
http::Handler GetRecentAlerts(common::Services services);

}  // namespace orlane::api::ui
