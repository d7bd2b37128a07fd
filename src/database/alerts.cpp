#include "database/alerts.h"

#include "database/rows.h"

namespace orlane::database {

void WriteJson(util::JsonWriter& w, const AlertEntry& a) {
  w.BeginObject()
      .Field("timestamp", a.Timestamp)
      .Field("measurement", a.Measurement)
      .Field("value", a.Value)
      .Field("severity", a.Severity)
      .Field("identifier", a.Identifier)
      .EndObject();
}

void WriteJson(util::JsonWriter& w, const RecentAlerts& r) {
  w.BeginObject().Field("total", r.Total).Field("alerts", r.Alerts).EndObject();
}

asio::awaitable<util::Status> InsertAlert(pg::Queryable& db, const AlertEntry& a) {
  co_return StatusOf(
      co_await db.Query(R"(insert into alerts ("timestamp", measurement, value, server_id, severity, identifier) )"
                        R"(values ($1, $2, $3, $4, $5, $6))",
                        a.Timestamp, a.Measurement, a.Value, a.ServerId, a.Severity, a.Identifier));
}

namespace {

util::Status ReadAlert(const pg::Row& row, AlertEntry& a) {
  return pg::RowReader(row)
      .Read("server_id", a.ServerId)
      .Read("identifier", a.Identifier)
      .Read("measurement", a.Measurement)
      .Read("severity", a.Severity)
      .Read("value", a.Value)
      .Read("timestamp", a.Timestamp)
      .Finish();
}

// Both read the index on (server_id, "timestamp"): the newest first, up to the limit.
constexpr std::string_view kCountRecentAlerts =
    R"(select count(*) as total from alerts where server_id = $1 and "timestamp" > now() - interval '7 days')";
constexpr std::string_view kSelectRecentAlerts =
    R"(select server_id, identifier, measurement, severity, value, "timestamp" from alerts )"
    R"(where server_id = $1 and "timestamp" > now() - interval '7 days' order by "timestamp" desc limit $2)";

}  // namespace

asio::awaitable<util::Result<RecentAlerts>> GetRecentAlerts(pg::Queryable& db, const std::string& machine_id,
                                                            std::int64_t limit) {
  auto counted = co_await db.Query(kCountRecentAlerts, machine_id);
  if (!counted) co_return counted.error();
  auto row = OneRow(*counted);
  if (!row) co_return row.error();
  RecentAlerts recent;
  if (util::Status read = pg::RowReader(*row).Read("total", recent.Total).Finish(); !read) co_return read.error();
  auto selected = co_await db.Query(kSelectRecentAlerts, machine_id, limit);
  if (!selected) co_return selected.error();
  auto alerts = MapRows<AlertEntry>(*selected, ReadAlert);
  if (!alerts) co_return alerts.error();
  recent.Alerts = std::move(*alerts);
  co_return recent;
}

asio::awaitable<util::Result<std::vector<AlertEntry>>> GetAlerts(pg::Queryable& db, const std::string& machine_id,
                                                                 const std::string& measurement,
                                                                 const std::optional<std::string>& identifier) {
  std::string sql = R"(select server_id, identifier, measurement, severity, value, "timestamp" from alerts )"
                    R"(where server_id = $1 and measurement = $2 and "timestamp" > now() - interval '7 days')";
  pg::Params params{pg::ToParam(machine_id), pg::ToParam(measurement)};
  if (identifier) {
    sql += " and identifier = $3";
    params.push_back(pg::ToParam(*identifier));
  }
  auto result = co_await db.QueryParams(std::move(sql), std::move(params));
  if (!result) co_return result.error();
  co_return MapRows<AlertEntry>(*result, ReadAlert);
}

}  // namespace orlane::database
