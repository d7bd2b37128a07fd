#include "api/ui/packages.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "api/common/answer.h"
#include "api/common/query.h"
#include "background/packages.h"
#include "database/packages.h"
#include "database/pg/pool.h"
#include "logging/log.h"
#include "fleet/packages.h"
#include "util/json_object.h"

namespace orlane::api::ui {

namespace asio = boost::asio;

using common::GetServerCtx;
using common::Services;

namespace {

constexpr std::int64_t kDefaultAvailableLimit = 50;

// Removal, update and installation in this order, then the package refresh. A failed removal
// or installation ends the work there; a failed update does not.
asio::awaitable<void> RunTransaction(Services services, database::Server server, transaction t) {
  if (!t.uninstall.empty()) {
    if (auto removed = co_await fleet::RemovePackages(*services.pool, server, t.uninstall); !removed) {
      logging::Error("Failed to remove packages", {{"server", server.Hostname}, {"error", removed.error()}});
      co_return;
    }
  }
  if (t.update) {
    if (auto updated = co_await fleet::UpdatePackages(*services.pool, server); !updated) {
      logging::Error("Failed to update packages", {{"server", server.Hostname}, {"error", updated.error()}});
    }
  }
  if (!t.install.empty()) {
    if (auto installed = co_await fleet::InstallPackages(*services.pool, server, t.install); !installed) {
      logging::Error("Failed to install packages", {{"server", server.Hostname}, {"error", installed.error()}});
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
  return util::ReadJsonObject(v, t, util::NullObject::LeavesRecord);
}

http::Handler getInstalledPackages(Services services) {
  return common::ServerReadHandler(std::move(services), database::GetInstalledPackages, "Failed to fetch packages");
}

http::Handler getAvailablePackages(Services services) {
  return [services](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    const std::string keyword = req.Query("keyword");
    const std::int64_t limit = common::IntQuery(req, "limit", kDefaultAvailableLimit);
    auto packages = co_await database::GetAvailablePackages(*services.pool, GetServerCtx(req), keyword, limit);
    co_await common::SendJsonOrFailure(w, packages, "Failed to fetch packages");
  };
}

http::Handler performPackageTransaction(Services services) {
  return [services](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto parsed = co_await common::DecodeBody<transaction>(req, w, "Failed to parse request body");
    if (!parsed) co_return;
    asio::co_spawn(asio::make_strand(services.executor),
                   RunTransaction(services, GetServerCtx(req), std::move(*parsed)), asio::detached);
    w.WriteHeader(202);
  };
}

}  // namespace orlane::api::ui
