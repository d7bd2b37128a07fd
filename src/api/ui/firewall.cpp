#include "api/ui/firewall.h"

#include "api/common/answer.h"
#include "database/pg/pool.h"
#include "database/servers.h"
#include "fleet/firewall.h"
#include "logging/log.h"

namespace orlane::api::ui {

namespace asio = boost::asio;

using common::GetServerCtx;
using common::SendError;
using common::Services;

namespace {

constexpr const char* kUndecodableBody = "Failed to decode request body";

// Switches the agent's firewall, then the stored flag (only that column).
http::Handler SwitchFirewall(Services services, FirewallLocks locks, bool enabled) {
  const char* log_message = enabled ? "Failed to enable the firewall" : "Failed to disable the firewall";
  const char* answer = enabled ? "Failed to enable firewall" : "Failed to disable firewall";
  return [services, locks, enabled, log_message, answer](http::Request& req,
                                                         http::ResponseWriter& w) -> asio::awaitable<void> {
    const database::Server& server = GetServerCtx(req);
    auto locked = co_await locks->Lock(server.MachineId);
    if (!locked) co_return;  // cancelled while waiting: the client is gone
    util::Status sent;
    if (enabled) {
      sent = co_await fleet::EnableFirewall(server);
    } else {
      sent = co_await fleet::DisableFirewall(server);
    }
    if (!sent) {
      logging::Error(log_message, {{"error", sent.error()}});
      co_await SendError(w, 500, answer, sent.error());
      co_return;
    }
    if (auto saved = co_await database::SetFirewallEnabled(*services.pool, server.MachineId, enabled); !saved) {
      co_await SendError(w, 500, answer, saved.error());
      co_return;
    }
    w.WriteHeader(204);
  };
}

}  // namespace

http::Handler getServerRules(Services services) {
  return [services](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto rules = co_await database::GetFirewallRules(*services.pool, GetServerCtx(req).MachineId);
    co_await common::SendJsonOrFailure(w, rules, "Failed to fetch ufw rules");
  };
}

http::Handler enableFirewall(Services services, FirewallLocks locks) {
  return SwitchFirewall(std::move(services), std::move(locks), true);
}

http::Handler disableFirewall(Services services, FirewallLocks locks) {
  return SwitchFirewall(std::move(services), std::move(locks), false);
}

http::Handler enableFirewallSync(Services services, FirewallLocks locks) {
  return [services, locks](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    const database::Server& server = GetServerCtx(req);
    auto locked = co_await locks->Lock(server.MachineId);
    if (!locked) co_return;
    util::Status stored = co_await database::EnableFirewallSync(*services.pool, server.MachineId);
    if (stored) stored = co_await database::CopyGlobalRulesToServer(*services.pool, server.MachineId);
    if (!stored) {
      logging::Error("Failed to enable the firewall sync", {{"error", stored.error()}});
      co_await SendError(w, 500, "Failed to enable firewall sync", stored.error());
      co_return;
    }
    if (auto pushed = co_await fleet::EnableFirewallSync(*services.pool, server); !pushed) {
      logging::Error("Failed to enable the firewall sync", {{"error", pushed.error()}});
      co_await SendError(w, 500, "Failed to propagate global rules to quillet", pushed.error());
      co_return;
    }
    w.WriteHeader(204);
  };
}

http::Handler disableFirewallSync(Services services) {
  return [services](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto done = co_await database::DisableFirewallSync(*services.pool, GetServerCtx(req));
    co_await common::SendNoContentOrFailure(w, done, "Failed to disable firewall sync");
  };
}

http::Handler updateRules(Services services, FirewallLocks locks) {
  return [services, locks](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto change = co_await common::DecodeBody<ChangeRequest<database::FirewallRule>>(req, w, kUndecodableBody);
    if (!change) co_return;
    const database::Server& server = GetServerCtx(req);
    auto locked = co_await locks->Lock(server.MachineId);
    if (!locked) co_return;
    auto stored = co_await database::UpdateFirewallData(*services.pool, server, true, change->removeRules,
                                                        std::move(change->addRules));
    if (!stored) {
      co_await SendError(w, 500, "Failed to update firewall data", stored.error());
      co_return;
    }
    if (auto pushed = co_await fleet::UpdateFirewall(*services.pool, server); !pushed) {
      logging::Error("Failed to replace rules", {{"error", pushed.error()}});
      co_await SendError(w, 500, "Failed to send firewall rules", pushed.error());
      co_return;
    }
    w.WriteHeader(204);
  };
}

http::Handler getGlobalRules(Services services) {
  return [services](http::Request&, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto rules = co_await database::GetGlobalRules(*services.pool);
    co_await common::SendJsonOrFailure(w, rules, "Failed to fetch global ufw rules");
  };
}

http::Handler updateGlobalRules(Services services, FirewallLocks locks) {
  return [services, locks](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto change = co_await common::DecodeBody<ChangeRequest<database::GlobalFirewallRule>>(req, w, kUndecodableBody);
    if (!change) co_return;
    util::Status stored =
        co_await database::UpdateGlobalRules(*services.pool, std::move(change->addRules), change->removeRules);
    if (stored) stored = co_await fleet::UpdateGlobalFirewallRules(*services.pool, locks);
    if (!stored) {
      logging::Error("Failed to update global rules", {{"error", stored.error()}});
      co_await SendError(w, 500, "Failed to write firewall rules", stored.error());
      co_return;
    }
    w.WriteHeader(202);
  };
}

}  // namespace orlane::api::ui
