#pragma once
// The HTTP/1.1 server: one coroutine per connection, keep-alive, limits on what a client may
// make the server hold (head and body sizes, slow or idle connections), streamed answers that
// no limit cuts, and cancellation of a handler whose client goes away.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/router.h"
#include "util/result.h"

namespace orlane::http {

// What one connection may make the server hold, and for how long. While a handler runs (a
// stream, a long answer) only the client's reading is timed: see idleTimeout.
struct ServerLimits {
  // The request line plus header fields; a larger head is answered with 431. The same bound
  // holds for each chunk-size line of a chunked body (with its extensions) and for its trailer:
  // such a body is answered with 413. The connection's read buffer never grows beyond it.
  size_t max_head_bytes = 64 * 1024;
  // The largest request body; a larger one is answered with 413 (when it is announced, before
  // anything is read) and the connection is closed.
  size_t max_body_bytes = 1024 * 1024;
  // A new connection must deliver a complete request head within this time, and so must a
  // keep-alive connection once the first byte of its next request has arrived; otherwise the
  // connection is closed.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(10);
  // Reading a body, from the moment the route's handler asks for it, must end within this
  // time; otherwise the answer is 408 and the connection is closed.
  std::chrono::milliseconds body_timeout = std::chrono::seconds(30);
  // A keep-alive connection without a new request for this long is closed, and so is one whose
  // client takes none of an answer's bytes for this long (a stream that the client reads is
  // never cut).
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
};

// The limits from the environment: HTTP_HEADER_TIMEOUT, HTTP_BODY_TIMEOUT and HTTP_IDLE_TIMEOUT
// in whole seconds, HTTP_MAX_BODY_BYTES in bytes; unset or empty keeps the default. A value
// that is not a positive whole number is an error ("invalid HTTP_BODY_TIMEOUT: 1.5").
util::Result<ServerLimits> ServerLimitsFromEnvironment();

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
  friend boost::asio::awaitable<util::Status> Serve(Listener, Router&, ServerLimits);
  struct State;
  explicit Listener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Binds and listens on `address` (see ListenAddress). An empty host listens on every IPv6 and
// IPv4 interface; a host name listens on the first address it resolves to. Errors: an invalid
// address, a name that does not resolve, or a port that cannot be bound ("listen tcp :8090:
// address already in use").
util::Result<Listener> Listen(const boost::asio::any_io_executor& executor, std::string_view address);

// Accepts connections and answers each on its own strand through `router`, which must outlive
// every connection. Accepting never ends serving: a failure (out of file descriptors, a network
// error) is logged and accepting goes on after a short pause that grows while failures repeat.
// The server's own answers (refusals of requests it cannot take, the 500 after a handler failed)
// are marked not to be stored (no_store.h). Returns only when the coroutine is cancelled, with that error.
boost::asio::awaitable<util::Status> Serve(Listener listener, Router& router, ServerLimits limits = {});

// Listen() then Serve(): returns at once with the error when listening fails.
boost::asio::awaitable<util::Status> Serve(boost::asio::any_io_executor executor, std::string_view address,
                                           Router& router, ServerLimits limits = {});

}  // namespace orlane::http
