#pragma once
// Package commands: fetch a machine's package list, and the three package transactions
// (install, remove, update), whose output the agent streams line by line into the server's
// transaction log.
//
// A transaction claims the server's package status while it runs (never while other package
// work is marked on it) and resets it to 0 afterwards, unless its caller holds the claim; every
// output line received is stored before the operation returns, and no task
// of it is left behind on any way out.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <vector>

#include "database/packages.h"
#include "database/pg/pool.h"
#include "database/servers.h"
#include "util/result.h"

namespace orlane::fleet {

namespace asio = boost::asio;

// How a transaction holds the server's package status.
enum class StatusClaim {
  // It claims the status (database::ClaimPackageStatus) for its own run and resets it to 0 when it
  // ends; while other package work is marked on the server it fails with ErrTransactionRunning().
  Own,
  // Its caller claimed the status and resets it: the transaction marks its own kind and leaves
  // the status set, so that a caller running several steps keeps the server busy between them.
  Held,
};

// "A package transaction is already running on this server".
const util::Error& ErrTransactionRunning();
bool IsTransactionRunning(const util::Error& error);

// PKGS LIST V2; an answer with code 200 replaces the stored list (ReplacePackages, which also
// updates server.LastReported). A failed request is logged at warning level and marks the server
// offline, whatever the kind of failure; an answer with another code (an agent that closed
// without one gives "204 ") fails with its status text and leaves the stored list alone.
asio::awaitable<util::Result<database::ReplacePackagesResult>> FetchPackages(database::pg::Pool& pool,
                                                                             database::Server& server);

// PKGS ADD / REMOVE / UPDATE V2, streamed, under the transaction silence limit
// (QUILLET_TRANSACTION_SILENCE_TIMEOUT) instead of the agent's usual one. Success: the stream
// completed and the package list was fetched again (the fetch's error is returned). Errors: the status update's error,
// the streaming error (logged as "Failed to install packages" / "Failed to remove packages" / "Failed to update
// packages"), or the fetch's error.
asio::awaitable<util::Status> InstallPackages(database::pg::Pool& pool, database::Server& server,
                                              const std::vector<std::string>& names,
                                              StatusClaim claim = StatusClaim::Own);
asio::awaitable<util::Status> RemovePackages(database::pg::Pool& pool, database::Server& server,
                                             const std::vector<std::string>& names,
                                             StatusClaim claim = StatusClaim::Own);
asio::awaitable<util::Status> UpdatePackages(database::pg::Pool& pool, database::Server& server,
                                             StatusClaim claim = StatusClaim::Own);

// Claims the server's package status (marked as the work of pool.Instance()), runs work, and
// resets the status to 0 whatever work returned (a failure of the reset is ignored); with
// StatusClaim::Held it sets the status and leaves it set. Errors: "action cannot be nil" without
// work, the status update's error or ErrTransactionRunning() (work is then not run), or work's
// error.
asio::awaitable<util::Status> runInTransaction(database::pg::Pool& pool, const database::Server& server,
                                               database::PackageStatus status,
                                               const std::function<asio::awaitable<util::Status>()>& work,
                                               StatusClaim claim = StatusClaim::Own);

}  // namespace orlane::fleet
