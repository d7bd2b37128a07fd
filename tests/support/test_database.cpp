/*
 * Gives tests PostgreSQL databases to throw away: the pg-cluster tool is run through the shell for
 * a server, and libpq does the administrative SQL. The cluster's connection string is settled once
 * per process and every default TestDatabase shares it. A TestDatabase is created and dropped over
 * a connection to the "postgres" database and otherwise reached through its own conninfo.
 * DatabaseTest puts a pool on such a database in SetUp, which has to succeed before AddServer or a
 * store call can use pool_.
 */
#include "test_database.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "database/migrate.h"
#include "util/env.h"
#include "util/uuid.h"

namespace orlane::testing {

namespace {

// Answers what the command printed, without trailing newlines and spaces. An empty answer stands
// for failure as well as for no output, so OwnCluster ends up with an empty url_ when the start
// fails.
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
  // A command that exits with an error loses its output, so that text printed before the failure
  // is not taken for a connection string.
  if (pclose(pipe) != 0) return {};
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// conninfo with its dbname replaced, as key=value pairs.
std::string WithDatabase(const std::string& conninfo, const std::string& dbname) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  if (options == nullptr) {
    std::fprintf(stderr, "test database: cannot parse %s\n", conninfo.c_str());
    std::abort();
  }
  // libpq's key=value syntax wants a backslash before a quote or backslash inside a quoted value:
  // it's becomes 'it\'s'. Quoting every value also keeps spaces and empty values intact.
  auto quote = [](const std::string& value) {
    std::string out = "'";
    for (char c : value) {
      if (c == '\'' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    return out + "'";
  };
  std::string out;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    // The parser lists every option libpq knows, with a null value for those conninfo does not
    // set; leaving these out keeps libpq's own defaults in force. The old dbname is dropped
    // because the new one is appended at the end.
    if (o->val == nullptr || std::string(o->keyword) == "dbname") continue;
    out += std::string(o->keyword) + "=" + quote(o->val) + " ";
  }
  PQconninfoFree(options);
  return out + "dbname=" + quote(dbname);
}

// Runs sql on a connection of its own and answers the first column of the first row ("" for
// none or null); throws std::runtime_error when it cannot connect or the script fails.
std::string ExecuteOn(const std::string& conninfo, const std::string& sql) {
  PGconn* conn = PQconnectdb(conninfo.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    // The message belongs to the connection, so it is copied before PQfinish, which a failed
    // connection needs as well.
    std::string message = PQerrorMessage(conn);
    PQfinish(conn);
    throw std::runtime_error("test database: cannot connect: " + message);
  }
  // Several statements in one string run as a single transaction unless the script controls
  // transactions itself, and only the last result comes back. "create database" and "drop
  // database" cannot run inside a transaction block, so each is sent alone.
  PGresult* result = PQexec(conn, sql.c_str());
  ExecStatusType status = PQresultStatus(result);
  std::string message = PQresultErrorMessage(result);
  // PQgetvalue points into the result, so the value is copied into a string before PQclear frees
  // it.
  std::string first =
      status == PGRES_TUPLES_OK && PQntuples(result) > 0 && PQnfields(result) > 0 && !PQgetisnull(result, 0, 0)
          ? PQgetvalue(result, 0, 0)
          : "";
  PQclear(result);
  PQfinish(conn);
  // An empty script has a status of its own and therefore throws too.
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error("test database: " + message + " in: " + sql);
  }
  return first;
}

}  // namespace

// When no folder can be made, dir_ and url_ both stay empty: callers see the failure in Url() and
// the destructor has nothing to undo.
OwnCluster::OwnCluster(const std::string& settings) : settings_(settings) {
  char pattern[] = "/tmp/orlane-test-pg.XXXXXX";
  if (mkdtemp(pattern) == nullptr) return;
  dir_ = pattern;
  StartAgain();
}

// Serves the first start as well as a restart. The settings travel in the command's environment,
// and url_ is replaced by the outcome, so it turns empty if the restart fails.
void OwnCluster::StartAgain() {
  std::string environment = settings_.empty() ? "" : "PG_CLUSTER_SETTINGS='" + settings_ + "' ";
  url_ = RunCommand(environment + std::string(ORLANE_SOURCE_DIR) + "/tools/dev/pg-cluster start " + dir_);
}

void OwnCluster::ShutDown() {
  RunCommand(std::string(ORLANE_SOURCE_DIR) + "/tools/dev/pg-cluster stop " + dir_ + " fast >/dev/null 2>&1");
}

OwnCluster::~OwnCluster() {
  if (dir_.empty()) return;
  // The stop comes before the removal, while the folder the tool is given still exists.
  RunCommand(std::string(ORLANE_SOURCE_DIR) + "/tools/dev/pg-cluster stop " + dir_ + " >/dev/null 2>&1");
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

const std::string& TestClusterUrl() {
  // Initialised on first use and kept for the whole run. The inner static cluster is built only
  // when the variable is unset, and its destructor stops it at normal program exit.
  static const std::string url = [] {
    std::string configured = util::GetEnv("ORLANE_TEST_DATABASE_URL");
    if (!configured.empty()) return configured;
    static OwnCluster cluster;
    if (cluster.Url().empty()) {
      std::fprintf(stderr, "test database: ORLANE_TEST_DATABASE_URL is unset and no cluster could be started\n");
      std::abort();
    }
    return cluster.Url();
  }();
  return url;
}

TestDatabase::TestDatabase() : TestDatabase(TestClusterUrl()) {}

TestDatabase::TestDatabase(std::string cluster_url) : cluster_url_(std::move(cluster_url)) {
  std::string id = util::NewUuid();
  // Takes the first 12 hex digits and skips the dash at position 8: 3f2a9c1e-5b7d-... gives
  // orlane_test_3f2a9c1e5b7d, which is a valid SQL identifier without quotes.
  name_ = "orlane_test_" + id.substr(0, 8) + id.substr(9, 4);
  ExecuteOn(WithDatabase(cluster_url_, "postgres"), "create database " + name_);
  conninfo_ = WithDatabase(cluster_url_, name_);
}

TestDatabase::~TestDatabase() {
  try {
    // PostgreSQL refuses to drop the database a session is connected to, hence "postgres". The
    // force option ends other sessions still open on it, which would otherwise make the drop fail.
    // An exception must not leave a destructor, so a failure is only printed.
    ExecuteOn(WithDatabase(cluster_url_, "postgres"), "drop database if exists " + name_ + " with (force)");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
}

// Each call has a connection of its own, so temporary tables and session settings do not last
// until the next Exec or Scalar.
void TestDatabase::Exec(const std::string& sql) const { ExecuteOn(conninfo_, sql); }

std::string TestDatabase::Scalar(const std::string& sql) const { return ExecuteOn(conninfo_, sql); }

void DatabaseTest::SetUp() {
  auto pool = Run(database::SetupDatabase(io_.get_executor(), database::pg::PoolOptions{db_.ConnectionString(), 4}));
  // A failure here leaves pool_ null; GoogleTest then skips the test body, so the body may use
  // pool_ unchecked.
  ASSERT_TRUE(pool) << pool.error().Message();
  pool_ = *pool;
}

// With a default row, AddServer("m1") stores host m1.example, port 4242, token token-m1 and host
// name m1.
database::Server DatabaseTest::AddServer(const std::string& machine_id, const ServerRow& row) {
  database::Server server;
  server.MachineId = machine_id;
  server.Hoster = "hoster";
  server.CommunicationHost = row.agent ? row.agent->host : machine_id + ".example";
  server.CommunicationPort = row.agent ? row.agent->port : 4242;
  server.CommunicationToken = row.agent && !row.agent->token.empty() ? row.agent->token : "token-" + machine_id;
  const std::string hostname = row.hostname.empty() ? machine_id : row.hostname;
  // The braced list runs all four steps, in this order, before the loop looks at the first result.
  // The insert has to lead because the others update the row it creates; if it fails, the later
  // steps still run and each failure is reported.
  for (const util::Status& step : {Run(database::InsertServer(*pool_, server)),
                                   Run(database::UpdateSystemInfo(*pool_, machine_id, hostname, 1024, 60)),
                                   Run(database::SetOnline(*pool_, machine_id, row.online)),
                                   Run(database::SetAutoUpdate(*pool_, machine_id, row.auto_update))}) {
    EXPECT_TRUE(step) << "server " << machine_id << ": " << step.error().Message();
  }
  // Two layers are checked: whether the query worked, and whether it found a row. The row is read
  // back so that the caller gets what the database holds, not what was sent.
  auto stored = Run(database::GetServer(*pool_, machine_id));
  EXPECT_TRUE(stored && *stored) << "server " << machine_id << ": "
                                 << (stored ? "not stored" : stored.error().Message());
  // The expectations above do not stop the function, so after a failure it hands back the locally
  // filled server instead of dereferencing nothing.
  return stored && *stored ? **stored : server;
}

}  // namespace orlane::testing
