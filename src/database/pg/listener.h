#pragma once
// A dedicated connection that waits for PostgreSQL notifications on one channel. Closing
// (destroying) the listener closes its connection. Use from one coroutine at a time.
//
//   auto listener = co_await pool.Listen("opr_" + token);
//   auto note = co_await listener->Wait();   // cancel the coroutine to stop waiting

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "database/pg/connection.h"

namespace orlane::database::pg {

class Listener {
 public:
  Listener(std::unique_ptr<Connection> connection, std::string channel)
      : connection_(std::move(connection)), channel_(std::move(channel)) {}

  // The next notification on the channel. A cancelled wait fails with "context canceled";
  // a broken connection fails with its error.
  asio::awaitable<util::Result<Notification>> Wait();

  const std::string& Channel() const { return channel_; }

 private:
  std::unique_ptr<Connection> connection_;
  std::string channel_;
};

}  // namespace orlane::database::pg
