/*
 * Sends a reboot or shutdown command to a server's agent and, once the agent answers with the
 * success status, records the server as offline. Both public functions use one helper and differ
 * only in action and texts. A failed request returns the client's error and any other status
 * returns a fixed text; neither path changes the online state here.
 */
#include "protocol/systemmanagement.h"

#include <boost/json/value.hpp>

#include "logging/log.h"
#include "protocol/agent.h"
#include "protocol/client.h"
#include "protocol/commands.h"

namespace orlane::protocol {

namespace {

asio::awaitable<util::Status> SendPowerCommand(database::pg::Queryable& db, const database::Server& server,
                                               std::string_view action, std::string_view log_message,
                                               std::string_view error_text) {
  Client<boost::json::value> client(EndpointOf(server));
  auto response = co_await client.SendRequest(MakeRequest(CommandSystemManagement, action, VersionV2));
  if (!response) {
    logging::Error(log_message, {{"server", server.Hostname}, {"error", response.error()}});
    co_return response.error();
  }
  // Having a response is not enough: it can carry another status, which must not mark the server
  // offline.
  if (response->StatusCode != StatusCodeSuccess) {
    logging::Error(log_message, {{"server", server.Hostname}, {"status", response->StatusCode}});
    co_return util::Error(std::string(error_text));
  }
  // The agent has already accepted the command, so a failed database write is not reported as a
  // failed reboot or shutdown.
  util::Status ignored = co_await database::SetOnline(db, server.MachineId, false);
  (void)ignored;
  co_return util::Status();
}

}  // namespace

asio::awaitable<util::Status> RebootServer(database::pg::Queryable& db, const database::Server& server) {
  co_return co_await SendPowerCommand(db, server, ActionReboot, "Failed to reboot server", "failed to reboot server");
}

asio::awaitable<util::Status> ShutdownServer(database::pg::Queryable& db, const database::Server& server) {
  co_return co_await SendPowerCommand(db, server, ActionShutdown, "Failed to shutdown server",
                                      "failed to shutdown server");
}

}  // namespace orlane::protocol
