#pragma once
// The answers most handlers give: a request body decoded or refused, a read sent as JSON or
// refused with 500, a change acknowledged with 204 or refused with 500, and the handler of a
// route that only reads something of its server. Every refusal goes
// through SendError (context.h), so its rules for 500s (400 for unstorable text, 404 for a
// server deleted meanwhile) hold here too.

#include <boost/asio/awaitable.hpp>

#include <optional>

#include "api/common/context.h"
#include "database/pg/pool.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "logging/log.h"
#include "util/json.h"
#include "util/result.h"

namespace orlane::api::common {

namespace asio = boost::asio;

// The request body decoded as a T (util::ParseJson), or nothing after answering 400 with
// `failure` and the decoder's error.
template <class T>
asio::awaitable<std::optional<T>> DecodeBody(const http::Request& req, http::ResponseWriter& w, const char* failure) {
  util::Result<T> decoded = util::ParseJson<T>(req.Body());
  if (!decoded) {
    co_await SendError(w, 400, failure, decoded.error());
    co_return std::nullopt;
  }
  co_return std::move(*decoded);
}

// Answers 200 with the value of `result` as one JSON document, or 500 with `failure` and the
// error when it failed.
template <class T>
asio::awaitable<void> SendJsonOrFailure(http::ResponseWriter& w, const util::Result<T>& result, const char* failure) {
  if (!result) {
    co_await SendError(w, 500, failure, result.error());
    co_return;
  }
  co_await SendJson(w, *result);
}

// Answers 204 without a body when `done` succeeded, or 500 with `failure` and the error.
asio::awaitable<void> SendNoContentOrFailure(http::ResponseWriter& w, const util::Status& done, const char* failure);

// Whether a handler of ServerReadHandler logs its failure besides answering it.
enum class FailureLog {
  Unlogged,
  Logged,  // at error level, the failure text as message and the error as "error"
};

// A handler behind WithServer that answers with what `read(pool, server)` gives
// (SendJsonOrFailure with `failure`).
template <class Read>
http::Handler ServerReadHandler(Services services, Read read, const char* failure,
                                FailureLog log = FailureLog::Unlogged) {
  return [services, read, failure, log](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto value = co_await read(*services.pool, GetServerCtx(req));
    if (!value && log == FailureLog::Logged) logging::Error(failure, {{"error", value.error()}});
    co_await SendJsonOrFailure(w, value, failure);
  };
}

}  // namespace orlane::api::common
