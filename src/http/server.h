#pragma once
// The HTTP/1.1 server: one coroutine per connection, keep-alive, no time-outs, streamed answers,
// and cancellation of a handler whose client goes away.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/router.h"
#include "util/result.h"

namespace orlane::http {

// Requests with a larger body are refused with 413 and the connection is closed.
inline constexpr size_t kMaxRequestBodyBytes = 64 * 1024 * 1024;
// Limit of the request line plus header fields; larger heads are refused with 431.
inline constexpr size_t kMaxRequestHeadBytes = 1024 * 1024;

// The host and port of a listen address: ":8090" (all interfaces), "host:port",
// "[v6-address]:port". The port must be a number from 0 to 65535.
struct ListenAddress {
  std::string host;  // "" = all interfaces; without brackets
  uint16_t port = 0;
};
util::Result<ListenAddress> ParseListenAddress(std::string_view address);

// A bound, listening socket. Movable, not copyable; closing happens on destruction.
class Listener {
 public:
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  // The port actually bound (useful after listening on port 0).
  uint16_t Port() const;

 private:
  friend util::Result<Listener> Listen(const boost::asio::any_io_executor&, std::string_view);
  friend boost::asio::awaitable<util::Status> Serve(Listener, Router&);
  struct State;
  explicit Listener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Binds and listens on `address` (see ListenAddress). An empty host listens on every IPv6 and
// IPv4 interface; a host name listens on the first address it resolves to. Errors: an invalid
// address, a name that does not resolve, or a port that cannot be bound ("listen tcp :8090:
// address already in use").
util::Result<Listener> Listen(const boost::asio::any_io_executor& executor, std::string_view address);

// Accepts connections until accepting fails for good and answers each on its own strand through
// `router`, which must outlive every connection. Returns only with the error that stopped it
// (temporary failures such as running out of file descriptors are waited out).
boost::asio::awaitable<util::Status> Serve(Listener listener, Router& router);

// Listen() then Serve(): returns at once with the error when listening fails.
boost::asio::awaitable<util::Status> Serve(boost::asio::any_io_executor executor,
                                           std::string_view address, Router& router);

}  // namespace orlane::http
