#include "background/packages.h"

#include "database/pg/pool.h"
#include "logging/log.h"
#include "mailer/notify.h"
#include "pavilo/notify.h"
#include "protocol/packages.h"

namespace orlane::background {

namespace asio = boost::asio;

asio::awaitable<void> RefreshPackagesJob::Run() const {
  auto servers = co_await database::GetAllServers(*pool, false);
  if (!servers) {
    logging::Error("Failed to get servers", {{"error", servers.error()}});
    co_return;
  }
  for (const database::Server& listed : *servers) {
    auto current = co_await database::GetServer(*pool, listed.MachineId);
    if (!current) {
      logging::Error("Failed to fetch server", {{"server", listed.Hostname}, {"error", current.error()}});
      continue;
    }
    if (!current->has_value()) continue;
    co_await RefreshServer(std::move(**current));
  }
}

asio::awaitable<void> RefreshPackagesJob::RefreshServer(database::Server server) const {
  logging::Info("Refreshing server packages", {{"server", server.Hostname}});
  auto fetched = co_await protocol::FetchPackages(*pool, server);
  if (!fetched) {
    logging::Warn("Failed to fetch packages", {{"server", server.Hostname}, {"error", fetched.error()}});
    co_return;
  }
  util::Status ignored = co_await database::SetOnline(*pool, server.MachineId, true);
  (void)ignored;

  if (server.AutoUpdate) {
    if (util::Status updated = co_await protocol::UpdatePackages(*pool, server); !updated) {
      logging::Warn("Failed to update packages", {{"server", server.Hostname}, {"error", updated.error()}});
      if (util::Status sent = co_await notifier->NotifyUpdateFailure(server); !sent) {
        logging::Error("Failed to notify update failure", {{"server", server.Hostname}, {"error", sent.error()}});
      }
      co_return;
    }
    logging::Info("Updated packages", {{"server", server.Hostname}});
    if (!fetched->NewUpdates) co_return;
    if (util::Status sent = co_await notifier->NotifyUpdateSuccess(server); !sent) {
      logging::Error("Failed to notify update success", {{"server", server.Hostname}, {"error", sent.error()}});
    }
    co_return;
  }

  if (!fetched->NewUpdates) co_return;
  const std::size_t count = fetched->Updates.size();
  logging::Info("Packages with updates for server", {{"server", server.Hostname}, {"count", count}});
  if (util::Status mailed = co_await mailer::NotifyPackageStatus(*mailer, server, fetched->Updates); !mailed) {
    logging::Error("Failed to send notification email", {{"error", mailed.error()}});
  }
  if (util::Status pushed = co_await notifier->NotifyUpdates(server, count); !pushed) {
    logging::Error("Failed to send notification to pavilo", {{"error", pushed.error()}});
  }
}

}  // namespace orlane::background
