/*
 * Done() and Wait() meet in one shared state, where closing the channel at zero ends present and
 * later waits.
 */
#include "util/wait_group.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orlane::util {

WaitGroup::WaitGroup(asio::any_io_executor executor, int count)
    : state_(std::make_shared<State>(std::move(executor), count)) {
  if (count <= 0) state_->ended.close();
}

void WaitGroup::Done() {
  if (--state_->remaining == 0) state_->ended.close();
}

asio::awaitable<void> WaitGroup::Wait() const {
  std::shared_ptr<State> state = state_;
  // Closing ends the receive with an error; as_tuple returns it as a value, so nothing is thrown.
  co_await state->ended.async_receive(asio::as_tuple(asio::use_awaitable));
}

}  // namespace orlane::util
