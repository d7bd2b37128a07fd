#pragma once
// Checks that a connection pool is whole after a test has abused it.

#include <boost/asio/io_context.hpp>

#include "database/pg/pool.h"

namespace orlane::testing {

// Lets io finish what is pending (rollbacks of abandoned transactions), then expects every slot
// of the pool free with nobody waiting, and every slot usable: as many transactions as the pool
// has slots are held open at once, each answering a query on a connection of its own. A missing
// slot fails the test after a few seconds instead of hanging it.
void ExpectPoolWhole(boost::asio::io_context& io, database::pg::Pool& pool);

}  // namespace orlane::testing
