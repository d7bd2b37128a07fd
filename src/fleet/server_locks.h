#pragma once
// One lock per managed server, for work that must not interleave with other work on the same
// machine: a change of its stored firewall followed by the push of the result to its agent.
// Two such pushes that overlap could reach the agent in the other order than they read the
// rules, and leave the machine with an older list than the database holds.
//
//   auto guard = co_await locks->Lock(server.MachineId);
//   if (!guard) co_return guard.error();   // the waiting coroutine was cancelled
//   ... change, then push ...           // the lock is held until `guard` goes away
//
// Waiters get the lock in the order they asked for it. Locks of different machines never wait
// for each other. Safe from any thread and coroutine. Take the lock before a pooled database
// connection, never while holding one.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "util/result.h"

namespace orlane::fleet {

namespace asio = boost::asio;

class ServerLocks : public std::enable_shared_from_this<ServerLocks> {
  struct Entry;

 public:
  // Holds one machine's lock until it goes away. Move-only.
  class Guard {
   public:
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    friend class ServerLocks;
    Guard(std::shared_ptr<ServerLocks> locks, std::string machine_id, std::shared_ptr<Entry> entry)
        : locks_(std::move(locks)), machine_id_(std::move(machine_id)), entry_(std::move(entry)) {}
    std::shared_ptr<ServerLocks> locks_;
    std::string machine_id_;
    std::shared_ptr<Entry> entry_;
  };

  // Completions of waits are posted through executor. Build with std::make_shared.
  explicit ServerLocks(asio::any_io_executor executor);

  // Waits until no other guard of machineId is alive, then returns one. A cancelled wait fails
  // with "context canceled" and takes nothing.
  asio::awaitable<util::Result<Guard>> Lock(std::string machine_id);

  // Machines whose lock is held or awaited (a snapshot).
  std::size_t Size() const;

 private:
  // Drops the machine's entry once nobody holds or awaits it.
  void Leave(const std::string& machine_id, const std::shared_ptr<Entry>& entry);

  asio::any_io_executor executor_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries_;
};

}  // namespace orlane::fleet
