#pragma once
// Enrolling and deleting servers one at a time. Inserting a server creates its package
// partition and deleting one drops it; both lock `packages` and then `servers` (the
// partition's foreign key) while the insert or delete already holds its own lock on `servers`.
// Two of them at once wait for each other, and PostgreSQL ends one with "deadlock detected".
// These run the insert or delete in a transaction that first takes one advisory lock shared by
// all of them, so a second one waits before it has locked anything.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "database/pg/pool.h"
#include "database/servers.h"
#include "util/result.h"

namespace orlane::database {

namespace asio = boost::asio;

// InsertServer, one at a time. Errors: those of InsertServer, or of the transaction.
asio::awaitable<util::Status> InsertServerExclusively(pg::Pool& pool, const Server& server);

// DeleteServer, one at a time. Errors: those of DeleteServer, or of the transaction.
asio::awaitable<util::Status> DeleteServerExclusively(pg::Pool& pool, const std::string& machine_id);

}  // namespace orlane::database
