#include "api/quillet/enroll.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/quillet/enrollment_check.h"
#include "background/packages.h"
#include "background/sysinfo.h"
#include "database/partition_lock.h"
#include "database/pg/pool.h"
#include "database/servers.h"
#include "fleet/agent.h"
#include "logging/log.h"

namespace orlane::api::quillet {

namespace asio = boost::asio;

namespace {

struct Answer {
  int status = 0;
  std::string text;  // sent as plain text when not empty
};

// Used twice for one request: for the network check and for the insert. Both therefore see the
// same host and port.
database::Server NewServer(const enrollment& e) {
  database::Server server;
  server.MachineId = e.MachineId;
  server.Hoster = e.Hoster;
  server.CommunicationToken = e.CommunicationToken;
  server.CommunicationHost = e.QuilletHost;
  server.CommunicationPort = e.QuilletPort;
  return server;
}

// With QUILLET_ALLOWED_NETWORKS set, the agent's host must lie in one of them. Every
// connection is checked again (a name may resolve otherwise later); this gives the agent a
// clear answer at once.
asio::awaitable<util::Status> CheckAllowedNetwork(const database::Server& server) {
  protocol::AgentEndpoint agent = fleet::EndpointOf(server);
  if (!agent.limits.allowed_networks) co_return util::Status();
  if (auto resolved = co_await protocol::ResolveAgent(agent); !resolved) {
    co_return util::Error("quilletHost is outside QUILLET_ALLOWED_NETWORKS");
  }
  co_return util::Status();
}

asio::awaitable<Answer> enroll(common::Services services, enrollment e) {
  database::Server server = NewServer(e);
  // The insert comes first and its failure ends the enrolment. Past this line the row is this
  // enrolment's own, which is why the clean-up below may delete by machine id without hitting a
  // server that existed before.
  if (util::Status inserted = co_await database::InsertServerExclusively(*services.pool, server); !inserted) {
    co_return Answer{500, inserted.error().Message()};
  }

  // The placeholder name the refresh's log records carry until the agent reports its own.
  server.Hostname = "new-enrolled-server";
  background::RefreshSysinfoJob sysinfo{services.pool, services.notifier};
  if (util::Status refreshed = co_await sysinfo.RefreshServer(server); !refreshed) {
    logging::Error("Failed to refresh sysinfo for new server",
                   {{"error", refreshed.error()}, {"machineId", server.MachineId}});
    // A failed delete is only logged: the agent still gets the 500, and the row stays in the
    // table.
    if (util::Status deleted = co_await database::DeleteServerExclusively(*services.pool, server.MachineId); !deleted) {
      logging::Error("Failed to delete server", {{"error", deleted.error()}, {"machineId", server.MachineId}});
    }
    co_return Answer{500, {}};
  }

  // The local record holds little more than what the agent sent, so the package refresh works on
  // one loaded afresh. If loading fails, the row is kept, because the system information has
  // already been refreshed.
  auto full = co_await database::GetFullServer(*services.pool, server.MachineId);
  if (!full) {
    logging::Error("Failed to fetch new server details", {{"error", full.error()}, {"machineId", server.MachineId}});
    co_return Answer{200, {}};
  }
  background::RefreshPackagesJob packages{services.pool, services.notifier, services.mailer};
  // No result is read from the package refresh, so the 204 below does not depend on one.
  co_await packages.RefreshServer(std::move(*full));
  co_return Answer{204, {}};
}

}  // namespace

http::Handler enrollServer(common::Services services) {
  return [services](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto body = util::ParseJson<enrollment>(req.Body());
    if (!body) {
      co_await http::SendText(w, 400, body.error().Message());
      co_return;
    }
    util::Status acceptable = CheckEnrollment(*body);
    if (acceptable) acceptable = co_await CheckAllowedNetwork(NewServer(*body));
    if (!acceptable) {
      co_await http::SendText(w, 400, acceptable.error().Message());
      co_return;
    }
    // Not bound to this request's cancellation: an enrolment cut off half-way would leave a
    // row that was neither refreshed nor removed.
    Answer answer =
        co_await asio::co_spawn(asio::make_strand(services.executor), enroll(services, std::move(*body)),
                                asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    if (answer.text.empty()) {
      w.WriteHeader(answer.status);
    } else {
      co_await http::SendText(w, answer.status, answer.text);
    }
  };
}

}  // namespace orlane::api::quillet
