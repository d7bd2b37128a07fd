#include "database/migrate.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "database/datapoints.h"
#include "database/in_transaction.h"
#include "database/package_stats.h"
#include "database/rows.h"
#include "logging/log.h"

namespace orlane::database {

namespace {

// The tables of the records, in registration order, as the row mapper creates them.
constexpr std::string_view kCreateTables[] = {
    R"(create table if not exists "servers" ("machine_id" text not null primary key, "hoster" text, )"
    R"("communication_host" text unique, "communication_port" integer, "communication_token" text unique, )"
    R"("hostname" text, "ram" bigint, "uptime" bigint, "status" integer, "last_reported" bigint, )"
    R"("firewall_enabled" boolean, "sync_firewall" boolean, "cost" real, "billing_period" integer, )"
    R"("relay_client_id" bigint, "relay_server_id" bigint, "server_name" text, "is_online" boolean, )"
    R"("auto_update" boolean);)",
    R"(create table if not exists "cpus" ("id" serial not null primary key, "vendor" text, "model" text, )"
    R"("architecture" text, "core_count" integer, "server_id" text);)",
    R"(create table if not exists "cpu_cores" ("id" serial not null primary key, "clock_speed" double precision, )"
    R"("name" text, "cpu_id" integer);)",
    R"(create table if not exists "partitions" ("id" serial not null primary key, "name" text, "size" bigint, )"
    R"("file_system" text, "mount_point" text, "server_id" text);)",
    R"(create table if not exists "block_devices" ("id" serial not null primary key, "server_id" text, )"
    R"("name" text, "family" text, "serial_number" text, "model" text, "smart_status" boolean, )"
    R"("rotation_per_minute" integer, "capacity" bigint, "drive_type" text, "warning_temperature" integer, )"
    R"("critical_temperature" integer);)",
    R"(create table if not exists "interfaces" ("id" serial not null primary key, "mac" text, "name" text, )"
    R"("server_id" text);)",
    R"(create table if not exists "addresses" ("id" serial not null primary key, "address" text, "is_v6" boolean, )"
    R"("interface_id" integer);)",
    R"(create table if not exists "operating_systems" ("id" serial not null primary key, "version" text, )"
    R"("name" text, "server_id" text);)",
    R"(create table if not exists "ufw_rules" ("id" serial not null primary key, "to" text, "from" text, )"
    R"("action" text, "protocol" text, "global_rule_id" integer, "server_id" text);)",
    R"(create table if not exists "global_ufw_rules" ("id" serial not null primary key, "to" text, "from" text, )"
    R"("action" text, "protocol" text, unique ("to", "from", "action"));)",
    R"(create table if not exists "log_entries" ("id" bigserial not null primary key, )"
    R"("timestamp" timestamp with time zone, "message" text, "server_id" text);)",
    R"(create table if not exists "pavilo_token" ("token" text not null primary key, "device_name" text);)",
    R"(create table if not exists "data_point" ("id" text not null primary key, )"
    R"("timestamp" timestamp with time zone, "server_id" text, "ram_used" bigint, "ram_total" bigint, )"
    R"("ram_available" bigint, "swap_used" bigint, "swap_total" bigint, "swap_available" bigint, )"
    R"("cpu_temperature" real);)",
    R"(create table if not exists "cpu_data_point" ("usage" real, "cpu_id" text, "data_point_id" text);)",
    R"(create table if not exists "disk_data_point" ("available" bigint, "total" bigint, "used" bigint, )"
    R"("partition" text, "data_point_id" text);)",
    R"(create table if not exists "block_device_data_point" ("device" text, "temperature" integer, )"
    R"("power_on_time" bigint, "power_cycle_count" bigint, "data_point_id" text);)",
    R"(create table if not exists "alerts" ("timestamp" timestamp with time zone, "measurement" text, )"
    R"("value" real, "server_id" text, "severity" text, "identifier" text);)",
};

constexpr std::string_view kCreatePackages =
    R"(create table if not exists "packages" ("name" text not null, "installed_version" text, )"
    R"("most_recent_version" text not null, "has_update" boolean not null, "is_auto_installed" boolean not null, )"
    R"("is_installed" boolean not null, "summary" text, "source" text, "architecture" text, )"
    R"("server_id" text not null, unique ("name", "server_id")) partition by list (server_id);)";

// Indexes of the package table are created only when missing: "create index if not exists"
// on a partitioned table locks every partition before it finds the index, which exceeds
// PostgreSQL's lock table once there are thousands of machines.
constexpr std::string_view kPackagesServerIndex = R"(
do $$ begin
  if to_regclass('idx_packages_server_id') is null then
    create index idx_packages_server_id on packages(server_id);
  end if;
end $$;)";

constexpr std::string_view kAddForeignKeyFunction = R"(
create or replace function add_foreign_key_if_not_exists(from_table text, from_column text, to_table text, to_column text)
returns void as $$
begin
  if not exists (
    select 1
    from information_schema.table_constraints tc
    join information_schema.key_column_usage kcu
      on kcu.constraint_name = tc.constraint_name and kcu.table_schema = tc.table_schema
    join information_schema.constraint_column_usage ccu
      on ccu.constraint_name = tc.constraint_name and ccu.table_schema = tc.table_schema
    where tc.constraint_type = 'FOREIGN KEY'
      and tc.table_name = from_table and kcu.column_name = from_column
      and ccu.table_name = to_table and ccu.column_name = to_column
  ) then
    execute format('alter table %I add constraint %I foreign key (%I) references %I (%I) on delete cascade',
                   from_table, from_table || '_' || to_table || '_fkey', from_column, to_table, to_column);
  end if;
end;
$$ language plpgsql;)";

// The values of the data points have no foreign key to their data point (step 39).
constexpr std::string_view kForeignKeys = R"(
select add_foreign_key_if_not_exists('packages', 'server_id', 'servers', 'machine_id');
select add_foreign_key_if_not_exists('cpus', 'server_id', 'servers', 'machine_id');
select add_foreign_key_if_not_exists('cpu_cores', 'cpu_id', 'cpus', 'id');
select add_foreign_key_if_not_exists('partitions', 'server_id', 'servers', 'machine_id');
select add_foreign_key_if_not_exists('operating_systems', 'server_id', 'servers', 'machine_id');
select add_foreign_key_if_not_exists('interfaces', 'server_id', 'servers', 'machine_id');
select add_foreign_key_if_not_exists('addresses', 'interface_id', 'interfaces', 'id');
select add_foreign_key_if_not_exists('log_entries', 'server_id', 'servers', 'machine_id');
select add_foreign_key_if_not_exists('ufw_rules', 'global_rule_id', 'global_ufw_rules', 'id');
select add_foreign_key_if_not_exists('data_point', 'server_id', 'servers', 'machine_id');)";

// The name of a machine's package partition: "packages_" and the machine id, quoted as an
// identifier, so any machine id (capitals, dots, quotes, spaces) gets a table of its own.
// PostgreSQL cuts names at 63 bytes, so an id whose name would be longer gets
// "packages_", its first characters (at most 21 bytes) "_" and the MD5 of the whole id
// instead; names of ids that fit stay as they always were.
constexpr std::string_view kPartitionNameFunction = R"(
create or replace function package_partition_name(machine_id text) returns text as $$
declare
  prefix text := left(machine_id, 21);
begin
  if octet_length('packages_' || machine_id) <= 63 then
    return 'packages_' || machine_id;
  end if;
  while octet_length(prefix) > 21 loop
    prefix := left(prefix, -1);
  end loop;
  return 'packages_' || prefix || '_' || md5(machine_id);
end;
$$ language plpgsql immutable;)";

// A new machine's partition goes into one of the groups under `package_buckets` (chosen by a
// hash of its id), not directly under `packages`: attaching a partition makes PostgreSQL rebuild
// the list of its parent's partitions, so each enrolment would cost as much as the fleet is large.
constexpr std::string_view kCreatePartitionTrigger = R"(
create or replace function create_package_partition_for_server() returns trigger as $$
declare
  bucket int := 0;
begin
  while not satisfies_hash_partition('package_buckets'::regclass, 64, bucket, new.machine_id) loop
    bucket := bucket + 1;
  end loop;
  execute format('create table if not exists %I (like packages including all)',
                 package_partition_name(new.machine_id));
  execute format('alter table %I attach partition %I for values in (%L)',
                 'package_bucket_' || bucket, package_partition_name(new.machine_id), new.machine_id);
  return new;
end;
$$ language plpgsql;
drop trigger if exists trg_create_package_partition on servers;
create trigger trg_create_package_partition after insert on servers
  for each row execute function create_package_partition_for_server();)";

constexpr std::string_view kUpgradeSteps[] = {
    // 9
    "alter table servers add column if not exists uptime bigint default 0;",
    // 10
    "alter table servers add column if not exists relay_server_id bigint null;"
    "alter table servers add column if not exists relay_client_id bigint null;",
    // 11 (without the foreign key of block_device_data_point to data_point since step 39, which
    // drops it: added again, it would fail on the day tables)
    "select add_foreign_key_if_not_exists('block_devices', 'server_id', 'servers', 'machine_id');"
    "alter table alerts add column if not exists identifier text null;",
    // 12
    "alter table servers add column if not exists is_online boolean default false;"
    "alter table ufw_rules add column if not exists protocol text default 'tcp';"
    "alter table global_ufw_rules add column if not exists protocol text default 'tcp';",
    // 13
    "alter table packages add column if not exists summary text default '';"
    "alter table packages add column if not exists source text default '';"
    "alter table packages add column if not exists architecture text default '';",
    // 14
    "alter table ufw_rules drop column if exists is_v6;"
    "alter table ufw_rules drop column if exists idx;",
    // 15
    "alter table global_ufw_rules drop constraint if exists global_ufw_rules_to_from_action_key;",
    // 16
    R"(alter table global_ufw_rules drop constraint if exists global_ufw_rules_to_from_action_protocol_key;)"
    R"(alter table global_ufw_rules add constraint global_ufw_rules_to_from_action_protocol_key )"
    R"(unique ("to", "from", "action", "protocol");)"
    R"(alter table ufw_rules drop constraint if exists ufw_rules_to_from_action_protocol_server_id_key;)"
    R"(alter table ufw_rules add constraint ufw_rules_to_from_action_protocol_server_id_key )"
    R"(unique ("to", "from", "action", "protocol", "server_id");)",
    // 17
    "update global_ufw_rules set protocol = 'tcp' where protocol is null or protocol = '';",
    // 18
    "alter table servers add column if not exists auto_update bool null;"
    "update servers set auto_update = true where auto_update is null;",
    // 19
    R"(
create or replace function drop_package_partition_for_server() returns trigger as $$
declare
  cut text := 'packages_' || old.machine_id;
begin
  execute format('drop table if exists %I', package_partition_name(old.machine_id));
  -- A long id enrolled before long ids had names of their own has its partition under the
  -- name cut at 63 bytes; drop that table only if it is this id's partition.
  while octet_length(cut) > 63 loop
    cut := left(cut, -1);
  end loop;
  if cut <> package_partition_name(old.machine_id) and exists (
      select 1 from pg_inherits i join pg_class c on c.oid = i.inhrelid
      where i.inhparent = 'packages'::regclass and c.relname = cut
        and pg_get_expr(c.relpartbound, c.oid) = format('FOR VALUES IN (%L)', old.machine_id)) then
    execute format('drop table %I', cut);
  end if;
  return old;
end;
$$ language plpgsql;
drop trigger if exists trg_delete_package_partition on servers;
create trigger trg_delete_package_partition after delete on servers
  for each row execute function drop_package_partition_for_server();)",
    // 20: real, the column's type on a new database as well
    "alter table data_point add column if not exists cpu_temperature real not null default 0.0;",
    // 21
    "alter table pavilo_token add column if not exists device_name text null default '';",
    // 22
    "create extension if not exists pg_trgm;"
    R"(do $$ begin
  if to_regclass('packages_name_trgm_idx') is null then
    create index packages_name_trgm_idx on packages using gist (name gist_trgm_ops(siglen=32));
  end if;
  if to_regclass('packages_summary_trgm_idx') is null then
    create index packages_summary_trgm_idx on packages using gist (summary gist_trgm_ops(siglen=32));
  end if;
end $$;)",
    // 23: real, the column's type on a new database as well
    "alter table alerts add column if not exists value real default 0;"
    "alter table alerts drop column if exists title;"
    "alter table alerts drop column if exists message;",
    // 24: one server's series of the last days, the detail rows of a data point (also for the
    // cascade of the nightly cleanup), one server's alert history, partitions and block devices
    R"(create index if not exists data_point_server_id_timestamp_idx on data_point (server_id, "timestamp");)"
    "create index if not exists cpu_data_point_data_point_id_idx on cpu_data_point (data_point_id);"
    "create index if not exists disk_data_point_data_point_id_idx on disk_data_point (data_point_id);"
    "create index if not exists block_device_data_point_data_point_id_idx on block_device_data_point (data_point_id);"
    R"(create index if not exists alerts_server_id_measurement_timestamp_idx on alerts (server_id, measurement, "timestamp");)"
    "create index if not exists partitions_server_id_idx on partitions (server_id);"
    "create index if not exists block_devices_server_id_idx on block_devices (server_id);",
    // 25: the rest of one server's inventory, which every system information refresh deletes
    // and inserts anew, and the rows that go with an interface or a processor when it is deleted
    "create index if not exists interfaces_server_id_idx on interfaces (server_id);"
    "create index if not exists addresses_interface_id_idx on addresses (interface_id);"
    "create index if not exists operating_systems_server_id_idx on operating_systems (server_id);"
    "create index if not exists cpus_server_id_idx on cpus (server_id);"
    "create index if not exists cpu_cores_cpu_id_idx on cpu_cores (cpu_id);",
    // 26: the package counters of each server, kept by the package replacement so that the
    // fleet overview never reads every package partition; a new server starts at zero
    R"(
create table if not exists package_stats (server_id text not null primary key,
  package_count bigint not null default 0, update_count bigint not null default 0,
  installed_count bigint not null default 0, auto_installed_count bigint not null default 0,
  available_count bigint not null default 0);
select add_foreign_key_if_not_exists('package_stats', 'server_id', 'servers', 'machine_id');
create or replace function create_package_stats_for_server() returns trigger as $$
begin
  insert into package_stats (server_id) values (new.machine_id) on conflict (server_id) do nothing;
  return new;
end;
$$ language plpgsql;
drop trigger if exists trg_create_package_stats on servers;
create trigger trg_create_package_stats after insert on servers
  for each row execute function create_package_stats_for_server();)",
    // 27: the latest period of each scheduled job that an instance claimed, so that instances
    // sharing the database run each period of a job once
    "create table if not exists job_claims (job text not null primary key, period bigint not null);",
    // 28: the groups that new package partitions go into (see kCreatePartitionTrigger): the
    // default partition of `packages`, split by a hash of the machine id into 64 tables, each
    // of them partitioned by machine id like `packages`. Partitions made before stay where they are.
    R"(do $$ begin
  if to_regclass('package_buckets') is null then
    create table package_buckets partition of packages default partition by hash (server_id);
    for bucket in 0..63 loop
      execute format('create table %I partition of package_buckets '
                     'for values with (modulus 64, remainder %s) partition by list (server_id)',
                     'package_bucket_' || bucket, bucket);
    end loop;
  end if;
end $$;)",
    // 29: the instance that runs a server's package work, so that a start of another instance
    // resets only work that a stopped one left behind (database/instance_lock.h)
    "alter table servers add column if not exists status_owner text;",
    // 30: when a pairing token stops being pairable (database/pavilo.h); paired tokens have none
    "alter table pavilo_token add column if not exists expires_at timestamp with time zone;",
    // 31: interface addresses that are not IP addresses, stored before the refresh left them
    // out: the server's details sort its addresses as inet and would fail for as long as one is
    // stored (PostgreSQL 15 has no test of a text's form but the cast itself)
    R"(do $$
declare
  stored record;
begin
  for stored in select id, address from addresses loop
    begin
      perform stored.address::inet;
    exception when data_exception then
      delete from addresses where id = stored.id;
    end;
  end loop;
end $$;)",
    // 32: one server's newest alerts of every measurement (the details' alert list)
    R"(create index if not exists alerts_server_id_timestamp_idx on alerts (server_id, "timestamp");)",
    // 33: the audit log (database/audit.h), paged by id, by time, by server, action and actor; the paired apps'
    // own id (so that operators name an app without its token), their pairing time and last use
    R"(
create table if not exists audit_log (id bigint generated always as identity primary key,
  at timestamp with time zone not null default now(), actor_kind text not null, actor_subject text not null,
  actor_name text not null default '', action text not null, server_id text, hostname text,
  summary text not null default '', status integer not null, outcome text not null);
create index if not exists audit_log_at_idx on audit_log (at);
create index if not exists audit_log_server_id_id_idx on audit_log (server_id, id);
create index if not exists audit_log_action_id_idx on audit_log (action, id);
create index if not exists audit_log_actor_subject_id_idx on audit_log (actor_subject, id);
create index if not exists audit_log_actor_name_id_idx on audit_log (actor_name, id);
alter table pavilo_token add column if not exists id bigint generated by default as identity;
create unique index if not exists pavilo_token_id_idx on pavilo_token (id);
alter table pavilo_token add column if not exists paired_at timestamp with time zone;
alter table pavilo_token add column if not exists last_seen_at timestamp with time zone;)",
    // 34: tags on servers, one value per key (database/tags.h)
    R"(create table if not exists server_tags (
  server_id text not null references servers(machine_id) on delete cascade,
  key text not null,
  value text not null,
  primary key (server_id, key));
create index if not exists idx_server_tags_key_value on server_tags(key, value);)",
    // 35: groups of servers by a tag expression (database/groups.h)
    R"(create table if not exists server_groups (
  id bigserial primary key,
  name text not null unique,
  all_of jsonb not null default '[]',
  any_of jsonb not null default '[]',
  none_of jsonb not null default '[]',
  created_at timestamp with time zone not null default now());)",
    // 36: rollouts of package updates in waves over a group's servers (database/rollouts.h); one
    // rollout of a group is active at a time
    R"(create table if not exists rollouts (
  id bigint generated always as identity primary key,
  group_id bigint references server_groups(id) on delete set null,
  group_name text not null,
  first_wave_size integer not null,
  wave_size integer not null,
  wave_wait_seconds integer not null,
  max_failures integer not null,
  waves integer not null,
  state text not null default 'waiting',
  current_wave integer not null default 0,
  reason text not null default '',
  owner text,
  created_by text not null default '',
  created_at timestamp with time zone not null default now(),
  next_wave_at timestamp with time zone,
  finished_at timestamp with time zone);
create unique index if not exists rollouts_active_group_idx on rollouts (group_id)
  where state in ('waiting', 'running', 'paused');
create index if not exists rollouts_unfinished_idx on rollouts (id) where state in ('waiting', 'running');
create table if not exists rollout_servers (
  rollout_id bigint not null references rollouts(id) on delete cascade,
  server_id text not null,
  hostname text not null,
  position integer not null,
  wave integer not null,
  state text not null default 'waiting',
  error text not null default '',
  started_at timestamp with time zone,
  finished_at timestamp with time zone,
  primary key (rollout_id, server_id));
create index if not exists rollout_servers_wave_idx on rollout_servers (rollout_id, wave, position);)",
    // 37: maintenance windows of groups (database/windows.h)
    R"(create table if not exists group_windows (
  group_id bigint primary key references server_groups(id) on delete cascade,
  time_zone text not null,
  days jsonb not null,
  start_minute integer not null,
  end_minute integer not null);)",
    // 38: a rollout server found offline inside its maintenance window, and the windows it missed
    // (database/rollouts.h); automatic updates that a maintenance window holds back until it opens
    // (database/held_updates.h)
    R"(alter table rollout_servers add column if not exists offline_in_window_at timestamp with time zone;
alter table rollout_servers add column if not exists windows_missed integer not null default 0;
create table if not exists held_updates (
  server_id text primary key references servers(machine_id) on delete cascade,
  held_at timestamp with time zone not null default now());)",
    // 39: the data points in tables of a day each (partitions by range of "timestamp", bounds at
    // midnights that the server chooses, see AddDataPointDays), so that the nightly cleanup drops
    // the days that are wholly older than 28 days instead of deleting their rows (which left
    // tables and indexes as large as before until a vacuum, and took as long as an insert of
    // them). The processor, partition and block-device values carry their data point's time so
    // that they lie in the same day; they have no foreign key to their data point (a dropped day
    // of data points would have to be checked against every day of values): the cleanup deletes
    // them by their time, and the trigger below deletes them with their server. The primary key
    // of a data point is its id and time. Times that no day table covers (an agent's clock far
    // off) wait in the default tables until their day is added. A database of the earlier layout
    // is copied over in this step: its rows from the last 29 days get day tables (in UTC), older
    // and later ones go to the default tables; data points without a time and values without a
    // data point, which no answer shows, are left behind.
    R"sql(create or replace function data_point_days() returns table (name text, lower_bound timestamptz, upper_bound timestamptz)
language sql stable set timezone = 'UTC' set datestyle = 'ISO, YMD' as $f$
  select c.relname::text,
         substring(pg_get_expr(c.relpartbound, c.oid) from $r$FROM \('([^']+)'\)$r$)::timestamptz,
         substring(pg_get_expr(c.relpartbound, c.oid) from $r$TO \('([^']+)'\)$r$)::timestamptz
  from pg_inherits i join pg_class c on c.oid = i.inhrelid
  where i.inhparent = 'data_point'::regclass and pg_get_expr(c.relpartbound, c.oid) <> 'DEFAULT'
$f$;

drop function if exists data_point_add_days(timestamptz[]);
create function data_point_add_days(bounds timestamptz[]) returns table (added integer, ignored timestamptz[])
language plpgsql set timezone = 'UTC' set datestyle = 'ISO, YMD' set lock_timeout = '2s' as $f$
declare
  tables constant text[] := array['data_point', 'cpu_data_point', 'disk_data_point', 'block_device_data_point'];
  lows timestamptz[] := '{}';
  highs timestamptz[] := '{}';
  newest timestamptz;
  low timestamptz;
  bound timestamptz;
  stray boolean;
  t text;
begin
  ignored := '{}';
  perform pg_advisory_xact_lock(8030600251274756099);
  select max(upper_bound) into newest from data_point_days();
  low := newest;
  -- A bound far from the database's time (a process clock that ran ahead or behind) is left
  -- out, and a new day never spans more than 25 hours: the days between the newest day and a
  -- bound further on (a server that was down) get no table, their stray times wait in the
  -- default tables until the cleanup deletes them.
  foreach bound in array bounds loop
    if bound > now() + interval '7 days' or bound < newest - interval '8 days' then
      ignored := ignored || bound;
    elsif low is null or bound - low > interval '25 hours' then
      low := greatest(low, bound);
    elsif bound >= low + interval '1 hour' then
      lows := lows || low;
      highs := highs || bound;
      low := bound;
    end if;
  end loop;
  added := cardinality(lows);
  if added = 0 then
    return next;
    return;
  end if;
  -- Refreshes and a server's deletion lock the data points' table first as well: a point of a
  -- new day that a refresh is writing into a default table is committed before the look there.
  foreach t in array tables loop
    execute format('lock table %I in share row exclusive mode', t);
  end loop;
  for i in 1 .. added loop
    stray := false;
    foreach t in array tables loop
      execute format('select $3 or exists (select 1 from %I where "timestamp" >= $1 and "timestamp" < $2)',
                     t || '_default')
        into stray using lows[i], highs[i], stray;
    end loop;
    if stray then
      foreach t in array tables loop
        execute format('create temp table %I (like %I) on commit drop', t || '_moving', t);
        execute format('with moved as (delete from %I where "timestamp" >= $1 and "timestamp" < $2 returning *) '
                       'insert into %I select * from moved', t || '_default', t || '_moving')
          using lows[i], highs[i];
      end loop;
    end if;
    foreach t in array tables loop
      execute format('create table %I partition of %I for values from (%L) to (%L)',
                     t || '_' || to_char(lows[i], 'YYYYMMDD"_"HH24MI'), t, lows[i], highs[i]);
    end loop;
    if stray then
      foreach t in array tables loop
        execute format('insert into %I select * from %I', t, t || '_moving');
        execute format('drop table %I', t || '_moving');
      end loop;
    end if;
  end loop;
  return next;
end;
$f$;

create or replace function data_point_drop_days(cutoff timestamptz) returns integer
language plpgsql set lock_timeout = '2s' as $f$
declare
  day record;
  dropped integer := 0;
  t text;
begin
  perform pg_advisory_xact_lock(8030600251274756099);
  -- The data points' table first, as a refresh and a server's deletion lock them: whoever comes
  -- second waits for the other, and neither waits for the other in turn (a deadlock).
  for day in select * from data_point_days() where upper_bound <= cutoff order by lower_bound loop
    foreach t in array array['data_point', 'cpu_data_point', 'disk_data_point', 'block_device_data_point'] loop
      execute format('drop table if exists %I', t || substring(day.name from length('data_point') + 1));
    end loop;
    dropped := dropped + 1;
  end loop;
  return dropped;
end;
$f$;

create or replace function delete_data_point_values_of_server() returns trigger
language plpgsql as $f$
declare
  day record;
  t text;
begin
  -- The data points' table is locked first, as the cleanup locks it (see data_point_drop_days
  -- and data_point_add_days). The values of each of the server's days are deleted from the
  -- value table of that day through its index on data_point_id.
  lock table data_point in row exclusive mode;
  for day in select d.tableoid::regclass::text as name, array_agg(d.id) as ids
             from data_point d where d.server_id = old.machine_id group by d.tableoid loop
    foreach t in array array['cpu_data_point', 'disk_data_point', 'block_device_data_point'] loop
      execute format('delete from %I where data_point_id = any($1)',
                     t || substring(day.name from length('data_point') + 1))
        using day.ids;
    end loop;
  end loop;
  return old;
end;
$f$;
drop trigger if exists trg_delete_data_point_values on servers;
create trigger trg_delete_data_point_values before delete on servers
  for each row execute function delete_data_point_values_of_server();

do $$
declare
  t text;
  first_day timestamptz;
begin
  if (select relkind from pg_class where oid = 'data_point'::regclass) = 'p' then
    return;
  end if;
  foreach t in array array['data_point', 'cpu_data_point', 'disk_data_point', 'block_device_data_point'] loop
    execute format('alter table %I rename to %I', t, t || '_unpartitioned');
  end loop;
  foreach t in array array['cpu_data_point', 'disk_data_point', 'block_device_data_point'] loop
    execute format('alter table %I drop constraint if exists %I', t || '_unpartitioned', t || '_data_point_fkey');
    execute format('drop index if exists %I', t || '_data_point_id_idx');
  end loop;
  alter table data_point_unpartitioned drop constraint if exists data_point_servers_fkey;
  alter table data_point_unpartitioned drop constraint data_point_pkey;
  drop index if exists data_point_server_id_timestamp_idx;

  create table data_point ("id" text not null, "timestamp" timestamp with time zone not null, "server_id" text,
    "ram_used" bigint, "ram_total" bigint, "ram_available" bigint, "swap_used" bigint, "swap_total" bigint,
    "swap_available" bigint, "cpu_temperature" real) partition by range ("timestamp");
  create table cpu_data_point ("usage" real, "cpu_id" text, "data_point_id" text,
    "timestamp" timestamp with time zone not null) partition by range ("timestamp");
  create table disk_data_point ("available" bigint, "total" bigint, "used" bigint, "partition" text,
    "data_point_id" text, "timestamp" timestamp with time zone not null) partition by range ("timestamp");
  create table block_device_data_point ("device" text, "temperature" integer, "power_on_time" bigint,
    "power_cycle_count" bigint, "data_point_id" text, "timestamp" timestamp with time zone not null)
    partition by range ("timestamp");
  foreach t in array array['data_point', 'cpu_data_point', 'disk_data_point', 'block_device_data_point'] loop
    execute format('create table %I partition of %I default', t || '_default', t);
  end loop;

  select date_trunc('day', min("timestamp"), 'UTC') into first_day from data_point_unpartitioned
    where "timestamp" > now() - interval '29 days' and "timestamp" <= now();
  perform data_point_add_days(array(select generate_series(coalesce(first_day, date_trunc('day', now(), 'UTC')),
                                                           date_trunc('day', now(), 'UTC') + interval '1 day',
                                                           interval '1 day')));

  insert into data_point (id, "timestamp", server_id, ram_used, ram_total, ram_available, swap_used, swap_total,
                          swap_available, cpu_temperature)
    select id, "timestamp", server_id, ram_used, ram_total, ram_available, swap_used, swap_total, swap_available,
           cpu_temperature
    from data_point_unpartitioned where "timestamp" is not null;
  insert into cpu_data_point (usage, cpu_id, data_point_id, "timestamp")
    select c.usage, c.cpu_id, c.data_point_id, d."timestamp"
    from cpu_data_point_unpartitioned c join data_point_unpartitioned d on d.id = c.data_point_id
    where d."timestamp" is not null;
  insert into disk_data_point (available, total, used, partition, data_point_id, "timestamp")
    select k.available, k.total, k.used, k.partition, k.data_point_id, d."timestamp"
    from disk_data_point_unpartitioned k join data_point_unpartitioned d on d.id = k.data_point_id
    where d."timestamp" is not null;
  insert into block_device_data_point (device, temperature, power_on_time, power_cycle_count, data_point_id, "timestamp")
    select b.device, b.temperature, b.power_on_time, b.power_cycle_count, b.data_point_id, d."timestamp"
    from block_device_data_point_unpartitioned b join data_point_unpartitioned d on d.id = b.data_point_id
    where d."timestamp" is not null;
  drop table block_device_data_point_unpartitioned, disk_data_point_unpartitioned, cpu_data_point_unpartitioned,
    data_point_unpartitioned;

  alter table data_point add constraint data_point_pkey primary key (id, "timestamp");
  create index data_point_server_id_timestamp_idx on data_point (server_id, "timestamp");
  alter table data_point add constraint data_point_servers_fkey foreign key (server_id)
    references servers (machine_id) on delete cascade;
  foreach t in array array['cpu_data_point', 'disk_data_point', 'block_device_data_point'] loop
    execute format('create index %I on %I (data_point_id)', t || '_data_point_id_idx', t);
  end loop;
  -- The rows of a day come in the order of their times: a block range index finds the part of
  -- the day that the cleanup deletes row by row (the rest of the day the cut-off falls in) in a
  -- few pages.
  foreach t in array array['data_point', 'cpu_data_point', 'disk_data_point', 'block_device_data_point'] loop
    execute format('create index %I on %I using brin ("timestamp") with (autosummarize = on)',
                   t || '_timestamp_brin_idx', t);
  end loop;
end $$;

-- The largest power-on time and power cycle count of each device name among the values of the
-- server's data points. The values of each point are read through the index on data_point_id of
-- the one day table that its time names ("offset 0" keeps the lateral subquery a scan per point;
-- joined plainly, the planner reads every day's table whole). The planner's estimate for the
-- scans (one in every day table) would have the query compiled (JIT), which takes longer than
-- the query itself.
create or replace function block_device_power(server text)
returns table (device text, power_on_time bigint, power_cycle_count bigint)
language sql stable set jit = off as $f$
  select v.device, max(v.power_on_time), max(v.power_cycle_count)
  from data_point d cross join lateral (select b.device, b.power_on_time, b.power_cycle_count
                                        from block_device_data_point b
                                        where b.data_point_id = d.id and b."timestamp" = d."timestamp" offset 0) v
  where d.server_id = server group by v.device
$f$;
)sql",
};

// The advisory lock of schema changes ("orlane" and 2): instances that start together on one
// database migrate one after the other, and the later ones find nothing left to do.
constexpr std::int64_t kSchemaChangeLock = 0x6F726C616E650002;

// The digest of the steps that last ran to the end on this database. A start whose steps are
// the same runs none of them: many steps alter tables that every instance uses, and each such
// statement locks its table against all reads and writes until the migration commits, so
// running them again would stall the instances already serving at every start of another.
constexpr std::string_view kCreateStepsDigest = "create table if not exists schema_steps_digest (digest text not null)";
constexpr std::string_view kStepsUnchanged =
    "select exists (select 1 from schema_steps_digest where digest = md5($1)) as unchanged";
constexpr std::string_view kRecordSteps =
    "with dropped as (delete from schema_steps_digest) insert into schema_steps_digest (digest) values (md5($1))";

}  // namespace

asio::awaitable<util::Status> MigrateSchema(pg::Pool& pool) {
  std::vector<std::string_view> steps(std::begin(kCreateTables), std::end(kCreateTables));
  steps.push_back(kCreatePackages);
  steps.push_back(kPackagesServerIndex);
  steps.push_back(kAddForeignKeyFunction);
  steps.push_back(kForeignKeys);
  steps.push_back(kPartitionNameFunction);
  steps.push_back(kCreatePartitionTrigger);
  steps.insert(steps.end(), std::begin(kUpgradeSteps), std::end(kUpgradeSteps));
  std::string all_steps;
  for (std::string_view step : steps) {
    all_steps.append(step);
    all_steps.push_back('\n');
  }
  auto migrated = co_await InTransaction(pool, [&](pg::Queryable& tx) -> asio::awaitable<util::Status> {
    if (auto locked = StatusOf(co_await tx.Query("select pg_advisory_xact_lock($1)", kSchemaChangeLock)); !locked) {
      co_return locked.error();
    }
    if (auto created = co_await tx.Execute(std::string(kCreateStepsDigest)); !created) co_return created.error();
    auto unchanged = co_await tx.Query(kStepsUnchanged, all_steps);
    if (!unchanged) co_return unchanged.error();
    auto row = OneRow(*unchanged);
    if (!row) co_return row.error();
    auto up_to_date = row->Get<bool>("unchanged");
    if (!up_to_date) co_return up_to_date.error();
    if (*up_to_date) co_return util::Status();
    for (std::string_view step : steps) {
      if (auto s = co_await tx.Execute(std::string(step)); !s) co_return s.error();
    }
    co_return StatusOf(co_await tx.Query(kRecordSteps, all_steps));
  });
  if (!migrated) co_return migrated.error();
  if (auto counted = co_await CountPackagesOfUncountedServers(pool); !counted) co_return counted.error();
  co_return util::Status();
}

asio::awaitable<util::Result<std::shared_ptr<pg::Pool>>> SetupDatabase(asio::any_io_executor executor,
                                                                       pg::PoolOptions options) {
  auto pool = pg::Pool::Create(std::move(executor), std::move(options));
  if (!pool) co_return pool.error();
  if (auto s = co_await MigrateSchema(**pool); !s) co_return s.error();
  // Days held off by a long reader's locks are left to the cleanup: the days ahead cover the wait.
  if (auto days = co_await AddDataPointDays(**pool, DataPointDayBounds(std::chrono::system_clock::now()));
      !days && IsLockTimeout(days.error())) {
    logging::Warn("Left the data point days to add for the next cleanup", {{"error", days.error()}});
  } else if (!days) {
    co_return days.error();
  }
  co_return *pool;
}

}  // namespace orlane::database
