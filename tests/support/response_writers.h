#pragma once
// Answer writers for tests that run a handler or a router without a connection: one that keeps
// what would have gone to the client, and one whose client never reads. Header-only, so that the
// fuzz targets can use them too.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "http/response.h"

namespace orlane::test {

// Keeps every byte that would have gone to the client, so that a test can read the status,
// header fields and body. With head_request it answers as to a HEAD request.
class RecordingWriter : public http::ResponseWriter {
 public:
  explicit RecordingWriter(bool head_request = false) { head_request_ = head_request; }

  // The head and the body as sent so far.
  const std::string& Wire() const { return wire_; }
  // What follows the head ("" before the head is sent).
  std::string Body() const {
    const std::size_t end_of_head = wire_.find("\r\n\r\n");
    return end_of_head == std::string::npos ? std::string() : wire_.substr(end_of_head + 4);
  }

 protected:
  boost::asio::awaitable<bool> Transmit(std::span<const std::string_view> pieces) override {
    for (std::string_view piece : pieces) wire_.append(piece);
    co_return true;
  }

 private:
  std::string wire_;
};

// A client that never reads: every send waits until the request is cancelled, then fails.
class StuckWriter : public http::ResponseWriter {
 protected:
  boost::asio::awaitable<bool> Transmit(std::span<const std::string_view>) override {
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    co_await never.async_wait(boost::asio::use_awaitable);
    co_return false;
  }
};

}  // namespace orlane::test
