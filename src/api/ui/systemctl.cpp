#include "api/ui/systemctl.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <string>

#include "api/common/answer.h"
#include "database/pg/pool.h"
#include "fleet/systemctl.h"
#include "http/sse.h"
#include "logging/log.h"

namespace orlane::api::ui {

namespace asio = boost::asio;

using common::GetServerCtx;
using common::SendError;
using common::Services;

namespace {

constexpr std::size_t kMaxUnitNameLength = 255;

using UnitAction = asio::awaitable<util::Status> (*)(database::pg::Queryable&, const database::Server&,
                                                     const std::string&);

// The unit name of the path, or nothing after answering 400.
asio::awaitable<std::optional<std::string>> UnitNameOf(const http::Request& req, http::ResponseWriter& w) {
  std::string name(req.PathVar("unitName"));
  if (IsValidUnitName(name)) co_return name;
  co_await SendError(w, 400, "Invalid unit name");
  co_return std::nullopt;
}

http::Handler ControlUnit(Services services, UnitAction action, const char* failure) {
  return [services, action, failure](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto unit = co_await UnitNameOf(req, w);
    if (!unit) co_return;
    auto done = co_await action(*services.pool, GetServerCtx(req), *unit);
    co_await common::SendNoContentOrFailure(w, done, failure);
  };
}

}  // namespace

bool IsValidUnitName(std::string_view name) {
  if (name.empty() || name.size() > kMaxUnitNameLength) return false;
  for (char c : name) {
    const bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alphanumeric && std::string_view(":-_.@\\").find(c) == std::string_view::npos) return false;
  }
  return true;
}

http::Handler getUnits(Services services) {
  return common::ServerReadHandler(std::move(services), fleet::ListUnits, "Failed to list units");
}

http::Handler startUnit(Services services) {
  return ControlUnit(std::move(services), fleet::StartUnit, "Failed to start unit");
}

http::Handler stopUnit(Services services) {
  return ControlUnit(std::move(services), fleet::StopUnit, "Failed to stop unit");
}

http::Handler restartUnit(Services services) {
  return ControlUnit(std::move(services), fleet::RestartUnit, "Failed to restart unit");
}

http::Handler enableUnit(Services services) {
  return ControlUnit(std::move(services), fleet::EnableUnit, "Failed to enable unit");
}

http::Handler disableUnit(Services services) {
  return ControlUnit(std::move(services), fleet::DisableUnit, "Failed to disable unit");
}

http::Handler getUnitLogs(Services services) {
  return [services](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto unit = co_await UnitNameOf(req, w);
    if (!unit) co_return;
    auto entries = co_await fleet::GetUnitLogs(*services.pool, GetServerCtx(req), *unit);
    co_await common::SendJsonOrFailure(w, entries, "Failed to fetch logs");
  };
}

http::Handler streamLogs(Services services) {
  return [services](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    std::string unit(req.PathVar("unitName"));
    if (!IsValidUnitName(unit)) {
      w.Headers().Set("Content-Type", "application/json");
      co_await SendError(w, 400, "Invalid unit name");
      co_return;
    }
    http::SetEventStreamHeaders(w);
    // The head goes out at once: the browser sees the stream open, and from here on a browser
    // that leaves is noticed at once, also while the agent has nothing to send.
    if (!co_await w.Flush()) co_return;

    // The client going away cancels this task; it must still wait below for the stream's tasks.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto ctx = std::make_shared<protocol::Context>(services.executor);
    req.OnClientGone([ctx] { ctx->Cancel(); });
    fleet::JournalStream stream = fleet::StreamUnitLogs(services.executor, GetServerCtx(req), unit, ctx);
    for (;;) {
      auto [ec, entry] = co_await stream.entries->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      util::JsonWriter json;
      WriteJson(json, entry);
      if (!co_await http::SendEvent(w, json.Text())) {
        // Nothing reaches this client any more: end the agent's stream too.
        logging::Error("Failed to send journal entry", {{"error", "the client connection is closed"}});
        ctx->Cancel();
      }
    }
    ctx->Cancel();
    co_await stream.done.Wait();
  };
}

}  // namespace orlane::api::ui
