// The cost of creating one server row (what an enrolment stores first, its package table
// included) as the fleet grows. Inserts servers one after the other through the enrolment's
// store call and prints, at each checkpoint, the mean time of the last 50 inserts.
//
//   build/bin/bench_enrolment [servers, default 2000]   (uses ORLANE_TEST_DATABASE_URL or starts a cluster)

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "database/migrate.h"
#include "database/partition_lock.h"
#include "support/test_database.h"

namespace {

namespace asio = boost::asio;
using namespace orlane;
using orlane::testing::RunCoroutine;

constexpr int kWindow = 50;

database::Server Machine(int n) {
  database::Server server;
  server.MachineId = "enrolment-bench-" + std::to_string(n);
  server.CommunicationHost = "10.0." + std::to_string(n / 250) + "." + std::to_string(n % 250);
  server.CommunicationPort = 4242;
  server.CommunicationToken = "token-" + std::to_string(n);
  server.Hoster = "bench";
  return server;
}

}  // namespace

int main(int argc, char** argv) {
  const int servers = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (servers < kWindow) {
    std::fprintf(stderr, "usage: bench_enrolment [servers >= %d]\n", kWindow);
    return 2;
  }
  std::set<int> checkpoints = {100, 500, 1000, 2000, 5000, 10000, servers};
  asio::io_context io;
  orlane::testing::TestDatabase db;
  auto pool =
      RunCoroutine(io, database::SetupDatabase(io.get_executor(), database::pg::PoolOptions{db.ConnectionString(), 2}));
  if (!pool) {
    std::fprintf(stderr, "%s\n", pool.error().Message().c_str());
    return 1;
  }
  std::printf("servers before   mean of the last %d inserts\n", kWindow);
  std::chrono::steady_clock::duration window{};
  for (int n = 0; n < servers; ++n) {
    const auto start = std::chrono::steady_clock::now();
    if (auto inserted = RunCoroutine(io, database::InsertServerExclusively(**pool, Machine(n))); !inserted) {
      std::fprintf(stderr, "insert %d: %s\n", n, inserted.error().Message().c_str());
      return 1;
    }
    window += std::chrono::steady_clock::now() - start;
    if ((n + 1) % kWindow == 0) {
      if (checkpoints.count(n + 1) > 0) {
        std::printf("%14d   %8.1f ms\n", n + 1 - kWindow,
                    std::chrono::duration<double, std::milli>(window).count() / kWindow);
        std::fflush(stdout);
      }
      window = {};
    }
  }
  return 0;
}
