/*
 * Builds the process's log handler chain and ties error records to ntfy, each sent by a detached
 * coroutine.
 */
#include "app/logging_setup.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <memory>

#include "http/client.h"
#include "logging/handler.h"
#include "ntfy/notify.h"
#include "util/env.h"

namespace orlane::app {
namespace {

using logging::Record;

// Owns the client and the record, so both outlive the logging call that spawned it.
boost::asio::awaitable<void> NotifyFatal(std::shared_ptr<http::HttpClient> client, Record record) {
  co_await ntfy::SendFatalErrorNotification(*client, "Severe failure", logging::FatalNotificationBody(record));
}

}  // namespace

void SetupLogging(boost::asio::any_io_executor executor) {
  auto base = std::make_shared<logging::TextHandler>(logging::ParseLevel(util::GetEnv("LOG_LEVEL")));
  // Bad time limit settings end the start right after this; until then the defaults serve.
  auto options = http::HttpClientOptionsFromEnvironment();
  // Separate from the client in Services, which StartAndServe builds only after logging is set up.
  auto client = std::make_shared<http::HttpClient>(executor, options ? *options : http::HttpClientOptions{});
  // The captured pointer keeps the client alive after SetupLogging returns.
  auto notify = [executor, client](Record record) {
    boost::asio::co_spawn(executor, NotifyFatal(client, std::move(record)), boost::asio::detached);
  };
  logging::SetDefaultHandler(std::make_shared<logging::CustomHandler>(std::move(base), std::move(notify)));
}

}  // namespace orlane::app
