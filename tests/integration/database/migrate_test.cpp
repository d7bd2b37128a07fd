/*
 * Runs the schema migration against real PostgreSQL databases and reads the outcome back from the
 * system catalogs. The central tool is a sorted text dump of the schema: two dumps are compared as
 * strings, either from one database before and after a further run, or from two databases that got
 * there by different routes. The upgrade test fills a database with old tables and rows first and
 * then follows those rows through the application's own queries. The remaining tests look at
 * triggers and locks: partitions that come and go with a server, cascading deletes, several
 * instances starting at once, and a start beside an open transaction. Order matters inside the
 * longer tests, because later steps remove or add rows that earlier expectations count.
 */
#include "database/migrate.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "database/datapoints.h"
#include "database/packages.h"
#include "database/pavilo.h"
#include "database/servers.h"
#include "support/test_database.h"

namespace orlane::database {
namespace {

namespace asio = boost::asio;
using orlane::testing::DatabaseTest;
using orlane::testing::RunCoroutine;
using orlane::testing::TestDatabase;

// The schema as text, one line per column, constraint, index, trigger and function, sorted, without the
// package tables of the machines and the day tables of the data points (which depend on the rows).
// withLayout adds column positions and defaults (which an upgraded database may differ in).
std::string SchemaOf(pg::Pool& pool, asio::io_context& io, bool with_layout) {
  // format() prints a null argument as an empty string, so with layout a column without a default
  // ends in a space: machine_id gives "column servers.machine_id 1 text NO ". Expected lines
  // written against this dump have to keep that trailing space.
  std::string column = with_layout ? "format('column %s.%s %s %s %s %s', table_name, column_name, ordinal_position, "
                                     "data_type, is_nullable, column_default)"
                                   : "format('column %s.%s %s %s', table_name, column_name, data_type, is_nullable)";
  // Each branch of the union yields one text column called line, and ordering inside string_agg
  // makes the result independent of catalog order, so two dumps can be compared with ==. The
  // backslash in 'packages\_%' makes the underscore literal. Without it the underscore would stand
  // for any character; with it the parent table packages and the table package_stats stay in the
  // dump while packages_old-1 drops out.
  std::string sql =
      "select string_agg(line, E'\\n' order by line) as schema from ("
      " select " +
      column +
      " as line from information_schema.columns"
      "  where table_schema = 'public' and table_name not like 'packages\\_%' and table_name !~ $1"
      " union all select format('constraint %s %s %s', conrelid::regclass, conname, pg_get_constraintdef(oid))"
      "  from pg_constraint where connamespace = 'public'::regnamespace"
      "  and (select relname from pg_class where oid = conrelid) not like 'packages\\_%'"
      "  and (select relname from pg_class where oid = conrelid) !~ $1"
      " union all select format('index %s', indexdef) from pg_indexes"
      "  where schemaname = 'public' and tablename not like 'packages\\_%' and tablename !~ $1"
      " union all select format('trigger %s %s %s', tgrelid::regclass, tgname, tgtype) from pg_trigger"
      "  where not tgisinternal"
      " union all select format('function %s', proname) from pg_proc"
      "  where pronamespace = 'public'::regnamespace and proname not like '%trgm%'"
      " union all select format('extension %s', extname) from pg_extension) lines";
  // Anchored at both ends, so it takes out children such as data_point_20240131_0000 or
  // cpu_data_point_default but keeps the parents data_point and cpu_data_point. It is passed as $1
  // and used by the column, constraint and index branches alike, which keeps the three filters in
  // step.
  const std::string day_tables = R"(^(cpu_|disk_|block_device_)?data_point_(\d{8}_\d{4}|default)$)";
  // An aggregate without group by yields exactly one row even over no input, so reading row 0
  // needs no row count check once the query has succeeded.
  auto result = RunCoroutine(io, pool.Query(sql, day_tables));
  // The failure is recorded here, before the empty string is returned. A comparison of two failed
  // dumps would find "" equal to "", so the test's verdict then rests on this expectation.
  EXPECT_TRUE(result) << result.error().Message();
  return result ? std::string((*result)[0].Text("schema")) : "";
}

// Adds a one-value query helper to the shared database fixture. The tests reach the migrated
// database through the inherited pool_ and io_, and open further connections with db_ where one
// pool is not enough.
class MigrateTest : public DatabaseTest {
 protected:
  // Takes the first column of the first row by position, so the caller's SQL needs no alias. The
  // value comes back as text, which is why counts are compared with strings such as "1". A failed
  // query is reported and, like an empty result, gives "".
  std::string Scalar(const std::string& sql) {
    auto r = Run(pool_->Query(sql));
    EXPECT_TRUE(r) << r.error().Message();
    return r && r->RowCount() > 0 ? std::string((*r)[0].Text((*r).ColumnName(0))) : "";
  }
};

// The database has been migrated before the body starts, so the first dump is already the product
// of one run and the explicit call near the end is the repeat. The dump is taken with layout, so a
// repeat that moved a column or altered a default would show up too.
TEST_F(MigrateTest, FreshDatabaseHasTheSchemaAndASecondRunChangesNothing) {
  std::string first = SchemaOf(*pool_, io_, true);
  for (const char* line : {
           "column servers.machine_id 1 text NO ",
           "column servers.auto_update 19 boolean YES ",
           "column pavilo_token.device_name 2 text YES ",
           "column pavilo_token.expires_at 3 timestamp with time zone YES ",
           "column data_point.cpu_temperature 10 real YES ",
           "column ufw_rules.protocol 5 text YES ",
           "constraint global_ufw_rules global_ufw_rules_to_from_action_protocol_key "
           "UNIQUE (\"to\", \"from\", action, protocol)",
           "constraint ufw_rules ufw_rules_to_from_action_protocol_server_id_key "
           "UNIQUE (\"to\", \"from\", action, protocol, server_id)",
           "constraint packages packages_servers_fkey FOREIGN KEY (server_id) REFERENCES servers(machine_id) "
           "ON DELETE CASCADE",
           "constraint cpu_cores cpu_cores_cpus_fkey FOREIGN KEY (cpu_id) REFERENCES cpus(id) ON DELETE CASCADE",
           "constraint block_devices block_devices_servers_fkey",
           "constraint ufw_rules ufw_rules_global_ufw_rules_fkey",
           "constraint data_point data_point_pkey PRIMARY KEY (id, \"timestamp\")",
           "constraint data_point data_point_servers_fkey FOREIGN KEY (server_id) REFERENCES servers(machine_id) "
           "ON DELETE CASCADE",
           "trigger servers trg_delete_data_point_values",
           "function data_point_add_days",
           "function data_point_drop_days",
           "index CREATE INDEX packages_name_trgm_idx ON ONLY public.packages USING gist "
           "(name gist_trgm_ops (siglen='32'))",
           "index CREATE INDEX idx_packages_server_id ON ONLY public.packages USING btree (server_id)",
           "index CREATE INDEX data_point_server_id_timestamp_idx ON ONLY public.data_point USING btree "
           "(server_id, \"timestamp\")",
           "index CREATE INDEX cpu_data_point_data_point_id_idx ON ONLY public.cpu_data_point USING btree "
           "(data_point_id)",
           "column cpu_data_point.timestamp 4 timestamp with time zone NO ",
           "index CREATE INDEX alerts_server_id_measurement_timestamp_idx ON public.alerts USING btree "
           "(server_id, measurement, \"timestamp\")",
           "index CREATE INDEX alerts_server_id_timestamp_idx ON public.alerts USING btree (server_id, \"timestamp\")",
           "index CREATE INDEX interfaces_server_id_idx ON public.interfaces USING btree (server_id)",
           "index CREATE INDEX addresses_interface_id_idx ON public.addresses USING btree (interface_id)",
           "index CREATE INDEX cpu_cores_cpu_id_idx ON public.cpu_cores USING btree (cpu_id)",
           "trigger servers trg_create_package_partition",
           "trigger servers trg_delete_package_partition",
           "function add_foreign_key_if_not_exists",
           "index CREATE INDEX audit_log_at_idx ON public.audit_log USING btree (at)",
           "column server_tags.value 3 text NO ",
           "constraint server_tags server_tags_server_id_fkey FOREIGN KEY (server_id) REFERENCES "
           "servers(machine_id) ON DELETE CASCADE",
           "index CREATE INDEX idx_server_tags_key_value ON public.server_tags USING btree (key, value)",
           "column server_groups.none_of 5 jsonb NO '[]'::jsonb",
           "index CREATE UNIQUE INDEX rollouts_active_group_idx ON public.rollouts USING btree (group_id) WHERE "
           "(state = ANY (ARRAY['waiting'::text, 'running'::text, 'paused'::text]))",
           "constraint group_windows group_windows_group_id_fkey FOREIGN KEY (group_id) REFERENCES "
           "server_groups(id) ON DELETE CASCADE",
       }) {
    // The entries are searched as substrings, so a short one such as "constraint block_devices
    // block_devices_servers_fkey" pins the table and the name but leaves the definition open. The
    // whole dump is printed on a miss, since the wanted line often exists in a slightly different
    // form.
    EXPECT_NE(first.find(line), std::string::npos) << "missing: " << line << "\n" << first;
  }
  // The search above shows that the four-column unique constraint exists; the count shows that it
  // stands alone. A second one over just "to", "from" and action would reject two rules that
  // differ in nothing but their protocol.
  EXPECT_EQ(Scalar("select count(*) from pg_constraint where conrelid = 'global_ufw_rules'::regclass "
                   "and contype = 'u'"),
            "1");
  // Alerts carry no foreign key to servers, which is what lets them outlive the machine they were
  // raised for. The cascade test further down relies on the same property.
  EXPECT_EQ(Scalar("select count(*) from pg_constraint where conrelid = 'alerts'::regclass"), "0");
  // A fresh database has no defaults on the columns that later steps add elsewhere.
  Sql("insert into pavilo_token (token) values ('t')");
  // Here an omitted device_name is null, whereas the upgraded database fills in ''. Code that
  // creates or checks tokens meets both kinds of database and cannot take the column default for
  // granted.
  EXPECT_EQ(Scalar("select count(*) from pavilo_token where device_name is null"), "1");

  // The values' foreign keys to their data point are gone: days of data points go as tables.
  EXPECT_EQ(Scalar("select count(*) from pg_constraint where contype = 'f' and confrelid = 'data_point'::regclass"),
            "0");

  // The token inserted above is still in the table, so the repeat runs over a database with data
  // in it and not over an empty one.
  ASSERT_TRUE(Run(MigrateSchema(*pool_)));
  EXPECT_EQ(SchemaOf(*pool_, io_, true), first);
}

// The shape of a database written by an earlier release, with some rows.
constexpr const char* kEarlierRelease = R"(
create table servers (machine_id text not null primary key, hoster text, communication_host text unique,
  communication_port integer, communication_token text unique, hostname text, ram bigint, status integer,
  last_reported bigint, firewall_enabled boolean, sync_firewall boolean, cost real, billing_period integer,
  server_name text);
create table cpus (id serial not null primary key, vendor text, model text, architecture text, core_count integer,
  server_id text);
create table cpu_cores (id serial not null primary key, clock_speed double precision, name text, cpu_id integer);
create table partitions (id serial not null primary key, name text, size bigint, file_system text,
  mount_point text, server_id text);
create table block_devices (id serial not null primary key, server_id text, name text, family text,
  serial_number text, model text, smart_status boolean, rotation_per_minute integer, capacity bigint,
  drive_type text, warning_temperature integer, critical_temperature integer);
create table interfaces (id serial not null primary key, mac text, name text, server_id text);
create table addresses (id serial not null primary key, address text, is_v6 boolean, interface_id integer);
create table operating_systems (id serial not null primary key, version text, name text, server_id text);
create table global_ufw_rules (id serial not null primary key, "to" text, "from" text, action text, protocol text,
  unique ("to", "from", action));
create table ufw_rules (id serial not null primary key, "to" text, "from" text, action text, is_v6 boolean,
  idx integer, global_rule_id integer, server_id text);
create table log_entries (id bigserial not null primary key, "timestamp" timestamp with time zone, message text,
  server_id text);
create table pavilo_token (token text not null primary key);
create table data_point (id text not null primary key, "timestamp" timestamp with time zone, server_id text,
  ram_used bigint, ram_total bigint, ram_available bigint, swap_used bigint, swap_total bigint,
  swap_available bigint);
create table cpu_data_point (usage real, cpu_id text, data_point_id text);
create table disk_data_point (available bigint, total bigint, used bigint, partition text, data_point_id text);
create table block_device_data_point (device text, temperature integer, power_on_time bigint,
  power_cycle_count bigint, data_point_id text);
create table alerts ("timestamp" timestamp with time zone, measurement text, title text, message text,
  server_id text, severity text);
create table packages (name text not null, installed_version text, most_recent_version text not null,
  has_update boolean not null, is_auto_installed boolean not null, is_installed boolean not null,
  server_id text not null, unique (name, server_id)) partition by list (server_id);
create table "packages_old-1" (like packages including all);
alter table packages attach partition "packages_old-1" for values in ('old-1');
insert into servers (machine_id, hostname, communication_host, communication_token, status)
  values ('old-1', 'old', 'h1', 'tok1', 0);
insert into packages values ('vim', '9.0', '9.1', true, false, true, 'old-1');
insert into global_ufw_rules ("to", "from", action, protocol) values ('22', 'any', 'allow', ''),
  ('80', 'any', 'allow', null);
insert into ufw_rules ("to", "from", action, is_v6, idx, server_id) values ('22', 'any', 'allow', false, 1, 'old-1');
insert into alerts values (now(), 'ram', 'High memory', 'ram at 95%', 'old-1', 'critical');
insert into pavilo_token values ('paired-before');
create table "packages_legacy-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx" (like packages including all);
alter table packages attach partition "packages_legacy-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx" for values in ('legacy-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx');
insert into servers (machine_id, communication_host, communication_token) values ('legacy-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx', 'h2', 'tok2');
alter table data_point add constraint data_point_servers_fkey foreign key (server_id) references servers (machine_id)
  on delete cascade;
alter table cpu_data_point add constraint cpu_data_point_data_point_fkey foreign key (data_point_id)
  references data_point (id) on delete cascade;
insert into data_point values ('p-now', now() - interval '2 hours', 'old-1', 50, 200, 0, 0, 0, 0),
  ('p-week', now() - interval '3 days', 'old-1', 100, 200, 0, 1, 4, 0),
  ('p-old', now() - interval '40 days', 'old-1', 1, 2, 0, 0, 0, 0),
  ('p-future', now() + interval '400 days', 'old-1', 1, 2, 0, 0, 0, 0),
  ('p-timeless', null, 'old-1', 1, 2, 0, 0, 0, 0);
insert into cpu_data_point values (10, 'cpu0', 'p-now'), (30, 'cpu1', 'p-now'), (70, 'cpu0', 'p-week'),
  (5, 'cpu0', 'p-old'), (5, 'cpu0', 'p-future'), (5, 'cpu0', 'p-timeless'), (99, 'cpu0', null);
insert into disk_data_point values (0, 4, 1, '/', 'p-now'), (0, 4, 2, '/', 'p-week'), (0, 4, 4, '/', 'p-future');
insert into block_device_data_point values ('sda', 45000, 7, 3, 'p-now');
)";

// A long machine id of the earlier release: its partition carries the name cut at 63 bytes.
constexpr const char* kLegacyLongId = "legacy-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";

// Two databases are set up side by side: one created from nothing as the yardstick, one that
// starts from the old tables. After the schema comparison the test stays with the upgraded one and
// checks, in turn, data points, their cleanup, filled-in columns, tokens, partitions and a
// repeated run.
TEST(MigrateUpgradeTest, EarlierReleaseEndsInTheCurrentShapeWithItsData) {
  asio::io_context io;
  // Declared before its pool, so that it is destroyed after it: locals go in reverse order, and
  // the connections are released before the database object they point at.
  TestDatabase fresh;
  auto fresh_pool = RunCoroutine(io, SetupDatabase(io.get_executor(), pg::PoolOptions{fresh.ConnectionString(), 2}));
  ASSERT_TRUE(fresh_pool) << fresh_pool.error().Message();

  TestDatabase old;
  // The old tables and rows must be in place before SetupDatabase is called, because the migration
  // is what is under test and has to find them there.
  old.Exec(kEarlierRelease);
  auto upgraded = RunCoroutine(io, SetupDatabase(io.get_executor(), pg::PoolOptions{old.ConnectionString(), 2}));
  ASSERT_TRUE(upgraded) << upgraded.error().Message();
  // Compared without layout: a column added to an existing table lands at the end, and its default
  // may be needed to fill old rows, so positions and defaults can differ although names, types and
  // nullability agree.
  EXPECT_EQ(SchemaOf(**upgraded, io, false), SchemaOf(**fresh_pool, io, false));

  // The data points are copied into their days (those of the last 29 days) or the default
  // tables, with their values; a point without a time and a value without a point stay behind.
  auto placed_points = RunCoroutine(
      io,
      (*upgraded)->Query(
          "select (select string_agg(id || ':' || (tableoid::regclass::text like '%\\_default'), ',' order by id)"
          " from data_point) as points,"
          " (select string_agg(data_point_id || ':' || usage || ':' || (tableoid::regclass::text like '%\\_default'),"
          " ',' order by data_point_id, usage) from cpu_data_point) as cpus,"
          " (select count(*) from cpu_data_point c join data_point d on d.id = c.data_point_id"
          " and d.\"timestamp\" = c.\"timestamp\") as cpus_linked,"
          " (select string_agg(data_point_id, ',' order by data_point_id) from disk_data_point) as disks,"
          " (select string_agg(data_point_id || ':' || power_on_time, ',') from block_device_data_point) as devices"));
  // A boolean joined to text is spelled true or false, while a boolean column read on its own
  // comes back as t or f. Hence ":true" in the strings below and "t" in the lookups of single
  // flags later on.
  ASSERT_TRUE(placed_points) << placed_points.error().Message();
  auto placed_row = (*placed_points)[0];
  // The flag after each id says whether the row sits in a default table. p-now (2 hours old) and
  // p-week (3 days old) fall within the recent days and give false; p-old (40 days back) and
  // p-future (400 days ahead) give true. p-timeless has no timestamp and is absent.
  EXPECT_EQ(placed_row.Text("points"), "p-future:true,p-now:false,p-old:true,p-week:false");
  // Seven values went in. The one of p-timeless and the one with a null point are missing, which
  // leaves five, each in the same kind of table as its point.
  EXPECT_EQ(placed_row.Text("cpus"), "p-future:5:true,p-now:10:false,p-now:30:false,p-old:5:true,p-week:70:false");
  // The join also compares timestamps, so 5 means that each copied value received the time of its
  // own point. The old value tables had no such column, and there is no foreign key that would
  // enforce the match.
  EXPECT_EQ(placed_row.Text("cpus_linked"), "5");
  EXPECT_EQ(placed_row.Text("disks"), "p-future,p-now,p-week");
  EXPECT_EQ(placed_row.Text("devices"), "p-now:7");
  // The routes read them as before.
  Server old_server;
  old_server.MachineId = "old-1";
  auto cpu = RunCoroutine(io, GetCpuDataPoints(**upgraded, old_server));
  ASSERT_TRUE(cpu) << cpu.error().Message();
  ASSERT_EQ(cpu->size(), 3u);  // p-week, p-now and p-future
  // The points come back oldest first, and the values of one point are merged into one object
  // keyed by cpu: p-now had two rows, 10 for cpu0 and 30 for cpu1, and becomes
  // {"cpu0":10,"cpu1":30}. p-old has a cpu value as well but lies too far back to be returned.
  EXPECT_EQ(util::ToJson((*cpu)[0].IndividualCores) + util::ToJson((*cpu)[1].IndividualCores) +
                util::ToJson((*cpu)[2].IndividualCores),
            "{\"cpu0\":70}\n{\"cpu0\":10,\"cpu1\":30}\n{\"cpu0\":5}\n");
  auto memory = RunCoroutine(io, GetMemoryDataPoints(**upgraded, old_server));
  ASSERT_TRUE(memory) << memory.error().Message();
  ASSERT_EQ(memory->size(), 3u);
  // Index 0 is p-week, with 1 used of 4 swap units, so the share is 1 / 4 * 100 = 25. The other
  // points have a swap total of 0, which the query has to get through without failing on a
  // division by zero.
  EXPECT_EQ((*memory)[0].AvgSwapUsage, 25);
  auto latest = RunCoroutine(io, GetLatestDataPoint(**upgraded, old_server));
  ASSERT_TRUE(latest) << latest.error().Message();
  // For p-future the disk row holds 4 used of 4 in total, hence 100. A result of 25 would mean
  // that p-now was picked as the latest, because its row has 1 used of 4.
  EXPECT_EQ(util::ToJson(latest->IndividualDisks), "{\"/\":100}\n");  // p-future, from the default table
  // The nightly cleanup takes the old and the far-future points out of the default table and
  // keeps the rest.
  ASSERT_TRUE(RunCoroutine(io, DeleteOldDataPoints(**upgraded)));
  auto kept = RunCoroutine(io, (*upgraded)->Query("select string_agg(id, ',' order by id) as ids from data_point"));
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)[0].Text("ids"), "p-now,p-week");

  // Several of these subqueries stand where a single value is expected, and PostgreSQL raises an
  // error if one yields two rows. The statement therefore has to run while there is one token, one
  // alert, one rule and one package, that is before a token is issued and before the emacs rows
  // are inserted below.
  auto rows = RunCoroutine(
      io, (*upgraded)->Query(
              "select (select string_agg(protocol, ',' order by id) from global_ufw_rules) as global_protocols,"
              " (select protocol from ufw_rules) as rule_protocol,"
              " (select auto_update::text || ',' || is_online::text || ',' || uptime from servers where machine_id = "
              "'old-1')"
              " as server,"
              " (select value::text || ',' || coalesce(identifier, 'null') from alerts) as alert,"
              " (select device_name from pavilo_token) as device,"
              " (select summary || '|' || source from packages) as package,"
              " (select string_agg(left(server_id, 6) || ':' || package_count || '/' || update_count || '/' ||"
              " installed_count, ',' order by server_id) from package_stats) as package_stats"));
  ASSERT_TRUE(rows) << rows.error().Message();
  auto row = (*rows)[0];
  // One old row had an empty protocol and the other a null one. Both must end up as tcp, since a
  // null would be skipped by string_agg and leave a single "tcp" here.
  EXPECT_EQ(row.Text("global_protocols"), "tcp,tcp");
  EXPECT_EQ(row.Text("rule_protocol"), "tcp");
  // These three columns did not exist in the old servers table, so the values are the ones the
  // migration gave to a row that was already there: auto_update true, is_online false, uptime 0.
  EXPECT_EQ(row.Text("server"), "true,false,0");
  EXPECT_EQ(row.Text("alert"), "0,null");
  EXPECT_EQ(row.Text("device"), "");
  // The text of the column is compared with "" just above; this line adds that it is an empty
  // string and not null. The difference carries meaning, because a null device marks a token that
  // is still waiting to be paired.
  EXPECT_FALSE(row.IsNull("device"));
  // Joining anything to null gives null in SQL, so a lone "|" shows that summary and source were
  // both filled with empty strings.
  EXPECT_EQ(row.Text("package"), "|");
  // The figures are packages / updates / installed. old-1 has vim, installed and with an update,
  // giving 1/1/1; the other server has no packages and still gets a row of zeros. The counts had
  // to be built from rows that were there before the statistics table was.
  EXPECT_EQ(row.Text("package_stats"), "legacy:0/0/0,old-1:1/1/1");

  // The column's default is '' there: a token issued now is still unpaired, while the token
  // of the earlier release stays paired.
  auto issued = RunCoroutine(io, CreatePaviloToken(**upgraded, std::chrono::seconds(600)));
  // Asserted, because the checks below dereference the issued token.
  ASSERT_TRUE(issued) << issued.error().Message();
  EXPECT_TRUE(RunCoroutine(io, CheckPendingPaviloToken(**upgraded, *issued)));
  EXPECT_FALSE(RunCoroutine(io, CheckPairedPaviloToken(**upgraded, *issued)));
  EXPECT_TRUE(RunCoroutine(io, CheckPairedPaviloToken(**upgraded, "paired-before")));
  // The freshly issued token must not be listed until a device has paired with it, so the single
  // entry is the old one although the table now holds two.
  EXPECT_EQ(*RunCoroutine(io, GetActiveTokens(**upgraded)), std::vector<std::string>{"paired-before"});

  // The long id's partition under its cut name goes with its server, and the id can enrol again.
  const std::string cut = ("packages_" + std::string(kLegacyLongId)).substr(0, 63);
  // to_regclass parses its argument as an SQL identifier, so a name with a hyphen needs
  // quote_ident around it. For a table that does not exist it yields null and no error, which
  // turns the lookup into a yes or no answer.
  auto exists = [&](const std::string& table) {
    auto r = RunCoroutine(io, (*upgraded)->Query("select to_regclass(quote_ident($1)) is not null as found", table));
    return r && (*r)[0].Text("found") == "t";
  };
  // Establishes that the table was there, as otherwise its absence after DeleteServer would prove
  // nothing.
  ASSERT_TRUE(exists(cut));
  ASSERT_TRUE(RunCoroutine(io, DeleteServer(**upgraded, kLegacyLongId)));
  EXPECT_FALSE(exists(cut));
  Server again;
  again.MachineId = kLegacyLongId;
  // Host and token are unique columns. "h3" and "tok3" clash with neither old-1 nor the server
  // just deleted, so a failure of the insert points at the partition and not at these values.
  again.CommunicationHost = "h3";
  again.CommunicationToken = "tok3";
  // Enrolling the same id again needs a partition for it. It would fail if the old partition were
  // still attached, since two partitions of a list cannot hold the same value.
  auto enrolled = RunCoroutine(io, InsertServer(**upgraded, again));
  EXPECT_TRUE(enrolled) << enrolled.error().Message();
  // Partitions of the earlier release stay under `packages`, new ones go into the groups, and
  // both take and give their rows.
  auto placed = RunCoroutine(
      io,
      (*upgraded)->Query(
          "insert into packages (name, most_recent_version, has_update, is_auto_installed, is_installed, server_id) "
          "values ('emacs', '1', false, false, true, 'old-1'), ('emacs', '1', false, false, true, $1)",
          std::string(kLegacyLongId)));
  // One statement writes to both servers, so the rows are routed to an old partition and to a new
  // one in a single insert. The name emacs keeps clear of the vim row, which the unique pair of
  // name and server_id would otherwise reject.
  ASSERT_TRUE(placed) << placed.error().Message();
  // tableoid names the table that really holds a row, and pg_inherits gives that table's direct
  // parent. Trailing digits are replaced by N because the test does not fix which bucket an id
  // lands in: package_bucket_3 and package_bucket_12 both read package_bucket_N.
  auto parents = RunCoroutine(
      io,
      (*upgraded)->Query(
          "select string_agg(left(p.server_id, 6) || ':' || regexp_replace(i.inhparent::regclass::text, '\\d+$', 'N'), "
          "',' order by p.server_id) as parents from packages p join pg_inherits i on i.inhrelid = p.tableoid "
          "where p.name = 'emacs'"));
  ASSERT_TRUE(parents) << parents.error().Message();
  EXPECT_EQ((*parents)[0].Text("parents"), "legacy:package_bucket_N,old-1:packages");

  // A second start of the upgraded database changes nothing either.
  std::string before = SchemaOf(**upgraded, io, true);
  ASSERT_TRUE(RunCoroutine(io, MigrateSchema(**upgraded)));
  EXPECT_EQ(SchemaOf(**upgraded, io, true), before);
}

using StartedPool = std::optional<util::Result<std::shared_ptr<pg::Pool>>>;

// Takes the executor and the URL by value, because the coroutine first runs after the loop that
// spawned it has moved on. The result goes out through a reference, so the slot must stay put
// until the event loop has finished. An empty slot afterwards means that the coroutine never got
// as far as storing a result, which is different from a stored error.
asio::awaitable<void> StartPool(asio::any_io_executor executor, std::string url, StartedPool& out) {
  pg::PoolOptions options{std::move(url), 2};
  auto pool = co_await SetupDatabase(executor, std::move(options));
  out.emplace(std::move(pool));
}

// A single thread drives the four instances, yet they do overlap: each has its own pool, and
// whenever one waits for the database the others proceed. The contention thus arises inside
// PostgreSQL, where their migrations meet.
TEST(MigrateConcurrencyTest, InstancesStartingTogetherAllMigrateOneDatabase) {
  asio::io_context io;
  TestDatabase fresh;
  constexpr int kInstances = 4;
  // Given its final size up front, because each coroutine holds a reference to its element and a
  // growing vector would move them.
  std::vector<StartedPool> started(kInstances);
  for (StartedPool& result : started) {
    // Spawning merely queues the coroutine; none starts before io.run(). With detached an
    // exception is dropped, and it would show up below as a slot without a value.
    asio::co_spawn(io, StartPool(io.get_executor(), fresh.ConnectionString(), result), asio::detached);
  }
  io.run();
  for (auto& result : started) {
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(*result) << result->error().Message();
  }
  // Migrated by one instance alone. Comparing with it catches what success alone would not show,
  // such as a step applied twice or left out when several instances take turns.
  TestDatabase reference;
  auto reference_pool =
      RunCoroutine(io, SetupDatabase(io.get_executor(), pg::PoolOptions{reference.ConnectionString(), 2}));
  ASSERT_TRUE(reference_pool) << reference_pool.error().Message();
  // Guards the triple dereference in the next line, which goes through the optional, then the
  // Result, then the shared pointer to the pool.
  ASSERT_TRUE(*started[0]);
  EXPECT_EQ(SchemaOf(***started[0], io, true), SchemaOf(**reference_pool, io, true));
}

// Another instance that starts on a database the running ones already use must not stall them:
// with their work under way on every table they write, its migration takes no lock that this
// work holds off (with a lock time-out, a migration that would wait fails instead).
TEST_F(MigrateTest, AStartOnAnUpToDateDatabaseWaitsForNoRunningWork) {
  // Inside a coroutine the ASSERT macros cannot be used, since they expand to a plain return.
  // Hence the pattern of an EXPECT followed by an explicit check and co_return wherever going on
  // would dereference a failed result.
  Run([&]() -> asio::awaitable<void> {
    // Locks taken in a transaction are held until it ends, so this one stays open across the whole
    // migration and is rolled back afterwards.
    auto running = co_await pool_->Begin();
    EXPECT_TRUE(running);
    if (!running) co_return;
    // Row exclusive is the mode that insert, update and delete take. It gets along with itself and
    // with plain reads but conflicts with the locks of most alter table forms and of an ordinary
    // create index, so a migration that issued these without first looking whether they are needed
    // would have to wait here.
    auto locked = co_await running->Query(
        "lock table servers, packages, package_stats, cpus, cpu_cores, partitions, block_devices, interfaces, "
        "addresses, operating_systems, ufw_rules, global_ufw_rules, log_entries, pavilo_token, data_point, "
        "cpu_data_point, disk_data_point, block_device_data_point, alerts, job_claims in row exclusive mode");
    EXPECT_TRUE(locked) << locked.error().Message();

    auto executor = co_await asio::this_coro::executor;
    // A second pool with its own session setting; lock_timeout counts in milliseconds, so a
    // blocked statement fails after one second. Without it a wait would last forever, because the
    // rollback that frees the locks comes later in this very coroutine. The option is appended
    // after a space, which requires a connection string in key=value form.
    pg::PoolOptions options{db_.ConnectionString() + " options='-c lock_timeout=1000'", 2};
    auto starting = pg::Pool::Create(executor, std::move(options));
    EXPECT_TRUE(starting) << starting.error().Message();
    if (!starting) co_return;
    auto migrated = co_await MigrateSchema(**starting);
    EXPECT_TRUE(migrated) << migrated.error().Message();
    EXPECT_TRUE(co_await running->Rollback());
  }());
}

// The ids contain what breaks carelessly built DDL: upper case, a dot, a space, both kinds of
// quote, a semicolon and a comment marker. Each makes the full round of server, package, partition
// and removal in plain SQL, so the triggers on servers do the work without help from the
// application code.
TEST_F(MigrateTest, EveryMachineIdGetsItsOwnWorkingPartition) {
  for (std::string id : {"plain", "Upper.Case", "with space", "quote\"and'apostrophe", "semi;colon--x"}) {
    SCOPED_TRACE(id);
    // The lambda captures id by reference, which holds because Run returns after the coroutine has
    // finished, within the same loop pass.
    Run([&]() -> asio::awaitable<void> {
      auto insert = co_await pool_->Query("insert into servers (machine_id) values ($1)", id);
      EXPECT_TRUE(insert) << insert.error().Message();
      auto package = co_await pool_->Query(
          "insert into packages (name, most_recent_version, has_update, is_auto_installed, is_installed, server_id) "
          "values ('vim', '1', false, false, true, $1)",
          id);
      EXPECT_TRUE(package) << package.error().Message();
      auto where =
          co_await pool_->Query("select tableoid::regclass::text as part from packages where server_id = $1", id);
      EXPECT_TRUE(where);
      EXPECT_EQ(where->RowCount(), 1);
      auto expected = co_await pool_->Query("select quote_ident('packages_' || $1::text) as name", id);
      // A regclass cast to text is quoted when the name needs it, so the expected name goes
      // through quote_ident too: plain gives packages_plain, while Upper.Case gives
      // "packages_Upper.Case" including the quotes.
      EXPECT_EQ((*where)[0].Text("part"), (*expected)[0].Text("name"));
      auto parent = co_await pool_->Query(
          "select inhparent::regclass::text as parent from pg_inherits "
          "where inhrelid = to_regclass(quote_ident('packages_' || $1::text))",
          id);
      // The machine's table hangs below a bucket and not directly below packages, so there are two
      // levels of partitioning. Rows are still written to and read from packages.
      EXPECT_TRUE(parent && parent->RowCount() == 1 && (*parent)[0].Text("parent").starts_with("package_bucket_"));

      EXPECT_TRUE(co_await pool_->Query("delete from servers where machine_id = $1", id));
      // Both halves matter: the table must be gone from the catalog, and no row of the id may
      // remain reachable through packages.
      auto gone = co_await pool_->Query(
          "select to_regclass(quote_ident('packages_' || $1::text)) is null as dropped, "
          "(select count(*) from packages where server_id = $1) as left",
          id);
      EXPECT_EQ((*gone)[0].Text("dropped"), "t");
      EXPECT_EQ((*gone)[0].Text("left"), "0");
    }());
  }
  auto orphan = Run(pool_->Query(
      "insert into packages (name, most_recent_version, has_update, is_auto_installed, is_installed, server_id) "
      "values ('vim', '1', false, false, true, 'nobody')"));
  // Partitions come into being with a row in servers, so packages for an unknown id must be
  // refused and not end up in some catch-all table.
  EXPECT_FALSE(orphan);
}

// Names longer than 63 bytes are cut by PostgreSQL; ids that would need one get a name with a
// hash of the whole id, while every id that fits keeps "packages_" followed by the id.
TEST_F(MigrateTest, LongMachineIdsGetPartitionsOfTheirOwn) {
  // Sixty characters are more than the 54 that fit behind "packages_", so the ids ending in -one
  // and -two agree in the whole part a plain cut would keep. Under such a cut both would ask for
  // the same table name.
  const std::string prefix(60, 'a');
  struct Case {
    std::string id;
    std::optional<std::string> name;  // the exact partition name, where it is known
  } cases[] = {
      {prefix + "-one", std::nullopt},
      {prefix + "-two", std::nullopt},
      {std::string(20, 'b') + "\u00fc\u00fc" + std::string(40, 'd'),
       std::nullopt},                                              // a multi-byte character at the cut
      {std::string(54, 'c'), "packages_" + std::string(54, 'c')},  // 63 bytes: fits
      {"short-id", "packages_short-id"},
  };
  // Collects the names actually used. A set drops duplicates, so its size falls below the number
  // of cases as soon as two ids share a table.
  std::set<std::string> partitions;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Server server;
    server.MachineId = c.id;
    server.CommunicationHost = c.id + ".example";
    server.CommunicationToken = "token-" + c.id;
    auto enrolled = Run(InsertServer(*pool_, server));
    ASSERT_TRUE(enrolled) << enrolled.error().Message();
    // A partition's name is found through a row stored in it, so each server needs at least one
    // package.
    Package vim;
    vim.Name = "vim";
    vim.MostRecentVersion = "1";
    vim.HasUpdate = true;
    auto replaced = Run(ReplacePackages(*pool_, server, {vim}));
    ASSERT_TRUE(replaced) << replaced.error().Message();
    // Reads relname from pg_class, which is the bare name. The regclass text used in the previous
    // test would add quotes for names such as packages_short-id and spoil the comparison. The
    // length is taken in bytes, because PostgreSQL's limit is in bytes and one id has characters
    // that take more than one.
    auto where =
        Run(pool_->Query("select c.relname as part, octet_length(c.relname::text) as bytes "
                         "from packages p join pg_class c on c.oid = p.tableoid where p.server_id = $1",
                         c.id));
    ASSERT_TRUE(where && where->RowCount() == 1);
    std::string part((*where)[0].Text("part"));
    partitions.insert(part);
    EXPECT_LE(std::stoi(std::string((*where)[0].Text("bytes"))), 63) << part;
    if (c.name) {
      EXPECT_EQ(part, *c.name);
    }
  }
  EXPECT_EQ(partitions.size(), std::size(cases));
  // Deleting waits for a loop of its own, so that the five partitions exist at the same time.
  // Removing each server right away would let two ids use one name after the other without being
  // noticed.
  for (const Case& c : cases) {
    ASSERT_TRUE(Run(DeleteServer(*pool_, c.id)));
  }
  // A bucket is itself a partitioned table and does not count as a leaf, even when empty. Zero
  // leaves therefore means that the tables of the machines are gone while the buckets may stay.
  EXPECT_EQ(Scalar("select count(*) from pg_partition_tree('packages') where isleaf"), "0");
}

TEST_F(MigrateTest, DeletesCascadeExceptToRulesAndAlerts) {
  // m1 gets at least one row in each dependent table and is then deleted; m2 gets a data point and
  // a rule to show that other servers are left alone. d3 dates from 1970, far outside the recent
  // days, so the removal of data points is tried on an old one as well as on the current d1.
  Sql(R"(
    insert into servers (machine_id) values ('m1'), ('m2');
    insert into cpus (id, server_id) values (1, 'm1'); insert into cpu_cores (cpu_id) values (1);
    insert into interfaces (id, server_id) values (1, 'm1'); insert into addresses (interface_id) values (1);
    insert into partitions (server_id) values ('m1'); insert into block_devices (server_id) values ('m1');
    insert into operating_systems (server_id) values ('m1'); insert into log_entries (server_id) values ('m1');
    insert into data_point (id, "timestamp", server_id) values ('d1', now(), 'm1'), ('d2', now(), 'm2'),
      ('d3', '1970-01-01', 'm1');
    insert into cpu_data_point (data_point_id, "timestamp") values ('d1', now()), ('d2', now()), ('d3', '1970-01-01');
    insert into disk_data_point (data_point_id, "timestamp") values ('d1', now());
    insert into block_device_data_point (data_point_id, "timestamp") values ('d1', now()), ('d3', '1970-01-01');
    insert into global_ufw_rules (id, "to", "from", action, protocol) values (7, '22', 'any', 'allow', 'tcp');
    insert into ufw_rules ("to", "from", action, protocol, global_rule_id, server_id)
      values ('22', 'any', 'allow', 'tcp', 7, 'm2'), ('80', 'any', 'allow', 'tcp', null, 'm1');
    insert into alerts (measurement, server_id) values ('ram', 'm1');
    delete from servers where machine_id = 'm1';
  )");
  // Ten detail tables and the statistics of m1 are added into one number. Counts are never
  // negative, so a sum of 0 means that each part is 0.
  auto counts = Run(pool_->Query(
      "select (select count(*) from cpus) + (select count(*) from cpu_cores) + (select count(*) from interfaces) + "
      "(select count(*) from addresses) + (select count(*) from partitions) + (select count(*) from block_devices) + "
      "(select count(*) from operating_systems) + (select count(*) from log_entries) + "
      "(select count(*) from disk_data_point) + (select count(*) from block_device_data_point) + "
      "(select count(*) from package_stats where server_id = 'm1') as m1_rows, "
      "(select string_agg(id, ',') from data_point) as points, (select count(*) from cpu_data_point) as cpu_rows, "
      "(select count(*) from ufw_rules) as rules, (select count(*) from alerts) as alerts"));
  ASSERT_TRUE(counts) << counts.error().Message();
  auto row = (*counts)[0];
  EXPECT_EQ(row.Text("m1_rows"), "0");
  EXPECT_EQ(row.Text("points"), "d2");
  // Three cpu values went in, for d1, d2 and d3. The remaining one belongs to d2 of the other
  // server.
  EXPECT_EQ(row.Text("cpu_rows"), "1");
  // The rule for port 80 belonged to m1 and is still there, because firewall rules do not follow
  // their server.
  EXPECT_EQ(row.Text("rules"), "2");
  EXPECT_EQ(row.Text("alerts"), "1");

  Sql("delete from global_ufw_rules where id = 7");
  // Rules do follow their global rule: the one for port 22 pointed at 7 and goes with it. The one
  // for port 80 has a null global_rule_id, which a foreign key ignores, so it is the one left.
  EXPECT_EQ(*(*Run(pool_->Query("select count(*) as n from ufw_rules")))[0].Get<std::int64_t>("n"), 1);
}

}  // namespace
}  // namespace orlane::database
