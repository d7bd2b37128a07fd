#include "api/ui/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>
#include <optional>
#include <string>

#include "api/common/answer.h"
#include "api/ui/tags.h"
#include "database/partition_lock.h"
#include "database/pg/pool.h"
#include "fleet/packages.h"
#include "fleet/systemmanagement.h"
#include "http/representation.h"
#include "logging/log.h"
#include "relay/api.h"
#include "util/cores.h"
#include "util/json_object.h"

namespace orlane::api::ui {

namespace asio = boost::asio;

using common::GetServerCtx;
using common::SendError;
using common::Services;

util::Status ReadJson(const boost::json::value& v, ServerUpdate& u) {
  return util::ReadJsonObject(v, u, util::NullObject::LeavesRecord);
}

namespace {

using ListBuildSlots = database::pg::SlotQueue<int>;

// Room reserved per server for the list's JSON; a server usually takes about 330 bytes.
constexpr std::size_t kListBytesPerServer = 384;

// A build slot of the server list, given back on every way out.
class ListBuildSlot {
 public:
  // Takes no slot itself: it is made only after Take has succeeded, and the queue has to outlive
  // it. In buildServerList the shared_ptr parameter sees to that.
  explicit ListBuildSlot(ListBuildSlots& slots) : slots_(slots) {}
  ~ListBuildSlot() {
    // The queue is never closed, so the slot always goes back.
    (void)slots_.Put(0);
  }
  ListBuildSlot(const ListBuildSlot&) = delete;
  ListBuildSlot& operator=(const ListBuildSlot&) = delete;

 private:
  ListBuildSlots& slots_;
};

// How much JSON text is written before it is handed on to the answer's body (and compressed).
constexpr std::size_t kListPieceBytes = 64 * 1024;
// The most servers a first page of the list (?limit=) may ask for.
constexpr std::int64_t kMaxListLimit = 100000;

// What the list's query asks for: the whole list, with or without statistics, only its first
// servers by host name, or the servers with the tags of a filter (whose limit is left alone).
struct ListQuery {
  bool with_stats = false;
  std::optional<std::int64_t> limit;
  std::optional<database::TagExpression> tags;
};

// The query of the request, or the text of its refusal.
util::Result<ListQuery> ReadListQuery(const http::Request& req) {
  ListQuery query{.with_stats = req.HasQuery("with-stats"), .limit = std::nullopt, .tags = std::nullopt};
  auto tags = ServerListTagFilter(req);
  if (!tags) return tags.error();
  query.tags = std::move(*tags);
  if (query.tags || !req.HasQuery("limit")) return query;
  const std::string text = req.Query("limit");
  std::int64_t limit = 0;
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), limit);
  if (failed != std::errc() || end != text.data() + text.size() || limit < 1 || limit > kMaxListLimit) {
    return util::Error("Invalid limit: a whole number from 1 to " + std::to_string(kMaxListLimit));
  }
  if (query.with_stats) return util::Error("Invalid limit: the list with statistics has no order to cut");
  query.limit = limit;
  return query;
}

// The list answer as one JSON document, handed to `body` a piece at a time while the rows are
// written, so that a compressed answer never holds the whole plain text. The rows and the
// document of a large fleet take megabytes, so only as many lists are built at once as there
// are slots; the slot is given back before the answer is sent, so a slow client holds neither a
// slot nor a connection.
asio::awaitable<util::Status> BuildServerList(std::shared_ptr<database::pg::Pool> pool,
                                              std::shared_ptr<ListBuildSlots> slots, ListQuery query,
                                              http::Representation& body) {
  auto [waited, ignored] = co_await slots->Take(asio::as_tuple(asio::use_awaitable));
  (void)ignored;
  if (waited) co_return util::Error("context canceled");
  ListBuildSlot held(*slots);
  util::Result<database::ServerList> list = util::Error("no list asked for");
  if (query.tags) {
    list = co_await database::QueryServersMatching(*pool, *query.tags, query.with_stats);
  } else if (query.limit) {
    list = co_await database::QueryFirstServers(*pool, *query.limit);
  } else {
    list = co_await database::QueryAllServers(*pool, query.with_stats);
  }
  if (!list) co_return list.error();
  body.Reserve(list->Size() * kListBytesPerServer + 2);
  util::JsonWriter json;
  json.Reserve(kListPieceBytes + kListBytesPerServer);
  json.BeginArray();
  auto read = list->ForEach([&json, &body](const database::Server& server) {
    WriteJson(json, server);
    if (json.Text().size() >= kListPieceBytes) {
      body.Append(json.Text());
      json.ClearText();
    }
  });
  if (!read) co_return read.error();
  json.EndArray();
  body.Append(json.Text());
  body.Append("\n");
  body.Finish();
  co_return util::Status();
}

}  // namespace

http::Handler getServerList(Services services) {
  // Building is processor work: more lists at once than cores only add memory.
  const std::size_t builds = std::max(2u, util::UsableCores());
  auto slots = std::make_shared<ListBuildSlots>(services.executor, std::vector<int>(builds));
  return [services, slots](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto query = ReadListQuery(req);
    if (!query) {
      co_await SendError(w, 400, query.error().Message());
      co_return;
    }
    http::Representation body(http::AcceptsGzip(req));
    if (auto built = co_await BuildServerList(services.pool, slots, *query, body); !built) {
      co_await SendError(w, 500, "Failed to fetch servers", built.error());
      co_return;
    }
    co_await http::SendRepresentation(req, w, body);
  };
}

http::Handler getServerDetails(Services services) {
  return [services](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    const database::Server& loaded = GetServerCtx(req);
    auto server = co_await database::GetFullServer(*services.pool, loaded.MachineId);
    if (!server) {
      co_await SendError(w, 500, "Failed to fetch server", server.error());
      co_return;
    }
    auto filled = co_await relay::FillRelayClientForServer(*services.client, *server);
    if (!filled && !relay::IsNoRelayClient(filled.error())) {
      logging::Error("Failed to get relay client for server",
                     {{"server", server->Hostname}, {"error", filled.error()}});
      co_await SendError(w, 500, "Failed to fetch server", filled.error());
      co_return;
    }
    co_await common::SendJson(w, *server);
  };
}

http::Handler updateServer(Services services) {
  return [services](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto update = co_await common::DecodeBody<ServerUpdate>(req, w, "Failed to decode request body");
    if (!update) co_return;
    auto saved = co_await database::UpdateServerSettings(*services.pool, GetServerCtx(req).MachineId,
                                                         update->serverName, update->billingPeriod, update->cost);
    co_await common::SendNoContentOrFailure(w, saved, "Failed to save server");
  };
}

http::Handler deleteServer(Services services) {
  return [services](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto deleted = co_await database::DeleteServerExclusively(*services.pool, GetServerCtx(req).MachineId);
    co_await common::SendNoContentOrFailure(w, deleted, "Failed to delete server");
  };
}

http::Handler sendCommand(Services services) {
  return [services](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto command = co_await common::DecodeBody<std::string>(req, w, "Invalid command");
    if (!command) co_return;
    const database::Server& server = GetServerCtx(req);
    if (*command == "reboot") {
      if (auto done = co_await fleet::RebootServer(*services.pool, server); !done) {
        co_await SendError(w, 500, "Failed to reboot server", done.error());
        co_return;
      }
    } else if (*command == "shutdown") {
      if (auto done = co_await fleet::ShutdownServer(*services.pool, server); !done) {
        co_await SendError(w, 500, "Failed to shutdown server", done.error());
        co_return;
      }
    } else {
      co_await SendError(w, 400, "Invalid command");
      co_return;
    }
    w.WriteHeader(204);
  };
}

namespace {

http::Handler SetAutoUpdates(Services services, bool enabled, const char* failure) {
  return [services, enabled, failure](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto set = co_await database::SetAutoUpdate(*services.pool, GetServerCtx(req).MachineId, enabled);
    co_await common::SendNoContentOrFailure(w, set, failure);
  };
}

asio::awaitable<void> UpdatePackagesOfAllServers(Services services) {
  auto servers = co_await database::GetOnlineServersWithStatus(*services.pool, database::PackageStatusNothingStarted);
  if (!servers) {
    logging::Error("Failed to fetch online servers", {{"error", servers.error()}});
    co_return;
  }
  for (database::Server& server : *servers) {
    if (auto updated = co_await fleet::UpdatePackages(*services.pool, server); !updated) {
      logging::Error("Failed to update packages for server", {{"server", server.Hostname}, {"error", updated.error()}});
    }
  }
}

}  // namespace

http::Handler enableAutoUpdates(Services services) {
  return SetAutoUpdates(std::move(services), true, "Failed to enable auto-updates");
}

http::Handler disableAutoUpdates(Services services) {
  return SetAutoUpdates(std::move(services), false, "Failed to disable auto-updates");
}

http::Handler updateAllServers(Services services) {
  // Set while a run goes on: a request meanwhile starts nothing and gets the same 202.
  auto running = std::make_shared<std::atomic<bool>>(false);
  return [services, running](http::Request&, http::ResponseWriter& w) -> asio::awaitable<void> {
    if (!running->exchange(true)) {
      auto run = [](Services services, std::shared_ptr<std::atomic<bool>> running) -> asio::awaitable<void> {
        struct EndOfRun {
          std::atomic<bool>& running;
          ~EndOfRun() { running = false; }
        } end_of_run{*running};
        co_await UpdatePackagesOfAllServers(services);
      };
      asio::co_spawn(asio::make_strand(services.executor), run(services, running), asio::detached);
    }
    w.WriteHeader(202);
    co_return;
  };
}

}  // namespace orlane::api::ui
