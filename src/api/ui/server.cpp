#include "api/ui/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <memory>

#include "database/partition_lock.h"
#include "database/pg/pool.h"
#include "logging/log.h"
#include "protocol/packages.h"
#include "protocol/systemmanagement.h"
#include "relay/api.h"

namespace orlane::api::ui {

namespace asio = boost::asio;

using common::GetServerCtx;
using common::SendError;
using common::Services;

util::Status ReadJson(const boost::json::value& v, serverUpdate& u) {
  if (v.is_null()) return {};
  if (!v.is_object()) return util::Error("json: cannot unmarshal " + std::string(util::JsonKindName(v)) + " into object");
  util::JsonObjectReader r(v);
  r.Field("serverName", u.serverName);
  r.Field("billingPeriod", u.billingPeriod);
  r.Field("cost", u.cost);
  return r.Finish();
}

http::Handler getServerList(Services services) {
  return [services](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto servers = co_await database::GetAllServers(*services.pool, req.HasQuery("with-stats"));
    if (!servers) {
      co_await SendError(w, 500, "Failed to fetch servers", servers.error());
      co_return;
    }
    co_await common::SendJson(w, *servers);
  };
}

http::Handler getServerDetails(Services services) {
  return [services](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    const database::Server& loaded = GetServerCtx(req);
    auto server = co_await database::GetFullServer(*services.pool, loaded.MachineId);
    if (!server) {
      co_await SendError(w, 500, "Failed to fetch server", server.error());
      co_return;
    }
    auto filled = co_await relay::FillRelayClientForServer(*services.client, *server);
    if (!filled && !relay::IsNoRelayClient(filled.error())) {
      logging::Error("Failed to get relay client for server", {{"server", server->Hostname}, {"error", filled.error()}});
      co_await SendError(w, 500, "Failed to fetch server", filled.error());
      co_return;
    }
    co_await common::SendJson(w, *server);
  };
}

http::Handler updateServer(Services services) {
  return [services](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto update = util::ParseJson<serverUpdate>(req.Body());
    if (!update) {
      co_await SendError(w, 400, "Failed to decode request body", update.error());
      co_return;
    }
    auto saved = co_await database::UpdateServerSettings(*services.pool, GetServerCtx(req).MachineId,
                                                         update->serverName, update->billingPeriod, update->cost);
    if (!saved) {
      co_await SendError(w, 500, "Failed to save server", saved.error());
      co_return;
    }
    w.WriteHeader(204);
  };
}

http::Handler deleteServer(Services services) {
  return [services](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    if (auto deleted = co_await database::DeleteServerExclusively(*services.pool, GetServerCtx(req).MachineId); !deleted) {
      co_await SendError(w, 500, "Failed to delete server", deleted.error());
      co_return;
    }
    w.WriteHeader(204);
  };
}

http::Handler sendCommand(Services services) {
  return [services](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto command = util::ParseJson<std::string>(req.Body());
    if (!command) {
      co_await SendError(w, 400, "Invalid command", command.error());
      co_return;
    }
    const database::Server& server = GetServerCtx(req);
    if (*command == "reboot") {
      if (auto done = co_await protocol::RebootServer(*services.pool, server); !done) {
        co_await SendError(w, 500, "Failed to reboot server", done.error());
        co_return;
      }
    } else if (*command == "shutdown") {
      if (auto done = co_await protocol::ShutdownServer(*services.pool, server); !done) {
        co_await SendError(w, 500, "Failed to shutdown server", done.error());
        co_return;
      }
    } else {
      co_await SendError(w, 400, "Invalid command");
      co_return;
    }
    w.WriteHeader(204);
  };
}

namespace {

http::Handler setAutoUpdates(Services services, bool enabled, const char* failure) {
  return [services, enabled, failure](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto set = co_await database::SetAutoUpdate(*services.pool, GetServerCtx(req).MachineId, enabled);
    if (!set) {
      co_await SendError(w, 500, failure, set.error());
      co_return;
    }
    w.WriteHeader(204);
  };
}

asio::awaitable<void> updatePackagesOfAllServers(Services services) {
  auto servers = co_await database::GetOnlineServersWithStatus(*services.pool, database::PackageStatusNothingStarted);
  if (!servers) {
    logging::Error("Failed to fetch online servers", {{"error", servers.error()}});
    co_return;
  }
  for (database::Server& server : *servers) {
    if (auto updated = co_await protocol::UpdatePackages(*services.pool, server); !updated) {
      logging::Error("Failed to update packages for server", {{"server", server.Hostname}, {"error", updated.error()}});
    }
  }
}

}  // namespace

http::Handler enableAutoUpdates(Services services) {
  return setAutoUpdates(std::move(services), true, "Failed to enable auto-updates");
}

http::Handler disableAutoUpdates(Services services) {
  return setAutoUpdates(std::move(services), false, "Failed to disable auto-updates");
}

http::Handler updateAllServers(Services services) {
  // Set while a run goes on: a request meanwhile starts nothing and gets the same 202.
  auto running = std::make_shared<std::atomic<bool>>(false);
  return [services, running](http::Request&, http::ResponseWriter& w) -> asio::awaitable<void> {
    if (!running->exchange(true)) {
      auto run = [](Services services, std::shared_ptr<std::atomic<bool>> running) -> asio::awaitable<void> {
        struct EndOfRun {
          std::atomic<bool>& running;
          ~EndOfRun() { running = false; }
        } end_of_run{*running};
        co_await updatePackagesOfAllServers(services);
      };
      asio::co_spawn(services.executor, run(services, running), asio::detached);
    }
    w.WriteHeader(202);
    co_return;
  };
}

}  // namespace orlane::api::ui
