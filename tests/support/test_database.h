#pragma once
// Throw-away PostgreSQL databases for tests.
//
// The cluster is the one named by ORLANE_TEST_DATABASE_URL (scripts/test starts it); when the
// variable is unset, the first use starts one with tools/dev/pg-cluster in a temporary folder
// and stops it when the test program ends. Each TestDatabase is a fresh, empty database on
// that cluster, dropped again when the object goes away.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "database/pg/pool.h"
#include "database/servers.h"
#include "protocol/client.h"
#include "support/time_limits.h"

namespace orlane::testing {

// The cluster's connection string (starting a cluster if needed). Aborts the test program
// when no cluster can be had.
const std::string& TestClusterUrl();

// A throw-away cluster of its own, started with extra server settings ("-c name=value ...")
// and stopped when the object goes away. Url() is empty when it could not be started.
class OwnCluster {
 public:
  explicit OwnCluster(const std::string& settings = "");
  ~OwnCluster();
  OwnCluster(const OwnCluster&) = delete;
  OwnCluster& operator=(const OwnCluster&) = delete;

  const std::string& Url() const { return url_; }

  // Shuts the cluster down as an administrator would ("fast": sessions are ended, the data is
  // written out), and starts it again on the same port with the same settings.
  void ShutDown();
  void StartAgain();

 private:
  std::string dir_;
  std::string settings_;
  std::string url_;
};

class TestDatabase {
 public:
  // A database on the shared test cluster, or on the cluster at clusterUrl.
  TestDatabase();
  explicit TestDatabase(std::string cluster_url);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  // key=value connection string of this database.
  const std::string& ConnectionString() const { return conninfo_; }
  const std::string& Name() const { return name_; }

  // Runs a script synchronously (fixtures only); throws std::runtime_error on failure.
  void Exec(const std::string& sql) const;
  // The first column of the first row of a query ("" for none or null); throws like Exec.
  std::string Scalar(const std::string& sql) const;

 private:
  std::string cluster_url_;
  std::string name_;
  std::string conninfo_;
};

// Runs the coroutine on io to completion and returns its value (rethrows its exception).
template <class T>
T RunCoroutine(boost::asio::io_context& io, boost::asio::awaitable<T> coroutine) {
  std::exception_ptr failure;
  auto finished = [&](std::exception_ptr e) { failure = e; };
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::move(coroutine), finished);
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<T> result;
    auto keep = [](boost::asio::awaitable<T> c, std::optional<T>& out) -> boost::asio::awaitable<void> {
      out.emplace(co_await std::move(c));
    };
    boost::asio::co_spawn(io, keep(std::move(coroutine), result), finished);
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
}

// A server row as a test puts it in place; what is left out takes the value named.
struct ServerRow {
  // The agent the row points at; none: "<machine id>.example", port 4242. An empty token stands
  // for "token-<machine id>".
  std::optional<protocol::AgentEndpoint> agent{};
  std::string hostname{};  // the machine id
  bool online = true;
  bool auto_update = true;  // as enrolment stores it
};

// A fresh database brought to the current schema, a pool on it and an event loop.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Enrols a server through the stores and completes its row as a first refresh does (host name,
  // 1 KiB of memory, a minute of uptime, the online flag); returns the stored row. A failed step
  // fails the test.
  database::Server AddServer(const std::string& machine_id, const ServerRow& row = {});

  template <class T>
  T Run(boost::asio::awaitable<T> coroutine) {
    return RunCoroutine(io_, std::move(coroutine));
  }
  // Turns the loop, with whatever was spawned on it, until `done` holds (true) or
  // test::TimeLimit(limit) has passed (false).
  template <class Condition>
  bool RunUntil(Condition done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + test::TimeLimit(limit);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io_.restart();
      io_.run_one_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // db_.Exec shortcut.
  void Sql(const std::string& sql) { db_.Exec(sql); }

  boost::asio::io_context io_;
  TestDatabase db_;
  std::shared_ptr<database::pg::Pool> pool_;
};

}  // namespace orlane::testing
