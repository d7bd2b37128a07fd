#pragma once
// Power commands: reboot or shut down a machine.

#include <boost/asio/awaitable.hpp>

#include "database/pg/queryable.h"
#include "database/servers.h"
#include "util/result.h"

namespace orlane::fleet {

namespace asio = boost::asio;

// SYSMGMT REBOOT / SHUTDOWN V2. Code 204 marks the server offline (the machine goes away) and
// succeeds. Errors, each logged as "Failed to reboot server" / "Failed to shutdown server": the
// request's error (the online flag is left as it is), or "failed to reboot server" / "failed to
// shutdown server" for another code.
asio::awaitable<util::Status> RebootServer(database::pg::Queryable& db, const database::Server& server);
asio::awaitable<util::Status> ShutdownServer(database::pg::Queryable& db, const database::Server& server);

}  // namespace orlane::fleet
