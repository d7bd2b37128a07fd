#include "api/ui/packages.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <optional>
#include <utility>

#include "api/common/query.h"
#include "background/packages.h"
#include "database/packages.h"
#include "database/pg/pool.h"
#include "database/servers.h"
#include "fleet/packages.h"
#include "logging/log.h"

namespace orlane::api::ui {

namespace asio = boost::asio;

using common::GetServerCtx;
using common::SendError;
using common::Services;

namespace {

constexpr std::int64_t kDefaultAvailableLimit = 50;

// The package status of a transaction's first step (removal, update, installation in this
// order); none for a transaction that only refreshes the package list.
std::optional<database::PackageStatus> FirstStep(const transaction& t) {
  if (!t.uninstall.empty()) return database::PackageStatusRemovingPackages;
  if (t.update) return database::PackageStatusUpdatingPackages;
  if (!t.install.empty()) return database::PackageStatusInstallingPackages;
  return std::nullopt;
}

// The steps under the status that the request claimed. A failed removal or installation ends
// the work there (answered as the log message and its error); a failed update does not.
asio::awaitable<std::optional<std::pair<const char*, util::Error>>> RunSteps(const Services& services,
                                                                             database::Server& server,
                                                                             const transaction& t) {
  constexpr auto kHeld = fleet::StatusClaim::Held;
  if (!t.uninstall.empty()) {
    if (auto removed = co_await fleet::RemovePackages(*services.pool, server, t.uninstall, kHeld); !removed) {
      co_return std::pair{"Failed to remove packages", removed.error()};
    }
  }
  if (t.update) {
    if (auto updated = co_await fleet::UpdatePackages(*services.pool, server, kHeld); !updated) {
      logging::Error("Failed to update packages", {{"server", server.Hostname}, {"error", updated.error()}});
    }
  }
  if (!t.install.empty()) {
    if (auto installed = co_await fleet::InstallPackages(*services.pool, server, t.install, kHeld); !installed) {
      co_return std::pair{"Failed to install packages", installed.error()};
    }
  }
  co_return std::nullopt;
}

// Removal, update and installation in this order, then the package refresh. The request claimed
// the server's package status (when there is a step to run); it is released once the steps
// ended, however they ended, before the failure is logged.
asio::awaitable<void> RunTransaction(Services services, database::Server server, transaction t) {
  if (FirstStep(t)) {
    auto failed = co_await RunSteps(services, server, t);
    util::Status released = co_await database::SetPackageStatus(
        *services.pool, server, database::PackageStatusNothingStarted, services.pool->Instance());
    if (!released) {
      logging::Error("Failed to reset the package status", {{"server", server.Hostname}, {"error", released.error()}});
    }
    if (failed) {
      logging::Error(failed->first, {{"server", server.Hostname}, {"error", failed->second}});
      co_return;
    }
  }
  // The work may have taken long: the refresh acts on the server's current settings.
  auto current = co_await database::GetServer(*services.pool, server.MachineId);
  if (!current) {
    logging::Error("Failed to fetch server", {{"server", server.Hostname}, {"error", current.error()}});
    co_return;
  }
  if (!current->has_value()) co_return;  // deleted meanwhile
  const background::RefreshPackagesJob refresh{services.pool, services.notifier, services.mailer};
  co_await refresh.RefreshServer(std::move(**current));
}

}  // namespace

util::Status ReadJson(const boost::json::value& v, transaction& t) {
  if (v.is_null()) return {};
  if (!v.is_object())
    return util::Error("json: cannot unmarshal " + std::string(util::JsonKindName(v)) + " into object");
  util::JsonObjectReader r(v);
  r.Field("update", t.update);
  r.Field("install", t.install);
  r.Field("uninstall", t.uninstall);
  return r.Finish();
}

http::Handler getInstalledPackages(Services services) {
  return [services](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto packages = co_await database::GetInstalledPackages(*services.pool, GetServerCtx(req));
    if (!packages) {
      co_await SendError(w, 500, "Failed to fetch packages", packages.error());
      co_return;
    }
    co_await common::SendJson(w, *packages);
  };
}

http::Handler getAvailablePackages(Services services) {
  return [services](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    const std::string keyword = req.Query("keyword");
    const std::int64_t limit = common::IntQuery(req, "limit", kDefaultAvailableLimit);
    auto packages = co_await database::GetAvailablePackages(*services.pool, GetServerCtx(req), keyword, limit);
    if (!packages) {
      co_await SendError(w, 500, "Failed to fetch packages", packages.error());
      co_return;
    }
    co_await common::SendJson(w, *packages);
  };
}

http::Handler performPackageTransaction(Services services) {
  return [services](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto parsed = util::ParseJson<transaction>(req.Body());
    if (!parsed) {
      co_await SendError(w, 400, "Failed to parse request body", parsed.error());
      co_return;
    }
    // One transaction at a time per server: the request claims the package status before it is
    // answered, and the transaction releases it.
    const database::Server& server = GetServerCtx(req);
    if (auto first = FirstStep(*parsed)) {
      auto claimed =
          co_await database::ClaimPackageStatus(*services.pool, server.MachineId, *first, services.pool->Instance());
      if (!claimed) {
        co_await SendError(w, 500, "Failed to start package transaction", claimed.error());
        co_return;
      }
      if (!*claimed) {
        co_await SendError(w, 409, fleet::ErrTransactionRunning().Message());
        co_return;
      }
    }
    asio::co_spawn(asio::make_strand(services.executor), RunTransaction(services, server, std::move(*parsed)),
                   asio::detached);
    w.WriteHeader(202);
  };
}

}  // namespace orlane::api::ui
