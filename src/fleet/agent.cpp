#include "fleet/agent.h"

namespace orlane::fleet {

protocol::AgentEndpoint EndpointOf(const database::Server& server) {
  // Start-up has checked the settings; should they have changed since, the defaults apply.
  util::Result<protocol::AgentLimits> limits = protocol::AgentLimitsFromEnvironment();
  return protocol::AgentEndpoint{server.CommunicationHost, server.CommunicationPort, server.CommunicationToken,
                                 limits ? *limits : protocol::AgentLimits{}};
}

asio::awaitable<void> ApplyOnlineRule(database::pg::Queryable& db, const database::Server& server,
                                      const util::Error& error) {
  util::Status ignored = co_await database::SetOnline(db, server.MachineId, !error.IsNetwork());
  (void)ignored;
}

}  // namespace orlane::fleet
