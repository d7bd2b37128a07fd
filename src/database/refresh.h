#pragma once
// The statements of one system information refresh: the server's host name, memory and uptime,
// its inventory (each kind deleted, then inserted anew) and one data point with its processor,
// partition and block-device values.
//
// They are built to run in one transaction and to be sent together (pg::Transaction::Pipeline):
// no statement needs an earlier one's answer. A parent row's generated key is taken inside the
// statement that needs it: the interfaces statement inserts their addresses too, and the cores
// statement takes the key of the processor inserted last on the same connection. Lists keep
// their order: rows get ascending keys in list order.

#include <cstdint>
#include <string>
#include <vector>

#include "database/datapoints.h"
#include "database/pg/params.h"
#include "database/servers.h"

namespace orlane::database::refresh {

// hostname, ram and uptime of the server row.
pg::Statement UpdateServerData(const std::string& machine_id, const std::string& hostname, std::uint64_t ram,
                               std::uint64_t uptime);

// The machine's rows of interfaces (with their addresses), operating_systems, partitions,
// block_devices or cpus (with their cores).
pg::Statement DeleteInterfaces(const std::string& machine_id);
pg::Statement DeleteOperatingSystems(const std::string& machine_id);
pg::Statement DeletePartitions(const std::string& machine_id);
pg::Statement DeleteBlockDevices(const std::string& machine_id);
pg::Statement DeleteCpus(const std::string& machine_id);

// Each interface (ServerId, Mac, Name) and after them every interface's addresses (Address,
// IsV6) with that interface's new key. Not for an empty list.
pg::Statement InsertInterfaces(const std::vector<Interface>& interfaces);
pg::Statement InsertOperatingSystem(const OperatingSystem& os);
// Not for an empty list.
pg::Statement InsertPartitions(const std::vector<Partition>& partitions);
// Not for an empty list.
pg::Statement InsertBlockDevices(const std::vector<BlockDevice>& devices);
pg::Statement InsertCpu(const Cpu& cpu);
// The cores (ClockSpeed, Name) of the processor that InsertCpu inserted last on this
// connection; run right after it in the same transaction. Not for an empty list.
pg::Statement InsertCoresOfLastCpu(const std::vector<CpuCore>& cores);

// The measurement row (all fields, Id included) and its values, one row per statement.
pg::Statement InsertDataPoint(const DataPoint& point);
pg::Statement InsertCpuDataPoint(const CpuDataPoint& value);
pg::Statement InsertDiskDataPoint(const DiskDataPoint& value);
pg::Statement InsertBlockDeviceDataPoint(const BlockDeviceDataPoint& value);

}  // namespace orlane::database::refresh
