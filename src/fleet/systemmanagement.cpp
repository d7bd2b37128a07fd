#include "fleet/systemmanagement.h"

#include <boost/json/value.hpp>

#include "fleet/agent.h"
#include "logging/log.h"
#include "protocol/client.h"
#include "protocol/commands.h"

namespace orlane::fleet {

namespace {

asio::awaitable<util::Status> SendPowerCommand(database::pg::Queryable& db, const database::Server& server,
                                               std::string_view action, std::string_view log_message,
                                               std::string_view error_text) {
  protocol::Client<boost::json::value> client(EndpointOf(server));
  auto response = co_await client.SendRequest(
      protocol::MakeRequest(protocol::CommandSystemManagement, action, protocol::VersionV2));
  if (!response) {
    logging::Error(log_message, {{"server", server.Hostname}, {"error", response.error()}});
    co_return response.error();
  }
  if (response->StatusCode != protocol::StatusCodeSuccess) {
    logging::Error(log_message, {{"server", server.Hostname}, {"status", response->StatusCode}});
    co_return util::Error(std::string(error_text));
  }
  util::Status ignored = co_await database::SetOnline(db, server.MachineId, false);
  (void)ignored;
  co_return util::Status();
}

}  // namespace

asio::awaitable<util::Status> RebootServer(database::pg::Queryable& db, const database::Server& server) {
  co_return co_await SendPowerCommand(db, server, protocol::ActionReboot, "Failed to reboot server",
                                      "failed to reboot server");
}

asio::awaitable<util::Status> ShutdownServer(database::pg::Queryable& db, const database::Server& server) {
  co_return co_await SendPowerCommand(db, server, protocol::ActionShutdown, "Failed to shutdown server",
                                      "failed to shutdown server");
}

}  // namespace orlane::fleet
