#!/usr/bin/env bash
# Latency of the eight analytics routes (/api/analytics/{machineId}/...) for a server with 16
# processors and 7 days of 15-minute data points (672 points with 16 processor, 4 partition and
# 2 block-device rows each, and a week of alerts), among OTHER_SERVERS servers holding the same
# amount of data, so that the tables have the size of a small fleet. One connection asks one
# route after the other (wrk -c1), authorised with a paired app token. Starts its own PostgreSQL
# cluster, identity provider and server.
#
#   bench/analytics-bench.sh                          # 5 s per route, 100 other servers
#   DURATION=10s OTHER_SERVERS=500 bench/analytics-bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION=${DURATION:-5s}
OTHER_SERVERS=${OTHER_SERVERS:-100}
PORT=${PORT:-18290}

command -v wrk >/dev/null || { echo "wrk is missing (Debian package wrk)" >&2; exit 1; }
scripts/build >/dev/null

work=$(mktemp -d /tmp/orlane-analytics-bench.XXXXXX)
pgdir=$(mktemp -d /tmp/orlane-analytics-bench-pg.XXXXXX)
server_pid=
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null || true
  tools/dev/pidfile stop "$work/idp/pid"
  tools/dev/pidfile stop "$work/push/pid"
  tools/dev/pg-cluster stop "$pgdir" >/dev/null 2>&1 || true
  rm -rf "$work" "$pgdir"
}
trap cleanup EXIT

cluster=$(tools/dev/pg-cluster start "$pgdir")
psql -q "$cluster" -c 'create database analytics_bench' >/dev/null
database=${cluster%/*}/analytics_bench

idp=$(tools/dev/node-peer "$work/idp" tools/idp/server.mjs IDP_PORT=0 IDP_DIR="$work/idp")
domain=$(node -e 'console.log(JSON.parse(process.argv[1]).domain)' "$idp")
push=$(tools/dev/node-peer "$work/push" tools/push-fake/server.mjs PUSH_FAKE_PORT=0 PUSH_FAKE_DIR="$work/push")
export GOOGLE_APPLICATION_CREDENTIALS=$(node -e 'console.log(JSON.parse(process.argv[1]).credentials)' "$push")
export FCM_SEND_URL=$(node -e 'console.log(JSON.parse(process.argv[1]).url)' "$push")
DATABASE_URL=$database LISTEN_ADDRESS=127.0.0.1:$PORT OIDC_DOMAIN=$domain \
  OIDC_SERVER_CLIENT_ID=orlane-server OIDC_SERVER_CLIENT_SECRET=orlane-server-secret \
  SSL_CERT_FILE="$work/idp/ca.pem" ENV=dev LOG_LEVEL=error \
  build/bin/orlane-server >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 300); do curl -s -o /dev/null "http://127.0.0.1:$PORT/" && break; sleep 0.1; done

# Server 0 is the one asked; every server gets the same week of data.
started=$(date +%s)
psql -q -v ON_ERROR_STOP=1 "$database" >/dev/null <<SQL
insert into servers (machine_id, hoster, communication_host, communication_port, communication_token, hostname,
  ram, uptime, status, last_reported, firewall_enabled, sync_firewall, cost, billing_period, server_name,
  is_online, auto_update)
select 'machine-' || n, 'bench', '127.50.' || (n / 250) || '.' || (n % 250 + 1), 19120, 'token-' || n, 'host-' || n, 17179869184, 86400, 0, 0,
  false, false, 1, 1, 'server ' || n, true, false
from generate_series(0, $OTHER_SERVERS) as n;
insert into partitions (name, size, file_system, mount_point, server_id)
select '/dev/sda' || p, 1, 'ext4', '/' || p, 'machine-' || n from generate_series(0, $OTHER_SERVERS) n, generate_series(1, 4) p;
insert into block_devices (server_id, name, capacity, warning_temperature, critical_temperature)
select 'machine-' || n, d, 1000000000000, 60000, 70000 from generate_series(0, $OTHER_SERVERS) n, unnest(array['sda', 'sdb']) d;
insert into data_point (id, "timestamp", server_id, ram_used, ram_total, ram_available, swap_used, swap_total,
  swap_available, cpu_temperature)
select n || '-' || i, now() - i * interval '15 minutes', 'machine-' || n, 8e9 + i * 1e6, 17179869184, 9e9,
  1e8, 2e9, 19e8, 40 + (i % 20)
from generate_series(0, $OTHER_SERVERS) n, generate_series(0, 671) i;
insert into cpu_data_point (usage, cpu_id, data_point_id, "timestamp")
select (c * 7 + split_part(p.id, '-', 2)::int) % 100, 'cpu' || c, p.id, p."timestamp"
from data_point p, generate_series(0, 15) c;
insert into disk_data_point (available, total, used, partition, data_point_id, "timestamp")
select 5e10, 1e11, 5e10 + split_part(p.id, '-', 2)::int * 1e6, '/dev/sda' || k, p.id, p."timestamp"
from data_point p, generate_series(1, 4) k;
insert into block_device_data_point (device, temperature, power_on_time, power_cycle_count, data_point_id, "timestamp")
select d, 35000 + split_part(p.id, '-', 2)::int * 10, 1000 + split_part(p.id, '-', 2)::int, 10, p.id, p."timestamp"
from data_point p, unnest(array['sda', 'sdb']) d;
insert into alerts ("timestamp", measurement, value, server_id, severity, identifier)
select now() - i * interval '1 hour', m, 90, 'machine-' || n, case when i % 3 = 0 then 'critical' else 'warning' end,
  case m when 'disk' then '/dev/sda1' when 'block_device' then 'sda' end
from generate_series(0, $OTHER_SERVERS) n, generate_series(0, 167) i,
  unnest(array['cpu', 'ram', 'swap', 'disk', 'block_device']) m;
insert into pavilo_token (token, device_name) values ('bench-app-token-0123456789abcdefghijk', 'bench');
SQL
# Settled tables, as a running system has them (and no autovacuum run during the measurement).
psql -q -v ON_ERROR_STOP=1 "$database" -c "vacuum analyze" >/dev/null
loaded=$(( $(date +%s) - started ))

routes=(cpu memory disk block-device cpu/alerts memory/alerts disk/alerts block-device/alerts)
measure() {  # heading
  echo "$1"
  printf '%-22s %10s %10s %10s %10s %12s\n' route avg p50 p90 p99 bytes
  for route in "${routes[@]}"; do
    local url="http://127.0.0.1:$PORT/api/analytics/machine-0/$route" out
    local bytes
    bytes=$(curl -s -H 'Authorization: Bearer bench-app-token-0123456789abcdefghijk' "$url" | wc -c)
    out=$(wrk -t1 -c1 -d"$DURATION" --latency -H 'Authorization: Bearer bench-app-token-0123456789abcdefghijk' "$url")
    if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then grep -E 'Non-2xx|Socket errors' <<<"$out" >&2; fi
    printf '%-22s %10s %10s %10s %10s %12s\n' "$route" "$(awk '$1 == "Latency" && $2 != "Distribution" {print $2}' <<<"$out")" \
      "$(awk '$1 == "50%" {print $2}' <<<"$out")" "$(awk '$1 == "90%" {print $2}' <<<"$out")" \
      "$(awk '$1 == "99%" {print $2}' <<<"$out")" "$bytes"
  done
}

rows=$(psql -qtA "$database" -c "select (select count(*) from data_point) || ' data points, ' ||
  (select count(*) from cpu_data_point) || ' processor rows, ' || (select count(*) from alerts) || ' alerts'")
echo "$((OTHER_SERVERS + 1)) servers with 7 days each: $rows (loaded in ${loaded} s)"
echo "wrk -t1 -c1 -d$DURATION per route; $(nproc) cores shared by server, PostgreSQL and wrk; load average $(cut -d' ' -f1-3 /proc/loadavg)"
measure "each route on its own:"
