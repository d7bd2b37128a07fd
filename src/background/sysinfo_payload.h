#pragma once
// The system information an agent sends in answer to SYSINFO LIST (under V3 and V2 alike), and
// its conversion into the stored inventory and measurement records.
//
// JSON input follows the system's rules: absent members keep their empty value, unknown members
// are ignored, keys match exactly or else without regard to case. WriteJson writes the members
// in the order below (the agent side uses it).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/datapoints.h"
#include "database/servers.h"
#include "util/json.h"
#include "util/time.h"

namespace orlane::background::sysinfo {

struct CpuCore {
  double ClockSpeed = 0;  // MHz
  std::string Id;         // the core's name
};

struct Cpu {
  std::string Vendor;
  std::string Model;
  std::string Architecture;
  std::int64_t CoreCount = 0;
  std::vector<CpuCore> Cores;
};

struct OperatingSystem {
  std::string Version;
  std::string Name;
};

// One network interface ("ifface" on the wire).
struct Interface {
  std::vector<std::string> Addresses;
  std::string Mac;
  std::string Name;
};

struct Partition {
  std::string Name;
  std::int64_t Size = 0;  // bytes
  std::string FileSystem;
  std::string Mountpoint;
};

struct BlockDevice {
  std::string Name;
  std::optional<std::string> Family;
  std::optional<std::string> SerialNumber;
  std::optional<std::string> Model;
  std::optional<bool> SmartStatus;
  std::optional<std::uint32_t> RotationPerMinute;
  std::uint64_t Capacity = 0;  // bytes
  std::optional<std::string> DriveType;
  std::optional<std::int64_t> WarningTemperature;   // thousandths of a degree Celsius
  std::optional<std::int64_t> CriticalTemperature;  // thousandths of a degree Celsius
};

struct CpuDataPoint {
  float Usage = 0;  // percent
  std::string Id;
};

struct DiskDataPoint {
  std::uint64_t Available = 0;
  std::uint64_t Total = 0;
  std::uint64_t Used = 0;
  std::string Partition;
};

struct BlockDeviceDataPoint {
  std::string Device;
  std::optional<std::int64_t> Temperature;  // thousandths of a degree Celsius
  std::uint64_t PowerOnTime = 0;            // hours
  std::uint64_t PowerCycleCount = 0;
};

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

// {"clockSpeed","id"}
void WriteJson(util::JsonWriter& w, const CpuCore& v);
util::Status ReadJson(const boost::json::value& json, CpuCore& v);
// {"vendor","model","architecture","coreCount","cores"}
void WriteJson(util::JsonWriter& w, const Cpu& v);
util::Status ReadJson(const boost::json::value& json, Cpu& v);
// {"version","name"}
void WriteJson(util::JsonWriter& w, const OperatingSystem& v);
util::Status ReadJson(const boost::json::value& json, OperatingSystem& v);
// {"addresses","mac","name"}
void WriteJson(util::JsonWriter& w, const Interface& v);
util::Status ReadJson(const boost::json::value& json, Interface& v);
// {"name","size","fileSystem","mountpoint"}
void WriteJson(util::JsonWriter& w, const Partition& v);
util::Status ReadJson(const boost::json::value& json, Partition& v);
// {"name","family","serialNumber","model","smartStatus","rotationPerMinute","capacity",
//  "driveType","warningTemperature","criticalTemperature"}; absent optionals as null.
void WriteJson(util::JsonWriter& w, const BlockDevice& v);
util::Status ReadJson(const boost::json::value& json, BlockDevice& v);
// {"usage","id"}
void WriteJson(util::JsonWriter& w, const CpuDataPoint& v);
util::Status ReadJson(const boost::json::value& json, CpuDataPoint& v);
// {"available","total","used","partition"}
void WriteJson(util::JsonWriter& w, const DiskDataPoint& v);
util::Status ReadJson(const boost::json::value& json, DiskDataPoint& v);
// {"device","temperature" (null when absent),"powerOnTime","powerCycleCount"}
void WriteJson(util::JsonWriter& w, const BlockDeviceDataPoint& v);
util::Status ReadJson(const boost::json::value& json, BlockDeviceDataPoint& v);
// {"timestamp","serverId","ramUsed","ramTotal","ramAvailable","swapUsed","swapTotal",
//  "swapAvailable","cpuTemperature","cpus","disks","blockDevices"}
void WriteJson(util::JsonWriter& w, const DataPoint& v);
util::Status ReadJson(const boost::json::value& json, DataPoint& v);
// {"machineId","hoster","hostname","ram","uptime","cpu","os","interfaces","partitions",
//  "blockDevices","dataPoint"}
void WriteJson(util::JsonWriter& w, const SystemInformation& v);
util::Status ReadJson(const boost::json::value& json, SystemInformation& v);

// ---- conversion into stored records ----
// Members are copied one to one; no unit is converted. The ids that the database generates
// (and the new data point's id) are filled in by the caller or the store.

database::Cpu ToDbCpu(const Cpu& cpu, const std::string& machine_id);
database::CpuCore ToDbCpuCore(const CpuCore& core, std::int64_t cpu_id);
database::OperatingSystem ToDbOperatingSystem(const OperatingSystem& os, const std::string& machine_id);
// serverId is the machine id of the stored server record that is refreshed.
database::Interface ToDbInterface(const Interface& iface, const std::string& server_id);
// One address per text, in order; IsV6 exactly when the text contains ':'.
std::vector<database::Address> GetAddresses(const Interface& iface, std::int64_t interface_id);
// True when text is an address that the database reads as its inet type: an IPv4 address in
// dotted decimal or an IPv6 address without a zone, optionally followed by a prefix length of
// at most 32 or 128 ("10.0.0.5/24", "fe80::1/64"). The server's details sort addresses as inet.
bool IsInetAddress(std::string_view text);
database::Partition ToDbPartition(const Partition& partition, const std::string& machine_id);
database::BlockDevice ToDbBlockDevice(const BlockDevice& device, const std::string& machine_id);
// dataPointId is a fresh UUID chosen by the caller.
database::DataPoint ToDbDataPoint(const DataPoint& point, const std::string& data_point_id,
                                  const std::string& machine_id);
database::CpuDataPoint ToDbCpuDataPoint(const CpuDataPoint& cpu, const std::string& data_point_id);
database::DiskDataPoint ToDbDiskDataPoint(const DiskDataPoint& disk, const std::string& data_point_id);
database::BlockDeviceDataPoint ToDbBlockDeviceDataPoint(const BlockDeviceDataPoint& device,
                                                        const std::string& data_point_id);

}  // namespace orlane::background::sysinfo
