#include "api/ui/statistics.h"

#include "api/common/answer.h"
#include "database/datapoints.h"

namespace orlane::api::ui {

using common::ServerReadHandler;
using common::Services;

http::Handler getCpuDataPoints(Services services) {
  return ServerReadHandler(std::move(services), database::GetCpuDataPoints, "Failed to fetch cpu data points");
}

http::Handler getMemoryDataPoints(Services services) {
  return ServerReadHandler(std::move(services), database::GetMemoryDataPoints, "Failed to fetch memory data points");
}

http::Handler getDiskDataPoints(Services services) {
  return ServerReadHandler(std::move(services), database::GetDiskDataPoints, "Failed to fetch disk data points");
}

http::Handler getBlockDeviceDataPoints(Services services) {
  return ServerReadHandler(std::move(services), database::GetBlockDeviceDataPoints,
                           "Failed to fetch block device data points");
}

}  // namespace orlane::api::ui
