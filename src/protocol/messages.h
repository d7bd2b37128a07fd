#pragma once
// The records that travel in quillet request and answer bodies besides the system information
// and the package list: systemd units, journal lines, the journal request and the streamed
// output lines of package transactions.

#include <cstdint>
#include <string>

#include "util/json.h"
#include "util/time.h"

namespace orlane::protocol {

// One systemd unit as the agent lists it.
struct SystemdUnit {
  std::string Name;
  std::string Description;
  std::string Type;
  bool Running = false;
  bool Enabled = false;
};
// {"name","description","type","running","enabled"}
void WriteJson(util::JsonWriter& w, const SystemdUnit& unit);
util::Status ReadJson(const boost::json::value& json, SystemdUnit& unit);

// One journal line of a unit.
struct JournalEntry {
  util::TimePoint Timestamp;
  std::int64_t Priority = 0;  // syslog priority
  std::string Message;
};
// {"timestamp","priority","message"}; the time as RFC 3339 text.
void WriteJson(util::JsonWriter& w, const JournalEntry& entry);
util::Status ReadJson(const boost::json::value& json, JournalEntry& entry);

// The body of SYSTEMCTL LOGS: whether to follow the journal, and the unit.
struct JournalRequest {
  bool Stream = false;
  std::string Unit;
};
// {"stream","unit"}, in that order.
void WriteJson(util::JsonWriter& w, const JournalRequest& request);
util::Status ReadJson(const boost::json::value& json, JournalRequest& request);

// One output line of a package transaction.
struct StreamedLogMessage {
  util::TimePoint Timestamp;
  std::string Message;
};
// {"timestamp","message"}
void WriteJson(util::JsonWriter& w, const StreamedLogMessage& message);
util::Status ReadJson(const boost::json::value& json, StreamedLogMessage& message);

}  // namespace orlane::protocol
