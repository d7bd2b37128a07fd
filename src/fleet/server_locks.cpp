#include "fleet/server_locks.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

#include "database/pg/slot_queue.h"

namespace orlane::fleet {

// The one token of a machine's lock, and how many guards and waiters use it (under mutex_).
struct ServerLocks::Entry {
  explicit Entry(const asio::any_io_executor& executor) : token(executor, std::vector<int>{1}) {}
  database::pg::SlotQueue<int> token;
  int users = 0;
};

ServerLocks::Guard::~Guard() {
  if (!locks_) return;
  // Never closed, so the token always goes back (to the longest waiter, if any).
  bool returned = entry_->token.Put(1);
  (void)returned;
  locks_->Leave(machine_id_, entry_);
}

ServerLocks::ServerLocks(asio::any_io_executor executor) : executor_(std::move(executor)) {}

asio::awaitable<util::Result<ServerLocks::Guard>> ServerLocks::Lock(std::string machine_id) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mutex_);
    std::shared_ptr<Entry>& slot = entries_[machine_id];
    if (!slot) slot = std::make_shared<Entry>(executor_);
    ++slot->users;
    entry = slot;
  }
  auto [ec, token] = co_await entry->token.Take(asio::as_tuple(asio::use_awaitable));
  (void)token;
  if (ec) {
    Leave(machine_id, entry);
    co_return util::Error("context canceled");
  }
  co_return Guard(shared_from_this(), std::move(machine_id), std::move(entry));
}

std::size_t ServerLocks::Size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void ServerLocks::Leave(const std::string& machine_id, const std::shared_ptr<Entry>& entry) {
  std::lock_guard lock(mutex_);
  if (--entry->users > 0) return;
  auto found = entries_.find(machine_id);
  if (found != entries_.end() && found->second == entry) entries_.erase(found);
}

}  // namespace orlane::fleet
