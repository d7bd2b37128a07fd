/*
 * Asks a server's agent to list systemd units, to change one, or to deliver a unit's journal, once
 * or as a followed stream. The one-time calls await a single answer; on an error they log it, hand
 * it to ApplyOnlineRule and return it. Following starts two coroutines in a row: the reader puts
 * raw lines into an inner channel, and the parser turns them into entries on the channel the
 * caller consumes. The end travels the same way, each coroutine closing the channel it feeds and
 * then counting itself out of the wait group.
 */
#include "protocol/systemctl.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include "logging/log.h"
#include "protocol/agent.h"
#include "protocol/client.h"
#include "protocol/commands.h"
#include "protocol/streaming_client.h"

namespace orlane::protocol {

namespace {

// Shared by the five unit actions. failure_message goes only to the log; the caller gets the
// request's own error. The payload of an answer is not read, hence the generic JSON value as the
// client's type.
asio::awaitable<util::Status> ControlUnit(database::pg::Queryable& db, const database::Server& server,
                                          const std::string& unit_name, std::string_view action,
                                          std::string_view failure_message) {
  Client<boost::json::value> client(EndpointOf(server));
  auto response = co_await client.SendRequest(MakeRequest(CommandSystemctl, action, VersionV2, unit_name));
  if (response) co_return util::Status();
  logging::Error(failure_message, {{"server", server.Hostname}, {"unit", unit_name}, {"error", response.error()}});
  co_await ApplyOnlineRule(db, server, response.error());
  co_return response.error();
}

}  // namespace

asio::awaitable<util::Result<std::vector<SystemdUnit>>> ListUnits(database::pg::Queryable& db,
                                                                  const database::Server& server) {
  Client<std::vector<SystemdUnit>> client(EndpointOf(server));
  auto response = co_await client.SendRequest(MakeRequest(CommandSystemctl, ActionList, VersionV2));
  if (!response) {
    logging::Warn("Failed to send request to server", {{"server", server.Hostname}, {"error", response.error()}});
    co_await ApplyOnlineRule(db, server, response.error());
    co_return response.error();
  }
  logging::Info("Received systemd units from server", {{"server", server.Hostname}});
  // Moved explicitly: a member of the local response would otherwise be copied into the result.
  co_return std::move(response->Payload);
}

// Like the four functions below, this only picks the action and the log text. The references and
// string views it passes on stay valid because it awaits ControlUnit to its end.
asio::awaitable<util::Status> StartUnit(database::pg::Queryable& db, const database::Server& server,
                                        const std::string& unit_name) {
  co_return co_await ControlUnit(db, server, unit_name, ActionStart, "Failed to start systemd unit");
}

asio::awaitable<util::Status> StopUnit(database::pg::Queryable& db, const database::Server& server,
                                       const std::string& unit_name) {
  co_return co_await ControlUnit(db, server, unit_name, ActionStop, "Failed to stop systemd unit");
}

asio::awaitable<util::Status> RestartUnit(database::pg::Queryable& db, const database::Server& server,
                                          const std::string& unit_name) {
  co_return co_await ControlUnit(db, server, unit_name, ActionRestart, "Failed to restart systemd unit");
}

asio::awaitable<util::Status> EnableUnit(database::pg::Queryable& db, const database::Server& server,
                                         const std::string& unit_name) {
  co_return co_await ControlUnit(db, server, unit_name, ActionEnable, "Failed to enable systemd unit");
}

asio::awaitable<util::Status> DisableUnit(database::pg::Queryable& db, const database::Server& server,
                                          const std::string& unit_name) {
  co_return co_await ControlUnit(db, server, unit_name, ActionDisable, "Failed to disable systemd unit");
}

// Sends the same action as StreamUnitLogs, but with stream set to false, and reads the entries as
// one array from a single answer.
asio::awaitable<util::Result<std::vector<JournalEntry>>> GetUnitLogs(database::pg::Queryable& db,
                                                                     const database::Server& server,
                                                                     const std::string& unit_name) {
  Client<std::vector<JournalEntry>> client(EndpointOf(server));
  const JournalRequest journal{false, unit_name};
  auto response = co_await client.SendRequest(MakeRequest(CommandSystemctl, ActionLogs, VersionV2, journal));
  if (!response) {
    logging::Error("Failed to send request to server",
                   {{"server", server.Hostname}, {"unit", unit_name}, {"error", response.error()}});
    co_await ApplyOnlineRule(db, server, response.error());
    co_return response.error();
  }
  co_return std::move(response->Payload);
}

// Not a coroutine: it returns the stream at once while reader and parser go on running. The server
// is needed only during the call, since the endpoint is built before the return; the context is
// shared and lives as long as the coroutines hold it. A failed request does not reach the caller
// as an error, only as an entries channel that closes.
JournalStream StreamUnitLogs(asio::any_io_executor executor, const database::Server& server, std::string unit_name,
                             std::shared_ptr<Context> ctx) {
  // The group's 2 stands for the two coroutines, each calling Done() once; a third would need a
  // higher count. With channels of size 0 nothing piles up: a slow consumer holds back the parser,
  // which holds back the reader.
  JournalStream stream{std::make_shared<JournalChannel>(executor, 0), util::WaitGroup(executor, 2)};
  auto lines = std::make_shared<MessageChannel>(executor, 0);
  const JournalRequest journal{true, unit_name};

  // The parser: one entry per line, in order. Once the context is cancelled it no longer waits
  // for a consumer that may be gone, but still drains the lines so that the reader can end.
  auto parse = [](std::shared_ptr<MessageChannel> lines, std::shared_ptr<JournalChannel> entries,
                  std::shared_ptr<Context> ctx, util::WaitGroup done) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
      // as_tuple delivers the closing of the channel as an error code instead of an exception, and
      // that code is the way out of this loop.
      auto [ec, line] = co_await lines->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto entry = util::ParseJson<JournalEntry>(line);
      // A line that does not parse costs only itself: it is logged and the stream goes on with the
      // next.
      if (!entry) {
        logging::Error("Failed to parse journal entry", {{"error", entry.error()}, {"line", line}});
        continue;
      }
      if (ctx->Cancelled()) continue;
      const boost::system::error_code no_error;
      // The operator || finishes with whichever side is first and cancels the other. If the
      // context wins, this entry is dropped and the loop returns to draining, so a consumer that
      // stopped receiving cannot hold the parser once the context is cancelled.
      co_await (entries->async_send(no_error, std::move(*entry), asio::as_tuple(asio::use_awaitable)) || ctx->Wait());
    }
    // Closed before the count goes down, so whoever has waited for the group finds the channel
    // closed.
    entries->close();
    done.Done();
  };

  // The reader: the streamed request; it closes the line queue however the request ends.
  auto read = [](AgentEndpoint endpoint, Request request, std::shared_ptr<MessageChannel> lines,
                 std::shared_ptr<Context> ctx, util::WaitGroup done) -> asio::awaitable<void> {
    StreamingClient client(std::move(endpoint));
    // Unlimited, because a quiet unit may write nothing for hours; the agent's silence limit still
    // covers the head of the answer.
    util::Status ignored = co_await client.SendStreamingRequest(request, *lines, *ctx, StreamPauses::Unlimited);
    (void)ignored;
    // SendStreamingRequest leaves its channel open, so without this the parser would wait forever
    // for another line and the group would never reach zero.
    lines->close();
    done.Done();
  };

  // Parser and reader share a strand: each waits for a hand-over beside the context's cancellation,
  // and those side-by-side waits must complete one at a time, whatever thread the loop runs them on.
  auto strand = asio::make_strand(executor);
  // The lambdas capture nothing, as they are gone once this function returns while the coroutines
  // still run. What the coroutines need is passed by value and kept in their own frames.
  asio::co_spawn(strand, parse(lines, stream.entries, ctx, stream.done), asio::detached);
  asio::co_spawn(
      strand,
      read(EndpointOf(server), MakeRequest(CommandSystemctl, ActionLogs, VersionV2, journal), lines, ctx, stream.done),
      asio::detached);
  return stream;
}

}  // namespace orlane::protocol
