#include "background/sysinfo_payload.h"

#include <arpa/inet.h>

namespace orlane::background::sysinfo {

void WriteJson(util::JsonWriter& w, const CpuCore& v) {
  w.BeginObject().Field("clockSpeed", v.ClockSpeed).Field("id", v.Id).EndObject();
}
util::Status ReadJson(const boost::json::value& json, CpuCore& v) {
  return util::JsonObjectReader(json).Field("clockSpeed", v.ClockSpeed).Field("id", v.Id).Finish();
}

void WriteJson(util::JsonWriter& w, const Cpu& v) {
  w.BeginObject()
      .Field("vendor", v.Vendor)
      .Field("model", v.Model)
      .Field("architecture", v.Architecture)
      .Field("coreCount", v.CoreCount)
      .Field("cores", v.Cores)
      .EndObject();
}
util::Status ReadJson(const boost::json::value& json, Cpu& v) {
  return util::JsonObjectReader(json)
      .Field("vendor", v.Vendor)
      .Field("model", v.Model)
      .Field("architecture", v.Architecture)
      .Field("coreCount", v.CoreCount)
      .Field("cores", v.Cores)
      .Finish();
}

void WriteJson(util::JsonWriter& w, const OperatingSystem& v) {
  w.BeginObject().Field("version", v.Version).Field("name", v.Name).EndObject();
}
util::Status ReadJson(const boost::json::value& json, OperatingSystem& v) {
  return util::JsonObjectReader(json).Field("version", v.Version).Field("name", v.Name).Finish();
}

void WriteJson(util::JsonWriter& w, const Interface& v) {
  w.BeginObject().Field("addresses", v.Addresses).Field("mac", v.Mac).Field("name", v.Name).EndObject();
}
util::Status ReadJson(const boost::json::value& json, Interface& v) {
  return util::JsonObjectReader(json)
      .Field("addresses", v.Addresses)
      .Field("mac", v.Mac)
      .Field("name", v.Name)
      .Finish();
}

void WriteJson(util::JsonWriter& w, const Partition& v) {
  w.BeginObject()
      .Field("name", v.Name)
      .Field("size", v.Size)
      .Field("fileSystem", v.FileSystem)
      .Field("mountpoint", v.Mountpoint)
      .EndObject();
}
util::Status ReadJson(const boost::json::value& json, Partition& v) {
  return util::JsonObjectReader(json)
      .Field("name", v.Name)
      .Field("size", v.Size)
      .Field("fileSystem", v.FileSystem)
      .Field("mountpoint", v.Mountpoint)
      .Finish();
}

void WriteJson(util::JsonWriter& w, const BlockDevice& v) {
  w.BeginObject()
      .Field("name", v.Name)
      .Field("family", v.Family)
      .Field("serialNumber", v.SerialNumber)
      .Field("model", v.Model)
      .Field("smartStatus", v.SmartStatus)
      .Field("rotationPerMinute", v.RotationPerMinute)
      .Field("capacity", v.Capacity)
      .Field("driveType", v.DriveType)
      .Field("warningTemperature", v.WarningTemperature)
      .Field("criticalTemperature", v.CriticalTemperature)
      .EndObject();
}
util::Status ReadJson(const boost::json::value& json, BlockDevice& v) {
  return util::JsonObjectReader(json)
      .Field("name", v.Name)
      .Field("family", v.Family)
      .Field("serialNumber", v.SerialNumber)
      .Field("model", v.Model)
      .Field("smartStatus", v.SmartStatus)
      .Field("rotationPerMinute", v.RotationPerMinute)
      .Field("capacity", v.Capacity)
      .Field("driveType", v.DriveType)
      .Field("warningTemperature", v.WarningTemperature)
      .Field("criticalTemperature", v.CriticalTemperature)
      .Finish();
}

void WriteJson(util::JsonWriter& w, const CpuDataPoint& v) {
  w.BeginObject().Field("usage", v.Usage).Field("id", v.Id).EndObject();
}
util::Status ReadJson(const boost::json::value& json, CpuDataPoint& v) {
  return util::JsonObjectReader(json).Field("usage", v.Usage).Field("id", v.Id).Finish();
}

void WriteJson(util::JsonWriter& w, const DiskDataPoint& v) {
  w.BeginObject()
      .Field("available", v.Available)
      .Field("total", v.Total)
      .Field("used", v.Used)
      .Field("partition", v.Partition)
      .EndObject();
}
util::Status ReadJson(const boost::json::value& json, DiskDataPoint& v) {
  return util::JsonObjectReader(json)
      .Field("available", v.Available)
      .Field("total", v.Total)
      .Field("used", v.Used)
      .Field("partition", v.Partition)
      .Finish();
}

void WriteJson(util::JsonWriter& w, const BlockDeviceDataPoint& v) {
  w.BeginObject()
      .Field("device", v.Device)
      .Field("temperature", v.Temperature)
      .Field("powerOnTime", v.PowerOnTime)
      .Field("powerCycleCount", v.PowerCycleCount)
      .EndObject();
}
util::Status ReadJson(const boost::json::value& json, BlockDeviceDataPoint& v) {
  return util::JsonObjectReader(json)
      .Field("device", v.Device)
      .Field("temperature", v.Temperature)
      .Field("powerOnTime", v.PowerOnTime)
      .Field("powerCycleCount", v.PowerCycleCount)
      .Finish();
}

void WriteJson(util::JsonWriter& w, const DataPoint& v) {
  w.BeginObject()
      .Field("timestamp", v.Timestamp)
      .Field("serverId", v.ServerId)
      .Field("ramUsed", v.RamUsed)
      .Field("ramTotal", v.RamTotal)
      .Field("ramAvailable", v.RamAvailable)
      .Field("swapUsed", v.SwapUsed)
      .Field("swapTotal", v.SwapTotal)
      .Field("swapAvailable", v.SwapAvailable)
      .Field("cpuTemperature", v.CpuTemperature)
      .Field("cpus", v.Cpus)
      .Field("disks", v.Disks)
      .Field("blockDevices", v.BlockDevices)
      .EndObject();
}
util::Status ReadJson(const boost::json::value& json, DataPoint& v) {
  return util::JsonObjectReader(json)
      .Field("timestamp", v.Timestamp)
      .Field("serverId", v.ServerId)
      .Field("ramUsed", v.RamUsed)
      .Field("ramTotal", v.RamTotal)
      .Field("ramAvailable", v.RamAvailable)
      .Field("swapUsed", v.SwapUsed)
      .Field("swapTotal", v.SwapTotal)
      .Field("swapAvailable", v.SwapAvailable)
      .Field("cpuTemperature", v.CpuTemperature)
      .Field("cpus", v.Cpus)
      .Field("disks", v.Disks)
      .Field("blockDevices", v.BlockDevices)
      .Finish();
}

void WriteJson(util::JsonWriter& w, const SystemInformation& v) {
  w.BeginObject()
      .Field("machineId", v.MachineId)
      .Field("hoster", v.Hoster)
      .Field("hostname", v.Hostname)
      .Field("ram", v.Ram)
      .Field("uptime", v.Uptime)
      .Field("cpu", v.Cpu)
      .Field("os", v.Os)
      .Field("interfaces", v.Interfaces)
      .Field("partitions", v.Partitions)
      .Field("blockDevices", v.BlockDevices)
      .Field("dataPoint", v.DataPoint)
      .EndObject();
}
util::Status ReadJson(const boost::json::value& json, SystemInformation& v) {
  return util::JsonObjectReader(json)
      .Field("machineId", v.MachineId)
      .Field("hoster", v.Hoster)
      .Field("hostname", v.Hostname)
      .Field("ram", v.Ram)
      .Field("uptime", v.Uptime)
      .Field("cpu", v.Cpu)
      .Field("os", v.Os)
      .Field("interfaces", v.Interfaces)
      .Field("partitions", v.Partitions)
      .Field("blockDevices", v.BlockDevices)
      .Field("dataPoint", v.DataPoint)
      .Finish();
}

database::Cpu ToDbCpu(const Cpu& cpu, const std::string& machine_id) {
  database::Cpu out;
  out.Vendor = cpu.Vendor;
  out.Model = cpu.Model;
  out.Architecture = cpu.Architecture;
  out.CoreCount = cpu.CoreCount;
  out.ServerId = machine_id;
  return out;
}

database::CpuCore ToDbCpuCore(const CpuCore& core, std::int64_t cpu_id) {
  database::CpuCore out;
  out.ClockSpeed = core.ClockSpeed;
  out.Name = core.Id;
  out.CpuId = cpu_id;
  return out;
}

database::OperatingSystem ToDbOperatingSystem(const OperatingSystem& os, const std::string& machine_id) {
  database::OperatingSystem out;
  out.Version = os.Version;
  out.Name = os.Name;
  out.ServerId = machine_id;
  return out;
}

database::Interface ToDbInterface(const Interface& iface, const std::string& server_id) {
  database::Interface out;
  out.Mac = iface.Mac;
  out.Name = iface.Name;
  out.ServerId = server_id;
  return out;
}

std::vector<database::Address> GetAddresses(const Interface& iface, std::int64_t interface_id) {
  std::vector<database::Address> out;
  out.reserve(iface.Addresses.size());
  for (const std::string& text : iface.Addresses) {
    database::Address address;
    address.Address = text;
    address.IsV6 = text.find(':') != std::string::npos;
    address.InterfaceId = interface_id;
    out.push_back(std::move(address));
  }
  return out;
}

bool IsInetAddress(std::string_view text) {
  // "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255/128", the longest one.
  constexpr std::size_t kLongest = 49;
  if (text.size() > kLongest) return false;
  const std::size_t slash = text.find('/');
  const std::string address(text.substr(0, slash));
  const bool v6 = address.find(':') != std::string::npos;
  unsigned char bytes[16];
  if (::inet_pton(v6 ? AF_INET6 : AF_INET, address.c_str(), bytes) != 1) return false;
  if (slash == std::string_view::npos) return true;
  const std::string_view prefix = text.substr(slash + 1);
  if (prefix.empty() || prefix.size() > 3 || (prefix.size() > 1 && prefix.front() == '0')) return false;
  unsigned bits = 0;
  for (char c : prefix) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + static_cast<unsigned>(c - '0');
  }
  return bits <= (v6 ? 128u : 32u);
}

database::Partition ToDbPartition(const Partition& partition, const std::string& machine_id) {
  database::Partition out;
  out.Name = partition.Name;
  out.Size = partition.Size;
  out.FileSystem = partition.FileSystem;
  out.Mountpoint = partition.Mountpoint;
  out.ServerId = machine_id;
  return out;
}

database::BlockDevice ToDbBlockDevice(const BlockDevice& device, const std::string& machine_id) {
  database::BlockDevice out;
  out.ServerId = machine_id;
  out.Name = device.Name;
  out.Family = device.Family;
  out.SerialNumber = device.SerialNumber;
  out.Model = device.Model;
  out.SmartStatus = device.SmartStatus;
  out.RotationPerMinute = device.RotationPerMinute;
  out.Capacity = device.Capacity;
  out.DriveType = device.DriveType;
  out.WarningTemperature = device.WarningTemperature;
  out.CriticalTemperature = device.CriticalTemperature;
  return out;
}

database::DataPoint ToDbDataPoint(const DataPoint& point, const std::string& data_point_id,
                                  const std::string& machine_id) {
  database::DataPoint out;
  out.Id = data_point_id;
  out.Timestamp = point.Timestamp;
  out.ServerId = machine_id;
  out.RamUsed = point.RamUsed;
  out.RamTotal = point.RamTotal;
  out.RamAvailable = point.RamAvailable;
  out.SwapUsed = point.SwapUsed;
  out.SwapTotal = point.SwapTotal;
  out.SwapAvailable = point.SwapAvailable;
  out.CpuTemperature = point.CpuTemperature;
  return out;
}

database::CpuDataPoint ToDbCpuDataPoint(const CpuDataPoint& cpu, const std::string& data_point_id) {
  database::CpuDataPoint out;
  out.Usage = cpu.Usage;
  out.CpuId = cpu.Id;
  out.DataPointId = data_point_id;
  return out;
}

database::DiskDataPoint ToDbDiskDataPoint(const DiskDataPoint& disk, const std::string& data_point_id) {
  database::DiskDataPoint out;
  out.Available = disk.Available;
  out.Total = disk.Total;
  out.Used = disk.Used;
  out.Partition = disk.Partition;
  out.DataPointId = data_point_id;
  return out;
}

database::BlockDeviceDataPoint ToDbBlockDeviceDataPoint(const BlockDeviceDataPoint& device,
                                                        const std::string& data_point_id) {
  database::BlockDeviceDataPoint out;
  out.Device = device.Device;
  out.Temperature = device.Temperature;
  out.PowerOnTime = device.PowerOnTime;
  out.PowerCycleCount = device.PowerCycleCount;
  out.DataPointId = data_point_id;
  return out;
}

}  // namespace orlane::background::sysinfo
