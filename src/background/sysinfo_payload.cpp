/*
 * Turns the records decoded from an agent's answer into the rows that the refresh stores, and
 * tests whether an address text can be stored. The functions keep no state and do no database
 * work. Order matters for measurements: the data point is converted first, because its processor,
 * disk and block-device values take their id and time from that result.
 */
#include "background/sysinfo_payload.h"

#include <arpa/inet.h>

#include <chrono>

namespace orlane::background::sysinfo {

namespace {

// The stored record of an agent's record: the members of the same JSON key, and its link.
template <class Stored, class Payload, class Link>
Stored StoredRecord(const Payload& payload, Link Stored::*link, const Link& value) {
  auto stored = util::CopiedByKey<Stored>(payload);
  // Set after the copy, so the caller's link wins over a value the agent sent itself, such as a
  // data point's serverId.
  stored.*link = value;
  return stored;
}

}  // namespace

database::Cpu ToDbCpu(const Cpu& cpu, const std::string& machine_id) {
  return StoredRecord(cpu, &database::Cpu::ServerId, machine_id);
}

database::CpuCore ToDbCpuCore(const CpuCore& core, std::int64_t cpu_id) {
  database::CpuCore out;
  out.ClockSpeed = core.ClockSpeed;
  // The agent's Id becomes the stored Name, so this pair is assigned by hand.
  out.Name = core.Id;
  out.CpuId = cpu_id;
  return out;
}

database::OperatingSystem ToDbOperatingSystem(const OperatingSystem& os, const std::string& machine_id) {
  return StoredRecord(os, &database::OperatingSystem::ServerId, machine_id);
}

database::Interface ToDbInterface(const Interface& iface, const std::string& server_id) {
  return StoredRecord(iface, &database::Interface::ServerId, server_id);
}

std::vector<database::Address> GetAddresses(const Interface& iface, std::int64_t interface_id) {
  std::vector<database::Address> out;
  out.reserve(iface.Addresses.size());
  for (const std::string& text : iface.Addresses) {
    database::Address address;
    address.Address = text;
    // Nothing is validated here: "a:b" would be marked as IPv6. The refresh filters the result
    // with IsInetAddress afterwards.
    address.IsV6 = text.find(':') != std::string::npos;
    address.InterfaceId = interface_id;
    out.push_back(std::move(address));
  }
  return out;
}

bool IsInetAddress(std::string_view text) {
  // "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255/128", the longest one.
  constexpr std::size_t kLongest = 49;
  // Six groups of five characters, 15 for the dotted part and 4 for "/128" make 49; longer input
  // is refused before it is copied.
  if (text.size() > kLongest) return false;
  const std::size_t slash = text.find('/');
  // Without a slash the whole text is taken; the copy supplies the terminated string that
  // inet_pton needs.
  const std::string address(text.substr(0, slash));
  const bool v6 = address.find(':') != std::string::npos;
  unsigned char bytes[16];
  if (::inet_pton(v6 ? AF_INET6 : AF_INET, address.c_str(), bytes) != 1) return false;
  if (slash == std::string_view::npos) return true;
  const std::string_view prefix = text.substr(slash + 1);
  // Refuses "/" and "/024" but accepts "/0". At most three digits keep bits at 999 or below, so
  // the sum cannot overflow.
  if (prefix.empty() || prefix.size() > 3 || (prefix.size() > 1 && prefix.front() == '0')) return false;
  unsigned bits = 0;
  for (char c : prefix) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + static_cast<unsigned>(c - '0');
  }
  return bits <= (v6 ? 128u : 32u);
}

database::Partition ToDbPartition(const Partition& partition, const std::string& machine_id) {
  return StoredRecord(partition, &database::Partition::ServerId, machine_id);
}

database::BlockDevice ToDbBlockDevice(const BlockDevice& device, const std::string& machine_id) {
  // Both sides share one type, so a plain copy is enough and only the server link is replaced.
  database::BlockDevice stored = device;
  stored.ServerId = machine_id;
  return stored;
}

database::DataPoint ToDbDataPoint(const DataPoint& point, const std::string& data_point_id,
                                  const std::string& machine_id, util::TimePoint now) {
  constexpr std::chrono::hours kLargestClockOffset(24);
  auto stored = StoredRecord(point, &database::DataPoint::ServerId, machine_id);
  stored.Id = data_point_id;
  // Both comparisons are strict: a time exactly 24 hours off is kept, one slightly further is
  // replaced.
  if (point.Timestamp > now + kLargestClockOffset || point.Timestamp < now - kLargestClockOffset) {
    stored.Timestamp = now;
  }
  return stored;
}

database::CpuDataPoint ToDbCpuDataPoint(const CpuDataPoint& cpu, const database::DataPoint& point) {
  auto stored = StoredRecord(cpu, &database::CpuDataPoint::DataPointId, point.Id);
  // Taken from the stored point, so a replaced clock time reaches its values too.
  stored.Timestamp = point.Timestamp;
  return stored;
}

database::DiskDataPoint ToDbDiskDataPoint(const DiskDataPoint& disk, const database::DataPoint& point) {
  auto stored = StoredRecord(disk, &database::DiskDataPoint::DataPointId, point.Id);
  stored.Timestamp = point.Timestamp;
  return stored;
}

database::BlockDeviceDataPoint ToDbBlockDeviceDataPoint(const BlockDeviceDataPoint& device,
                                                        const database::DataPoint& point) {
  auto stored = StoredRecord(device, &database::BlockDeviceDataPoint::DataPointId, point.Id);
  stored.Timestamp = point.Timestamp;
  return stored;
}

}  // namespace orlane::background::sysinfo
