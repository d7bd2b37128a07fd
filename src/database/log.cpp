#include "database/log.h"

#include "database/rows.h"
#include "logging/log.h"

namespace orlane::database {

void WriteJson(util::JsonWriter& w, const LogEntry& e) {
  w.BeginObject().Field("timestamp", e.Timestamp).Field("message", e.Message).EndObject();
}

asio::awaitable<void> Log(pg::Queryable& db, const Server& server, util::TimePoint time, const std::string& message) {
  auto inserted = co_await db.Query(R"(insert into log_entries ("timestamp", message, server_id) values ($1, $2, $3))",
                                    time, message, server.MachineId);
  if (!inserted) {
    logging::Error("Failed to insert log entry", {{"error", inserted.error()}, {"server", server.Hostname}});
  }
}

asio::awaitable<util::Result<std::vector<LogEntry>>> GetLogs(pg::Queryable& db, const Server& server,
                                                             const std::string& pattern, std::int64_t offset,
                                                             std::int64_t limit) {
  auto result = co_await db.Query(
      R"(select id, "timestamp", message, server_id from log_entries where server_id = $1 and message ilike $2 )"
      R"(order by "timestamp" desc offset $3 limit $4)",
      server.MachineId, pattern, offset, limit);
  if (!result) co_return result.error();
  co_return MapRows<LogEntry>(*result, [](const pg::Row& row, LogEntry& e) {
    return pg::RowReader(row)
        .Read("id", e.Id)
        .Read("timestamp", e.Timestamp)
        .Read("message", e.Message)
        .Read("server_id", e.ServerId)
        .Finish();
  });
}

asio::awaitable<util::Status> ClearLogs(pg::Queryable& db, const std::string& machine_id) {
  co_return StatusOf(co_await db.Query("delete from log_entries where server_id = $1", machine_id));
}

}  // namespace orlane::database
