#include "database/pg/pool.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>

#include "util/env.h"

namespace orlane::database::pg {

// A connection taken from the pool; gives it back on every way out.
class Lease {
 public:
  Lease(std::shared_ptr<Pool> pool, Pool::Slot connection)
      : pool_(std::move(pool)), connection_(std::move(connection)) {}
  Lease(Lease&& other) noexcept = default;
  ~Lease() {
    if (pool_ && connection_) pool_->Release(std::move(connection_));
  }
  Connection& operator*() const { return *connection_; }
  Pool::Slot Take() { return std::move(connection_); }

 private:
  std::shared_ptr<Pool> pool_;
  Pool::Slot connection_;
};

util::Result<PoolOptions> PoolOptionsFromEnvironment() {
  PoolOptions options;
  options.conninfo = util::GetEnv("DATABASE_URL");
  std::string size = util::GetEnv("DATABASE_POOL_SIZE");
  if (!size.empty()) {
    int n = 0;
    auto [ptr, ec] = std::from_chars(size.data(), size.data() + size.size(), n);
    if (ec != std::errc() || ptr != size.data() + size.size() || n <= 0) {
      return util::Error("invalid DATABASE_POOL_SIZE: " + size);
    }
    options.size = n;
  }
  return options;
}

Pool::Pool(asio::any_io_executor executor, PoolOptions options)
    : executor_(std::move(executor)), options_(std::move(options)), slots_(executor_, options_.size) {
  for (int i = 0; i < options_.size; ++i) slots_.try_send(boost::system::error_code(), Slot());
}

Pool::~Pool() = default;

util::Result<std::shared_ptr<Pool>> Pool::Create(asio::any_io_executor executor, PoolOptions options) {
  if (auto s = CheckConnectionString(options.conninfo); !s) return s.error();
  if (options.size <= 0) return util::Error("invalid DATABASE_POOL_SIZE: " + std::to_string(options.size));
  return std::shared_ptr<Pool>(new Pool(std::move(executor), std::move(options)));
}

asio::awaitable<util::Result<Pool::Slot>> Pool::Acquire() {
  auto [ec, slot] = co_await slots_.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return util::Error(ec == asio::error::operation_aborted ? "context canceled" : "database pool is closed");
  if (slot && !slot->IsBroken()) co_return slot;
  auto opened = co_await Connection::Open(executor_, options_.conninfo);
  if (!opened) {
    Release(nullptr);
    co_return opened.error();
  }
  co_return Slot(std::move(*opened));
}

void Pool::Release(Slot connection) {
  if (connection && connection->IsBroken()) connection.reset();
  if (connection && (connection->InTransaction() || connection->Listening())) {
    // A transaction left open (its guard went away uncommitted) or a listener's subscription:
    // end it before the connection serves anyone else. This runs on a task of its own, since
    // the owner may be giving the connection back because its task was cancelled.
    asio::co_spawn(
        executor_,
        [self = shared_from_this(), connection]() mutable -> asio::awaitable<void> {
          if (connection->InTransaction()) {
            auto rolled_back = co_await connection->Execute("rollback");
            if (!rolled_back || connection->InTransaction()) connection.reset();
          }
          if (connection && connection->Listening()) {
            if (auto unsubscribed = co_await connection->Unlisten(); !unsubscribed) connection.reset();
          }
          self->slots_.try_send(boost::system::error_code(), std::move(connection));
        },
        asio::detached);
    return;
  }
  if (!slots_.is_open()) return;  // closed: the connection goes away here
  slots_.try_send(boost::system::error_code(), std::move(connection));
}

void Pool::Close() {
  while (slots_.try_receive([](boost::system::error_code, Slot idle) { idle.reset(); })) {
  }
  slots_.close();
}

asio::awaitable<util::Result<QueryResult>> Pool::QueryParams(std::string sql, Params params) {
  auto slot = co_await Acquire();
  if (!slot) co_return slot.error();
  Lease lease(shared_from_this(), std::move(*slot));
  co_return co_await (*lease).Query(sql, params);
}

asio::awaitable<util::Status> Pool::Execute(std::string script) {
  auto slot = co_await Acquire();
  if (!slot) co_return slot.error();
  Lease lease(shared_from_this(), std::move(*slot));
  co_return co_await (*lease).Execute(script);
}

asio::awaitable<util::Result<Transaction>> Pool::Begin() {
  auto slot = co_await Acquire();
  if (!slot) co_return slot.error();
  Lease lease(shared_from_this(), std::move(*slot));
  if (auto s = co_await (*lease).Execute("begin"); !s) co_return s.error();
  co_return Transaction(shared_from_this(), lease.Take());
}

asio::awaitable<util::Result<Listener>> Pool::Listen(std::string channel) {
  auto slot = co_await Acquire();
  if (!slot) co_return slot.error();
  Lease lease(shared_from_this(), std::move(*slot));
  if (auto s = co_await (*lease).Listen(channel); !s) co_return s.error();
  co_return Listener(shared_from_this(), lease.Take(), std::move(channel));
}

}  // namespace orlane::database::pg
