#include "fleet/packages.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "database/log.h"
#include "fleet/agent.h"
#include "logging/log.h"
#include "protocol/client.h"
#include "protocol/commands.h"
#include "protocol/messages.h"
#include "protocol/streaming_client.h"
#include "util/wait_group.h"

namespace orlane::fleet {

namespace {

struct TransactionKind {
  std::string_view action;
  database::PackageStatus status;
  std::string_view failure_message;
};

constexpr TransactionKind kInstall{protocol::ActionAdd, database::PackageStatusInstallingPackages,
                                   "Failed to install packages"};
constexpr TransactionKind kRemove{protocol::ActionRemove, database::PackageStatusRemovingPackages,
                                  "Failed to remove packages"};
constexpr TransactionKind kUpdate{protocol::ActionUpdate, database::PackageStatusUpdatingPackages,
                                  "Failed to update packages"};

// The consumer of a transaction's output: stores each streamed line in the transaction log,
// or, for a line that is not a log message, the parse error's text at the time it came. Lines
// are stored in their order, in batches of what came within kGatherTime (or while the batch
// before was written), so that a stream costs a statement per batch instead of one per line
// and each line is still stored within a moment of its coming. When more than kMaxPendingBytes
// of lines have gathered (their texts and kPendingLineOverheadBytes a line), they are written at once and taking the
// next line waits for that; when the stream ends, what has gathered is written at once.
struct LogConsumer {
  std::shared_ptr<protocol::MessageChannel> queue;
  util::WaitGroup done;
};

constexpr auto kGatherTime = std::chrono::milliseconds(100);
constexpr std::size_t kMaxPendingBytes = 1 << 20;
// What a pending line costs beside its text (its record, its share of the statement's arrays
// and of their copies): counted so that a stream of empty lines is bounded too.
constexpr std::size_t kPendingLineOverheadBytes = 256;

// The lines taken and not yet handed to the writer, and the writer running, if any. Used on one
// strand only.
struct PendingLines {
  explicit PendingLines(const asio::any_io_executor& strand) : gather(strand) {}
  std::vector<database::LogLine> lines;
  std::size_t bytes = 0;
  std::optional<util::WaitGroup> writer;
  asio::steady_timer gather;  // the writer's wait for more lines; cancelled to write at once
  bool flush = false;         // write without waiting from now on
};

// Writes the pending lines, batch after batch, until none are left.
asio::awaitable<void> WritePending(std::shared_ptr<database::pg::Pool> pool, database::Server server,
                                   std::shared_ptr<PendingLines> pending, util::WaitGroup ended) {
  while (!pending->lines.empty()) {
    if (!pending->flush) {
      pending->gather.expires_after(kGatherTime);
      co_await pending->gather.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    std::vector<database::LogLine> batch = std::exchange(pending->lines, {});
    pending->bytes = 0;
    co_await database::LogLines(*pool, server, batch);
  }
  pending->writer.reset();
  ended.Done();
}

// Has every pending line written now, and waits until they are.
asio::awaitable<void> Flush(PendingLines& pending) {
  if (!pending.writer) co_return;
  pending.flush = true;
  pending.gather.cancel();
  util::WaitGroup writer = *pending.writer;
  co_await writer.Wait();
  pending.flush = false;
}

LogConsumer StartLogConsumer(asio::any_io_executor executor, database::pg::Pool& pool, const database::Server& server) {
  auto strand = asio::make_strand(executor);
  LogConsumer consumer{std::make_shared<protocol::MessageChannel>(strand, 0), util::WaitGroup(strand, 1)};
  auto consume = [](std::shared_ptr<database::pg::Pool> pool, database::Server server,
                    std::shared_ptr<protocol::MessageChannel> queue, util::WaitGroup done) -> asio::awaitable<void> {
    auto strand = co_await asio::this_coro::executor;
    auto pending = std::make_shared<PendingLines>(strand);
    for (;;) {
      auto [ec, text] = co_await queue->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      logging::Debug(text);
      auto message = util::ParseJson<protocol::StreamedLogMessage>(text);
      database::LogLine line = message ? database::LogLine{message->Timestamp, std::move(message->Message)}
                                       : database::LogLine{std::chrono::system_clock::now(), message.error().Message()};
      pending->bytes += line.message.size() + kPendingLineOverheadBytes;
      pending->lines.push_back(std::move(line));
      if (!pending->writer) {
        pending->writer.emplace(strand, 1);
        asio::co_spawn(strand, WritePending(pool, server, pending, *pending->writer), asio::detached);
      } else if (pending->bytes > kMaxPendingBytes) {
        co_await Flush(*pending);
      }
    }
    co_await Flush(*pending);
    done.Done();
  };
  asio::co_spawn(strand, consume(pool.shared_from_this(), server, consumer.queue, consumer.done), asio::detached);
  return consumer;
}

asio::awaitable<util::Status> RunTransaction(database::pg::Pool& pool, database::Server& server,
                                             const TransactionKind& kind, std::optional<std::string> payload,
                                             StatusClaim claim) {
  auto executor = co_await asio::this_coro::executor;
  LogConsumer consumer = StartLogConsumer(executor, pool, server);
  protocol::Request request = protocol::MakeRequest(protocol::CommandPackages, kind.action, protocol::VersionV2);
  request.Payload = std::move(payload);

  util::Status result = co_await runInTransaction(
      pool, server, kind.status,
      [&]() -> asio::awaitable<util::Status> {
        // Maintainer scripts (an initramfs rebuild, a DKMS module) may run long without output once
        // the agent has started the transaction.
        protocol::StreamingClient client(EndpointOf(server));
        protocol::Context never_cancelled(executor);
        util::Status streamed = co_await client.SendStreamingRequest(request, *consumer.queue, never_cancelled,
                                                                     protocol::StreamPauses::Transaction);
        if (!streamed) {
          logging::Error(kind.failure_message, {{"server", server.Hostname}, {"error", streamed.error()}});
          co_return streamed.error();
        }
        consumer.queue->close();
        co_await consumer.done.Wait();
        auto fetched = co_await FetchPackages(pool, server);
        if (!fetched) co_return fetched.error();
        co_return util::Status();
      },
      claim);
  // Every other way out: no consumer is left waiting, and every line received is stored.
  consumer.queue->close();
  co_await consumer.done.Wait();
  co_return result;
}

}  // namespace

const util::Error& ErrTransactionRunning() {
  static const util::Error running("A package transaction is already running on this server");
  return running;
}

bool IsTransactionRunning(const util::Error& error) {
  return !error.DatabaseFields() && !error.IsNetwork() && error.Message() == ErrTransactionRunning().Message();
}

asio::awaitable<util::Status> runInTransaction(database::pg::Pool& pool, const database::Server& server,
                                               database::PackageStatus status,
                                               const std::function<asio::awaitable<util::Status>()>& work,
                                               StatusClaim claim) {
  if (!work) co_return util::Error("action cannot be nil");
  if (claim == StatusClaim::Held) {
    util::Status set = co_await database::SetPackageStatus(pool, server, status, pool.Instance());
    if (!set) co_return set.error();
    co_return co_await work();
  }
  auto claimed = co_await database::ClaimPackageStatus(pool, server.MachineId, status, pool.Instance());
  if (!claimed) co_return claimed.error();
  if (!*claimed) co_return ErrTransactionRunning();
  util::Status result = co_await work();
  util::Status reset =
      co_await database::SetPackageStatus(pool, server, database::PackageStatusNothingStarted, pool.Instance());
  (void)reset;
  co_return result;
}

asio::awaitable<util::Result<database::ReplacePackagesResult>> FetchPackages(database::pg::Pool& pool,
                                                                             database::Server& server) {
  protocol::Client<std::vector<database::Package>> client(EndpointOf(server));
  auto response = co_await client.SendRequest(
      protocol::MakeRequest(protocol::CommandPackages, protocol::ActionList, protocol::VersionV2));
  // Only a list answer replaces the stored list: an agent that closes without one or answers with
  // an error status has failed the request, and the packages stay as they were.
  util::Status answered;
  if (!response) {
    answered = response.error();
  } else if (response->StatusCode != protocol::StatusCodeOk) {
    answered = util::Error(response->StatusText);
  }
  if (!answered) {
    logging::Warn("Failed to send request to server", {{"server", server.Hostname}, {"error", answered.error()}});
    util::Status ignored = co_await database::SetOnline(pool, server.MachineId, false);
    (void)ignored;
    co_return answered.error();
  }
  logging::Info("Received packages from server", {{"server", server.Hostname}});
  co_return co_await database::ReplacePackages(pool, server, response->Payload);
}

asio::awaitable<util::Status> InstallPackages(database::pg::Pool& pool, database::Server& server,
                                              const std::vector<std::string>& names, StatusClaim claim) {
  co_return co_await RunTransaction(pool, server, kInstall, protocol::EncodePayload(names), claim);
}

asio::awaitable<util::Status> RemovePackages(database::pg::Pool& pool, database::Server& server,
                                             const std::vector<std::string>& names, StatusClaim claim) {
  co_return co_await RunTransaction(pool, server, kRemove, protocol::EncodePayload(names), claim);
}

asio::awaitable<util::Status> UpdatePackages(database::pg::Pool& pool, database::Server& server, StatusClaim claim) {
  co_return co_await RunTransaction(pool, server, kUpdate, std::nullopt, claim);
}

}  // namespace orlane::fleet
