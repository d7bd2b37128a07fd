#pragma once
// Automatic updates that a maintenance window holds back (database/windows.h): the package
// refresh found updates on a server with automatic updates outside all of its windows and left
// them pending; they run once one of its windows opens and the server is online there
// (background/held_updates.h). One row per server.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include "database/pg/pool.h"
#include "database/windows.h"
#include "util/result.h"

namespace orlane::database {

namespace asio = boost::asio;

// Holds the server's automatic update (a server held already stays as it is).
asio::awaitable<util::Status> HoldUpdate(pg::Queryable& db, const std::string& machine_id);
// The server's automatic update is no longer held (ran, or is not wanted any more).
asio::awaitable<util::Status> ReleaseHeldUpdate(pg::Queryable& db, const std::string& machine_id);
// Releases the server's held update for the caller to run: false when it was not held (any
// more), so that of two callers only one runs it.
asio::awaitable<util::Result<bool>> TakeHeldUpdate(pg::Queryable& db, const std::string& machine_id);

struct HeldUpdate {
  std::string machine_id;
  bool is_online = false;
  bool auto_update = false;
  std::vector<MaintenanceWindow> windows;  // of every group the server is in now
};
// Every held update, oldest first, with what decides whether it runs now; one statement.
asio::awaitable<util::Result<std::vector<HeldUpdate>>> ListHeldUpdates(pg::Queryable& db);

}  // namespace orlane::database
