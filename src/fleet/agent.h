#pragma once
// What every command of the catalogue shares: where the server's agent is reached, and the
// rule by which a failed request marks the server online or offline.

#include <boost/asio/awaitable.hpp>

#include "database/pg/queryable.h"
#include "database/servers.h"
#include "protocol/client.h"
#include "util/error.h"

namespace orlane::fleet {

namespace asio = boost::asio;

// The agent's address, port and token from the server record, with the limits of
// AgentLimitsFromEnvironment (read on each use).
protocol::AgentEndpoint EndpointOf(const database::Server& server);

// After a failed request: a network failure (connecting or sending failed) marks the server
// offline, any other failure (the agent answered, but badly) marks it online. The update's
// own failure is ignored.
asio::awaitable<void> ApplyOnlineRule(database::pg::Queryable& db, const database::Server& server,
                                      const util::Error& error);

}  // namespace orlane::fleet
