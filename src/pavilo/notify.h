#pragma once
// Push notifications to the pavilo app: data messages to every paired app token, for pending
// updates, resource alerts and the outcome of automatic updates.
//
//   std::shared_ptr<pavilo::Notifier> notifier = ...;  // from SetupFirebase at start-up
//   if (util::Status sent = co_await notifier->NotifyUpdates(server, updates.size()); !sent) ...
//
// The Notifier is built once at start-up and shared; every operation is safe from many
// coroutines and threads at once. Nothing is retried; callers log failures.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

#include "database/alerts.h"
#include "database/servers.h"
#include "pavilo/firebase.h"
#include "util/result.h"

namespace orlane::database::pg {
class Pool;
}
namespace orlane::http {
class HttpClient;
}

namespace orlane::pavilo {

namespace asio = boost::asio;

// The data maps of the four kinds of notification (all values strings):
// {type:"updates", server, serverId, updateCount}
Data UpdatesData(const database::Server& server, std::size_t update_count);
// {type:"alert", server, serverId, alertMeasurement, alertValue ("%f": six decimals),
//  alertSeverity, alertTimestamp (RFC 3339, whole seconds, UTC "Z"), alertIdentifier (only when set)}
Data AlertData(const database::AlertEntry& alert, const database::Server& server);
// {type:"updateFailure", server, serverId, title:"Auto update failure",
//  message:"Auto updates failed for server <host>"}
Data UpdateFailureData(const database::Server& server);
// {type:"updateSuccess", server, serverId, title:"Auto update done",
//  message:"Auto updates finished for server <host>"}
Data UpdateSuccessData(const database::Server& server);

class Notifier {
 public:
  Notifier(std::shared_ptr<database::pg::Pool> pool, std::shared_ptr<MessagingClient> client);

  // Pending updates of a server without automatic updates.
  asio::awaitable<util::Status> NotifyUpdates(const database::Server& server, std::size_t update_count);
  // A raised alert. Loads the alert's server first: a failed lookup is returned, and a server
  // that no longer exists fails with "server not found"; nothing is sent then.
  asio::awaitable<util::Status> NotifyAlert(const database::AlertEntry& alert);
  // The outcome of an automatic update.
  asio::awaitable<util::Status> NotifyUpdateFailure(const database::Server& server);
  asio::awaitable<util::Status> NotifyUpdateSuccess(const database::Server& server);

  // Sends data to every active (paired) token as one batch. With no paired token it succeeds
  // at once, sending and logging nothing. Fails when the tokens cannot be loaded (logged at
  // error as "Failed to fetch active tokens"), or with the batch's error as a whole (more than
  // 500 tokens: "messages must not contain more than 500 elements"). Otherwise logs
  // "Successfully sent message" at info with attribute `response` (the batch answer) and
  // succeeds, even when single messages failed.
  asio::awaitable<util::Status> notifyPavilos(Data data);

  // What the push service's token endpoint last answered (see MessagingClient::TokenState).
  TokenEndpointState TokenState() const { return client_->TokenState(); }

 private:
  std::shared_ptr<database::pg::Pool> pool_;
  std::shared_ptr<MessagingClient> client_;
};

// Logs "Setting up firebase" at info, then reads the service-account credentials from the file
// named by GOOGLE_APPLICATION_CREDENTIALS and obtains a first access token, so that refused
// credentials show at start. Errors (each ends the start): "GOOGLE_APPLICATION_CREDENTIALS is
// not set", "cannot read credentials <path>: <reason>", the errors of ParseServiceAccount and
// MessagingClient::AccessToken's refusal of the credentials. A token endpoint that cannot be
// reached (no connection, no answer, a 408, 425, 429 or 5xx answer) does not end the start: it is logged at error
// as "Failed to reach the push token endpoint" (with `error`), and a task on the caller's
// executor asks again with growing pauses (1 s doubling up to 5 minutes) until it answers. Until
// then every push fails as it does without a token.
asio::awaitable<util::Result<std::shared_ptr<Notifier>>> SetupFirebase(std::shared_ptr<database::pg::Pool> pool,
                                                                       std::shared_ptr<http::HttpClient> client);

}  // namespace orlane::pavilo
