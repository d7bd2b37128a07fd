#include "fleet/systemctl.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/agent.h"
#include "logging/log.h"
#include "protocol/client.h"
#include "protocol/commands.h"
#include "protocol/streaming_client.h"

namespace orlane::fleet {

namespace {

// How a failed request is logged: at `level` with `message` and `attrs`, to which the error is
// added; the source is the operation's.
struct FailureLog {
  logging::Level level;
  std::string_view message;
  std::vector<logging::Attr> attrs;
  std::source_location source;
};

// Sends the request and returns the payload of the agent's answer. A failed request is logged
// as `failure` says and applies the online rule; its error is returned.
template <class Payload>
asio::awaitable<util::Result<Payload>> SendUnitRequest(database::pg::Queryable& db, const database::Server& server,
                                                       protocol::Request request, FailureLog failure) {
  protocol::Client<Payload> client(EndpointOf(server));
  auto response = co_await client.SendRequest(request);
  if (!response) {
    failure.attrs.emplace_back("error", response.error());
    logging::Log(failure.level, failure.message, std::move(failure.attrs), failure.source);
    co_await ApplyOnlineRule(db, server, response.error());
    co_return response.error();
  }
  co_return std::move(response->Payload);
}

asio::awaitable<util::Status> ControlUnit(database::pg::Queryable& db, const database::Server& server,
                                          const std::string& unit_name, std::string_view action,
                                          std::string_view failure_message,
                                          std::source_location source = std::source_location::current()) {
  FailureLog failure{
      logging::Level::Error, failure_message, {{"server", server.Hostname}, {"unit", unit_name}}, source};
  auto answer = co_await SendUnitRequest<boost::json::value>(
      db, server, protocol::MakeRequest(protocol::CommandSystemctl, action, protocol::VersionV2, unit_name),
      std::move(failure));
  if (!answer) co_return answer.error();
  co_return util::Status();
}

}  // namespace

asio::awaitable<util::Result<std::vector<protocol::SystemdUnit>>> ListUnits(database::pg::Queryable& db,
                                                                            const database::Server& server) {
  FailureLog failure{logging::Level::Warn,
                     "Failed to send request to server",
                     {{"server", server.Hostname}},
                     std::source_location::current()};
  auto units = co_await SendUnitRequest<std::vector<protocol::SystemdUnit>>(
      db, server, protocol::MakeRequest(protocol::CommandSystemctl, protocol::ActionList, protocol::VersionV2),
      std::move(failure));
  if (units) logging::Info("Received systemd units from server", {{"server", server.Hostname}});
  co_return units;
}

asio::awaitable<util::Status> StartUnit(database::pg::Queryable& db, const database::Server& server,
                                        const std::string& unit_name) {
  co_return co_await ControlUnit(db, server, unit_name, protocol::ActionStart, "Failed to start systemd unit");
}

asio::awaitable<util::Status> StopUnit(database::pg::Queryable& db, const database::Server& server,
                                       const std::string& unit_name) {
  co_return co_await ControlUnit(db, server, unit_name, protocol::ActionStop, "Failed to stop systemd unit");
}

asio::awaitable<util::Status> RestartUnit(database::pg::Queryable& db, const database::Server& server,
                                          const std::string& unit_name) {
  co_return co_await ControlUnit(db, server, unit_name, protocol::ActionRestart, "Failed to restart systemd unit");
}

asio::awaitable<util::Status> EnableUnit(database::pg::Queryable& db, const database::Server& server,
                                         const std::string& unit_name) {
  co_return co_await ControlUnit(db, server, unit_name, protocol::ActionEnable, "Failed to enable systemd unit");
}

asio::awaitable<util::Status> DisableUnit(database::pg::Queryable& db, const database::Server& server,
                                          const std::string& unit_name) {
  co_return co_await ControlUnit(db, server, unit_name, protocol::ActionDisable, "Failed to disable systemd unit");
}

asio::awaitable<util::Result<std::vector<protocol::JournalEntry>>> GetUnitLogs(database::pg::Queryable& db,
                                                                               const database::Server& server,
                                                                               const std::string& unit_name) {
  const protocol::JournalRequest journal{false, unit_name};
  FailureLog failure{logging::Level::Error,
                     "Failed to send request to server",
                     {{"server", server.Hostname}, {"unit", unit_name}},
                     std::source_location::current()};
  co_return co_await SendUnitRequest<std::vector<protocol::JournalEntry>>(
      db, server, protocol::MakeRequest(protocol::CommandSystemctl, protocol::ActionLogs, protocol::VersionV2, journal),
      std::move(failure));
}

JournalStream StreamUnitLogs(asio::any_io_executor executor, const database::Server& server, std::string unit_name,
                             std::shared_ptr<protocol::Context> ctx) {
  JournalStream stream{std::make_shared<JournalChannel>(executor, 0), util::WaitGroup(executor, 2)};
  auto lines = std::make_shared<protocol::MessageChannel>(executor, 0);
  const protocol::JournalRequest journal{true, unit_name};

  // The parser: one entry per line, in order. Once the context is cancelled it no longer waits
  // for a consumer that may be gone, but still drains the lines so that the reader can end.
  auto parse = [](std::shared_ptr<protocol::MessageChannel> lines, std::shared_ptr<JournalChannel> entries,
                  std::shared_ptr<protocol::Context> ctx, util::WaitGroup done) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
      auto [ec, line] = co_await lines->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto entry = util::ParseJson<protocol::JournalEntry>(line);
      if (!entry) {
        logging::Error("Failed to parse journal entry", {{"error", entry.error()}, {"line", line}});
        continue;
      }
      if (ctx->Cancelled()) continue;
      const boost::system::error_code no_error;
      co_await (entries->async_send(no_error, std::move(*entry), asio::as_tuple(asio::use_awaitable)) || ctx->Wait());
    }
    entries->close();
    done.Done();
  };

  // The reader: the streamed request; it closes the line queue however the request ends.
  auto read = [](protocol::AgentEndpoint endpoint, protocol::Request request,
                 std::shared_ptr<protocol::MessageChannel> lines, std::shared_ptr<protocol::Context> ctx,
                 util::WaitGroup done) -> asio::awaitable<void> {
    protocol::StreamingClient client(std::move(endpoint));
    util::Status ignored =
        co_await client.SendStreamingRequest(request, *lines, *ctx, protocol::StreamPauses::Unlimited);
    (void)ignored;
    lines->close();
    done.Done();
  };

  // Parser and reader share a strand: each waits for a hand-over beside the context's cancellation,
  // and those side-by-side waits must complete one at a time, whatever thread the loop runs them on.
  auto strand = asio::make_strand(executor);
  asio::co_spawn(strand, parse(lines, stream.entries, ctx, stream.done), asio::detached);
  asio::co_spawn(
      strand,
      read(EndpointOf(server),
           protocol::MakeRequest(protocol::CommandSystemctl, protocol::ActionLogs, protocol::VersionV2, journal), lines,
           ctx, stream.done),
      asio::detached);
  return stream;
}

}  // namespace orlane::fleet
