/*
 * Builds string maps about pending updates, raised alerts and the outcome of automatic updates,
 * and pushes each one to the active app tokens. The Notify methods turn a record into such a map
 * and pass it to notifyPavilos, which loads the tokens from the pool, makes one message per token
 * and gives the batch to the MessagingClient. SetupFirebase comes first: it reads the credentials,
 * tries for a first access token and returns the Notifier that holds pool and client. If the token
 * endpoint cannot be reached, a detached coroutine keeps asking with that same client.
 */
#include "pavilo/notify.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "database/pavilo.h"
#include "database/pg/pool.h"
#include "http/client.h"
#include "logging/log.h"
#include "util/env.h"
#include "util/metrics.h"
#include "util/time.h"

namespace orlane::pavilo {

namespace {

// The keys that all four kinds of notification share; the builders below add their own to the
// returned map.
Data ServerData(const char* type, const database::Server& server) {
  return {{"type", type}, {"server", server.Hostname}, {"serverId", server.MachineId}};
}

// "%f": the value with exactly six digits after the point.
std::string SixDecimals(float value) {
  // Large enough for a finite float: the longest text has a sign, 39 digits, the point and six
  // decimals, 47 characters plus the terminator.
  char text[64];
  // The float is widened, not rounded to a shorter text first, so 93.7f comes out as "93.699997".
  std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
  return text;
}

util::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return util::Error("cannot read credentials " + path + ": " + std::strerror(errno));
  std::ostringstream content;
  // An empty file inserts nothing, which marks content as failed but not file. It is returned as
  // an empty string, and ParseServiceAccount then turns it down.
  content << file.rdbuf();
  if (file.bad()) return util::Error("cannot read credentials " + path + ": read error");
  return content.str();
}

// Asks for an access token again, after 1 s and then twice as long each time up to 5 minutes,
// until the endpoint answers: logs "Reached the push token endpoint" at info once it gives a
// token, and "Push credentials were refused" at error (with `error`) if it refuses them. The
// failures to reach it in between are not logged again.
asio::awaitable<void> RetryAccessToken(std::shared_ptr<MessagingClient> messaging) {
  // The pauses run 1, 2, 4 and so on up to 256 seconds; doubling 256 would give 512, so min holds
  // it at 300 from there on.
  constexpr std::chrono::seconds kLongestPause = std::chrono::minutes(5);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (std::chrono::seconds pause(1);; pause = std::min(pause * 2, kLongestPause)) {
    timer.expires_after(pause);
    co_await timer.async_wait(asio::use_awaitable);
    // The token itself is not used here: AccessToken caches it for the pushes that follow.
    auto token = co_await messaging->AccessToken();
    if (token) {
      logging::Info("Reached the push token endpoint");
      co_return;
    }
    // Only a network error keeps the loop going. Asking again with refused credentials would get
    // the same answer, so a refusal ends the task.
    if (!token.error().IsNetwork()) {
      logging::Error("Push credentials were refused", {{"error", token.error()}});
      co_return;
    }
  }
}

}  // namespace

Data UpdatesData(const database::Server& server, std::size_t update_count) {
  Data data = ServerData("updates", server);
  data["updateCount"] = std::to_string(update_count);
  return data;
}

Data AlertData(const database::AlertEntry& alert, const database::Server& server) {
  Data data = ServerData("alert", server);
  data["alertMeasurement"] = alert.Measurement;
  data["alertValue"] = SixDecimals(alert.Value);
  data["alertSeverity"] = alert.Severity;
  // floor goes to the earlier whole second, so 12:00:05.900 is sent as 12:00:05.
  data["alertTimestamp"] = util::FormatRfc3339(std::chrono::floor<std::chrono::seconds>(alert.Timestamp));
  // Without an identifier the key is left out, rather than sent with an empty value.
  if (alert.Identifier) data["alertIdentifier"] = *alert.Identifier;
  return data;
}

Data UpdateFailureData(const database::Server& server) {
  Data data = ServerData("updateFailure", server);
  data["title"] = "Auto update failure";
  data["message"] = "Auto updates failed for server " + server.Hostname;
  return data;
}

Data UpdateSuccessData(const database::Server& server) {
  Data data = ServerData("updateSuccess", server);
  data["title"] = "Auto update done";
  data["message"] = "Auto updates finished for server " + server.Hostname;
  return data;
}

Notifier::Notifier(std::shared_ptr<database::pg::Pool> pool, std::shared_ptr<MessagingClient> client)
    : pool_(std::move(pool)), client_(std::move(client)) {}

// The coroutine starts only when it is awaited, so server must still be alive then. The map holds
// copies of its strings, so nothing refers to server once the sending begins.
asio::awaitable<util::Status> Notifier::NotifyUpdates(const database::Server& server, std::size_t update_count) {
  co_return co_await notifyPavilos(UpdatesData(server, update_count));
}

asio::awaitable<util::Status> Notifier::NotifyAlert(const database::AlertEntry& alert) {
  auto server = co_await database::GetServer(*pool_, alert.ServerId);
  // There are two layers to check: the result says whether the lookup worked, the value inside it
  // whether a server was found. Both must hold before **server is read.
  if (!server) co_return server.error();
  if (!*server) co_return util::Error("server not found");
  co_return co_await notifyPavilos(AlertData(alert, **server));
}

asio::awaitable<util::Status> Notifier::NotifyUpdateFailure(const database::Server& server) {
  co_return co_await notifyPavilos(UpdateFailureData(server));
}

asio::awaitable<util::Status> Notifier::NotifyUpdateSuccess(const database::Server& server) {
  co_return co_await notifyPavilos(UpdateSuccessData(server));
}

namespace {

// The static reference adds the family to the registry once, on the first call; later calls reuse
// it.
util::metrics::CounterFamily& PushMessages() {
  static auto& family = util::metrics::DefaultRegistry().AddCounter(
      "orlane_push_messages_total", "Push messages to paired apps, by outcome (sent, failed).", {"outcome"}, 4);
  return family;
}

// The family shows from the first scrape on, before any push.
[[maybe_unused]] const bool registered = (PushMessages().With({"sent"}), PushMessages().With({"failed"}), true);

}  // namespace

asio::awaitable<util::Status> Notifier::notifyPavilos(Data data) {
  auto tokens = co_await database::GetActiveTokens(*pool_);
  if (!tokens) {
    logging::Error("Failed to fetch active tokens", {{"error", tokens.error()}});
    co_return tokens.error();
  }
  // No app is paired: there is nobody to tell, which is not a failure.
  if (tokens->empty()) co_return util::Status();
  std::vector<Message> messages;
  messages.reserve(tokens->size());
  // Each message gets its own copy of data, while the token is moved out, so the strings in tokens
  // must not be read after this loop.
  for (std::string& token : *tokens) messages.push_back({data, std::move(token)});
  // Taken before the move below, since the error branch still needs the number.
  const std::size_t count = messages.size();
  auto answer = co_await client_->SendEach(std::move(messages));
  if (!answer) {
    // An error of the whole batch means that nothing was sent, so each token counts as failed: 501
    // tokens exceed the batch size and add 501.
    PushMessages().With({"failed"}).Inc(count);
    co_return answer.error();
  }
  // With 10 tokens of which 8 were accepted, "sent" grows by 8 and "failed" by 2, and the caller
  // still gets success.
  PushMessages().With({"sent"}).Inc(static_cast<std::uint64_t>(answer->success_count));
  PushMessages().With({"failed"}).Inc(static_cast<std::uint64_t>(answer->failure_count));
  util::JsonWriter response;
  WriteJson(response, *answer);
  logging::Info("Successfully sent message", {{"response", response.Text()}});
  co_return util::Status();
}

asio::awaitable<util::Result<std::shared_ptr<Notifier>>> SetupFirebase(std::shared_ptr<database::pg::Pool> pool,
                                                                       std::shared_ptr<http::HttpClient> client) {
  logging::Info("Setting up firebase");
  const std::string path = util::GetEnv("GOOGLE_APPLICATION_CREDENTIALS");
  if (path.empty()) co_return util::Error("GOOGLE_APPLICATION_CREDENTIALS is not set");
  auto document = ReadFile(path);
  if (!document) co_return document.error();
  auto account = ParseServiceAccount(*document);
  if (!account) co_return account.error();
  // Must come before the next line, which moves the account into the client.
  MessagingOptions options = MessagingOptionsFromEnvironment(*account);
  auto messaging = std::make_shared<MessagingClient>(std::move(*account), std::move(options), std::move(client));
  auto token = co_await messaging->AccessToken();
  if (!token && !token.error().IsNetwork()) co_return token.error();
  if (!token) {
    logging::Error("Failed to reach the push token endpoint", {{"error", token.error()}});
    // messaging is passed as a copy, so the detached task shares ownership and the client lives on
    // even if the Notifier is dropped first.
    asio::co_spawn(co_await asio::this_coro::executor, RetryAccessToken(messaging), asio::detached);
  }
  co_return std::make_shared<Notifier>(std::move(pool), std::move(messaging));
}

}  // namespace orlane::pavilo
