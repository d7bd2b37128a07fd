#pragma once
// A loopback peer for protocol tests: accepts one connection on 127.0.0.1 (later connections
// are refused), reads the request until the client half-closes, writes a fixed answer and
// closes. With hold_open it then keeps writing empty lines, as a followed stream would, until
// a write fails because the client has closed the connection (or 10 s have passed).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <functional>
#include <string>

namespace orlane::protocol::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

class ScriptedAgent {
 public:
  ScriptedAgent(asio::io_context& io, std::string answer, bool hold_open = false, const std::string& host = "127.0.0.1")
      : acceptor_(io, tcp::endpoint(asio::ip::make_address(host), 0)),
        answer_(std::move(answer)),
        hold_open_(hold_open),
        port_(acceptor_.local_endpoint().port()),
        host_(host) {
    asio::co_spawn(io, Serve(), asio::detached);
  }

  std::uint16_t Port() const { return port_; }
  std::string Host() const { return host_; }
  // The request bytes as received up to the client's half close.
  const std::string& Received() const { return received_; }
  // True once a holding agent saw the client close the connection.
  bool SawClientClose() const { return saw_client_close_; }
  // Called once the whole request has arrived.
  std::function<void()> on_request;

 private:
  asio::awaitable<void> Serve() {
    auto [accept_ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (accept_ec) co_return;
    acceptor_.close();
    auto buffer = asio::dynamic_buffer(received_);
    co_await asio::async_read(socket, buffer, asio::as_tuple(asio::use_awaitable));
    if (on_request) on_request();
    co_await asio::async_write(socket, asio::buffer(answer_), asio::as_tuple(asio::use_awaitable));
    if (!hold_open_) co_return;
    asio::steady_timer pause(socket.get_executor());
    for (int probe = 0; probe < 10000; ++probe) {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer("\n", 1), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        saw_client_close_ = true;
        co_return;
      }
      pause.expires_after(std::chrono::milliseconds(1));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  tcp::acceptor acceptor_;
  std::string answer_;
  bool hold_open_;
  std::uint16_t port_;
  std::string host_;
  std::string received_;
  bool saw_client_close_ = false;
};

}  // namespace orlane::protocol::testing
