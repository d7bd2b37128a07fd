#pragma once
// What every API handler shares: the JSON error body, the step that loads the server named by
// {machineId}, the step that marks answers as JSON, and the services handlers are built with.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "database/servers.h"
#include "http/router.h"
#include "util/error.h"
#include "util/json.h"

namespace orlane::database::pg {
class NotificationHub;
class Pool;
}  // namespace orlane::database::pg
namespace orlane::http {
class HttpClient;
}
namespace orlane::pavilo {
class Notifier;
}
namespace orlane::mailer {
class Mailer;
}

namespace orlane::api::common {

namespace asio = boost::asio;

// The services built at start-up that handlers use; every member outlives the router.
struct Services {
  asio::any_io_executor executor;  // detached work is spawned here
  std::shared_ptr<database::pg::Pool> pool;
  std::shared_ptr<database::pg::NotificationHub> notifications;  // LISTEN over one shared connection
  http::HttpClient* client = nullptr;                            // outbound calls (relay service)
  std::shared_ptr<pavilo::Notifier> notifier;                    // push notifications to the app
  std::shared_ptr<mailer::Mailer> mailer;                        // the pending-updates mail
};

// The JSON error body: {"message": ..., "innerError": ...}. "innerError" is left out without a
// cause; for a database error it holds the server's error fields, for any other error {}.
struct ErrorResponse {
  std::string message;
  std::optional<util::Error> innerError;
};
void WriteJson(util::JsonWriter& w, const ErrorResponse& e);

// Sends status with the ErrorResponse body (the content type is the JSON step's business).
// A 500 whose cause is text the database cannot store (a NUL byte, bytes outside its encoding)
// goes out as 400: such text can only have come with the request. A 500 whose cause is
// database::ErrServerNotFound (the server was deleted meanwhile) goes out as WithServer's 404.
asio::awaitable<void> SendError(http::ResponseWriter& w, int status, std::string message,
                                std::optional<util::Error> cause = std::nullopt);

// Sends 200 with value written as one JSON document.
template <class T>
asio::awaitable<void> SendJson(http::ResponseWriter& w, const T& value) {
  co_await w.Send(200, util::ToJson(value));
}

// The JSON step: sets "Content-Type: application/json" on the answer, then runs the next step.
http::Step ContentTypeJson();

// Loads the server whose machine id is the path variable "machineId" and attaches it to the
// request under "server". Database error: 500 "Failed to fetch server" with the cause; no
// such server, or an id the database cannot store: 404 {"message":"Server not found"}.
http::Step WithServer(std::shared_ptr<database::pg::Pool> pool);

// The server attached by WithServer. Only for handlers behind WithServer.
database::Server& GetServerCtx(const http::Request& req);
// The same, or nullptr on a route without WithServer.
const database::Server* FindServerCtx(const http::Request& req);

}  // namespace orlane::api::common
