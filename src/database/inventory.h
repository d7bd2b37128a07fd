#pragma once
// A machine's inventory as the last system information refresh saw it: processors and cores,
// partitions, block devices, network interfaces with addresses and the operating system, in
// the tables `cpus`, `cpu_cores`, `partitions`, `block_devices`, `interfaces`, `addresses`
// and `operating_systems`, each row linked to its server (or interface, or processor).
//
// Every record describes its fields once (util/fields.h): its JSON and its columns follow. The
// JSON member order is the order of the fields; ids and links between rows are never part of
// the JSON. Every operation returns new records owned by the caller and the database error
// unchanged; all are safe to call from several coroutines at once.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "database/pg/queryable.h"
#include "util/fields.h"
#include "util/result.h"

namespace orlane::database {

namespace asio = boost::asio;

struct Server;

struct CpuCore {
  std::int64_t Id = 0;
  double ClockSpeed = 0;  // MHz
  std::string Name;
  std::int64_t CpuId = 0;
};
constexpr auto FieldsOf(const CpuCore* /*record*/) {
  return std::tuple{util::Field("", "id", &CpuCore::Id, util::FieldGenerated),
                    util::Field("clockSpeed", "clock_speed", &CpuCore::ClockSpeed),
                    util::Field("name", "name", &CpuCore::Name), util::Field("", "cpu_id", &CpuCore::CpuId)};
}

struct Cpu {
  std::int64_t Id = 0;
  std::string Vendor;
  std::string Model;
  std::string Architecture;
  std::int64_t CoreCount = 0;
  std::vector<CpuCore> Cores;
  std::string ServerId;
};
constexpr auto FieldsOf(const Cpu* /*record*/) {
  return std::tuple{util::Field("", "id", &Cpu::Id, util::FieldGenerated),
                    util::Field("vendor", "vendor", &Cpu::Vendor),
                    util::Field("model", "model", &Cpu::Model),
                    util::Field("architecture", "architecture", &Cpu::Architecture),
                    util::Field("coreCount", "core_count", &Cpu::CoreCount),
                    util::JsonField("cores", &Cpu::Cores),
                    util::Field("", "server_id", &Cpu::ServerId)};
}

struct Partition {
  std::int64_t Id = 0;
  std::string Name;
  std::int64_t Size = 0;  // bytes
  std::string FileSystem;
  std::string Mountpoint;
  std::string ServerId;
};
constexpr auto FieldsOf(const Partition* /*record*/) {
  return std::tuple{util::Field("", "id", &Partition::Id, util::FieldGenerated),
                    util::Field("name", "name", &Partition::Name),
                    util::Field("size", "size", &Partition::Size),
                    util::Field("fileSystem", "file_system", &Partition::FileSystem),
                    util::Field("mountpoint", "mount_point", &Partition::Mountpoint),
                    util::Field("", "server_id", &Partition::ServerId)};
}

struct BlockDevice {
  std::int64_t Id = 0;
  std::string ServerId;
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
// Absent optionals are null in JSON.
constexpr auto FieldsOf(const BlockDevice* /*record*/) {
  return std::tuple{util::Field("", "id", &BlockDevice::Id, util::FieldGenerated),
                    util::Field("", "server_id", &BlockDevice::ServerId),
                    util::Field("name", "name", &BlockDevice::Name),
                    util::Field("family", "family", &BlockDevice::Family),
                    util::Field("serialNumber", "serial_number", &BlockDevice::SerialNumber),
                    util::Field("model", "model", &BlockDevice::Model),
                    util::Field("smartStatus", "smart_status", &BlockDevice::SmartStatus),
                    util::Field("rotationPerMinute", "rotation_per_minute", &BlockDevice::RotationPerMinute),
                    util::Field("capacity", "capacity", &BlockDevice::Capacity),
                    util::Field("driveType", "drive_type", &BlockDevice::DriveType),
                    util::Field("warningTemperature", "warning_temperature", &BlockDevice::WarningTemperature),
                    util::Field("criticalTemperature", "critical_temperature", &BlockDevice::CriticalTemperature)};
}

// A block device with the largest power figures of its stored measurements.
struct BlockDeviceWithPower : BlockDevice {
  std::uint64_t PowerOnTime = 0;  // hours
  std::uint64_t PowerCycleCount = 0;
};
// The fields of BlockDevice, then the two aggregates (columns of the query, not of a table).
constexpr auto FieldsOf(const BlockDeviceWithPower* /*record*/) {
  return std::tuple_cat(
      FieldsOf(static_cast<const BlockDevice*>(nullptr)),
      std::tuple{util::Field("powerOnTime", "power_on_time", &BlockDeviceWithPower::PowerOnTime),
                 util::Field("powerCycleCount", "power_cycle_count", &BlockDeviceWithPower::PowerCycleCount)});
}

struct Address {
  std::int64_t Id = 0;
  std::string Address;
  bool IsV6 = false;
  std::int64_t InterfaceId = 0;
};
constexpr auto FieldsOf(const Address* /*record*/) {
  return std::tuple{util::Field("", "id", &Address::Id, util::FieldGenerated),
                    util::Field("address", "address", &Address::Address), util::Field("isV6", "is_v6", &Address::IsV6),
                    util::Field("", "interface_id", &Address::InterfaceId)};
}

struct Interface {
  std::int64_t Id = 0;
  std::vector<Address> Addresses;
  std::string Mac;
  std::string Name;
  std::string ServerId;
};
constexpr auto FieldsOf(const Interface* /*record*/) {
  return std::tuple{util::Field("", "id", &Interface::Id, util::FieldGenerated),
                    util::JsonField("addresses", &Interface::Addresses), util::Field("mac", "mac", &Interface::Mac),
                    util::Field("name", "name", &Interface::Name), util::Field("", "server_id", &Interface::ServerId)};
}

struct OperatingSystem {
  std::int64_t Id = 0;
  std::string Version;
  std::string Name;
  std::string ServerId;
};
constexpr auto FieldsOf(const OperatingSystem* /*record*/) {
  return std::tuple{util::Field("", "id", &OperatingSystem::Id, util::FieldGenerated),
                    util::Field("version", "version", &OperatingSystem::Version),
                    util::Field("name", "name", &OperatingSystem::Name),
                    util::Field("", "server_id", &OperatingSystem::ServerId)};
}

// The machine's inventory as one refresh reports it.
struct Inventory {
  std::vector<Interface> Interfaces;  // with their Addresses
  std::vector<OperatingSystem> OperatingSystems;
  std::vector<Partition> Partitions;
  std::vector<BlockDevice> BlockDevices;
  std::vector<Cpu> Cpus;  // with their Cores
};

// ---- reads ----

// Processors that have cores, each with its cores ordered by core id; no order of processors.
asio::awaitable<util::Result<std::vector<Cpu>>> GetServerCpu(pg::Queryable& db, const Server& server);

// Interfaces that have addresses, ordered by name, addresses in inet order (IPv4 before
// IPv6, numeric within a family).
asio::awaitable<util::Result<std::vector<Interface>>> GetNetworkInterfaces(pg::Queryable& db, const Server& server);

// Block devices with capacity > 0 that have measurements of this server, with the maximum
// power-on time and power-cycle count; no order.
asio::awaitable<util::Result<std::vector<BlockDeviceWithPower>>> GetBlockDevicesWithPower(pg::Queryable& db,
                                                                                          const Server& server);

// Exactly one block device of the machine with that name; none or several is an error.
asio::awaitable<util::Result<BlockDevice>> GetBlockDeviceByName(pg::Queryable& db, const std::string& machine_id,
                                                                const std::string& name);

// All partitions / block devices of the machine, in storage order.
asio::awaitable<util::Result<std::vector<Partition>>> GetPartitions(pg::Queryable& db, const std::string& machine_id);
asio::awaitable<util::Result<std::vector<BlockDevice>>> GetBlockDevices(pg::Queryable& db,
                                                                        const std::string& machine_id);

// Exactly one operating system row of the machine; none or several is an error.
asio::awaitable<util::Result<OperatingSystem>> GetOperatingSystem(pg::Queryable& db, const std::string& machine_id);

// ---- writes ----

// Deletes the machine's interfaces, operating systems, partitions, block devices and
// processors (addresses and cores go with them) and inserts the given ones. Generated ids
// are written back into inventory (interfaces before their addresses, processors before
// their cores). Run it inside the refresh's transaction.
asio::awaitable<util::Status> ReplaceInventory(pg::Queryable& db, const std::string& machine_id, Inventory& inventory);

}  // namespace orlane::database
