#pragma once
// Brings the database to the current schema: creates missing tables and runs the fixed list
// of migration steps that upgrade a database of an earlier release. Every step can run on
// every start; a second run changes nothing. The steps run as one transaction under an advisory
// lock: instances that start together on one database migrate one after the other, and a
// failing step leaves the schema as it was. A database that the same steps brought up to date
// before is left alone: no step runs, and no table is locked against the instances using it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "database/pg/pool.h"

namespace orlane::database {

namespace asio = boost::asio;

// Creates the pool from options, migrates, then adds the data points' day tables for the days
// ahead (AddDataPointDays with DataPointDayBounds of now). Errors: an unparsable connection
// string, an unreachable server, or the first failing step (its error, prefixed with the step).
asio::awaitable<util::Result<std::shared_ptr<pg::Pool>>> SetupDatabase(asio::any_io_executor executor,
                                                                       pg::PoolOptions options);

// The schema steps alone, on an existing pool.
asio::awaitable<util::Status> MigrateSchema(pg::Pool& pool);

}  // namespace orlane::database
