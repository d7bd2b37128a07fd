#pragma once
// A migrated database with helpers to enrol complete servers.

#include <string>

#include "database/servers.h"
#include "support/test_database.h"

namespace orlane::database {

class StoreTest : public orlane::testing::DatabaseTest {
 protected:
  // Enrols a server and completes its row as the first refresh does.
  Server AddServer(const std::string& machineId, const std::string& hostname = "") {
    Server s;
    s.MachineId = machineId;
    s.CommunicationHost = machineId + ".example";
    s.CommunicationPort = 4242;
    s.CommunicationToken = "token-" + machineId;
    s.Hoster = "hoster";
    EXPECT_TRUE(Run(InsertServer(*pool_, s)));
    std::string name = hostname.empty() ? machineId : hostname;
    EXPECT_TRUE(Run(UpdateSystemInfo(*pool_, machineId, name, 1024, 60)));
    EXPECT_TRUE(Run(SetOnline(*pool_, machineId, true)));
    auto loaded = Run(GetServer(*pool_, machineId));
    EXPECT_TRUE(loaded && *loaded) << (loaded ? "missing" : loaded.error().Message());
    return loaded && *loaded ? **loaded : s;
  }
};

}  // namespace orlane::database
