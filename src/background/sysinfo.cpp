#include "background/sysinfo.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "background/metrics.h"
#include "database/pg/pool.h"
#include "database/refresh.h"
#include "fleet/agent.h"
#include "logging/log.h"
#include "monitoring/adhoc.h"
#include "protocol/client.h"
#include "protocol/commands.h"
#include "util/env.h"
#include "util/memory.h"
#include "util/uuid.h"

namespace orlane::background {

namespace asio = boost::asio;

namespace {

// One statement of the refresh transaction and what its outcome means.
struct PlannedStatement {
  database::pg::Statement statement;
  int section = 0;
  // Logged at error when the statement fails; empty: it fails without a message of its own.
  std::string_view failure;
  // A failure leaves the rest of its section unlooked at (their outcome is that of an aborted
  // transaction and says nothing new).
  bool failure_ends_section = false;
  // Run when the statement succeeded and the refresh is committed (starts a threshold check).
  std::function<void()> on_success;
};

// The addresses the database cannot read as addresses, met while planning one answer's writes:
// each is left out (it would make the server's details fail for as long as it is stored), and
// one warning per answer names how many there were and the first of them.
struct SkippedAddresses {
  std::size_t count = 0;
  std::string first;

  // The interface's addresses that the database can read as addresses.
  std::vector<database::Address> Storable(const sysinfo::Interface& payload) {
    constexpr std::size_t kLoggedLength = 64;
    std::vector<database::Address> addresses = sysinfo::GetAddresses(payload, 0);  // the key is drawn by the statement
    std::erase_if(addresses, [this](const database::Address& address) {
      if (sysinfo::IsInetAddress(address.Address)) return false;
      if (count++ == 0) first = address.Address.substr(0, kLoggedLength);
      return true;
    });
    return addresses;
  }

  void Report(const std::string& hostname) const {
    if (count == 0) return;
    logging::Warn("Skipped interface addresses that are not IP addresses",
                  {{"server", hostname}, {"count", count}, {"first", first}});
  }
};

// The writes of one answer in the order they run: the server row, each kind of inventory
// (delete, then insert), the data point and its values.
std::vector<PlannedStatement> PlanWrites(const database::Server& server, const sysinfo::SystemInformation& info,
                                         const monitoring::Alerting& alerting, const asio::any_io_executor& executor) {
  const std::string& machine_id = server.MachineId;
  namespace refresh = database::refresh;
  std::vector<PlannedStatement> plan;
  int section = 0;
  auto add = [&plan, &section](database::pg::Statement statement, std::string_view failure, bool ends_section = false,
                               std::function<void()> on_success = {}) {
    plan.push_back({std::move(statement), section, failure, ends_section, std::move(on_success)});
  };
  auto delete_first = [&](database::pg::Statement statement) {
    ++section;
    add(std::move(statement), {}, true);
  };

  add(refresh::UpdateServerData(machine_id, info.Hostname, info.Ram, info.Uptime), "Failed to update server data");

  delete_first(refresh::DeleteInterfaces(machine_id));
  if (!info.Interfaces.empty()) {
    std::vector<database::Interface> interfaces;
    SkippedAddresses skipped;
    for (const sysinfo::Interface& payload : info.Interfaces) {
      database::Interface row = sysinfo::ToDbInterface(payload, machine_id);
      row.Addresses = skipped.Storable(payload);
      interfaces.push_back(std::move(row));
    }
    skipped.Report(server.Hostname);
    add(refresh::InsertInterfaces(interfaces), "Error updating server interfaces");
  }

  delete_first(refresh::DeleteOperatingSystems(machine_id));
  add(refresh::InsertOperatingSystem(sysinfo::ToDbOperatingSystem(info.Os, machine_id)),
      "Failed to save operating system");

  delete_first(refresh::DeletePartitions(machine_id));
  if (!info.Partitions.empty()) {
    std::vector<database::Partition> partitions;
    for (const auto& payload : info.Partitions) partitions.push_back(sysinfo::ToDbPartition(payload, machine_id));
    add(refresh::InsertPartitions(partitions), "Failed to save partitions");
  }

  delete_first(refresh::DeleteBlockDevices(machine_id));
  if (!info.BlockDevices.empty()) {
    std::vector<database::BlockDevice> devices;
    for (const auto& payload : info.BlockDevices) devices.push_back(sysinfo::ToDbBlockDevice(payload, machine_id));
    add(refresh::InsertBlockDevices(devices), "Failed to save block devices");
  }

  delete_first(refresh::DeleteCpus(machine_id));
  add(refresh::InsertCpu(sysinfo::ToDbCpu(info.Cpu, machine_id)), "Failed to save cpu", true);
  if (!info.Cpu.Cores.empty()) {
    std::vector<database::CpuCore> cores;
    for (const auto& payload : info.Cpu.Cores) cores.push_back(sysinfo::ToDbCpuCore(payload, 0));
    add(refresh::InsertCoresOfLastCpu(cores), "Failed to save cores");
  }

  ++section;
  const sysinfo::DataPoint& payload = info.DataPoint;
  database::DataPoint point =
      sysinfo::ToDbDataPoint(payload, util::NewUuid(), machine_id, std::chrono::system_clock::now());
  auto spawn = [executor](asio::awaitable<void> check) { asio::co_spawn(executor, std::move(check), asio::detached); };
  add(refresh::InsertDataPoint(point), "Failed to save data point", true, [=] {
    spawn(monitoring::CheckRamAdhoc(alerting, point));
    spawn(monitoring::CheckSwapAdhoc(alerting, point));
  });
  for (const auto& cpu : payload.Cpus) {
    add(refresh::InsertCpuDataPoint(sysinfo::ToDbCpuDataPoint(cpu, point)), "Failed to save cpu data point");
  }
  for (const auto& disk : payload.Disks) {
    database::DiskDataPoint value = sysinfo::ToDbDiskDataPoint(disk, point);
    add(refresh::InsertDiskDataPoint(value), "Failed to save disk data point", false,
        [=] { spawn(monitoring::CheckDiskAdhoc(alerting, point, value)); });
  }
  for (const auto& device : payload.BlockDevices) {
    database::BlockDeviceDataPoint value = sysinfo::ToDbBlockDeviceDataPoint(device, point);
    add(refresh::InsertBlockDeviceDataPoint(value), "Failed to save block device data point", false,
        [=] { spawn(monitoring::CheckBlockDeviceAdhoc(alerting, point, value)); });
  }
  return plan;
}

// A turn taken from a queue of turns (RefreshSysinfoJob::write_turns, or one of the run's
// refresh turns), given back on every way out.
class Turn {
 public:
  explicit Turn(std::shared_ptr<database::pg::SlotQueue<int>> turns) : turns_(std::move(turns)) {}
  ~Turn() {
    // The queue is never closed, so a turn always goes back.
    if (held_) (void)turns_->Put(0);
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  void Hold() { held_ = true; }

 private:
  std::shared_ptr<database::pg::SlotQueue<int>> turns_;
  bool held_ = false;
};

// Held by every task of one run: when the last of them has ended, the memory that the run's
// answers took goes back to the system.
struct RunEnd {
  RunEnd() = default;
  RunEnd(const RunEnd&) = delete;
  RunEnd& operator=(const RunEnd&) = delete;
  ~RunEnd() {
    util::ReturnFreedMemory();
    RecordRefreshDuration(kJobRefreshSysinfo, started);
  }
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

using Turns = std::shared_ptr<database::pg::SlotQueue<int>>;

// One server's refresh, holding one of the run's turns (taken by the feeder) until it ends.
asio::awaitable<void> RefreshInTask(RefreshSysinfoJob job, database::Server server, Turns turns,
                                    std::shared_ptr<const RunEnd> run) {
  Turn turn(std::move(turns));
  turn.Hold();
  util::Status refreshed = co_await job.RefreshServer(std::move(server));
  CountRefreshedServer(kJobRefreshSysinfo, refreshed.ok());
  run.reset();
}

// Starts the servers' tasks in order, each once a turn is free.
asio::awaitable<void> Feed(RefreshSysinfoJob job, std::vector<database::Server> servers, Turns turns,
                           std::shared_ptr<const RunEnd> run) {
  for (database::Server& server : servers) {
    auto [ec, taken] = co_await turns->Take(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // cancelled: the loop is stopping
    // Each refresh on a strand of its own: the waits it runs side by side (an agent's answer
    // beside its time limit) then complete one at a time, whatever thread the loop runs them on.
    asio::co_spawn(asio::make_strand(job.pool->Executor()), RefreshInTask(job, std::move(server), turns, run),
                   asio::detached);
  }
}

asio::awaitable<void> MarkOnline(database::pg::Pool& pool, const std::string& machine_id) {
  util::Status ignored = co_await database::SetOnline(pool, machine_id, true);
  (void)ignored;
}

}  // namespace

asio::awaitable<void> RefreshSysinfoJob::Run() const {
  auto servers = co_await database::GetAllServers(*pool, false);
  if (!servers) {
    logging::Error("Failed to get servers", {{"error", servers.error()}});
    CountJobFailure(kJobRefreshSysinfo);
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  RefreshSysinfoJob limited = *this;
  limited.write_turns =
      std::make_shared<database::pg::SlotQueue<int>>(executor, std::vector<int>(std::max(1, pool->Size() / 2)));
  auto turns = std::make_shared<database::pg::SlotQueue<int>>(
      executor, std::vector<int>(std::max<std::size_t>(1, std::min(concurrency, servers->size()))));
  asio::co_spawn(executor, Feed(limited, std::move(*servers), std::move(turns), std::make_shared<const RunEnd>()),
                 asio::detached);
}

util::Result<std::size_t> SysinfoRefreshConcurrencyFromEnvironment() {
  auto n = util::GetEnvPositive("SYSINFO_REFRESH_CONCURRENCY", static_cast<long long>(kDefaultSysinfoConcurrency));
  if (!n) return n.error();
  return static_cast<std::size_t>(*n);
}

asio::awaitable<util::Status> RefreshSysinfoJob::RefreshServer(database::Server server) const {
  logging::Info("Refreshing sysinfo for server", {{"server", server.Hostname}});
  logging::Debug("Try to fetch sysinfo using V3", {{"server", server.Hostname}});
  auto info = co_await collectInfo(server, protocol::VersionV3);
  // V2 is for agents that do not speak V3; one that answered too much is not asked again.
  if (!info && !protocol::IsAnswerTooLarge(info.error())) {
    logging::Debug("Fetching sysinfo using V3 failed, use V2", {{"server", server.Hostname}});
    info = co_await collectInfo(server, protocol::VersionV2);
  }
  if (!info) {
    logging::Error("Failed to collect sysinfo", {{"server", server.Hostname}, {"error", info.error()}});
    util::Status ignored = co_await database::SetOnline(*pool, server.MachineId, false);
    (void)ignored;
    co_return info.error();
  }
  co_await updateServerData(server, *info);
  logging::Info("Finished updating server information", {{"server", server.Hostname}});
  co_return util::Status();
}

asio::awaitable<util::Result<sysinfo::SystemInformation>> RefreshSysinfoJob::collectInfo(
    const database::Server& server, std::string_view version) const {
  protocol::AgentEndpoint endpoint = fleet::EndpointOf(server);
  endpoint.limits.max_answer = endpoint.limits.max_sysinfo_answer;
  protocol::Client<sysinfo::SystemInformation> client(std::move(endpoint));
  if (util::Status connected = co_await client.Connect(); !connected) {
    logging::Error("Failed to connect to server", {{"server", server.Hostname}, {"error", connected.error()}});
    co_return connected.error();
  }
  auto response = co_await client.SendRequest(
      protocol::MakeRequest(protocol::CommandSystemInformation, protocol::ActionList, version));
  if (!response) {
    logging::Error("Failed to send sysinfo request", {{"server", server.Hostname}, {"error", response.error()}});
    co_return response.error();
  }
  if (response->StatusCode != protocol::StatusCodeOk) {
    logging::Error("Sysinfo request failed", {{"server", server.Hostname}, {"status_code", response->StatusCode}});
    co_return util::Error(response->StatusText);
  }
  co_return std::move(response->Payload);
}

asio::awaitable<void> RefreshSysinfoJob::updateServerData(const database::Server& server,
                                                          const sysinfo::SystemInformation& info) const {
  if (info.MachineId != server.MachineId) {
    logging::Warn("Agent reported another machine id",
                  {{"server", server.Hostname}, {"machineId", server.MachineId}, {"reported", info.MachineId}});
  }
  Turn turn(write_turns);
  if (write_turns) {
    auto [ec, taken] = co_await write_turns->Take(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // cancelled
    turn.Hold();
  }
  auto transaction = co_await pool->Begin();
  if (!transaction) {
    logging::Error("Failed to start database transaction", {{"error", transaction.error()}});
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  std::vector<PlannedStatement> plan = PlanWrites(server, info, {pool, notifier}, executor);
  std::vector<database::pg::Statement> statements;
  statements.reserve(plan.size());
  for (const PlannedStatement& planned : plan) statements.push_back(planned.statement);

  auto results = co_await transaction->Pipeline(std::move(statements));
  if (!results) {
    logging::Error("Failed to update server data", {{"error", results.error()}});
    co_return;
  }
  util::Status updated = (*results)[0] ? util::Status() : util::Status((*results)[0].error());
  if (updated && (*results)[0]->AffectedRows() == 0) updated = util::Error("server not found");
  if (!updated) {
    logging::Error(plan[0].failure, {{"error", updated.error()}});
    util::Status ignored = co_await transaction->Rollback();
    (void)ignored;
    co_return;
  }
  // The checks of stored values run once the refresh is committed: they read the inventory that
  // this transaction writes (a new server's block devices, say) on connections of their own.
  std::vector<const std::function<void()>*> after_commit;
  int skipped_section = -1;
  for (std::size_t i = 1; i < plan.size(); ++i) {
    const PlannedStatement& planned = plan[i];
    if (planned.section == skipped_section) continue;
    const auto& result = (*results)[i];
    if (result) {
      if (planned.on_success) after_commit.push_back(&planned.on_success);
      continue;
    }
    if (!planned.failure.empty()) logging::Error(planned.failure, {{"error", result.error()}});
    if (planned.failure_ends_section) skipped_section = planned.section;
  }
  if (util::Status committed = co_await transaction->Commit(); !committed) {
    logging::Error("Failed to commit transaction", {{"error", committed.error()}});
  } else {
    for (const auto* check : after_commit) (*check)();
  }
  co_await MarkOnline(*pool, server.MachineId);
}

}  // namespace orlane::background
