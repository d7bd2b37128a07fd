#pragma once
// The package counters of each server, kept in `package_stats` beside the package list.
//
// The package list of a machine lives in a partition of its own, so a query over every
// machine's packages locks every partition; with thousands of machines that exceeds
// PostgreSQL's lock table. The fleet overview therefore reads these counters instead, and
// whatever rewrites a machine's packages recounts them in the same transaction.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "database/pg/pool.h"
#include "database/pg/queryable.h"
#include "util/result.h"

namespace orlane::database {

namespace asio = boost::asio;

// The four counters over the packages `p` of one machine, as columns update_count,
// installed_count, auto_installed_count and available_count.
inline constexpr std::string_view kPackageCounters =
    "count(*) filter (where p.has_update) as update_count, "
    "count(*) filter (where p.is_installed and not p.is_auto_installed) as installed_count, "
    "count(*) filter (where p.is_auto_installed) as auto_installed_count, "
    "count(*) filter (where not p.is_installed and not p.is_auto_installed and not p.has_update) "
    "as available_count";

// Counts the machine's packages into its row of package_stats (created when missing) and
// answers how many of them have an update. Reads only the machine's own partition. A machine
// without a servers row fails with NoRows().
asio::awaitable<util::Result<std::int64_t>> RecountPackages(pg::Queryable& db, const std::string& machine_id);

// RecountPackages as a statement to send with others (Transaction::Pipeline), and the reading
// of its result: the update count, or NoRows() for a machine without a servers row.
pg::Statement RecountStatement(const std::string& machine_id);
util::Result<std::int64_t> RecountedUpdates(const pg::QueryResult& result);

// Gives every server without a package_stats row (a database of an earlier release) its
// counters, one machine per statement so that no statement locks more than one partition. A
// row that a replacement writes meanwhile is kept. Answers how many servers it found uncounted.
asio::awaitable<util::Result<std::size_t>> CountPackagesOfUncountedServers(pg::Pool& pool);

}  // namespace orlane::database
