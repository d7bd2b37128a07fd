// Group list benchmark: `ListGroups` (the answer of GET /api/management/groups, every group with
// its member count) over 10,000 tagged servers and 50 groups of every kind of expression (one
// tag, two tags, any of with none of, none of alone, the empty expression that every server
// matches). The counter `members` is the sum of the member counts, the same for any statement
// that counts right.
//
//   build/bin/bench_groups [--benchmark_min_time=2]    (uses ORLANE_TEST_DATABASE_URL)

#include "database/groups.h"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <stdexcept>
#include <string>

#include "database/migrate.h"
#include "support/test_database.h"

namespace {

namespace asio = boost::asio;
using namespace orlane;
using namespace orlane::database;
using orlane::testing::RunCoroutine;

constexpr int kServers = 10000;

// Every server tagged env, role, site and rack, except every twentieth, which has no tags. The
// servers get no package tables (which the groups never read): 10,000 of them in one statement
// take more locks than the cluster has.
const std::string kFleet =
    "alter table servers disable trigger trg_create_package_partition;\n"
    "insert into servers (machine_id, hoster, communication_host, communication_port, communication_token, "
    "hostname, ram, uptime, status, last_reported, firewall_enabled, sync_firewall, cost, billing_period, "
    "server_name, is_online, auto_update) select 'm-' || i, '', 'h' || i, 1, 't' || i, 'host-' || lpad(i::text, 5, "
    "'0'), 1, 1, 0, 0, false, false, 0, 0, '', true, true from generate_series(0, " +
    std::to_string(kServers - 1) +
    ") i;\n"
    "insert into server_tags (server_id, key, value) select 'm-' || i, t.key, t.value from generate_series(0, " +
    std::to_string(kServers - 1) +
    ") i, lateral (values ('env', case when i % 10 < 6 then 'prod' when i % 10 < 8 then 'staging' else 'dev' end), "
    "('role', (array['web', 'db', 'cache', 'worker', 'edge'])[1 + (i / 10) % 5]), "
    "('site', (array['fra', 'ams', 'lon', 'nyc', 'sfo', 'sin', 'syd', 'gru'])[1 + (i / 50) % 8]), "
    "('rack', 'r' || i % 100)) t(key, value) where i % 20 <> 0;\n";

// 50 groups: 8 sites, 5 roles, 3 environments, 24 site-and-role pairs, 5 "any of two sites but
// not dev", 3 "not <environment>" (with the untagged servers), the whole fleet, and one of three
// tags.
const std::string kGroups =
    "insert into server_groups (name, all_of) select 'site ' || s, jsonb_build_array(jsonb_build_object('key', "
    "'site', 'value', s)) from unnest(array['fra', 'ams', 'lon', 'nyc', 'sfo', 'sin', 'syd', 'gru']) s;\n"
    "insert into server_groups (name, all_of) select 'role ' || r, jsonb_build_array(jsonb_build_object('key', "
    "'role', 'value', r)) from unnest(array['web', 'db', 'cache', 'worker', 'edge']) r;\n"
    "insert into server_groups (name, all_of) select 'env ' || e, jsonb_build_array(jsonb_build_object('key', 'env', "
    "'value', e)) from unnest(array['prod', 'staging', 'dev']) e;\n"
    "insert into server_groups (name, all_of) select r || ' in ' || s, jsonb_build_array(jsonb_build_object('key', "
    "'role', 'value', r), jsonb_build_object('key', 'site', 'value', s)) "
    "from unnest(array['web', 'db', 'cache', 'worker']) r, unnest(array['fra', 'ams', 'lon', 'nyc', 'sfo', 'sin']) "
    "s;\n"
    "insert into server_groups (name, any_of, none_of) select 'not dev in ' || a || ' or ' || b, "
    "jsonb_build_array(jsonb_build_object('key', 'site', 'value', a), jsonb_build_object('key', 'site', 'value', "
    "b)), '[{\"key\":\"env\",\"value\":\"dev\"}]' from (values ('fra', 'ams'), ('lon', 'nyc'), ('sfo', 'sin'), "
    "('syd', 'gru'), ('ams', 'lon')) p(a, b);\n"
    "insert into server_groups (name, none_of) select 'not ' || e, jsonb_build_array(jsonb_build_object('key', "
    "'env', 'value', e)) from unnest(array['prod', 'staging', 'dev']) e;\n"
    "insert into server_groups (name) values ('everything');\n"
    "insert into server_groups (name, all_of) values ('prod web r7', "
    "'[{\"key\":\"env\",\"value\":\"prod\"},{\"key\":\"rack\",\"value\":\"r7\"},{\"key\":\"role\",\"value\":"
    "\"web\"}]');\n"
    "analyze servers; analyze server_tags; analyze server_groups;\n";

struct Bench {
  asio::io_context io;
  orlane::testing::TestDatabase db;
  std::shared_ptr<pg::Pool> pool;

  Bench() {
    auto setup = RunCoroutine(io, SetupDatabase(io.get_executor(), pg::PoolOptions{db.ConnectionString(), 4}));
    if (!setup) throw std::runtime_error(setup.error().Message());
    pool = *setup;
    db.Exec(kFleet + kGroups);
  }
};

void BmListGroups(benchmark::State& state) {
  static Bench bench;
  std::int64_t members = 0;
  std::size_t groups = 0;
  for (auto _ : state) {
    auto listed = RunCoroutine(bench.io, ListGroups(*bench.pool));
    if (!listed) {
      state.SkipWithError(listed.error().Message().c_str());
      return;
    }
    members = 0;
    for (const Group& group : *listed) members += group.member_count;
    groups = listed->size();
  }
  state.counters["groups"] = static_cast<double>(groups);
  state.counters["members"] = static_cast<double>(members);
}
BENCHMARK(BmListGroups)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
