#pragma once
// The system information refresh: asks each server's agent for its system information
// (SYSINFO LIST, V3 first, V2 second) and stores the answer in one database transaction: host
// name, memory and uptime, the inventory (interfaces with addresses, operating system,
// partitions, block devices, processor with cores) and one new data point with its processor,
// partition and block-device values. The new values are handed to the threshold checks, each
// in a task of its own. A server is marked online after a refresh and offline when its agent
// cannot be asked under either version.
//
//   RefreshSysinfoJob job{pool, notifier};
//   scheduler.AddInterval(std::chrono::minutes(15), [job](background::Period) { return job.Run(); });
//
// The job is a small value; copies share the pool and the notifier and may be used from many
// tasks at once.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string_view>

#include "background/sysinfo_payload.h"
#include "database/pg/slot_queue.h"
#include "database/servers.h"
#include "util/result.h"

namespace orlane::database::pg {
class Pool;
}
namespace orlane::pavilo {
class Notifier;
}

namespace orlane::background {

// Most refreshes of one run at once unless SYSINFO_REFRESH_CONCURRENCY says otherwise.
inline constexpr std::size_t kDefaultSysinfoConcurrency = 512;

struct RefreshSysinfoJob {
  std::shared_ptr<database::pg::Pool> pool;
  std::shared_ptr<pavilo::Notifier> notifier;  // receives the alerts the checks raise
  // When set, each store of an answer waits for a turn here first (and gives it back after
  // marking the server online). Run() sets it for its own tasks.
  std::shared_ptr<database::pg::SlotQueue<int>> write_turns = nullptr;
  // How many servers of one run are refreshed at once (at least 1): each holds a connection to
  // its agent, the answer (up to the system information limit) and, while it stores, a place in
  // the database's queue.
  std::size_t concurrency = kDefaultSysinfoConcurrency;

  // Loads every server (a failure is logged as "Failed to get servers") and returns without
  // waiting for their refreshes. One task per server runs RefreshServer on its own copy of the
  // record; the tasks are started in the order of the list, each as soon as fewer than
  // `concurrency` of the run's refreshes are working, so that memory, descriptors and the
  // database queue stay bounded whatever the size of the fleet. They store their answers through
  // at most half of the pool's connections at once (at least one), so that requests and other
  // jobs keep getting connections while a large fleet is refreshed. When the last task has
  // ended, the memory the run freed goes back to the system.
  boost::asio::awaitable<void> Run() const;

  // Refreshes one server. Fails only when the agent delivered no system information under
  // either version (the server is then marked offline and the V2 error returned); failures
  // while storing are logged and do not make it fail. Log attribute `server` is
  // server.Hostname.
  boost::asio::awaitable<util::Status> RefreshServer(database::Server server) const;

  // Asks the agent once with the given version ("V3" or "V2"). Errors: the connection error
  // ("Failed to connect to server"), the request or decoding error ("Failed to send sysinfo
  // request"), or, for an answer with another status than 200, the answer's status text
  // ("Sysinfo request failed"); each logged at error as quoted.
  boost::asio::awaitable<util::Result<sysinfo::SystemInformation>> collectInfo(const database::Server& server,
                                                                               std::string_view version) const;

  // Stores one answer in one transaction and starts the threshold checks on the stored values;
  // then marks the server online (unless the transaction could not start or the server row
  // could not be updated). Every failure is logged at error with attribute `error`. Rows are
  // written under server.MachineId, the machine the agent was enrolled as.
  boost::asio::awaitable<void> updateServerData(const database::Server& server,
                                                const sysinfo::SystemInformation& info) const;
};

// SYSINFO_REFRESH_CONCURRENCY, a positive whole number (default kDefaultSysinfoConcurrency);
// anything else is an error naming the setting.
util::Result<std::size_t> SysinfoRefreshConcurrencyFromEnvironment();

}  // namespace orlane::background
