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
// "New pending updates" means the number of packages with an update went up with this fetch.
// The job is a small value; copies share their handles and may be used from many tasks at once.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "database/servers.h"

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

  // Refreshes every server, in host-name order, one after the other: each server's refresh,
  // automatic update included, ends before the next begins. Each server's row is read again
  // right before its turn, so a long run acts on current settings; a server deleted meanwhile
  // is skipped. A failed list is logged as "Failed to get servers".
  boost::asio::awaitable<void> Run() const;

  // Refreshes one server (see the table above); server.AutoUpdate decides about the update.
  // Every outcome is logged (attribute `server`: the host name); nothing is returned.
  boost::asio::awaitable<void> RefreshServer(database::Server server) const;
};

}  // namespace orlane::background
