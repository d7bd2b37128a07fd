// The system information payload conversion: an agent's SYSINFO answer body decoded, converted
// into the stored records and into the statements of a refresh, as the refresh does it.
//
// Besides not crashing: the decoded payload reads back from its JSON form unchanged (numbers to
// the last places the reader gets right); every list
// that travels to the database as a JSON parameter is valid JSON with one element per row and
// the texts as they came (names, addresses); an address is IPv6 exactly when it holds a colon.

#include <boost/json/value.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "background/sysinfo_payload.h"
#include "database/refresh.h"
#include "fuzz_check.h"
#include "util/json.h"

namespace {

using namespace orlane;
namespace sysinfo = background::sysinfo;
namespace refresh = database::refresh;

const std::string kMachineId = "5f0c3a52d1e84e0b9a6c0d7e1f2a3b4c";
const std::string kDataPointId = "0b9f2c4e-6a1d-4c3b-8e5f-7a9d1c2b3e4f";

// Equal, except that floating-point numbers may differ in their last places: Boost.JSON 1.81
// reads some decimal numbers one unit off ("2.4e+92" as 2.4000000000000003e+92).
bool SameJson(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_double() && b.is_double()) {
    const double scale = std::max(std::fabs(a.get_double()), std::fabs(b.get_double()));
    return std::fabs(a.get_double() - b.get_double()) <= scale * 1e-12;
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto& x = a.get_array();
    const auto& y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!SameJson(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const auto& x = a.get_object();
    const auto& y = b.get_object();
    if (x.size() != y.size()) return false;
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
      if (i->key() != j->key() || !SameJson(i->value(), j->value())) return false;
    }
    return true;
  }
  return a == b;
}

// The JSON array of a list statement (its one parameter), parsed.
boost::json::array ListParameter(const database::pg::Statement& statement, std::size_t rows) {
  FUZZ_CHECK(statement.params.size() == 1 && statement.params[0].has_value());
  util::Result<boost::json::value> parsed = util::ParseJsonText(*statement.params[0]);
  FUZZ_CHECK(parsed.ok() && parsed->is_array() && parsed->as_array().size() == rows);
  return parsed->as_array();
}

std::string_view Text(const boost::json::value& object, std::string_view key) {
  const boost::json::value* member = object.as_object().if_contains(key);
  FUZZ_CHECK(member != nullptr && member->is_string());
  return member->as_string();
}

void ConvertInterfaces(const std::vector<sysinfo::Interface>& payload) {
  if (payload.empty()) return;
  std::vector<database::Interface> rows;
  for (const sysinfo::Interface& iface : payload) {
    database::Interface row = sysinfo::ToDbInterface(iface, kMachineId);
    row.Addresses = sysinfo::GetAddresses(iface, 0);
    FUZZ_CHECK(row.Addresses.size() == iface.Addresses.size());
    for (const database::Address& address : row.Addresses) {
      FUZZ_CHECK(address.IsV6 == (address.Address.find(':') != std::string::npos));
    }
    rows.push_back(std::move(row));
  }
  boost::json::array sent = ListParameter(refresh::InsertInterfaces(rows), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    FUZZ_CHECK(Text(sent[i], "name") == rows[i].Name && Text(sent[i], "mac") == rows[i].Mac);
    const boost::json::value& addresses = sent[i].as_object().at("addresses");
    FUZZ_CHECK(addresses.is_array() && addresses.as_array().size() == rows[i].Addresses.size());
    for (std::size_t a = 0; a < rows[i].Addresses.size(); ++a) {
      FUZZ_CHECK(Text(addresses.as_array()[a], "address") == rows[i].Addresses[a].Address);
    }
  }
}

void ConvertInventory(const sysinfo::SystemInformation& info) {
  (void)refresh::UpdateServerData(kMachineId, info.Hostname, info.Ram, info.Uptime);
  ConvertInterfaces(info.Interfaces);
  (void)refresh::InsertOperatingSystem(sysinfo::ToDbOperatingSystem(info.Os, kMachineId));
  if (!info.Partitions.empty()) {
    std::vector<database::Partition> rows;
    for (const auto& partition : info.Partitions) rows.push_back(sysinfo::ToDbPartition(partition, kMachineId));
    boost::json::array sent = ListParameter(refresh::InsertPartitions(rows), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) FUZZ_CHECK(Text(sent[i], "name") == rows[i].Name);
  }
  if (!info.BlockDevices.empty()) {
    std::vector<database::BlockDevice> rows;
    for (const auto& device : info.BlockDevices) rows.push_back(sysinfo::ToDbBlockDevice(device, kMachineId));
    boost::json::array sent = ListParameter(refresh::InsertBlockDevices(rows), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) FUZZ_CHECK(Text(sent[i], "name") == rows[i].Name);
  }
  (void)refresh::InsertCpu(sysinfo::ToDbCpu(info.Cpu, kMachineId));
  if (!info.Cpu.Cores.empty()) {
    std::vector<database::CpuCore> rows;
    for (const auto& core : info.Cpu.Cores) rows.push_back(sysinfo::ToDbCpuCore(core, 0));
    boost::json::array sent = ListParameter(refresh::InsertCoresOfLastCpu(rows), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) FUZZ_CHECK(Text(sent[i], "name") == rows[i].Name);
  }
}

void ConvertDataPoint(const sysinfo::DataPoint& point) {
  const database::DataPoint stored =
      sysinfo::ToDbDataPoint(point, kDataPointId, kMachineId, std::chrono::system_clock::now());
  (void)refresh::InsertDataPoint(stored);
  for (const auto& cpu : point.Cpus) (void)refresh::InsertCpuDataPoint(sysinfo::ToDbCpuDataPoint(cpu, stored));
  for (const auto& disk : point.Disks) (void)refresh::InsertDiskDataPoint(sysinfo::ToDbDiskDataPoint(disk, stored));
  for (const auto& device : point.BlockDevices) {
    (void)refresh::InsertBlockDeviceDataPoint(sysinfo::ToDbBlockDeviceDataPoint(device, stored));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  util::Result<sysinfo::SystemInformation> info = util::ParseJson<sysinfo::SystemInformation>(body);
  if (!info) return 0;

  const std::string written = util::ToJson(*info);
  util::Result<sysinfo::SystemInformation> again = util::ParseJson<sysinfo::SystemInformation>(written);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(SameJson(*util::ParseJsonText(written), *util::ParseJsonText(util::ToJson(*again))));

  ConvertInventory(*info);
  ConvertDataPoint(info->DataPoint);
  return 0;
}
