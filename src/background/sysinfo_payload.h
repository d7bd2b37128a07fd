#pragma once
// The system information an agent sends in answer to SYSINFO LIST (under V3 and V2 alike), and
// its conversion into the stored inventory and measurement records.
//
// Each record describes its fields once (util/fields.h), in the order of the agent's JSON; the
// reader and the writer (the agent side uses it) follow. JSON input follows the system's rules:
// absent members keep their empty value, unknown members are ignored, keys match exactly or else
// without regard to case.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "database/datapoints.h"
#include "database/servers.h"
#include "util/fields.h"
#include "util/json.h"
#include "util/time.h"

namespace orlane::background::sysinfo {

struct CpuCore {
  double ClockSpeed = 0;  // MHz
  std::string Id;         // the core's name
};
constexpr auto FieldsOf(const CpuCore* /*record*/) {
  return std::tuple{util::JsonField("clockSpeed", &CpuCore::ClockSpeed), util::JsonField("id", &CpuCore::Id)};
}

struct Cpu {
  std::string Vendor;
  std::string Model;
  std::string Architecture;
  std::int64_t CoreCount = 0;
  std::vector<CpuCore> Cores;
};
constexpr auto FieldsOf(const Cpu* /*record*/) {
  return std::tuple{util::JsonField("vendor", &Cpu::Vendor), util::JsonField("model", &Cpu::Model),
                    util::JsonField("architecture", &Cpu::Architecture), util::JsonField("coreCount", &Cpu::CoreCount),
                    util::JsonField("cores", &Cpu::Cores)};
}

struct OperatingSystem {
  std::string Version;
  std::string Name;
};
constexpr auto FieldsOf(const OperatingSystem* /*record*/) {
  return std::tuple{util::JsonField("version", &OperatingSystem::Version),
                    util::JsonField("name", &OperatingSystem::Name)};
}

// One network interface ("ifface" on the wire).
struct Interface {
  std::vector<std::string> Addresses;
  std::string Mac;
  std::string Name;
};
constexpr auto FieldsOf(const Interface* /*record*/) {
  return std::tuple{util::JsonField("addresses", &Interface::Addresses), util::JsonField("mac", &Interface::Mac),
                    util::JsonField("name", &Interface::Name)};
}

struct Partition {
  std::string Name;
  std::int64_t Size = 0;  // bytes
  std::string FileSystem;
  std::string Mountpoint;
};
constexpr auto FieldsOf(const Partition* /*record*/) {
  return std::tuple{util::JsonField("name", &Partition::Name), util::JsonField("size", &Partition::Size),
                    util::JsonField("fileSystem", &Partition::FileSystem),
                    util::JsonField("mountpoint", &Partition::Mountpoint)};
}

// A block device as the agent reports it is the stored record, without its id and server.
using BlockDevice = database::BlockDevice;

struct CpuDataPoint {
  float Usage = 0;  // percent
  std::string Id;
};
constexpr auto FieldsOf(const CpuDataPoint* /*record*/) {
  return std::tuple{util::JsonField("usage", &CpuDataPoint::Usage), util::JsonField("id", &CpuDataPoint::Id)};
}

struct DiskDataPoint {
  std::uint64_t Available = 0;
  std::uint64_t Total = 0;
  std::uint64_t Used = 0;
  std::string Partition;
};
constexpr auto FieldsOf(const DiskDataPoint* /*record*/) {
  return std::tuple{util::JsonField("available", &DiskDataPoint::Available),
                    util::JsonField("total", &DiskDataPoint::Total), util::JsonField("used", &DiskDataPoint::Used),
                    util::JsonField("partition", &DiskDataPoint::Partition)};
}

struct BlockDeviceDataPoint {
  std::string Device;
  std::optional<std::int64_t> Temperature;  // thousandths of a degree Celsius
  std::uint64_t PowerOnTime = 0;            // hours
  std::uint64_t PowerCycleCount = 0;
};
// An absent temperature is null in JSON.
constexpr auto FieldsOf(const BlockDeviceDataPoint* /*record*/) {
  return std::tuple{util::JsonField("device", &BlockDeviceDataPoint::Device),
                    util::JsonField("temperature", &BlockDeviceDataPoint::Temperature),
                    util::JsonField("powerOnTime", &BlockDeviceDataPoint::PowerOnTime),
                    util::JsonField("powerCycleCount", &BlockDeviceDataPoint::PowerCycleCount)};
}

struct DataPoint {
  util::TimePoint Timestamp;  // the agent's clock
  std::string ServerId;       // ignored by the refresh
  std::uint64_t RamUsed = 0;
  std::uint64_t RamTotal = 0;
  std::uint64_t RamAvailable = 0;
  std::uint64_t SwapUsed = 0;
  std::uint64_t SwapTotal = 0;
  std::uint64_t SwapAvailable = 0;
  float CpuTemperature = 0;  // degrees Celsius
  std::vector<CpuDataPoint> Cpus;
  std::vector<DiskDataPoint> Disks;
  std::vector<BlockDeviceDataPoint> BlockDevices;
};
constexpr auto FieldsOf(const DataPoint* /*record*/) {
  return std::tuple{util::JsonField("timestamp", &DataPoint::Timestamp),
                    util::JsonField("serverId", &DataPoint::ServerId),
                    util::JsonField("ramUsed", &DataPoint::RamUsed),
                    util::JsonField("ramTotal", &DataPoint::RamTotal),
                    util::JsonField("ramAvailable", &DataPoint::RamAvailable),
                    util::JsonField("swapUsed", &DataPoint::SwapUsed),
                    util::JsonField("swapTotal", &DataPoint::SwapTotal),
                    util::JsonField("swapAvailable", &DataPoint::SwapAvailable),
                    util::JsonField("cpuTemperature", &DataPoint::CpuTemperature),
                    util::JsonField("cpus", &DataPoint::Cpus),
                    util::JsonField("disks", &DataPoint::Disks),
                    util::JsonField("blockDevices", &DataPoint::BlockDevices)};
}

// The top-level answer ("systemInformation").
struct SystemInformation {
  std::string MachineId;
  std::string Hoster;
  std::string Hostname;
  std::uint64_t Ram = 0;     // bytes
  std::uint64_t Uptime = 0;  // seconds
  sysinfo::Cpu Cpu;
  OperatingSystem Os;
  std::vector<Interface> Interfaces;
  std::vector<Partition> Partitions;
  std::vector<BlockDevice> BlockDevices;
  sysinfo::DataPoint DataPoint;
};
constexpr auto FieldsOf(const SystemInformation* /*record*/) {
  return std::tuple{util::JsonField("machineId", &SystemInformation::MachineId),
                    util::JsonField("hoster", &SystemInformation::Hoster),
                    util::JsonField("hostname", &SystemInformation::Hostname),
                    util::JsonField("ram", &SystemInformation::Ram),
                    util::JsonField("uptime", &SystemInformation::Uptime),
                    util::JsonField("cpu", &SystemInformation::Cpu),
                    util::JsonField("os", &SystemInformation::Os),
                    util::JsonField("interfaces", &SystemInformation::Interfaces),
                    util::JsonField("partitions", &SystemInformation::Partitions),
                    util::JsonField("blockDevices", &SystemInformation::BlockDevices),
                    util::JsonField("dataPoint", &SystemInformation::DataPoint)};
}

// ---- conversion into stored records ----
// Members of the same JSON key are copied one to one (util::CopyFieldsByKey), then the record's
// link to its server (or data point, or processor) is set; no unit is converted. The ids that the
// database generates are filled in by the caller or the store.

database::Cpu ToDbCpu(const Cpu& cpu, const std::string& machine_id);
database::CpuCore ToDbCpuCore(const CpuCore& core, std::int64_t cpu_id);
database::OperatingSystem ToDbOperatingSystem(const OperatingSystem& os, const std::string& machine_id);
// server_id is the machine id of the stored server record that is refreshed.
database::Interface ToDbInterface(const Interface& iface, const std::string& server_id);
// One address per text, in order; IsV6 exactly when the text contains ':'.
std::vector<database::Address> GetAddresses(const Interface& iface, std::int64_t interface_id);
// True when text is an address that the database reads as its inet type: an IPv4 address in
// dotted decimal or an IPv6 address without a zone, optionally followed by a prefix length of
// at most 32 or 128 ("10.0.0.5/24", "fe80::1/64"). The server's details sort addresses as inet.
bool IsInetAddress(std::string_view text);
database::Partition ToDbPartition(const Partition& partition, const std::string& machine_id);
database::BlockDevice ToDbBlockDevice(const BlockDevice& device, const std::string& machine_id);
// data_point_id is a fresh UUID chosen by the caller. The stored time is the agent's, or now
// (the server's) when the agent's is more than a day off it: a wrong or hostile clock puts its
// points into the chart's window, not into the far past or future that no day table holds.
database::DataPoint ToDbDataPoint(const DataPoint& point, const std::string& data_point_id,
                                  const std::string& machine_id, util::TimePoint now);
// The values of the stored data point point, with its id and time.
database::CpuDataPoint ToDbCpuDataPoint(const CpuDataPoint& cpu, const database::DataPoint& point);
database::DiskDataPoint ToDbDiskDataPoint(const DiskDataPoint& disk, const database::DataPoint& point);
database::BlockDeviceDataPoint ToDbBlockDeviceDataPoint(const BlockDeviceDataPoint& device,
                                                        const database::DataPoint& point);

}  // namespace orlane::background::sysinfo
