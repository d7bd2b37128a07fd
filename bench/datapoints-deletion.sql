-- A server's deletion and its details' block devices over a month of data points: 500 servers'
-- 15-minute points of 28 days (1.34 million points, one processor, partition and block-device
-- value each) in the day tables, then EXPLAIN ANALYZE of deleting a server (rolled back, so that
-- every run finds the same data) and of the details' block-device figures. Run it on an empty
-- database that a start of orlane-server migrated:
--   psql "$DATABASE_URL" -v ON_ERROR_STOP=1 -f bench/datapoints-deletion.sql
\set ON_ERROR_STOP 1
select data_point_drop_days('infinity');
select * from data_point_add_days(array(select generate_series(date_trunc('day', now(), 'UTC') - interval '28 days',
                                                               date_trunc('day', now(), 'UTC') + interval '4 days',
                                                               interval '1 day')));
insert into servers (machine_id) select 'm' || i from generate_series(1, 500) i;
insert into block_devices (server_id, name, capacity) select 'm' || i, 'sda', 1000 from generate_series(1, 500) i;
create temp table pts as
  select gen_random_uuid()::text as id, 'm' || i as server_id, now() - j * interval '15 minutes' as ts
  from generate_series(1, 500) i, generate_series(0, 28 * 96 - 1) j;
insert into data_point (id, "timestamp", server_id, ram_used, ram_total, ram_available, swap_used, swap_total,
                        swap_available, cpu_temperature)
  select id, ts, server_id, 1, 2, 1, 0, 1, 1, 40 from pts;
insert into cpu_data_point (usage, cpu_id, data_point_id, "timestamp") select 10, 'cpu0', id, ts from pts;
insert into disk_data_point (available, total, used, partition, data_point_id, "timestamp")
  select 1, 2, 1, '/', id, ts from pts;
insert into block_device_data_point (device, temperature, power_on_time, power_cycle_count, data_point_id, "timestamp")
  select 'sda', 40000, 1, 1, id, ts from pts;
vacuum analyze;

\echo a server's deletion (the trigger's time)
begin;
explain (analyze, costs off) delete from servers where machine_id = 'm300';
rollback;
begin;
explain (analyze, costs off) delete from servers where machine_id = 'm301';
rollback;

\echo the details' block devices with their power figures
explain (analyze, costs off) select b.id, p.power_on_time, p.power_cycle_count
  from block_devices b join block_device_power('m250') p on p.device = b.name
  where b.server_id = 'm250' and b.capacity > 0;
