/*
 * Converts systemd units, journal entries, the journal request and streamed output lines to and
 * from JSON through chains of field calls. The writer and the reader of a record name the same
 * keys in the same order, and the record's FieldsOf in the header lists them too, so a renamed key
 * has to change in all three places. A reader fills the caller's record in place and reports
 * through the status that Finish() returns.
 */
#include "protocol/messages.h"

namespace orlane::protocol {

void WriteJson(util::JsonWriter& w, const SystemdUnit& unit) {
  w.BeginObject()
      .Field("name", unit.Name)
      .Field("description", unit.Description)
      .Field("type", unit.Type)
      .Field("running", unit.Running)
      .Field("enabled", unit.Enabled)
      .EndObject();
}

util::Status ReadJson(const boost::json::value& json, SystemdUnit& unit) {
  return util::JsonObjectReader(json)
      .Field("name", unit.Name)
      .Field("description", unit.Description)
      .Field("type", unit.Type)
      .Field("running", unit.Running)
      .Field("enabled", unit.Enabled)
      .Finish();
}

void WriteJson(util::JsonWriter& w, const JournalEntry& entry) {
  w.BeginObject()
      .Field("timestamp", entry.Timestamp)
      .Field("priority", entry.Priority)
      .Field("message", entry.Message)
      .EndObject();
}

util::Status ReadJson(const boost::json::value& json, JournalEntry& entry) {
  return util::JsonObjectReader(json)
      .Field("timestamp", entry.Timestamp)
      .Field("priority", entry.Priority)
      .Field("message", entry.Message)
      .Finish();
}

// For a followed journal of nginx.service this writes an object whose "stream" is true and whose
// "unit" is "nginx.service"; a one-time read differs only in "stream" being false.
void WriteJson(util::JsonWriter& w, const JournalRequest& request) {
  w.BeginObject().Field("stream", request.Stream).Field("unit", request.Unit).EndObject();
}

util::Status ReadJson(const boost::json::value& json, JournalRequest& request) {
  return util::JsonObjectReader(json).Field("stream", request.Stream).Field("unit", request.Unit).Finish();
}

void WriteJson(util::JsonWriter& w, const StreamedLogMessage& message) {
  w.BeginObject().Field("timestamp", message.Timestamp).Field("message", message.Message).EndObject();
}

util::Status ReadJson(const boost::json::value& json, StreamedLogMessage& message) {
  return util::JsonObjectReader(json).Field("timestamp", message.Timestamp).Field("message", message.Message).Finish();
}

}  // namespace orlane::protocol
