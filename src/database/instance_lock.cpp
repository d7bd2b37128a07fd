#include "database/instance_lock.h"

namespace orlane::database {

asio::awaitable<util::Result<std::shared_ptr<KeptLock>>> TakeInstanceLock(std::shared_ptr<pg::Pool> pool) {
  const std::string instance = pool->Instance();
  auto lock = co_await JobLock::TryLock(*pool, "instance " + instance);
  if (!lock) co_return lock.error();
  if (!*lock) co_return util::Error("the lock of instance " + instance + " is held elsewhere");
  KeptLockLog log{"Instance lost its lock",
                  "Instance took its lock again",
                  "Instance lock is held elsewhere",
                  {"instance", instance}};
  co_return KeptLock::Keep(std::move(pool), std::move(**lock), std::move(log));
}

std::string InstanceIsRunning(std::string_view instance) {
  // For null, || and hashtext yield null, no pg_locks row matches, and exists gives false.
  return JobLockIsHeld("'instance ' || " + std::string(instance));
}

}  // namespace orlane::database
