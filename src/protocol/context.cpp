#include "protocol/context.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orlane::protocol {

Context::Context(asio::any_io_executor executor) : done_(executor) {}

void Context::Cancel() {
  // The lock is held while actions run, so a Remove() on another thread waits for them to end.
  // Being recursive, it still lets an action call OnCancel(); as cancelled_ is already set, that
  // adds nothing to the map being walked.
  std::lock_guard lock(mutex_);
  if (cancelled_) return;
  cancelled_ = true;
  done_.close();
  for (auto& [id, action] : actions_) action();
  actions_.clear();
}

bool Context::Cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

util::Error Context::Err() { return util::Error("context canceled"); }

asio::awaitable<void> Context::Wait() {
  // Nothing is ever sent; the receive ends when Cancel() closes the channel.
  co_await done_.async_receive(asio::as_tuple(asio::use_awaitable));
}

Context::Registration Context::OnCancel(std::function<void()> action) {
  std::lock_guard lock(mutex_);
  if (cancelled_) {
    action();
    return {};
  }
  std::uint64_t id = next_id_++;
  actions_.emplace(id, std::move(action));
  return Registration(this, id);
}

void Context::Remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  actions_.erase(id);
}

// The source's pointer is nulled, so just one object removes the action.
Context::Registration::Registration(Registration&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)), id_(other.id_) {}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    context_ = std::exchange(other.context_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  if (context_ != nullptr) std::exchange(context_, nullptr)->Remove(id_);
}

}  // namespace orlane::protocol
