#include "database/pg/pool.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>

#include "util/env.h"
#include "util/uuid.h"

namespace orlane::database::pg {

// One slot taken from the pool, with its connection (or none yet). Gives the slot back on
// every way out, unless handed on with Take().
class Lease {
 public:
  Lease(std::shared_ptr<Pool> pool, Pool::Slot connection)
      : pool_(std::move(pool)), connection_(std::move(connection)) {}
  Lease(Lease&& other) noexcept : pool_(std::move(other.pool_)), connection_(std::move(other.connection_)) {}
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (pool_) pool_->Release(std::move(connection_));
  }

  bool HasUsableConnection() const { return connection_ && !connection_->IsBroken(); }
  void Set(Pool::Slot connection) { connection_ = std::move(connection); }
  // Closes the connection; the empty slot still goes back.
  void Discard() { connection_.reset(); }
  Connection& operator*() const { return *connection_; }
  Connection* operator->() const { return connection_.get(); }
  // Hands the connection on; the new owner gives it back.
  Pool::Slot Take() {
    pool_.reset();
    return std::move(connection_);
  }

 private:
  std::shared_ptr<Pool> pool_;
  Pool::Slot connection_;
};

namespace {

// Rolls back the transaction a guard left open; a connection where that fails is closed. The
// slot goes back either way.
asio::awaitable<void> RollBack(Lease lease) {
  auto rolled_back = co_await (*lease).Execute("rollback");
  if (!rolled_back || lease->InTransaction()) lease.Discard();
}

}  // namespace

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
    : executor_(std::move(executor)),
      options_(std::move(options)),
      instance_(util::NewUuid()),
      slots_(executor_, std::vector<Slot>(static_cast<std::size_t>(options_.size))) {}

Pool::~Pool() = default;

util::Result<std::shared_ptr<Pool>> Pool::Create(asio::any_io_executor executor, PoolOptions options) {
  if (auto s = CheckConnectionString(options.conninfo); !s) return s.error();
  if (options.size <= 0) return util::Error("invalid DATABASE_POOL_SIZE: " + std::to_string(options.size));
  return std::shared_ptr<Pool>(new Pool(std::move(executor), std::move(options)));
}

asio::awaitable<util::Result<Lease>> Pool::Acquire() {
  auto [ec, slot] = co_await slots_.Take(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return util::Error(ec == asio::error::operation_aborted ? "context canceled" : "database pool is closed");
  Lease lease(shared_from_this(), std::move(slot));
  if (lease.HasUsableConnection()) co_return std::move(lease);
  lease.Discard();
  auto opened = co_await Connection::Open(executor_, options_.conninfo);
  if (!opened) co_return opened.error();
  lease.Set(std::move(*opened));
  co_return std::move(lease);
}

void Pool::Release(Slot connection) {
  if (connection && connection->IsBroken()) connection.reset();
  if (connection && connection->InTransaction()) {
    // A transaction left open (its guard went away uncommitted): end it before the connection
    // serves anyone else. This runs on a task of its own, since the owner may be giving the
    // connection back because its task was cancelled.
    asio::co_spawn(executor_, RollBack(Lease(shared_from_this(), std::move(connection))), asio::detached);
    return;
  }
  if (slots_.Put(std::move(connection))) return;
  // Refused only once the pool is closed: the connection went away with the refused slot.
}

asio::awaitable<util::Result<std::unique_ptr<Connection>>> Pool::OpenSession() {
  co_return co_await Connection::Open(executor_, options_.conninfo);
}

void Pool::Close() { slots_.Close(); }

PoolStats Pool::Stats() const {
  PoolStats stats;
  stats.size = options_.size;
  slots_.ForEachFree([&stats](const Slot& slot) {
    ++stats.free;
    if (slot) ++stats.idle;
  });
  stats.waiting = static_cast<int>(slots_.WaiterCount());
  return stats;
}

asio::awaitable<util::Result<QueryResult>> Pool::QueryParams(std::string sql, Params params) {
  auto lease = co_await Acquire();
  if (!lease) co_return lease.error();
  co_return co_await (**lease).Query(sql, params);
}

asio::awaitable<util::Status> Pool::Execute(std::string script) {
  auto lease = co_await Acquire();
  if (!lease) co_return lease.error();
  co_return co_await (**lease).Execute(script);
}

asio::awaitable<util::Result<Transaction>> Pool::Begin() {
  auto lease = co_await Acquire();
  if (!lease) co_return lease.error();
  if (auto s = co_await (**lease).Execute("begin"); !s) co_return s.error();
  co_return Transaction(shared_from_this(), lease->Take());
}

}  // namespace orlane::database::pg
