#include "database/log.h"

#include <algorithm>
#include <span>

#include "database/pg/record_rows.h"
#include "database/rows.h"
#include "logging/log.h"

namespace orlane::database {

namespace {

const std::string kInsertEntry = pg::InsertStatement<LogEntry>("log_entries");
// The lines of the arrays $1 (times) and $2 (messages) for machine $3, in array order.
const std::string kInsertEntries = "insert into log_entries (" + pg::ColumnList<LogEntry>({}, pg::Columns::Inserted) +
                                   ") select t, m, $3 from unnest($1::timestamptz[], $2::text[]) "
                                   "with ordinality as x(t, m, n) order by n";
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

namespace {

// Lines stored with one statement; when the database refuses them, each with a statement of its
// own (so that each refusal is logged with its line).
asio::awaitable<void> LogBatch(pg::Queryable& db, const Server& server, std::span<const LogLine> lines) {
  if (lines.size() == 1) {
    co_await Log(db, server, lines[0].time, lines[0].message);
    co_return;
  }
  std::vector<std::string> times;
  std::vector<std::string> messages;
  times.reserve(lines.size());
  messages.reserve(lines.size());
  for (const LogLine& line : lines) {
    times.push_back(util::FormatRfc3339(line.time));
    messages.push_back(line.message);
  }
  if (co_await db.Query(kInsertEntries, times, messages, server.MachineId)) co_return;
  for (const LogLine& line : lines) co_await Log(db, server, line.time, line.message);
}

}  // namespace

asio::awaitable<void> LogLines(pg::Queryable& db, const Server& server, const std::vector<LogLine>& lines) {
  // A text with a NUL byte is one the database refuses: it goes alone (and fails alone), the
  // lines around it in batches of their own, all in their order.
  auto storable = [](const LogLine& line) { return line.message.find('\0') == std::string::npos; };
  for (auto first = lines.begin(); first != lines.end();) {
    if (!storable(*first)) {
      co_await Log(db, server, first->time, first->message);
      ++first;
      continue;
    }
    const auto end = std::find_if_not(first, lines.end(), storable);
    co_await LogBatch(db, server, std::span<const LogLine>(first, end));
    first = end;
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
