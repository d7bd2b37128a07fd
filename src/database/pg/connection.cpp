#include "database/pg/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "database/pg/unstorable_text.h"

namespace orlane::database::pg {

namespace {

using boost::system::error_code;

std::string Trimmed(const char* text) {
  std::string out = text ? text : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// libpq's reason for refusing a connection string quotes the parts it stumbled on, or the whole
// URL, password included ("invalid percent-encoded token: \"s3cr%zz\""), and a password can hold
// quotes itself: everything from the first quote to the last is left out.
std::string WithoutQuotedText(const std::string& reason) {
  size_t first = reason.find('"');
  size_t last = reason.rfind('"');
  if (first == last) return reason.substr(0, first);
  return reason.substr(0, first) + "\"...\"" + reason.substr(last + 1);
}

std::string Field(const PGresult* result, int code) {
  const char* value = PQresultErrorField(result, code);
  return value ? value : "";
}

// The server's error as the system shows it: "ERROR: <message> (SQLSTATE <code>)".
util::Error ErrorFromResult(const PGresult* result) {
  util::DatabaseErrorFields f;
  f.severity = Field(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (f.severity.empty()) f.severity = Field(result, PG_DIAG_SEVERITY);
  f.code = Field(result, PG_DIAG_SQLSTATE);
  f.message = Field(result, PG_DIAG_MESSAGE_PRIMARY);
  f.detail = Field(result, PG_DIAG_MESSAGE_DETAIL);
  f.hint = Field(result, PG_DIAG_MESSAGE_HINT);
  f.position = Field(result, PG_DIAG_STATEMENT_POSITION);
  f.where = Field(result, PG_DIAG_CONTEXT);
  f.schema = Field(result, PG_DIAG_SCHEMA_NAME);
  f.table = Field(result, PG_DIAG_TABLE_NAME);
  f.column = Field(result, PG_DIAG_COLUMN_NAME);
  f.constraint = Field(result, PG_DIAG_CONSTRAINT_NAME);
  if (f.message.empty()) return util::Error(Trimmed(PQresultErrorMessage(result)));
  std::string text = f.severity + ": " + f.message + " (SQLSTATE " + f.code + ")";
  return util::Error::Database(std::move(text), std::move(f));
}

// A descriptor of its own for libpq's socket (-1 when there is none or it cannot be had). libpq
// closes its socket itself when a connection breaks, and the number may then go to a socket that
// another thread opens at once; a duplicate keeps the socket that asio watches open until asio is
// done with it, so nothing asio does can ever reach that other socket.
int DuplicateSocket(PGconn* conn) {
  int fd = PQsocket(conn);
  return fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

const util::Error kCanceled("context canceled");

// Without a limit a server that accepts the connection and never answers would hold a
// connection attempt forever.
constexpr std::chrono::seconds kDefaultConnectTimeLimit(10);

// How long connecting (session set-up included) may take: libpq's connect_timeout (from the
// connection string or PGCONNECT_TIMEOUT; at least 2 seconds, as libpq rounds it up), no limit
// when it is zero or negative, kDefaultConnectTimeLimit when it is not given.
std::optional<std::chrono::seconds> ConnectTimeLimit(PGconn* conn) {
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(PQconninfo(conn), &PQconninfoFree);
  for (const PQconninfoOption* option = options.get(); option && option->keyword; ++option) {
    if (std::string_view(option->keyword) != "connect_timeout") continue;
    if (option->val == nullptr || *option->val == '\0') break;
    long seconds = std::strtol(option->val, nullptr, 10);
    if (seconds <= 0) return std::nullopt;
    return std::chrono::seconds(std::max(seconds, 2L));
  }
  return kDefaultConnectTimeLimit;
}

// What reading results relies on, whatever the server, database or role configured: timestamps
// as ISO 8601 text with their offset, floats with every digit that tells them apart, text in
// UTF-8. Time arithmetic in UTC: in a zone with daylight saving time "now() - interval '7
// days'" is 167 or 169 hours ago across a change, so the time windows would depend on the zone.
constexpr const char* kSessionSettings =
    "set DateStyle to 'ISO, MDY'; set extra_float_digits to 3; set client_encoding to 'UTF8'; "
    "set TimeZone to 'UTC'";

}  // namespace

const util::Error& ErrSkippedInPipeline() {
  static const util::Error skipped("statement skipped: an earlier statement of the pipeline failed");
  return skipped;
}

util::Status CheckConnectionString(const std::string& conninfo) {
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &message);
  if (options == nullptr) {
    std::string reason = message ? WithoutQuotedText(Trimmed(message)) : "out of memory";
    if (message) PQfreemem(message);
    return util::Error("cannot parse DATABASE_URL: " + reason);
  }
  PQconninfoFree(options);
  return {};
}

Connection::Connection(asio::any_io_executor executor, PGconn* conn) : executor_(std::move(executor)), conn_(conn) {}

Connection::~Connection() { PQfinish(conn_); }

util::Error Connection::ConnectionError(std::string_view what) {
  broken_ = true;
  return util::Error(std::string(what) + ": " + Trimmed(PQerrorMessage(conn_)));
}

asio::awaitable<util::Result<std::unique_ptr<Connection>>> Connection::Open(asio::any_io_executor executor,
                                                                            std::string conninfo) {
  using namespace asio::experimental::awaitable_operators;
  if (auto s = CheckConnectionString(conninfo); !s) co_return s.error();
  PGconn* raw = PQconnectStart(conninfo.c_str());
  if (raw == nullptr) co_return util::Error("failed to connect to database: out of memory");
  std::unique_ptr<Connection> connection(new Connection(executor, raw));
  // Notices ("relation already exists, skipping") are not errors; keep them off stderr.
  PQsetNoticeProcessor(
      raw, [](void*, const char*) {}, nullptr);
  if (PQstatus(raw) == CONNECTION_BAD) co_return connection->ConnectionError("failed to connect to database");

  auto limit = ConnectTimeLimit(raw);
  if (!limit) {
    if (auto established = co_await connection->Establish(); !established) co_return established.error();
    co_return connection;
  }
  asio::steady_timer expiry(executor, *limit);
  auto establish = connection->Establish();
  auto race = std::move(establish) || expiry.async_wait(asio::as_tuple(asio::use_awaitable));
  auto outcome = co_await std::move(race);
  if (outcome.index() == 1) {
    auto [ec] = std::get<1>(outcome);
    co_return ec ? kCanceled : util::Error("failed to connect to database: timeout expired");
  }
  if (const util::Status& established = std::get<0>(outcome); !established) co_return established.error();
  co_return connection;
}

asio::awaitable<util::Status> Connection::Establish() {
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) co_return ConnectionError("failed to connect to database");
    // The socket can change between polls (another address, SSL negotiation): wrap it anew.
    const int fd = DuplicateSocket(conn_);
    if (fd < 0) co_return util::Error(std::string("failed to connect to database: ") + std::strerror(errno));
    asio::posix::stream_descriptor socket(executor_, fd);
    auto wait = state == PGRES_POLLING_READING ? asio::posix::descriptor_base::wait_read
                                               : asio::posix::descriptor_base::wait_write;
    auto [ec] = co_await socket.async_wait(wait, asio::as_tuple(asio::use_awaitable));
    if (ec)
      co_return ec == asio::error::operation_aborted ? kCanceled
                                                     : util::Error("failed to connect to database: " + ec.message());
    state = PQconnectPoll(conn_);
  }
  if (PQsetnonblocking(conn_, 1) != 0) co_return ConnectionError("failed to connect to database");
  const int fd = DuplicateSocket(conn_);
  if (fd < 0) co_return util::Error(std::string("failed to connect to database: ") + std::strerror(errno));
  socket_.emplace(executor_, fd);
  if (auto set = co_await Execute(kSessionSettings); !set)
    co_return set.error().Wrap("failed to set up database session");
  co_return util::Status();
}

bool Connection::InTransaction() const {
  PGTransactionStatusType status = PQtransactionStatus(conn_);
  return status == PQTRANS_INTRANS || status == PQTRANS_INERROR || status == PQTRANS_ACTIVE;
}

asio::awaitable<error_code> Connection::WaitSocket(Wait what) {
  auto wait = what == Wait::Read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write;
  auto [ec] = co_await socket_->async_wait(wait, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<util::Status> Connection::Flush() {
  while (true) {
    int pending = PQflush(conn_);
    if (pending == 0) co_return util::Status();
    if (pending < 0) co_return ConnectionError("failed to send to database");
    if (error_code ec = co_await WaitSocket(Wait::Write)) {
      broken_ = true;
      co_return ec == asio::error::operation_aborted ? kCanceled
                                                     : util::Error("failed to send to database: " + ec.message());
    }
  }
}

asio::awaitable<util::Result<PGresult*>> Connection::NextResult() {
  while (PQisBusy(conn_)) {
    if (error_code ec = co_await WaitSocket(Wait::Read)) {
      // The statement's outcome is unknown: this connection cannot be reused.
      broken_ = true;
      co_return ec == asio::error::operation_aborted ? kCanceled
                                                     : util::Error("failed to read from database: " + ec.message());
    }
    if (!PQconsumeInput(conn_)) co_return ConnectionError("failed to read from database");
  }
  co_return PQgetResult(conn_);
}

asio::awaitable<util::Result<QueryResult>> Connection::Collect() {
  QueryResult last;
  std::optional<util::Error> failure;
  while (true) {
    auto next = co_await NextResult();
    if (!next) co_return next.error();
    PGresult* result = *next;
    if (result == nullptr) break;
    ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR) {
      if (!failure) failure = ErrorFromResult(result);
      PQclear(result);
    } else if (status == PGRES_PIPELINE_ABORTED) {
      if (!failure) failure = ErrSkippedInPipeline();
      PQclear(result);
    } else if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
      PQclear(result);
      broken_ = true;
      co_return util::Error("COPY is not supported");
    } else {
      last = QueryResult(result);
    }
  }
  if (PQstatus(conn_) == CONNECTION_BAD) broken_ = true;
  if (failure) co_return *failure;
  co_return last;
}

asio::awaitable<util::Result<QueryResult>> Connection::Query(const std::string& sql, const Params& params) {
  if (auto sendable = CheckParams(params); !sendable) co_return sendable.error();
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const Param& p : params) values.push_back(p ? p->c_str() : nullptr);
  if (!PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr,
                         0)) {
    co_return ConnectionError("failed to send to database");
  }
  in_flight_ = true;
  if (auto s = co_await Flush(); !s) co_return s.error();
  auto result = co_await Collect();
  in_flight_ = false;
  co_return result;
}

asio::awaitable<util::Result<std::vector<util::Result<QueryResult>>>> Connection::Pipeline(
    const std::vector<Statement>& statements) {
  for (const Statement& statement : statements) {
    if (auto sendable = CheckParams(statement.params); !sendable) co_return sendable.error();
  }
  if (!PQenterPipelineMode(conn_)) co_return ConnectionError("failed to send to database");
  in_flight_ = true;
  for (const Statement& statement : statements) {
    std::vector<const char*> values;
    values.reserve(statement.params.size());
    for (const Param& p : statement.params) values.push_back(p ? p->c_str() : nullptr);
    if (!PQsendQueryParams(conn_, statement.sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                           nullptr, nullptr, 0)) {
      co_return ConnectionError("failed to send to database");
    }
  }
  if (!PQpipelineSync(conn_)) co_return ConnectionError("failed to send to database");
  if (auto s = co_await Flush(); !s) co_return s.error();

  std::vector<util::Result<QueryResult>> results;
  results.reserve(statements.size());
  for (std::size_t i = 0; i < statements.size(); ++i) {
    auto result = co_await Collect();
    if (!result && broken_) co_return result.error();
    results.push_back(std::move(result));
  }
  auto sync = co_await NextResult();
  if (!sync) co_return sync.error();
  bool synced = *sync != nullptr && PQresultStatus(*sync) == PGRES_PIPELINE_SYNC;
  PQclear(*sync);
  if (!synced || !PQexitPipelineMode(conn_)) co_return ConnectionError("failed to read from database");
  in_flight_ = false;
  co_return results;
}

asio::awaitable<util::Status> Connection::Execute(const std::string& script) {
  if (!PQsendQuery(conn_, script.c_str())) co_return ConnectionError("failed to send to database");
  in_flight_ = true;
  if (auto s = co_await Flush(); !s) co_return s.error();
  auto result = co_await Collect();
  in_flight_ = false;
  if (!result) co_return result.error();
  co_return util::Status();
}

asio::awaitable<util::Result<Notification>> Connection::WaitForNotification() {
  while (true) {
    if (!PQconsumeInput(conn_)) co_return ConnectionError("failed to read from database");
    if (PGnotify* note = PQnotifies(conn_)) {
      Notification out{note->relname ? note->relname : "", note->extra ? note->extra : ""};
      PQfreemem(note);
      co_return out;
    }
    if (error_code ec = co_await WaitSocket(Wait::Read)) {
      // Nothing was sent: after a cancelled wait the connection is as good as before.
      if (ec == asio::error::operation_aborted) co_return kCanceled;
      co_return ConnectionError("failed to read from database");
    }
  }
}

util::Result<std::string> Connection::QuoteIdentifier(std::string_view name) {
  char* quoted = PQescapeIdentifier(conn_, name.data(), name.size());
  if (quoted == nullptr) return util::Error(Trimmed(PQerrorMessage(conn_)));
  std::string out(quoted);
  PQfreemem(quoted);
  return out;
}

}  // namespace orlane::database::pg
