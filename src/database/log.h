#pragma once
// The transaction log: output lines of package transactions, kept per machine.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "database/pg/queryable.h"
#include "database/servers.h"
#include "util/fields.h"
#include "util/json.h"
#include "util/time.h"

namespace orlane::database {

namespace asio = boost::asio;

struct LogEntry {
  std::int64_t Id = 0;
  util::TimePoint Timestamp;
  std::string Message;
  std::string ServerId;
};
constexpr auto FieldsOf(const LogEntry* /*record*/) {
  using util::Field;
  return std::tuple{Field("", "id", &LogEntry::Id, util::FieldGenerated),
                    Field("timestamp", R"("timestamp")", &LogEntry::Timestamp),
                    Field("message", "message", &LogEntry::Message), Field("", "server_id", &LogEntry::ServerId)};
}

// Stores one line. A failure is logged ("Failed to insert log entry", with error and server)
// and not returned.
asio::awaitable<void> Log(pg::Queryable& db, const Server& server, util::TimePoint time, const std::string& message);

// One line to store.
struct LogLine {
  util::TimePoint time;
  std::string message;
};

// Stores lines in their order (ids ascending) with one statement per run of lines without a NUL
// byte (a line with one, which the database refuses, is stored on its own as Log stores it).
// When such a statement fails (the connection gone), each of its lines is stored on its own as
// Log stores it: the same lines end up stored as with one Log call per line, and each failure
// is logged as Log logs it.
asio::awaitable<void> LogLines(pg::Queryable& db, const Server& server, const std::vector<LogLine>& lines);

// The machine's lines matching pattern (SQL ilike; the caller passes "%" + keyword + "%"),
// newest first, skipping offset, at most limit.
asio::awaitable<util::Result<std::vector<LogEntry>>> GetLogs(pg::Queryable& db, const Server& server,
                                                             const std::string& pattern, std::int64_t offset,
                                                             std::int64_t limit);

// Deletes every line of the machine.
asio::awaitable<util::Status> ClearLogs(pg::Queryable& db, const std::string& machine_id);

}  // namespace orlane::database
