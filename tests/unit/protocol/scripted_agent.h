#pragma once
// A loopback peer for protocol tests: accepts one connection on 127.0.0.1, reads the request
// until the client half-closes, writes a fixed answer and closes.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <functional>
#include <string>

namespace orlane::protocol::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

class ScriptedAgent {
 public:
  // With silent, the agent never answers; it waits until the client closes its connection.
  ScriptedAgent(asio::io_context& io, std::string answer, bool silent = false)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        answer_(std::move(answer)),
        silent_(silent) {
    asio::co_spawn(io, Serve(), asio::detached);
  }

  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  // The request bytes as received up to the client's half close.
  const std::string& Received() const { return received_; }
  // True once a silent agent saw the client close the connection.
  bool SawClientClose() const { return saw_client_close_; }
  // Called once the whole request has arrived.
  std::function<void()> on_request;

 private:
  asio::awaitable<void> Serve() {
    auto [accept_ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (accept_ec) co_return;
    auto buffer = asio::dynamic_buffer(received_);
    co_await asio::async_read(socket, buffer, asio::as_tuple(asio::use_awaitable));
    if (on_request) on_request();
    if (silent_) {
      char byte;
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
      saw_client_close_ = ec && n == 0;
      co_return;
    }
    co_await asio::async_write(socket, asio::buffer(answer_), asio::as_tuple(asio::use_awaitable));
  }

  tcp::acceptor acceptor_;
  std::string answer_;
  bool silent_;
  std::string received_;
  bool saw_client_close_ = false;
};

}  // namespace orlane::protocol::testing
