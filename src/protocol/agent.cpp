#include "protocol/agent.h"

namespace orlane::protocol {

AgentEndpoint EndpointOf(const database::Server& server) {
  return AgentEndpoint{server.CommunicationHost, server.CommunicationPort, server.CommunicationToken};
}

asio::awaitable<void> ApplyOnlineRule(database::pg::Queryable& db, const database::Server& server,
                                      const util::Error& error) {
  util::Status ignored = co_await database::SetOnline(db, server.MachineId, !error.IsNetwork());
  (void)ignored;
}

}  // namespace orlane::protocol
