#include "background/rollouts.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <vector>

#include "database/pg/pool.h"
#include "database/rollouts.h"
#include "database/servers.h"
#include "database/windows.h"
#include "fleet/packages.h"
#include "logging/log.h"
#include "util/env.h"
#include "util/wait_group.h"

namespace orlane::background {

namespace asio = boost::asio;

namespace {

// The rollout's state now; "" when it cannot be read (the caller stops starting servers).
asio::awaitable<std::string> StateOf(database::pg::Pool& pool, std::int64_t id) {
  auto state = co_await pool.Query("select state from rollouts where id = $1", id);
  if (!state || state->RowCount() == 0) co_return std::string();
  co_return std::string((*state)[0].Text("state"));
}

asio::awaitable<void> DriveOwned(RolloutRunner runner, std::int64_t id) { co_await runner.Drive(id); }

}  // namespace

asio::awaitable<void> RunRollouts(RolloutRunner runner) { co_await runner.Run(); }

util::Result<std::size_t> RolloutConcurrencyFromEnvironment() {
  auto n = util::GetEnvPositive("ROLLOUT_CONCURRENCY", 16);
  if (!n) return n.error();
  return static_cast<std::size_t>(*n);
}

asio::awaitable<void> RolloutRunner::Run() const {
  for (;;) {
    co_await TakeUp();
    co_await clock->WaitUntil(clock->Now() + poll_interval);
  }
}

asio::awaitable<std::size_t> RolloutRunner::TakeUp() const {
  std::size_t taken = 0;
  for (;;) {
    auto id = co_await database::TakeOverRollout(*pool, pool->Instance());
    if (!id) {
      logging::Error("Failed to take up rollouts", {{"error", id.error()}});
      co_return taken;
    }
    if (!*id) co_return taken;
    if (taken == 0) {
      // Package statuses that a stopped instance left behind would refuse its servers' updates.
      auto reset = co_await database::ResetPackageStatuses(*pool);
      if (!reset) logging::Error("Failed to reset package statuses", {{"error", reset.error()}});
    }
    ++taken;
    logging::Info("Took up rollout", {{"rollout", **id}});
    asio::co_spawn(asio::make_strand(pool->Executor()), DriveOwned(*this, **id), asio::detached);
  }
}

asio::awaitable<void> RolloutRunner::Drive(std::int64_t id) const {
  for (;;) {
    auto progress = co_await database::GetRolloutProgress(*pool, id);
    if (!progress) {
      logging::Error("Failed to read rollout", {{"rollout", id}, {"error", progress.error()}});
      break;
    }
    if (progress->state != "waiting" && progress->state != "running") break;
    if (progress->owner != pool->Instance()) {
      logging::Info("Rollout taken over by another instance", {{"rollout", id}});
      break;
    }
    if (progress->state == "waiting" && progress->next_wave_at && *progress->next_wave_at > clock->Now()) {
      // Looked at again every poll interval meanwhile, for a pause or a cancellation.
      co_await clock->WaitUntil(std::min<WallTime>(*progress->next_wave_at, clock->Now() + poll_interval));
      continue;
    }
    if (!progress->wave) {
      // Nothing waits: the wave that ran last ends the rollout (one resumed after its last
      // server ended is running again for that).
      if (progress->state == "waiting") {
        auto started = co_await database::StartRolloutWave(*pool, id, progress->waves - 1, pool->Instance());
        if (!started) break;
        if (!*started) continue;
      }
      auto ended = co_await database::EndRolloutWave(*pool, id, progress->waves - 1, clock->Now(), pool->Instance());
      if (!ended) logging::Error("Failed to end rollout wave", {{"rollout", id}, {"error", ended.error()}});
      break;
    }
    const std::int64_t wave = *progress->wave;
    // The wave started last ended while the rollout was paused or its owner stopped, and was not
    // ended (a wave that ended left a time for the next): its failures and its wait come first.
    if (wave > progress->current_wave && (progress->state == "running" || !progress->next_wave_at)) {
      if (progress->state == "waiting") {
        auto started = co_await database::StartRolloutWave(*pool, id, progress->current_wave, pool->Instance());
        if (!started) {
          logging::Error("Failed to start rollout wave", {{"rollout", id}, {"error", started.error()}});
          break;
        }
        if (!*started) continue;
      }
      const auto next = clock->Now() + std::chrono::seconds(progress->wave_wait_seconds);
      auto ended = co_await database::EndRolloutWave(*pool, id, progress->current_wave, next, pool->Instance());
      if (!ended) {
        logging::Error("Failed to end rollout wave", {{"rollout", id}, {"error", ended.error()}});
        break;
      }
      logging::Info("Rollout wave ended", {{"rollout", id}, {"wave", progress->current_wave + 1}, {"state", *ended}});
      continue;
    }
    if (progress->state == "waiting") {
      auto started = co_await database::StartRolloutWave(*pool, id, wave, pool->Instance());
      if (!started) {
        logging::Error("Failed to start rollout wave", {{"rollout", id}, {"error", started.error()}});
        break;
      }
      if (!*started) continue;
      logging::Info("Rollout wave started", {{"rollout", id}, {"wave", wave + 1}});
    }
    co_await RunWave(id, wave);
    if (co_await StateOf(*pool, id) != "running") continue;
    auto left = co_await database::WaitingServersOfWave(*pool, id, wave);
    if (!left) {
      logging::Error("Failed to read rollout servers", {{"rollout", id}, {"error", left.error()}});
      break;
    }
    if (!left->empty()) {
      // Servers that wait for their maintenance window: looked at again after a poll interval.
      co_await clock->WaitUntil(clock->Now() + poll_interval);
      continue;
    }
    const auto next = clock->Now() + std::chrono::seconds(progress->wave_wait_seconds);
    auto ended = co_await database::EndRolloutWave(*pool, id, wave, next, pool->Instance());
    if (!ended) {
      logging::Error("Failed to end rollout wave", {{"rollout", id}, {"error", ended.error()}});
      break;
    }
    if (ended->empty()) {
      logging::Info("Rollout taken over by another instance", {{"rollout", id}});
      break;
    }
    logging::Info("Rollout wave ended", {{"rollout", id}, {"wave", wave + 1}, {"state", *ended}});
  }
  if (util::Status released = co_await database::ReleaseRollout(*pool, id, pool->Instance()); !released) {
    logging::Error("Failed to give up rollout", {{"rollout", id}, {"error", released.error()}});
  }
}

asio::awaitable<void> RolloutRunner::RunWave(std::int64_t id, std::int64_t wave) const {
  auto listed = co_await database::WaitingServersOfWave(*pool, id, wave);
  if (!listed) {
    logging::Error("Failed to read rollout servers", {{"rollout", id}, {"error", listed.error()}});
    co_return;
  }
  auto servers = std::make_shared<const std::vector<std::string>>(std::move(*listed));
  if (servers->empty()) co_return;
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  const std::size_t workers = std::max<std::size_t>(1, std::min(concurrency, servers->size()));
  util::WaitGroup ended(pool->Executor(), static_cast<int>(workers));
  const RolloutRunner self = *this;
  for (std::size_t i = 0; i < workers; ++i) {
    auto work = [](RolloutRunner self, std::int64_t id, std::shared_ptr<const std::vector<std::string>> servers,
                   std::shared_ptr<std::atomic<std::size_t>> next) -> asio::awaitable<void> {
      for (std::size_t at = (*next)++; at < servers->size(); at = (*next)++) {
        // A pause or a cancellation holds back every server not yet started.
        if (co_await StateOf(*self.pool, id) != "running") co_return;
        // Another instance took the rollout over: its servers are that instance's.
        if (!co_await self.UpdateServer(id, (*servers)[at])) co_return;
      }
    };
    asio::co_spawn(asio::make_strand(pool->Executor()), work(self, id, servers, next),
                   [ended](const std::exception_ptr&) mutable { ended.Done(); });
  }
  co_await ended.Wait();
}

asio::awaitable<bool> RolloutRunner::UpdateServer(std::int64_t id, const std::string& machine_id) const {
  // False when another instance owns the rollout.
  auto set = [&](std::string_view state, const std::string& error) -> asio::awaitable<bool> {
    auto stored = co_await database::SetRolloutServerState(*pool, id, pool->Instance(), machine_id, state, error);
    if (!stored) {
      logging::Error("Failed to store rollout progress",
                     {{"rollout", id}, {"server", machine_id}, {"error", stored.error()}});
      co_return true;
    }
    co_return *stored;
  };
  auto server = co_await database::GetServer(*pool, machine_id);
  if (!server) {
    co_return co_await set("failed", server.error().Message());
  }
  if (!*server) {
    co_return co_await set("skipped", "the server was removed");
  }
  auto windows = co_await database::WindowsOfServer(*pool, machine_id);
  if (!windows) {
    co_return co_await set("failed", windows.error().Message());
  }
  // A server with a maintenance window waits for it; one offline in its window waits for the
  // next.
  if (!database::MayUpdateAt(*windows, clock->Now())) co_return true;
  if (!(*server)->IsOnline) {
    if (windows->empty()) co_return co_await set("skipped", "offline");
    co_return true;
  }
  if (!co_await set("running", "")) co_return false;
  util::Status updated = co_await fleet::UpdatePackages(*pool, **server);
  if (!updated && fleet::IsTransactionRunning(updated.error())) {
    // Another update holds the server: it waits, and is started again after a poll interval.
    logging::Info("Rollout server busy, started again later", {{"rollout", id}, {"server", (*server)->Hostname}});
    co_return co_await set("waiting", "");
  }
  if (!updated) {
    logging::Warn("Rollout update failed",
                  {{"rollout", id}, {"server", (*server)->Hostname}, {"error", updated.error()}});
    co_return co_await set("failed", updated.error().Message());
  }
  auto after = co_await database::GetServer(*pool, machine_id);
  if (!after || !*after || !(*after)->IsOnline) {
    co_return co_await set("failed", "offline after the update");
  }
  co_return co_await set("done", "");
}

}  // namespace orlane::background
