#include "api/app/packages.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <string>
#include <vector>

#include "api/common/answer.h"
#include "database/pg/pool.h"
#include "logging/log.h"
#include "fleet/packages.h"

namespace orlane::api::app {

namespace asio = boost::asio;

using common::Services;

namespace {

enum class Transaction { Update, Install, Remove };

// The transaction on its own task: the server record and the names are its copies, and the
// pool is kept alive by it.
asio::awaitable<void> RunTransaction(std::shared_ptr<database::pg::Pool> pool, database::Server server,
                                     Transaction kind, std::vector<std::string> names) {
  util::Status done;
  const char* failure = nullptr;
  switch (kind) {
    case Transaction::Update:
      done = co_await fleet::UpdatePackages(*pool, server);
      failure = "Failed to update packages";
      break;
    case Transaction::Install:
      done = co_await fleet::InstallPackages(*pool, server, names);
      failure = "Failed to install packages";
      break;
    case Transaction::Remove:
      done = co_await fleet::RemovePackages(*pool, server, names);
      failure = "Failed to remove packages";
      break;
  }
  if (!done) logging::Error(failure, {{"server", server.Hostname}, {"error", done.error()}});
}

http::Handler StartTransaction(Services services, Transaction kind) {
  return [services, kind](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    std::vector<std::string> names;
    if (kind != Transaction::Update) {
      auto parsed = co_await common::DecodeBody<std::vector<std::string>>(req, w, "Failed to decode request body");
      if (!parsed) co_return;
      names = std::move(*parsed);
    }
    asio::co_spawn(asio::make_strand(services.executor),
                   RunTransaction(services.pool, common::GetServerCtx(req), kind, std::move(names)), asio::detached);
    w.WriteHeader(202);
  };
}

}  // namespace

http::Handler updateServerPackages(Services services) {
  return StartTransaction(std::move(services), Transaction::Update);
}

http::Handler installServerPackages(Services services) {
  return StartTransaction(std::move(services), Transaction::Install);
}

http::Handler removeServerPackages(Services services) {
  return StartTransaction(std::move(services), Transaction::Remove);
}

}  // namespace orlane::api::app
