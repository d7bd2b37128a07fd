#pragma once
// The process's start-up: loads .env, sets up logging, builds the shared services in a fixed
// order and serves HTTP until serving fails.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "background/scheduler.h"
#include "database/pg/notification_hub.h"
#include "database/pg/pool.h"
#include "http/client.h"
#include "http/router.h"
#include "mailer/notify.h"
#include "pavilo/notify.h"
#include "util/result.h"

namespace orlane::app {

// What start-up builds and hands down to the parts that need it. Lives until the process ends.
struct Services {
  explicit Services(boost::asio::any_io_executor executor);

  boost::asio::any_io_executor executor;
  std::shared_ptr<http::HttpClient> http_client;                 // every outbound HTTP call; made first
  std::shared_ptr<database::pg::Pool> pool;                      // the database, from step 3 on
  std::shared_ptr<database::pg::NotificationHub> notifications;  // LISTEN for every waiter, with the pool
  std::shared_ptr<pavilo::Notifier> notifier;                    // push notifications, from step 4 on
  std::shared_ptr<mailer::Mailer> mailer;                        // the pending-updates mail
  std::unique_ptr<background::Scheduler> scheduler;
  http::Router router;
  // Run, in order, before the process ends with a fatal error (closing the database handle).
  std::vector<std::function<void()>> on_fatal_exit;
};

// The set-up steps after logging, then serving. Returns only with the error that ended the
// start or the serving; the caller reports it and ends the process.
boost::asio::awaitable<util::Status> StartAndServe(Services& services);

// Sets the soft limit of open files to the hard limit. Fails with the system's error text.
util::Status RaiseOpenFileLimit();

// The process entry: runs everything on one io_context driven by one thread per core. Returns
// only with a non-zero exit status, after writing the fatal error to standard error.
int Main();

}  // namespace orlane::app
