#include "protocol/agent.h"

namespace orlane::protocol {

AgentEndpoint EndpointOf(const database::Server& server) {
  // Start-up has checked the settings; should they have changed since, the defaults apply.
  util::Result<AgentLimits> limits = AgentLimitsFromEnvironment();
  return AgentEndpoint{server.CommunicationHost, server.CommunicationPort, server.CommunicationToken,
                       limits ? *limits : AgentLimits{}};
}

asio::awaitable<void> ApplyOnlineRule(database::pg::Queryable& db, const database::Server& server,
                                      const util::Error& error) {
  util::Status ignored = co_await database::SetOnline(db, server.MachineId, !error.IsNetwork());
  (void)ignored;
}

}  // namespace orlane::protocol
