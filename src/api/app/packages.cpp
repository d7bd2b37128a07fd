/*
 * Starts package updates, installs and removals on a server and answers before they finish. The
 * three route handlers differ only in the Transaction they pass to StartTransaction, which decodes
 * the names, claims the server's package status in the database and spawns RunTransaction. That
 * coroutine does the work through the fleet functions and then puts the status back. The status
 * acts as the lock between requests, so the claim has to come before the spawn and the reset after
 * the transaction.
 */
#include "api/app/packages.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <string>
#include <vector>

#include "database/pg/pool.h"
#include "database/servers.h"
#include "fleet/packages.h"
#include "logging/log.h"

namespace orlane::api::app {

namespace asio = boost::asio;

using common::Services;

namespace {

enum class Transaction { Update, Install, Remove };

database::PackageStatus StatusOf(Transaction kind) {
  switch (kind) {
    case Transaction::Update: return database::PackageStatusUpdatingPackages;
    case Transaction::Install: return database::PackageStatusInstallingPackages;
    case Transaction::Remove: return database::PackageStatusRemovingPackages;
  }
  // Reached only by a value that is none of the enumerators, since the switch returns for each of
  // those.
  return database::PackageStatusUpdatingPackages;
}

// The transaction on its own task: the server record and the names are its copies, and the
// pool is kept alive by it. The request claimed the server's package status; it is released
// here once the transaction ended, however it ended.
asio::awaitable<void> RunTransaction(std::shared_ptr<database::pg::Pool> pool, database::Server server,
                                     Transaction kind, std::vector<std::string> names) {
  // The request made the claim, so the fleet calls are told that it is already held.
  constexpr auto kHeld = fleet::StatusClaim::Held;
  util::Status done;
  const char* failure = nullptr;
  switch (kind) {
    case Transaction::Update:
      done = co_await fleet::UpdatePackages(*pool, server, kHeld);
      failure = "Failed to update packages";
      break;
    case Transaction::Install:
      done = co_await fleet::InstallPackages(*pool, server, names, kHeld);
      failure = "Failed to install packages";
      break;
    case Transaction::Remove:
      done = co_await fleet::RemovePackages(*pool, server, names, kHeld);
      failure = "Failed to remove packages";
      break;
  }
  // Reset before `done` is looked at, so a transaction that returned an error frees the server for
  // the next request just as a successful one does.
  util::Status released =
      co_await database::SetPackageStatus(*pool, server, database::PackageStatusNothingStarted, pool->Instance());
  if (!released) {
    logging::Error("Failed to reset the package status", {{"server", server.Hostname}, {"error", released.error()}});
  }
  if (!done) logging::Error(failure, {{"server", server.Hostname}, {"error", done.error()}});
}

http::Handler StartTransaction(Services services, Transaction kind) {
  return [services, kind](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    std::vector<std::string> names;
    // An update takes no names: its body is not read and the list stays empty.
    if (kind != Transaction::Update) {
      auto parsed = util::ParseJson<std::vector<std::string>>(req.Body());
      if (!parsed) {
        co_await common::SendError(w, 400, "Failed to decode request body", parsed.error());
        co_return;
      }
      names = std::move(*parsed);
    }
    // One transaction at a time per server: the request claims the package status before it is
    // answered, and the transaction releases it.
    const database::Server& server = common::GetServerCtx(req);
    // The result has two levels: an error means the claim itself failed and gives 500, false means
    // the status is already taken and gives 409.
    auto claimed = co_await database::ClaimPackageStatus(*services.pool, server.MachineId, StatusOf(kind),
                                                         services.pool->Instance());
    if (!claimed) {
      co_await common::SendError(w, 500, "Failed to start package transaction", claimed.error());
      co_return;
    }
    if (!*claimed) {
      co_await common::SendError(w, 409, fleet::ErrTransactionRunning().Message());
      co_return;
    }
    // RunTransaction takes its arguments by value, so its copy of the server outlives the request
    // that `server` refers into. Nothing waits for the task: the 202 says only that it was
    // started.
    asio::co_spawn(asio::make_strand(services.executor), RunTransaction(services.pool, server, kind, std::move(names)),
                   asio::detached);
    w.WriteHeader(202);
  };
}

}  // namespace

http::Handler updateServerPackages(Services services) {
  return StartTransaction(std::move(services), Transaction::Update);
}

http::Handler installServerPackages(Services services) {
  return StartTransaction(std::move(services), Transaction::Install);
}

http::Handler removeServerPackages(Services services) {
  return StartTransaction(std::move(services), Transaction::Remove);
}

}  // namespace orlane::api::app
