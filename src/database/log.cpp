#include "database/log.h"

#include "database/pg/record_rows.h"
#include "database/rows.h"
#include "logging/log.h"

namespace orlane::database {

namespace {

const std::string kInsertEntry = pg::InsertStatement<LogEntry>("log_entries");
const std::string kSelectEntries = "select " + pg::ColumnList<LogEntry>() +
                                   " from log_entries where server_id = $1 and message ilike $2"
                                   R"( order by "timestamp" desc offset $3 limit $4)";
constexpr std::string_view kDeleteEntries = "delete from log_entries where server_id = $1";

}  // namespace

asio::awaitable<void> Log(pg::Queryable& db, const Server& server, util::TimePoint time, const std::string& message) {
  // The inserted columns of LogEntry, in field order.
  auto inserted = co_await db.Query(kInsertEntry, time, message, server.MachineId);
  if (!inserted) {
    logging::Error("Failed to insert log entry", {{"error", inserted.error()}, {"server", server.Hostname}});
  }
}

asio::awaitable<util::Result<std::vector<LogEntry>>> GetLogs(pg::Queryable& db, const Server& server,
                                                             const std::string& pattern, std::int64_t offset,
                                                             std::int64_t limit) {
  auto result = co_await db.Query(kSelectEntries, server.MachineId, pattern, offset, limit);
  if (!result) co_return result.error();
  co_return MapRows<LogEntry>(*result, pg::RecordColumns<LogEntry>(*result));
}

asio::awaitable<util::Status> ClearLogs(pg::Queryable& db, const std::string& machine_id) {
  co_return StatusOf(co_await db.Query(kDeleteEntries, machine_id));
}

}  // namespace orlane::database
