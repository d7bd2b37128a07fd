#pragma once
// The records that travel in quillet request and answer bodies besides the system information
// and the package list: systemd units, journal lines, the journal request and the streamed
// output lines of package transactions.
//
// Each record describes its fields once (util/fields.h), in the order of their JSON; the writer
// and the reader follow.

#include <cstdint>
#include <string>
#include <tuple>

#include "util/fields.h"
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
constexpr auto FieldsOf(const SystemdUnit* /*record*/) {
  return std::tuple{util::JsonField("name", &SystemdUnit::Name),
                    util::JsonField("description", &SystemdUnit::Description),
                    util::JsonField("type", &SystemdUnit::Type), util::JsonField("running", &SystemdUnit::Running),
                    util::JsonField("enabled", &SystemdUnit::Enabled)};
}

// One journal line of a unit; the time as RFC 3339 text.
struct JournalEntry {
  util::TimePoint Timestamp;
  std::int64_t Priority = 0;  // syslog priority
  std::string Message;
};
constexpr auto FieldsOf(const JournalEntry* /*record*/) {
  return std::tuple{util::JsonField("timestamp", &JournalEntry::Timestamp),
                    util::JsonField("priority", &JournalEntry::Priority),
                    util::JsonField("message", &JournalEntry::Message)};
}

// The body of SYSTEMCTL LOGS: whether to follow the journal, and the unit.
struct JournalRequest {
  bool Stream = false;
  std::string Unit;
};
constexpr auto FieldsOf(const JournalRequest* /*record*/) {
  return std::tuple{util::JsonField("stream", &JournalRequest::Stream), util::JsonField("unit", &JournalRequest::Unit)};
}

// One output line of a package transaction.
struct StreamedLogMessage {
  util::TimePoint Timestamp;
  std::string Message;
};
constexpr auto FieldsOf(const StreamedLogMessage* /*record*/) {
  return std::tuple{util::JsonField("timestamp", &StreamedLogMessage::Timestamp),
                    util::JsonField("message", &StreamedLogMessage::Message)};
}

}  // namespace orlane::protocol
