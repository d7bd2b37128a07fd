/*
 * Stores alerts and reads back those of the last seven days. The statement texts are built once at
 * program start from the field list of AlertEntry, the narrower selects extending the wider one.
 * Both readers fetch their alerts through SelectAlerts, which runs a select and maps its rows; a
 * failed query reaches the caller as an error result.
 */
#include "database/alerts.h"

#include "database/pg/record_rows.h"
#include "database/rows.h"

namespace orlane::database {

namespace {

const std::string kInsertAlert = pg::InsertStatement<AlertEntry>("alerts");
const std::string kSelectAlertsOfWeek =
    "select " + pg::ColumnList<AlertEntry>() +
    R"( from alerts where server_id = $1 and "timestamp" > now() - interval '7 days')";
// Must stay below the string it extends: strings at namespace scope in one source file are
// initialized in order of definition.
const std::string kSelectAlertsOfMeasurement = kSelectAlertsOfWeek + " and measurement = $2";
const std::string kSelectAlertsOfIdentifier = kSelectAlertsOfMeasurement + " and identifier = $3";
// Both read the index on (server_id, "timestamp"): the newest first, up to the limit.
constexpr std::string_view kCountRecentAlerts =
    R"(select count(*) as total from alerts where server_id = $1 and "timestamp" > now() - interval '7 days')";
const std::string kSelectRecentAlerts = kSelectAlertsOfWeek + R"( order by "timestamp" desc limit $2)";

// The coroutine holds sql and args by reference across its suspension, so callers await it
// directly, which keeps them alive until it ends.
template <class... Args>
asio::awaitable<util::Result<std::vector<AlertEntry>>> SelectAlerts(pg::Queryable& db, std::string_view sql,
                                                                    const Args&... args) {
  auto result = co_await db.Query(sql, args...);
  if (!result) co_return result.error();
  co_return MapRows<AlertEntry>(*result, pg::RecordColumns<AlertEntry>(*result));
}

}  // namespace

asio::awaitable<util::Status> InsertAlert(pg::Queryable& db, const AlertEntry& a) {
  co_return StatusOf(co_await db.QueryParams(kInsertAlert, pg::InsertParams(a)));
}

asio::awaitable<util::Result<RecentAlerts>> GetRecentAlerts(pg::Queryable& db, const std::string& machine_id,
                                                            std::int64_t limit) {
  auto counted = co_await db.Query(kCountRecentAlerts, machine_id);
  if (!counted) co_return counted.error();
  auto row = OneRow(*counted);
  if (!row) co_return row.error();
  RecentAlerts recent;
  if (util::Status read = pg::RowReader(*row).Read("total", recent.Total).Finish(); !read) co_return read.error();
  // This is a separate statement from the count, so an alert stored between the two can be listed
  // yet missing from Total.
  auto alerts = co_await SelectAlerts(db, kSelectRecentAlerts, machine_id, limit);
  if (!alerts) co_return alerts.error();
  recent.Alerts = std::move(*alerts);
  co_return recent;
}

asio::awaitable<util::Result<std::vector<AlertEntry>>> GetAlerts(pg::Queryable& db, const std::string& machine_id,
                                                                 const std::string& measurement,
                                                                 const std::optional<std::string>& identifier) {
  // A present but empty identifier still filters, and rows with a null identifier never match it;
  // only an absent one drops the condition.
  if (identifier) co_return co_await SelectAlerts(db, kSelectAlertsOfIdentifier, machine_id, measurement, *identifier);
  co_return co_await SelectAlerts(db, kSelectAlertsOfMeasurement, machine_id, measurement);
}

}  // namespace orlane::database
