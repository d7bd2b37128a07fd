#pragma once
// The chart series of one managed server over the last 7 days (database time): processor,
// memory, disks and block-device temperatures, one entry per data point time, ascending. All
// run behind WithServer and the JSON step.

#include "api/common/context.h"
#include "http/router.h"

namespace orlane::api::ui {

// GET /api/analytics/{machineId}/cpu: 200 [{"timestamp","temperature","avgAllCores",
// "individualCores"}]; 500 "Failed to fetch cpu data points".
http::Handler getCpuDataPoints(common::Services services);
// GET .../memory: 200 [{"timestamp","ram","swap"}] (percent); 500 "Failed to fetch memory data
// points".
http::Handler getMemoryDataPoints(common::Services services);
// GET .../disk: 200 [{"timestamp","individualDisks"}] (partition -> percent used); 500 "Failed
// to fetch disk data points".
http::Handler getDiskDataPoints(common::Services services);
// GET .../block-device: 200 [{"timestamp","individualDevices"}] (device -> {"current",
// "warning","critical"} in degrees Celsius); 500 "Failed to fetch block device data points".
http::Handler getBlockDeviceDataPoints(common::Services services);

}  // namespace orlane::api::ui
