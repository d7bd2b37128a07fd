#pragma once
// The package refresh: fetches each server's package list from its agent and stores it, runs
// the package update on servers with automatic updates, and tells the operators about new
// pending updates (mail and push) or about the outcome of an automatic update (push):
//
//   automatic updates | new pending updates | update   | mail                    | push
//   off               | no                  | -        | -                       | -
//   off               | yes                 | -        | all packages w/ update  | pending updates, count
//   on                | either              | failed   | -                       | update failed
//   on                | no                  | done     | -                       | -
//   on                | yes                 | done     | -                       | update finished
//
// "New pending updates" means the number of packages with an update went up with this fetch. The
// automatic update of a server in a group with a maintenance window (database/windows.h) runs only
// inside one of its windows; outside, the refresh goes on as with automatic updates off and, when
// the server has updates, holds its automatic update until a window opens (database/held_updates.h,
// run by background/held_updates.h).
// The job is a small value; copies share their handles and may be used from many tasks at once.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "background/clock.h"
#include "database/servers.h"
#include "util/result.h"

namespace orlane::database::pg {
class Pool;
}
namespace orlane::pavilo {
class Notifier;
}
namespace orlane::mailer {
class Mailer;
}

namespace orlane::background {

struct RefreshPackagesJob {
  std::shared_ptr<database::pg::Pool> pool;
  std::shared_ptr<pavilo::Notifier> notifier;
  std::shared_ptr<mailer::Mailer> mailer;

  // How many servers a run works on at once (at least 1).
  std::size_t concurrency = 1;
  // The time that maintenance windows are held against (the system's clock when null).
  std::shared_ptr<Clock> clock = nullptr;

  // Refreshes every server in host-name order, `concurrency` of them at a time: with 1, each
  // server's refresh, automatic update included, ends before the next begins. Each server's row
  // is read again right before its turn, so a long run acts on current settings; a server
  // deleted meanwhile is skipped. A failed list is logged as "Failed to get servers". Returns
  // when every server's refresh has ended (the memory the run freed then goes back to the
  // system), logging "Finished refreshing packages".
  boost::asio::awaitable<void> Run() const;

  // Refreshes one server (see the table above); server.AutoUpdate decides about the update.
  // Every outcome is logged (attribute `server`: the host name); nothing is returned.
  boost::asio::awaitable<void> RefreshServer(database::Server server) const;

 private:
  // What a run keeps of each listed server until its turn (the row is read again then): a run
  // over a large fleet lasts long, and the whole records would take about 1 KB each.
  struct Listed {
    std::string machine_id;
    std::string hostname;
  };

  // Takes the next server of `servers` (counted by `next`) until none is left.
  boost::asio::awaitable<void> RefreshInTurn(std::shared_ptr<const std::vector<Listed>> servers,
                                             std::shared_ptr<std::atomic<std::size_t>> next) const;
};

// The automatic update of one server (fleet::UpdatePackages) with its push: "update failed" when
// it failed, "update finished" when it ran and `new_updates`. False when it did not run because
// another transaction holds the server ("Skipped the automatic update" at info).
boost::asio::awaitable<bool> UpdateAutomatically(database::pg::Pool& pool, pavilo::Notifier& notifier,
                                                 database::Server& server, bool new_updates);

// PACKAGE_REFRESH_CONCURRENCY: how many servers the package run works on at once (default 1).
// Fails with "invalid PACKAGE_REFRESH_CONCURRENCY: <value>" for anything but a positive number.
util::Result<std::size_t> PackageRefreshConcurrencyFromEnvironment();

}  // namespace orlane::background
