#pragma once
// The operators' handlers for a managed server's systemd units: the unit list, the five unit
// actions, the journal of a unit once, and the journal followed live as Server-Sent Events.
// All run behind WithServer.
//
// {unitName} must be a name systemd could hold: 1 to 255 characters from letters, digits and
// ":", "-", "_", ".", "@", "\". Any other name is refused with 400 {"message":"Invalid unit
// name"} before the agent is asked.

#include <string_view>

#include "api/common/context.h"
#include "http/router.h"

namespace orlane::api::ui {

bool IsValidUnitName(std::string_view name);

// GET .../systemctl: 200 with the agent's unit list; 500 "Failed to list units".
http::Handler getUnits(common::Services services);
// PUT .../systemctl/{unitName}/start (stop, restart, enable, disable): 204; 500 "Failed to start
// unit" ("Failed to stop unit", "Failed to restart unit", "Failed to enable unit", "Failed to
// disable unit").
http::Handler startUnit(common::Services services);
http::Handler stopUnit(common::Services services);
http::Handler restartUnit(common::Services services);
http::Handler enableUnit(common::Services services);
http::Handler disableUnit(common::Services services);
// GET .../systemctl/{unitName}/logs: 200 with the unit's journal entries; 500 "Failed to fetch
// logs".
http::Handler getUnitLogs(common::Services services);
// GET /api/streaming/server/{machineId}/systemctl/{unitName}/logs: the followed journal as
// "text/event-stream": status 200 and the head at once, then one "data: <entry as JSON>\n\n"
// event per journal line, each flushed at once. The answer lasts as long as the agent's stream;
// when the client goes away the agent connection is closed at once, and the handler returns
// only after the stream's tasks have ended. A stream that ends before any line is an empty 200
// answer.
http::Handler streamLogs(common::Services services);

}  // namespace orlane::api::ui
