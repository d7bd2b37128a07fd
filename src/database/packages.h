#pragma once
// The package store: each machine's last reported package list, one partition of `packages`
// per machine, replaced wholesale at every package refresh. Safe from several coroutines;
// two replacements of one machine run one after the other (the later commit wins whole).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/pg/pool.h"
#include "database/servers.h"
#include "util/fields.h"
#include "util/json.h"

namespace orlane::database {

namespace asio = boost::asio;

struct Package {
  std::string Name;
  std::optional<std::string> InstalledVersion;
  std::string MostRecentVersion;
  bool HasUpdate = false;
  bool IsAutoInstalled = false;
  bool IsInstalled = false;
  std::string Summary;
  std::string Source;
  std::string Architecture;
  std::string ServerId;
};
// An absent installed version is left out of the JSON.
constexpr auto FieldsOf(const Package* /*record*/) {
  using util::Field;
  return std::tuple{
      Field("name", "name", &Package::Name),
      Field("installedVersion", "installed_version", &Package::InstalledVersion, util::FieldOmittedWhenAbsent),
      Field("mostRecentVersion", "most_recent_version", &Package::MostRecentVersion),
      Field("hasUpdate", "has_update", &Package::HasUpdate),
      Field("isAutoInstalled", "is_auto_installed", &Package::IsAutoInstalled),
      Field("isInstalled", "is_installed", &Package::IsInstalled),
      Field("summary", "summary", &Package::Summary),
      Field("source", "source", &Package::Source),
      Field("architecture", "architecture", &Package::Architecture),
      Field("", "server_id", &Package::ServerId)};
}

struct ReplacePackagesResult {
  std::vector<Package> Updates;  // packages with a pending update after the replacement
  bool NewUpdates = false;       // the number of pending updates went up
};

// Replaces the machine's stored list with packages in one transaction and sets last_reported
// (and server.LastReported) to the new number of pending updates; no other column of the
// server's row is written, so server may be a record read long ago. A replacement waits for
// one of the same machine that is still running. Fails (leaving list and row unchanged) with
// "no rows in result set" when the machine has no row, when a name repeats, or when any
// statement fails; an error of the final read of the updates is returned as is.
asio::awaitable<util::Result<ReplacePackagesResult>> ReplacePackages(pg::Pool& pool, Server& server,
                                                                     const std::vector<Package>& packages);

// Not installed packages whose name does not begin with "$", by trigram distance to keyword
// (smallest first), then name; at most limit.
asio::awaitable<util::Result<std::vector<Package>>> GetAvailablePackages(pg::Queryable& db, const Server& server,
                                                                         const std::string& keyword,
                                                                         std::int64_t limit);

// Installed packages, pending updates first, then by name.
asio::awaitable<util::Result<std::vector<Package>>> GetInstalledPackages(pg::Queryable& db, const Server& server);

// Packages with a pending update; no order.
asio::awaitable<util::Result<std::vector<Package>>> GetPackagesWithUpdates(pg::Queryable& db,
                                                                           const std::string& machine_id);

}  // namespace orlane::database
