/*
 * Refreshes the package list of each server and, where automatic updates are on, installs or holds
 * them. Run lists the servers and starts workers, which draw from the list in RefreshInTurn and
 * handle one server at a time in RefreshServer. That method decides between updating now, holding
 * the update for a maintenance window and telling people about it. UpdateAutomatically is a free
 * function, so held updates go through the same steps and messages. Failures on a single server
 * are logged and do not stop the run; an exception does end its worker.
 */
#include "background/packages.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>

#include "background/metrics.h"
#include "database/held_updates.h"
#include "database/pg/pool.h"
#include "database/windows.h"
#include "fleet/packages.h"
#include "logging/log.h"
#include "mailer/notify.h"
#include "pavilo/notify.h"
#include "util/env.h"
#include "util/memory.h"
#include "util/wait_group.h"

namespace orlane::background {

namespace asio = boost::asio;

asio::awaitable<void> RefreshPackagesJob::Run() const {
  const auto started = std::chrono::steady_clock::now();
  auto listed = co_await database::GetAllServers(*pool, false);
  if (!listed) {
    logging::Error("Failed to get servers", {{"error", listed.error()}});
    CountJobFailure(kJobRefreshPackages);
    co_return;
  }
  std::vector<Listed> kept;
  kept.reserve(listed->size());
  // Keeps just the id and the name of each server. RefreshInTurn reads the full record again when
  // the server's turn comes, so a setting changed during a long run is still respected.
  for (database::Server& server : *listed) kept.push_back({std::move(server.MachineId), std::move(server.Hostname)});
  std::vector<database::Server>().swap(*listed);  // the whole records go now, not after the run
  auto servers = std::make_shared<const std::vector<Listed>>(std::move(kept));
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  // With no servers at all this still gives one worker, which finds the list empty and ends at
  // once, so the rest of Run needs no special case.
  const std::size_t workers = std::max<std::size_t>(1, std::min(concurrency, servers->size()));
  auto executor = co_await asio::this_coro::executor;
  util::WaitGroup ended(executor, static_cast<int>(workers));
  // The first exception of a worker goes on to the caller once every worker has ended.
  struct Failure {
    std::mutex mutex;
    std::exception_ptr first;
  };
  auto failure = std::make_shared<Failure>();
  for (std::size_t i = 0; i < workers; ++i) {
    // A worker talks to agents: a strand of its own, as each sysinfo refresh has.
    asio::co_spawn(asio::make_strand(pool->Executor()), RefreshInTurn(servers, next),
                   [ended, failure](std::exception_ptr e) mutable {
                     if (e) {
                       // Workers run on different strands, so two of them can fail at the same
                       // moment. The exception is stored before Done, so it is in place once Wait
                       // returns.
                       std::lock_guard lock(failure->mutex);
                       if (!failure->first) failure->first = e;
                     }
                     ended.Done();
                   });
  }
  // The workers use this job object through `this`, so Run must not return before all of them have
  // ended.
  co_await ended.Wait();
  util::ReturnFreedMemory();
  // Comes before the duration is recorded, so a run that threw adds no refresh time.
  if (failure->first) std::rethrow_exception(failure->first);
  RecordRefreshDuration(kJobRefreshPackages, started);
  logging::Info("Finished refreshing packages", {{"servers", servers->size()}});
}

asio::awaitable<void> RefreshPackagesJob::RefreshInTurn(std::shared_ptr<const std::vector<Listed>> servers,
                                                        std::shared_ptr<std::atomic<std::size_t>> next) const {
  // The counter is shared by the workers and handles each index once. If one worker throws, the
  // others go on to draw the remaining servers.
  for (std::size_t i = (*next)++; i < servers->size(); i = (*next)++) {
    const Listed& listed = (*servers)[i];
    auto current = co_await database::GetServer(*pool, listed.machine_id);
    if (!current) {
      logging::Error("Failed to fetch server", {{"server", listed.hostname}, {"error", current.error()}});
      continue;
    }
    // The server has no record any more, so there is nothing to refresh.
    if (!current->has_value()) continue;
    co_await RefreshServer(std::move(**current));
  }
}

// Returns false only when another transaction is running on the server, which tells the caller
// that the update was not tried and may be held. A failed update returns true, as it was tried.
// `new_updates` affects only the success message: a failure is pushed regardless, while a success
// without new updates is just logged.
asio::awaitable<bool> UpdateAutomatically(database::pg::Pool& pool, pavilo::Notifier& notifier,
                                          database::Server& server, bool new_updates) {
  if (util::Status updated = co_await fleet::UpdatePackages(pool, server); !updated) {
    if (fleet::IsTransactionRunning(updated.error())) {
      // An operator's transaction runs on the server: it is not a failed update.
      logging::Info("Skipped the automatic update", {{"server", server.Hostname}, {"error", updated.error()}});
      co_return false;
    }
    logging::Warn("Failed to update packages", {{"server", server.Hostname}, {"error", updated.error()}});
    if (util::Status sent = co_await notifier.NotifyUpdateFailure(server); !sent) {
      logging::Error("Failed to notify update failure", {{"server", server.Hostname}, {"error", sent.error()}});
    }
    co_return true;
  }
  logging::Info("Updated packages", {{"server", server.Hostname}});
  if (!new_updates) co_return true;
  if (util::Status sent = co_await notifier.NotifyUpdateSuccess(server); !sent) {
    logging::Error("Failed to notify update success", {{"server", server.Hostname}, {"error", sent.error()}});
  }
  co_return true;
}

util::Result<std::size_t> PackageRefreshConcurrencyFromEnvironment() {
  auto n = util::GetEnvPositive("PACKAGE_REFRESH_CONCURRENCY", 1);
  if (!n) return n.error();
  return static_cast<std::size_t>(*n);
}

asio::awaitable<void> RefreshPackagesJob::RefreshServer(database::Server server) const {
  logging::Info("Refreshing server packages", {{"server", server.Hostname}});
  auto fetched = co_await fleet::FetchPackages(*pool, server);
  if (!fetched) {
    logging::Warn("Failed to fetch packages", {{"server", server.Hostname}, {"error", fetched.error()}});
    CountRefreshedServer(kJobRefreshPackages, false);
    co_return;
  }
  CountRefreshedServer(kJobRefreshPackages, true);
  // The agent has just answered, so the server is marked online. A failed write is dropped on
  // purpose and does not keep the packages from being handled.
  util::Status ignored = co_await database::SetOnline(*pool, server.MachineId, true);
  (void)ignored;

  if (server.AutoUpdate) {
    auto windows = co_await database::WindowsOfServer(*pool, server.MachineId);
    // A job without a clock uses the system time.
    const auto now = clock ? clock->Now() : std::chrono::system_clock::now();
    if (!windows) {
      // Without the windows nobody knows whether an update is allowed now, so none is run, and the
      // code goes on to the notifications below.
      logging::Error("Failed to read maintenance windows", {{"server", server.Hostname}, {"error", windows.error()}});
    } else if (!database::MayUpdateAt(*windows, now)) {
      logging::Info("Automatic update waits for the maintenance window", {{"server", server.Hostname}});
      // Holding makes sense only when there is something to install. The notifications below still
      // go out, as the updates remain pending.
      if (!fetched->Updates.empty()) {
        if (util::Status held = co_await database::HoldUpdate(*pool, server.MachineId); !held) {
          logging::Error("Failed to hold automatic update", {{"server", server.Hostname}, {"error", held.error()}});
        }
      }
    } else {
      // The update runs first, and the entry is released only if it was tried; after a false
      // result an existing hold stays for a later run. A server without windows skips the release
      // query.
      if (co_await UpdateAutomatically(*pool, *notifier, server, fetched->NewUpdates) && !windows->empty()) {
        if (util::Status released = co_await database::ReleaseHeldUpdate(*pool, server.MachineId); !released) {
          logging::Error("Failed to release held automatic update",
                         {{"server", server.Hostname}, {"error", released.error()}});
        }
      }
      // UpdateAutomatically has already reported the result, so the message about pending updates
      // is left out.
      co_return;
    }
  }

  // Mail and push go out only when the fetch found something new, so the same pending updates are
  // not announced on every run. The count covers all pending updates, not just the new ones.
  if (!fetched->NewUpdates) co_return;
  const std::size_t count = fetched->Updates.size();
  logging::Info("Packages with updates for server", {{"server", server.Hostname}, {"count", count}});
  if (util::Status mailed = co_await mailer::NotifyPackageStatus(*mailer, server, fetched->Updates); !mailed) {
    logging::Error("Failed to send notification email", {{"error", mailed.error()}});
  }
  // Sent even if the mail failed; the two channels do not depend on each other.
  if (util::Status pushed = co_await notifier->NotifyUpdates(server, count); !pushed) {
    logging::Error("Failed to send notification to pavilo", {{"error", pushed.error()}});
  }
}

}  // namespace orlane::background
