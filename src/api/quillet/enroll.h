#pragma once
// Enrolment of a new machine by its agent: the server row is inserted, the agent is asked for
// its system information at once (the row is removed again when it does not answer), and its
// packages are fetched and, since a new server has automatic updates on, updated, all before
// the answer.

#include <cstdint>
#include <string>
#include <tuple>

#include "api/common/context.h"
#include "http/router.h"
#include "util/fields.h"
#include "util/json.h"

namespace orlane::api::quillet {

// The body of an enrolment request.
struct enrollment {
  std::string MachineId;
  std::string Hoster;
  std::string CommunicationToken;  // secret, never logged or answered
  std::string QuilletHost;
  std::uint16_t QuilletPort = 0;
};
constexpr auto FieldsOf(const enrollment* /*record*/) {
  return std::tuple{util::JsonField("machineId", &enrollment::MachineId),
                    util::JsonField("hoster", &enrollment::Hoster),
                    util::JsonField("communicationToken", &enrollment::CommunicationToken),
                    util::JsonField("quilletHost", &enrollment::QuilletHost),
                    util::JsonField("quilletPort", &enrollment::QuilletPort)};
}

// POST /api/server/enroll. Answers:
//   400 text/plain: the decoder's message (bad JSON, a port outside 0-65535, a wrong type), the
//       first rule of CheckEnrollment the body breaks, or, when QUILLET_ALLOWED_NETWORKS is set,
//       "quilletHost is outside QUILLET_ALLOWED_NETWORKS" (a host name is resolved for this);
//   500 text/plain: the database's message when the row cannot be inserted (machine id, host
//       or token taken; the existing server is left as it was);
//   500 empty: the agent delivered no system information (logged as "Failed to refresh sysinfo
//       for new server"; the row is deleted again);
//   200 empty: the new server cannot be loaded afterwards (logged as "Failed to fetch new server
//       details"; the server stays, its packages are left to the hourly refresh);
//   204: enrolled, refreshed, packages fetched and updated.
// The work runs to its end even when the agent hangs up before the answer.
http::Handler enrollServer(common::Services services);

}  // namespace orlane::api::quillet
