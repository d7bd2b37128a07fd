#include "api/ui/alerts.h"

#include <cstdint>
#include <map>
#include <optional>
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

constexpr std::int64_t kDefaultRecentAlerts = 50;
constexpr std::int64_t kMaxRecentAlerts = 500;

// The limit query of the recent alerts: absent gives the default, else 1 to kMaxRecentAlerts
// written as plain digits.
std::optional<std::int64_t> RecentAlertLimit(const http::Request& req) {
  if (!req.HasQuery("limit")) return kDefaultRecentAlerts;
  const std::string text = req.Query("limit");
  if (text.empty() || text.size() > 3) return std::nullopt;
  std::int64_t limit = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    limit = limit * 10 + (c - '0');
  }
  if (limit < 1 || limit > kMaxRecentAlerts) return std::nullopt;
  return limit;
}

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

http::Handler GetRecentAlerts(Services services) {
  return [services](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    const std::optional<std::int64_t> limit = RecentAlertLimit(req);
    if (!limit) {
      co_await SendError(w, 400, "Invalid limit");
      co_return;
    }
    auto recent = co_await database::GetRecentAlerts(*services.pool, GetServerCtx(req).MachineId, *limit);
    if (!recent) {
      co_await SendError(w, 500, "Failed to get alerts", recent.error());
      co_return;
    }
    co_await common::SendJson(w, *recent);
  };
}

}  // namespace orlane::api::ui
