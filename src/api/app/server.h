#pragma once
// The app's view of a server's inventory: processors, storage and network interfaces. Each
// failure is logged at error level and answered with 500 and the same message.

#include <tuple>
#include <vector>

#include "api/common/context.h"
#include "database/servers.h"
#include "http/router.h"
#include "util/fields.h"
#include "util/json.h"

namespace orlane::api::app {

// The storage answer.
struct Storage {
  std::vector<database::BlockDeviceWithPower> blockDevices;
  std::vector<database::Partition> partitions;
};
constexpr auto FieldsOf(const Storage* /*record*/) {
  return std::tuple{util::JsonField("blockDevices", &Storage::blockDevices),
                    util::JsonField("partitions", &Storage::partitions)};
}

// GET .../cpu: 200 with the processors that have cores; "Failed to get server cpu info".
http::Handler getServerCpu(common::Services services);
// GET .../storage: 200 with the measured block devices and every partition; "Failed to get
// server block device".
http::Handler getServerStorage(common::Services services);
// GET .../network: 200 with the interfaces that have addresses; "Failed to get server network
// info".
http::Handler getServerNetwork(common::Services services);

}  // namespace orlane::api::app
