#pragma once
// A set of values handed out one at a time, with waiting: Take() gets a free value or waits for
// one, Put() hands a value to the longest-waiting taker or keeps it free. The pool keeps its
// connection slots here.
//
//   SlotQueue<Slot> slots(executor, std::vector<Slot>(n));
//   auto [ec, slot] = co_await slots.Take(asio::as_tuple(asio::use_awaitable));
//   ...
//   if (!slots.Put(std::move(slot))) { /* closed */ }
//
// A waiting Take can be cancelled through its handler's cancellation slot (any cancellation
// type, for example by cancelling the awaiting coroutine). A cancelled wait leaves the queue as
// it was: it completes with operation_aborted and no value, and later Puts go to the remaining
// waiters or the free list. A value handed over at the very moment of a cancellation reaches
// the taker (the cancellation then comes too late and is ignored): values are never dropped.
//
// Emitting the cancellation must be synchronised with the taker's executor, as for every asio
// operation. Otherwise every member is safe from any thread. Completions never run inside the
// call that starts or feeds them; they are posted to the taker's executor.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace orlane::database::pg {

template <class T>
class SlotQueue {
 public:
  using Signature = void(boost::system::error_code, T);

  // Completions are posted through executor (to the taker's own executor). initial: the values
  // that are free at the start.
  SlotQueue(boost::asio::any_io_executor executor, std::vector<T> initial)
      : state_(std::make_shared<State>(std::move(executor))) {
    for (T& value : initial) state_->free.push_back(std::move(value));
  }
  SlotQueue(const SlotQueue&) = delete;
  SlotQueue& operator=(const SlotQueue&) = delete;

  // Hands value to the longest-waiting taker, or keeps it free. Returns false (and drops the
  // value here) once the queue is closed.
  [[nodiscard]] bool Put(T value) {
    std::unique_lock lock(state_->mutex);
    if (state_->closed) return false;
    if (state_->waiters.empty()) {
      state_->free.push_back(std::move(value));
      return true;
    }
    std::shared_ptr<Waiter> waiter = std::move(state_->waiters.front());
    state_->waiters.pop_front();
    waiter->queued = false;
    lock.unlock();
    Complete(std::move(waiter), {}, std::move(value));
    return true;
  }

  // Takes a free value, or waits until one is put. Completes with operation_aborted when the
  // wait is cancelled, and with asio::error::shut_down when the queue is (or gets) closed.
  template <class Token>
  auto Take(Token&& token) {
    return boost::asio::async_initiate<Token, Signature>(
        [state = state_](auto handler) { Start(state, std::move(handler)); }, token);
  }

  // Closes the queue: waiting takers complete with shut_down, later Takes fail, later Puts
  // return false. Returns the values that were free. Closing twice returns nothing.
  std::vector<T> Close() {
    std::unique_lock lock(state_->mutex);
    state_->closed = true;
    std::vector<T> free(std::make_move_iterator(state_->free.begin()), std::make_move_iterator(state_->free.end()));
    state_->free.clear();
    std::list<std::shared_ptr<Waiter>> waiters = std::move(state_->waiters);
    state_->waiters.clear();
    // Marked under the lock: a cancellation arriving after the unlock must find them taken.
    for (auto& waiter : waiters) waiter->queued = false;
    lock.unlock();
    for (auto& waiter : waiters) Complete(std::move(waiter), boost::asio::error::shut_down, T{});
    return free;
  }

  // How many values are free, and how many takers wait (a snapshot).
  std::size_t FreeCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->free.size();
  }
  std::size_t WaiterCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
  }
  // Calls visit(const T&) for each free value, under the queue's lock (keep it short).
  template <class Visit>
  void ForEachFree(Visit visit) const {
    std::lock_guard lock(state_->mutex);
    for (const T& value : state_->free) visit(value);
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    // Posts the completion to the taker's executor, where the slot is cleared first.
    virtual void Deliver(std::shared_ptr<Waiter> self, boost::system::error_code ec, T value) = 0;

    boost::asio::cancellation_slot slot;
    // Keeps the event loop running while the taker waits, as a pending asio operation does.
    boost::asio::any_io_executor work;
    bool queued = true;  // guarded by State::mutex
  };

  template <class Handler>
  struct WaiterFor final : Waiter {
    explicit WaiterFor(Handler h) : handler(std::move(h)) {}
    void Deliver(std::shared_ptr<Waiter> self, boost::system::error_code ec, T value) override {
      boost::asio::any_io_executor queue_executor = this->work;
      auto taker_executor = boost::asio::get_associated_executor(handler, queue_executor);
      auto me = std::static_pointer_cast<WaiterFor>(std::move(self));
      boost::asio::post(
          queue_executor,
          boost::asio::bind_executor(taker_executor, [me = std::move(me), ec, value = std::move(value)]() mutable {
            if (me->slot.is_connected()) me->slot.clear();
            Handler h = std::move(me->handler);
            me->work = nullptr;
            std::move(h)(ec, std::move(value));
          }));
    }
    Handler handler;
  };

  struct State {
    explicit State(boost::asio::any_io_executor e) : executor(std::move(e)) {}
    boost::asio::any_io_executor executor;
    mutable std::mutex mutex;
    bool closed = false;
    std::deque<T> free;
    std::list<std::shared_ptr<Waiter>> waiters;
  };

  template <class Handler>
  static void Start(const std::shared_ptr<State>& state, Handler handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    std::shared_ptr<Waiter> waiter = std::make_shared<WaiterFor<Handler>>(std::move(handler));
    waiter->slot = slot;
    waiter->work = boost::asio::prefer(state->executor, boost::asio::execution::outstanding_work.tracked);

    std::unique_lock lock(state->mutex);
    if (state->closed || !state->free.empty()) {
      waiter->queued = false;
      boost::system::error_code ec =
          state->closed ? boost::system::error_code(boost::asio::error::shut_down) : boost::system::error_code();
      T value{};
      if (!state->closed) {
        value = std::move(state->free.front());
        state->free.pop_front();
      }
      lock.unlock();
      Complete(std::move(waiter), ec, std::move(value));
      return;
    }
    state->waiters.push_back(waiter);
    auto position = std::prev(state->waiters.end());
    // The slot is only touched on the taker's executor: here (inside the initiation) and in
    // Complete's posted function, so a cancellation never races with clearing it.
    if (waiter->slot.is_connected()) {
      waiter->slot.assign([weak_state = std::weak_ptr<State>(state), weak_waiter = std::weak_ptr<Waiter>(waiter),
                           position](boost::asio::cancellation_type) {
        std::shared_ptr<State> state = weak_state.lock();
        std::shared_ptr<Waiter> waiter = weak_waiter.lock();
        if (!state || !waiter) return;
        std::unique_lock lock(state->mutex);
        if (!waiter->queued) return;  // already handed a value or closed: too late to cancel
        waiter->queued = false;
        state->waiters.erase(position);
        lock.unlock();
        Complete(std::move(waiter), boost::asio::error::operation_aborted, T{});
      });
    }
  }

  static void Complete(std::shared_ptr<Waiter> waiter, boost::system::error_code ec, T value) {
    Waiter& target = *waiter;
    target.Deliver(std::move(waiter), ec, std::move(value));
  }

  std::shared_ptr<State> state_;
};

}  // namespace orlane::database::pg
