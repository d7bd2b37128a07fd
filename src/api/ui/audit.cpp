#include "api/ui/audit.h"

#include <boost/asio/awaitable.hpp>

#include <charconv>

#include "api/common/answer.h"
#include "api/common/audit.h"
#include "api/common/caller.h"
#include "api/ui/firewall.h"
#include "api/ui/packages.h"
#include "api/ui/relay.h"
#include "api/ui/server.h"
#include "database/audit.h"
#include "database/pavilo.h"
#include "database/pg/pool.h"

namespace orlane::database {

// The page as the route answers it.
constexpr auto FieldsOf(const AuditPage* /*record*/) {
  return std::tuple{util::JsonField("entries", &AuditPage::entries), util::JsonField("next", &AuditPage::next)};
}

}  // namespace orlane::database

namespace orlane::api::ui {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kMaxFilterText = 256;

struct Account {
  std::string kind;
  std::string subject;
  std::string name;
  bool may_change = false;
};
constexpr auto FieldsOf(const Account* /*record*/) {
  return std::tuple{util::JsonField("kind", &Account::kind), util::JsonField("subject", &Account::subject),
                    util::JsonField("name", &Account::name), util::JsonField("operator", &Account::may_change)};
}

// A whole number of at least 1, or nullopt.
std::optional<std::int64_t> PositiveNumber(std::string_view text) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 1) return std::nullopt;
  return n;
}

// The audit filter of the query, or the name of the first parameter that is malformed.
util::Result<database::AuditFilter> FilterOf(const http::Request& req) {
  database::AuditFilter filter;
  for (auto [name, member] :
       {std::pair{"server", &database::AuditFilter::server_id}, std::pair{"actor", &database::AuditFilter::actor},
        std::pair{"action", &database::AuditFilter::action}}) {
    if (!req.HasQuery(name)) continue;
    std::string value = req.Query(name);
    if (value.empty()) continue;
    if (value.size() > kMaxFilterText ||
        std::any_of(value.begin(), value.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
      return util::Error(name);
    }
    filter.*member = std::move(value);
  }
  for (auto [name, member] :
       {std::pair{"from", &database::AuditFilter::from}, std::pair{"to", &database::AuditFilter::to}}) {
    const std::string value = req.Query(name);
    if (value.empty()) continue;
    if (value.size() > kMaxFilterText) return util::Error(name);
    auto time = util::ParseTime(value);
    if (!time) return util::Error(name);
    filter.*member = *time;
  }
  if (const std::string limit = req.Query("limit"); !limit.empty()) {
    auto n = PositiveNumber(limit);
    // A very long run of digits is still a limit above the largest.
    if (!n && limit.size() > 18 && std::all_of(limit.begin(), limit.end(), [](char c) { return c >= '0' && c <= '9'; }))
      n = database::kMaxAuditPage;
    if (!n) return util::Error("limit");
    filter.limit = std::min(*n, database::kMaxAuditPage);
  }
  if (const std::string before = req.Query("before"); !before.empty()) {
    auto n = PositiveNumber(before);
    if (!n) return util::Error("before");
    filter.before = *n;
  }
  return filter;
}

template <class T>
std::optional<T> BodyAs(const http::Request& req) {
  auto parsed = util::ParseJson<T>(req.Body());
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::string Counted(const char* verb, std::size_t n) { return std::string(verb) + " " + std::to_string(n); }

}  // namespace

std::string SummaryOfServerUpdate(const http::Request& req) {
  auto update = BodyAs<ServerUpdate>(req);
  if (!update) return {};
  std::string cost = util::ToJson(update->cost);
  if (!cost.empty() && cost.back() == '\n') cost.pop_back();
  return "name \"" + update->serverName + "\", billing period " + std::to_string(update->billingPeriod) + ", cost " +
         cost;
}

std::string SummaryOfCommand(const http::Request& req) {
  auto command = BodyAs<std::string>(req);
  if (command && (*command == "reboot" || *command == "shutdown")) return *command;
  return "unknown command";
}

std::string SummaryOfPackageTransaction(const http::Request& req) {
  auto t = BodyAs<transaction>(req);
  if (!t) return {};
  std::string out;
  auto add = [&out](const std::string& part) { out += (out.empty() ? "" : ", ") + part; };
  if (!t->uninstall.empty()) add(Counted("remove", t->uninstall.size()));
  if (t->update) add("update");
  if (!t->install.empty()) add(Counted("install", t->install.size()));
  return out;
}

std::string SummaryOfUnit(const http::Request& req) { return "unit " + std::string(req.PathVar("unitName")); }

template <class Rule>
std::string SummaryOfRuleChange(const http::Request& req) {
  auto change = BodyAs<ChangeRequest<Rule>>(req);
  if (!change) return {};
  return Counted("add", change->addRules.size()) + ", " + Counted("remove", change->removeRules.size());
}
template std::string SummaryOfRuleChange<database::FirewallRule>(const http::Request& req);
template std::string SummaryOfRuleChange<database::GlobalFirewallRule>(const http::Request& req);

std::string SummaryOfRelayAssignment(const http::Request& req) {
  auto body = BodyAs<relayClient>(req);
  if (!body) return {};
  return "relay server " + std::to_string(body->relayServerId) + ", client " + std::to_string(body->relayClientId);
}

http::Handler GetAuditLog(common::Services services) {
  return [services](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto filter = FilterOf(req);
    if (!filter) {
      co_await common::SendError(w, 400, "Invalid " + filter.error().Message());
      co_return;
    }
    auto page = co_await database::ListAuditEntries(*services.pool, *filter);
    co_await common::SendJsonOrFailure(w, page, "Failed to fetch audit log");
  };
}

http::Handler GetAccount() {
  return [](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    common::Caller caller = common::CallerOf(req).value_or(common::Caller{});
    const Account account{.kind = std::move(caller.kind),
                          .subject = std::move(caller.subject),
                          .name = std::move(caller.name),
                          .may_change = caller.may_change};
    co_await common::SendJson(w, account);
  };
}

http::Handler GetPairedApps(common::Services services) {
  return [services](http::Request&, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto apps = co_await database::GetPairedApps(*services.pool);
    co_await common::SendJsonOrFailure(w, apps, "Failed to fetch paired apps");
  };
}

http::Handler RevokePairedApp(common::Services services) {
  return [services](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto id = PositiveNumber(req.PathVar("id"));
    if (!id) {
      co_await common::SendError(w, 404, "App not found");
      co_return;
    }
    auto revoked = co_await database::RevokePairedApp(*services.pool, *id);
    if (!revoked) {
      co_await common::SendError(w, 500, "Failed to revoke app", revoked.error());
      co_return;
    }
    if (!revoked->has_value()) {
      co_await common::SendError(w, 404, "App not found");
      co_return;
    }
    req.SetValue(common::kAuditSummaryKey,
                 std::make_shared<std::string>("app " + std::to_string(*id) + ": " + (*revoked)->DeviceName));
    w.WriteHeader(204);
  };
}

}  // namespace orlane::api::ui
