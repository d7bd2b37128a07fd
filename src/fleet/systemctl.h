#pragma once
// systemd unit commands: list, start, stop, restart, enable, disable, and the journal of a
// unit, once or followed.
//
// A failed request of these operations is logged and applies the online rule (agent.h); a
// success never changes the online flag. Any answer that reads without error counts as success,
// whatever its status code.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <memory>
#include <string>
#include <vector>

#include "database/pg/queryable.h"
#include "database/servers.h"
#include "protocol/context.h"
#include "protocol/messages.h"
#include "util/result.h"
#include "util/wait_group.h"

namespace orlane::fleet {

namespace asio = boost::asio;

// SYSTEMCTL LIST V2. Logs "Received systemd units from server" on success, "Failed to send
// request to server" (warning) on failure.
asio::awaitable<util::Result<std::vector<protocol::SystemdUnit>>> ListUnits(database::pg::Queryable& db,
                                                                            const database::Server& server);

// SYSTEMCTL START / STOP / RESTART / ENABLE / DISABLE V2 with the unit name as body. A failure
// is logged at error level ("Failed to start systemd unit", ..., "Failed to disable systemd
// unit") with server, unit and error.
asio::awaitable<util::Status> StartUnit(database::pg::Queryable& db, const database::Server& server,
                                        const std::string& unit_name);
asio::awaitable<util::Status> StopUnit(database::pg::Queryable& db, const database::Server& server,
                                       const std::string& unit_name);
asio::awaitable<util::Status> RestartUnit(database::pg::Queryable& db, const database::Server& server,
                                          const std::string& unit_name);
asio::awaitable<util::Status> EnableUnit(database::pg::Queryable& db, const database::Server& server,
                                         const std::string& unit_name);
asio::awaitable<util::Status> DisableUnit(database::pg::Queryable& db, const database::Server& server,
                                          const std::string& unit_name);

// SYSTEMCTL LOGS V2 with {"stream":false,"unit":...}: the entries as the agent sent them.
asio::awaitable<util::Result<std::vector<protocol::JournalEntry>>> GetUnitLogs(database::pg::Queryable& db,
                                                                               const database::Server& server,
                                                                               const std::string& unit_name);

// An unbuffered hand-over of journal entries, closed by its producer; like MessageChannel, safe
// with cancelled waiters as long as it stays unbuffered and nobody uses try_send.
using JournalChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, protocol::JournalEntry)>;

struct JournalStream {
  std::shared_ptr<JournalChannel> entries;  // closed when the stream has ended
  util::WaitGroup done;                     // ends once the reader and parser tasks have ended
};

// SYSTEMCTL LOGS V2 with {"stream":true,"unit":...}, followed: returns at once; entries arrive
// in order until the agent ends the stream or ctx is cancelled. Cancelling ctx closes the agent
// connection at once and ends both tasks even when nobody takes entries any more. Lines that
// are not journal entries are logged ("Failed to parse journal entry") and skipped; the
// stream's own error is not reported.
JournalStream StreamUnitLogs(asio::any_io_executor executor, const database::Server& server, std::string unit_name,
                             std::shared_ptr<protocol::Context> ctx);

}  // namespace orlane::fleet
