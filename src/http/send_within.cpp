#include "http/send_within.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <variant>

namespace orlane::http {

namespace asio = boost::asio;

asio::awaitable<util::Result<ClientResponse>> SendWithin(HttpClient& client, ClientRequest request,
                                                         std::chrono::seconds limit) {
  using namespace asio::experimental::awaitable_operators;
  const std::string what = request.method + " \"" + request.url + "\"";
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  std::variant<util::Result<ClientResponse>, std::monostate> outcome =
      co_await (client.Send(std::move(request)) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) {
    co_return util::Error::Network(what + ": no answer within " + std::to_string(limit.count()) + " s");
  }
  co_return std::get<0>(std::move(outcome));
}

}  // namespace orlane::http
