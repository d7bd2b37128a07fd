#pragma once
// A migrated database with helpers to enrol complete servers.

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

class StoreTest : public orlane::testing::DatabaseTest {
 protected:
  // Enrols a server and completes its row as the first refresh does.
  Server AddServer(const std::string& machine_id, const std::string& hostname = "") {
    Server s;
    s.MachineId = machine_id;
    s.CommunicationHost = machine_id + ".example";
    s.CommunicationPort = 4242;
    s.CommunicationToken = "token-" + machine_id;
    s.Hoster = "hoster";
    EXPECT_TRUE(Run(InsertServer(*pool_, s)));
    std::string name = hostname.empty() ? machine_id : hostname;
    EXPECT_TRUE(Run(UpdateSystemInfo(*pool_, machine_id, name, 1024, 60)));
    EXPECT_TRUE(Run(SetOnline(*pool_, machine_id, true)));
    auto loaded = Run(GetServer(*pool_, machine_id));
    EXPECT_TRUE(loaded && *loaded) << (loaded ? "missing" : loaded.error().Message());
    return loaded && *loaded ? **loaded : s;
  }
};

}  // namespace orlane::database
