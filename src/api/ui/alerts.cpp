#include "api/ui/alerts.h"

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "api/common/answer.h"
#include "database/alerts.h"
#include "database/pg/pool.h"
#include "util/fields.h"
#include "util/json.h"

namespace orlane::api::ui {

namespace asio = boost::asio;

using common::GetServerCtx;
using common::SendError;
using common::Services;
using database::AlertEntry;

namespace {

// The memory alert answer.
struct responseBody {
  std::vector<AlertEntry> ram;
  std::vector<AlertEntry> swap;
};
constexpr auto FieldsOf(const responseBody* /*record*/) {
  return std::tuple{util::JsonField("ram", &responseBody::ram), util::JsonField("swap", &responseBody::swap)};
}

// The alerts of `measurement` under each name; a name whose alerts cannot be read gets [].
asio::awaitable<std::map<std::string, std::vector<AlertEntry>>> AlertsByIdentifier(
    database::pg::Queryable& db, const std::string& machine_id, const std::string& measurement,
    const std::vector<std::string>& names) {
  std::map<std::string, std::vector<AlertEntry>> keyed;
  for (const std::string& name : names) {
    auto alerts = co_await database::GetAlerts(db, machine_id, measurement, name);
    keyed[name] = alerts ? std::move(*alerts) : std::vector<AlertEntry>{};
  }
  co_return keyed;
}

// A handler for alerts keyed by the names that `names` reads from the server's inventory.
template <class ReadNames>
http::Handler KeyedAlerts(Services services, ReadNames names, std::string measurement, const char* failure) {
  return [services, names, measurement, failure](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    const std::string& machine_id = GetServerCtx(req).MachineId;
    auto items = co_await names(*services.pool, machine_id);
    if (!items) {
      co_await SendError(w, 500, failure, items.error());
      co_return;
    }
    std::vector<std::string> identifiers;
    for (const auto& item : *items) identifiers.push_back(item.Name);
    auto keyed = co_await AlertsByIdentifier(*services.pool, machine_id, measurement, identifiers);
    co_await common::SendJson(w, keyed);
  };
}

}  // namespace

http::Handler getCpuAlerts(Services services) {
  return [services](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto alerts = co_await database::GetAlerts(*services.pool, GetServerCtx(req).MachineId, "cpu", std::nullopt);
    co_await common::SendJsonOrFailure(w, alerts, "Failed to get cpu alerts");
  };
}

http::Handler getMemoryAlerts(Services services) {
  return [services](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    const std::string& machine_id = GetServerCtx(req).MachineId;
    auto ram = co_await database::GetAlerts(*services.pool, machine_id, "ram", std::nullopt);
    if (!ram) {
      co_await SendError(w, 500, "Failed to get ram alerts", ram.error());
      co_return;
    }
    auto swap = co_await database::GetAlerts(*services.pool, machine_id, "swap", std::nullopt);
    if (!swap) {
      co_await SendError(w, 500, "Failed to get swap alerts", swap.error());
      co_return;
    }
    const responseBody body{std::move(*ram), std::move(*swap)};
    co_await common::SendJson(w, body);
  };
}

http::Handler getDiskAlerts(Services services) {
  return KeyedAlerts(std::move(services), database::GetPartitions, "disk", "Failed to get disk alerts");
}

http::Handler getBlockDeviceAlerts(Services services) {
  return KeyedAlerts(std::move(services), database::GetBlockDevices, "block_device",
                     "Failed to get block device alerts");
}

}  // namespace orlane::api::ui
