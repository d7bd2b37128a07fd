#pragma once
// A pooled connection that waits for PostgreSQL notifications on one channel. The listener
// holds the connection for its whole life; when it goes away the connection returns to the
// pool, which ends the subscription (UNLISTEN *) and drops notifications already received
// before anyone else uses it, so a later listener never sees notifications meant for this
// one. Move-only; use from one coroutine at a time.
//
//   auto listener = co_await pool.Listen("opr_" + token);
//   auto note = co_await listener->Wait();   // cancel the coroutine to stop waiting

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "database/pg/connection.h"

namespace orlane::database::pg {

class Pool;

class Listener {
 public:
  Listener(std::shared_ptr<Pool> pool, std::shared_ptr<Connection> connection, std::string channel);
  Listener(Listener&& other) noexcept = default;
  Listener& operator=(Listener&& other) noexcept;
  ~Listener();

  // The next notification on the channel (notifications on other channels are skipped). A
  // cancelled wait fails with "context canceled" and leaves the connection usable; a broken
  // connection fails with its error.
  asio::awaitable<util::Result<Notification>> Wait();

  const std::string& Channel() const { return channel_; }

 private:
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<Connection> connection_;
  std::string channel_;
};

}  // namespace orlane::database::pg
