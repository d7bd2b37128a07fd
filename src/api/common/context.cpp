/*
 * Holds the JSON error answer and the steps that wrap a route's handler. SendError may change the
 * status by looking at the cause before it writes the body. WithServer loads the server, ends the
 * request with an error answer when it cannot, and otherwise leaves the record on the request,
 * where GetServerCtx and FindServerCtx pick it up.
 */
#include "api/common/context.h"

#include <cassert>

#include "database/pg/pool.h"
#include "database/pg/unstorable_text.h"
#include "database/rows.h"

namespace orlane::api::common {

namespace {

// The agent token check stores its server under the same text, so the two getters below find that
// record as well.
constexpr const char* kServerKey = "server";

// An error without database fields gives an empty object, so its message does not reach the client
// this way.
void WriteInnerError(util::JsonWriter& w, const util::Error& error) {
  w.BeginObject();
  if (const auto& fields = error.DatabaseFields()) {
    w.Field("severity", fields->severity);
    w.Field("code", fields->code);
    w.Field("message", fields->message);
    w.Field("detail", fields->detail);
    w.Field("hint", fields->hint);
    w.Field("position", fields->position);
    w.Field("where", fields->where);
    w.Field("schemaName", fields->schema);
    w.Field("tableName", fields->table);
    w.Field("columnName", fields->column);
    w.Field("constraintName", fields->constraint);
  }
  w.EndObject();
}

}  // namespace

void WriteJson(util::JsonWriter& w, const ErrorResponse& e) {
  w.BeginObject();
  w.Field("message", e.message);
  if (e.innerError) {
    w.Key("innerError");
    WriteInnerError(w, *e.innerError);
  }
  w.EndObject();
}

asio::awaitable<void> SendError(http::ResponseWriter& w, int status, std::string message,
                                std::optional<util::Error> cause) {
  // Once this has made the status 400, the next test no longer applies. Message and cause are
  // kept.
  if (status == 500 && cause && database::pg::IsUnstorableText(*cause)) status = 400;
  if (status == 500 && cause && database::IsServerNotFound(*cause)) {
    // The server was deleted while the request worked on it: the answer of a missing server.
    status = 404;
    message = "Server not found";
    // Without a cause the body has no "innerError", which makes it identical to the 404 that
    // WithServer sends.
    cause.reset();
  }
  ErrorResponse body{std::move(message), std::move(cause)};
  co_await w.Send(status, util::ToJson(body));
}

http::Step ContentTypeJson() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
      w.Headers().Set("Content-Type", "application/json");
      co_await next(req, w);
    };
  };
}

http::Step WithServer(std::shared_ptr<database::pg::Pool> pool) {
  return [pool = std::move(pool)](http::Handler next) -> http::Handler {
    return [pool, next = std::move(next)](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
      std::string machine_id(req.PathVar("machineId"));
      // The result has two layers: the outer one fails when the lookup fails, the inner optional
      // is empty when no row matches. The outer one has to be tested first, since the inner one
      // exists only on success.
      auto server = co_await database::GetServer(*pool, machine_id);
      if (!server && database::pg::IsUnstorableText(server.error())) {
        // No stored id holds such bytes.
        co_await SendError(w, 404, "Server not found");
        co_return;
      }
      if (!server) {
        co_await SendError(w, 500, "Failed to fetch server", server.error());
        co_return;
      }
      if (!server->has_value()) {
        co_await SendError(w, 404, "Server not found");
        co_return;
      }
      // The record is moved out of the lookup result into shared ownership, so later code must
      // take it from the request and not from the local variable.
      req.SetValue(kServerKey, std::make_shared<database::Server>(std::move(**server)));
      co_await next(req, w);
    };
  };
}

database::Server& GetServerCtx(const http::Request& req) {
  // The reference returned below outlives this local pointer because the request holds the record
  // too; it must not be kept beyond the request.
  auto server = req.Value<database::Server>(kServerKey);
  assert(server && "GetServerCtx used on a route without WithServer");
  return *server;
}

const database::Server* FindServerCtx(const http::Request& req) {
  return req.Value<database::Server>(kServerKey).get();
}

}  // namespace orlane::api::common
