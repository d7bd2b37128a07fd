#pragma once
// A migrated database on which servers are enrolled (DatabaseTest::AddServer), and many rows put in place at once.

#include <algorithm>
#include <string>

#include "database/servers.h"
#include "support/test_database.h"

namespace orlane::database {

// Settings of a throw-away cluster whose lock table holds about 160 locks in all (plus
// what PostgreSQL's shared memory lends it): a few hundred package tables exceed it.
inline constexpr const char* kSmallLockTable =
    "-c max_connections=8 -c superuser_reserved_connections=1 -c max_locks_per_transaction=20";

// Inserts the rows of machines m0 to m<count - 1> straight into servers (each gets its package
// table), twenty per statement so that no statement creates more package tables than a small
// lock table holds.
inline void InsertManyServers(const orlane::testing::TestDatabase& db, int count) {
  constexpr int kBatch = 20;
  for (int first = 0; first < count; first += kBatch) {
    const int last = std::min(first + kBatch, count) - 1;
    db.Exec(
        "insert into servers (machine_id, communication_host, communication_port, communication_token, hoster, "
        "hostname, ram, uptime, is_online, status, auto_update, firewall_enabled, sync_firewall, last_reported, "
        "cost, billing_period, server_name) select 'm' || i, 'h' || i, 4242, 't' || i, 'x', 'm' || i, 1, 1, "
        "true, 0, true, false, false, 0, 0, 0, '' from generate_series(" +
        std::to_string(first) + ", " + std::to_string(last) + ") i");
  }
}

class StoreTest : public orlane::testing::DatabaseTest {};

}  // namespace orlane::database
