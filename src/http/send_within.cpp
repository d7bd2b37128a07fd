#include "http/send_within.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace orlane::http {

namespace asio = boost::asio;

namespace {

using Answer = util::Result<ClientResponse>;

// What the send task and the waiting caller share: the answer, handed over once, and the signal
// that stops the task's socket work when the caller gave up. The channel is safe across
// threads; the signal is only used on the task's strand.
struct Handover {
  explicit Handover(const asio::any_io_executor& executor) : answers(executor, 1) {}
  // The answer travels in an optional: a channel's payload must be default-constructible.
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<Answer>)> answers;
  asio::cancellation_signal stop;
};

asio::awaitable<void> SendAndHandOver(asio::awaitable<Answer> sending, std::shared_ptr<Handover> handover) {
  std::optional<Answer> answer = co_await std::move(sending);
  handover->answers.try_send(boost::system::error_code{}, std::move(answer));
}

}  // namespace

asio::awaitable<util::Result<ClientResponse>> SendWithin(HttpClient& client, ClientRequest request,
                                                         std::chrono::seconds limit) {
  using namespace asio::experimental::awaitable_operators;
  const std::string what = request.method + " \"" + request.url + "\"";
  const auto executor = co_await asio::this_coro::executor;
  auto handover = std::make_shared<Handover>(executor);
  auto strand = asio::make_strand(executor);
  // The send runs as a task of its own: the name lookup does not heed cancellation, and the
  // caller must not wait for it past the limit. The task needs neither the client nor this frame.
  asio::co_spawn(strand, SendAndHandOver(client.Send(std::move(request)), handover),
                 asio::bind_cancellation_slot(handover->stop.slot(), [handover, what](std::exception_ptr failure) {
                   if (!failure) return;
                   std::optional<Answer> answer = util::Error::Network(what + ": the request failed");
                   handover->answers.try_send(boost::system::error_code{}, std::move(answer));
                 }));
  asio::steady_timer timer(executor, limit);
  std::variant<std::optional<Answer>, std::monostate> outcome =
      co_await (handover->answers.async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) {
    asio::post(strand, [handover] { handover->stop.emit(asio::cancellation_type::terminal); });
    co_return util::Error::Network(what + ": no answer within " + std::to_string(limit.count()) + " s");
  }
  co_return *std::get<0>(std::move(outcome));
}

}  // namespace orlane::http
