#pragma once
// Firewall commands: switch a machine's ufw on or off and push its rule list.
//
// None of these touch the server's online flag or write to the database.

#include <boost/asio/awaitable.hpp>

#include "database/pg/pool.h"
#include "database/servers.h"
#include "fleet/server_locks.h"
#include "util/result.h"

namespace orlane::fleet {

namespace asio = boost::asio;

// FIREWALL ENABLE / DISABLE V2. Errors: the request's error, or "firewall enable failed: <status
// text>" / "firewall disable failed: <status text>" for another answer than 204.
asio::awaitable<util::Status> EnableFirewall(const database::Server& server);
asio::awaitable<util::Status> DisableFirewall(const database::Server& server);

// FIREWALL UPDATE V2 with {"enabled":true,"rules":[...]}: the server's stored rules, copies of
// global rules first, each with "isGlobalRule" false. Errors: the store's error, the request's
// error, or "firewall update failed: <status text>" for another answer than 204.
asio::awaitable<util::Status> UpdateFirewall(database::pg::Queryable& db, const database::Server& server);

// The same as UpdateFirewall; called once the global rules were copied to the server.
asio::awaitable<util::Status> EnableFirewallSync(database::pg::Queryable& db, const database::Server& server);

// Starts one detached UpdateFirewall per server that follows the global rules and is online,
// each holding its server's lock of `locks` while it reads and sends, and returns once they are
// started; their outcome is not reported. Errors: the store's error when the servers cannot be
// read. The tasks keep the pool and the locks alive.
asio::awaitable<util::Status> UpdateGlobalFirewallRules(database::pg::Pool& pool, std::shared_ptr<ServerLocks> locks);

}  // namespace orlane::fleet
