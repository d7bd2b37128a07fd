/*
 * Filters a pooled connection's notifications down to one channel. Both pointers being set marks
 * ownership, so a moved-from listener releases nothing.
 */
#include "database/pg/listener.h"

#include "database/pg/pool.h"

namespace orlane::database::pg {

Listener::Listener(std::shared_ptr<Pool> pool, std::shared_ptr<Connection> connection, std::string channel)
    : pool_(std::move(pool)), connection_(std::move(connection)), channel_(std::move(channel)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    // Hands back the connection held so far, before the next lines overwrite both pointers.
    if (pool_ && connection_) pool_->Release(std::move(connection_));
    pool_ = std::move(other.pool_);
    connection_ = std::move(other.connection_);
    channel_ = std::move(other.channel_);
  }
  return *this;
}

Listener::~Listener() {
  if (pool_ && connection_) pool_->Release(std::move(connection_));
}

asio::awaitable<util::Result<Notification>> Listener::Wait() {
  while (true) {
    auto note = co_await connection_->WaitForNotification();
    // An error ends the loop too; testing it first keeps note-> off a failed result.
    if (!note || note->channel == channel_) co_return note;
  }
}

}  // namespace orlane::database::pg
