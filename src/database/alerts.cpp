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

asio::awaitable<util::Status> InsertAlert(pg::Queryable& db, const AlertEntry& a) {
  co_return StatusOf(
      co_await db.Query(R"(insert into alerts ("timestamp", measurement, value, server_id, severity, identifier) )"
                        R"(values ($1, $2, $3, $4, $5, $6))",
                        a.Timestamp, a.Measurement, a.Value, a.ServerId, a.Severity, a.Identifier));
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
  co_return MapRows<AlertEntry>(*result, [](const pg::Row& row, AlertEntry& a) {
    return pg::RowReader(row)
        .Read("server_id", a.ServerId)
        .Read("identifier", a.Identifier)
        .Read("measurement", a.Measurement)
        .Read("severity", a.Severity)
        .Read("value", a.Value)
        .Read("timestamp", a.Timestamp)
        .Finish();
  });
}

}  // namespace orlane::database
