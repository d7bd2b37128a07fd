#pragma once
// The alert history: every alert monitoring raised. Alerts are not linked to `servers` and
// outlive a deleted server.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/pg/queryable.h"
#include "util/fields.h"
#include "util/json.h"
#include "util/time.h"

namespace orlane::database {

namespace asio = boost::asio;

struct AlertEntry {
  util::TimePoint Timestamp;
  std::string Measurement;  // "ram", "swap", "disk", "block_device", "cpu"
  float Value = 0;
  std::string ServerId;
  std::string Severity;                   // "warning", "critical"
  std::optional<std::string> Identifier;  // partition or device name
};
// The JSON leaves the server out; an absent identifier is null.
constexpr auto FieldsOf(const AlertEntry* /*record*/) {
  using util::Field;
  return std::tuple{Field("timestamp", R"("timestamp")", &AlertEntry::Timestamp),
                    Field("measurement", "measurement", &AlertEntry::Measurement),
                    Field("value", "value", &AlertEntry::Value),
                    Field("", "server_id", &AlertEntry::ServerId),
                    Field("severity", "severity", &AlertEntry::Severity),
                    Field("identifier", "identifier", &AlertEntry::Identifier)};
}

asio::awaitable<util::Status> InsertAlert(pg::Queryable& db, const AlertEntry& alert);

// The machine's alerts of one measurement within the last 7 days (database time); with an
// identifier only those of that identifier. No order.
asio::awaitable<util::Result<std::vector<AlertEntry>>> GetAlerts(pg::Queryable& db, const std::string& machine_id,
                                                                 const std::string& measurement,
                                                                 const std::optional<std::string>& identifier);

// The newest of the machine's alerts of the last 7 days, of every measurement and identifier
// (also of partitions and drives it no longer has), and how many there are in all.
struct RecentAlerts {
  std::int64_t Total = 0;
  std::vector<AlertEntry> Alerts;  // newest first
};
constexpr auto FieldsOf(const RecentAlerts* /*record*/) {
  return std::tuple{util::JsonField("total", &RecentAlerts::Total), util::JsonField("alerts", &RecentAlerts::Alerts)};
}

// At most `limit` alerts, newest first, and the count of all of them.
asio::awaitable<util::Result<RecentAlerts>> GetRecentAlerts(pg::Queryable& db, const std::string& machine_id,
                                                            std::int64_t limit);

}  // namespace orlane::database
