#!/usr/bin/env bash
# API load test: GET /api/management/server with 1,000 servers in the database, 64 connections,
# with introspection caching off and on, beside the bare router route of the HTTP benchmark
# server, all in the same run; then the server list with and without statistics against
# pgbench running the same SELECT: one client's latency, and 64 clients' throughput with the
# server's peak resident memory. Starts its own PostgreSQL cluster, identity provider and servers.
#
#   bench/api-bench.sh                        # 10 s per case
#   DURATION=30s CONNECTIONS=128 bench/api-bench.sh
#   SERVERS=10000 REPEAT=3 bench/api-bench.sh # the list at fleet scale, each list case 3 times
#   SERVER_BIN=/path/to/orlane-server BUILD=0 bench/api-bench.sh   # another build, e.g. an older one
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-64}
THREADS=${THREADS:-2}
SERVERS=${SERVERS:-1000}
CACHE_SECONDS=${CACHE_SECONDS:-30}
REPEAT=${REPEAT:-1}
SERVER_BIN=${SERVER_BIN:-build/bin/orlane-server}
PGBENCH=${PGBENCH:-/usr/lib/postgresql/15/bin/pgbench}

command -v wrk >/dev/null || { echo "wrk is missing (Debian package wrk)" >&2; exit 1; }
[[ ${BUILD:-1} == 0 ]] || scripts/build >/dev/null

work=$(mktemp -d /tmp/orlane-api-bench.XXXXXX)
pgdir=$(mktemp -d /tmp/orlane-api-bench-pg.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  tools/dev/pidfile stop "$work/idp/pid"
  tools/dev/pidfile stop "$work/push/pid"
  tools/dev/pg-cluster stop "$pgdir" >/dev/null 2>&1 || true
  rm -rf "$work" "$pgdir"
}
trap cleanup EXIT

cluster=$(tools/dev/pg-cluster start "$pgdir")
psql -q "$cluster" -c 'create database api_bench' >/dev/null
database=${cluster%/*}/api_bench

idp=$(tools/dev/node-peer "$work/idp" tools/idp/server.mjs IDP_PORT=0 IDP_DIR="$work/idp")
domain=$(node -e 'console.log(JSON.parse(process.argv[1]).domain)' "$idp")
push=$(tools/dev/node-peer "$work/push" tools/push-fake/server.mjs PUSH_FAKE_PORT=0 PUSH_FAKE_DIR="$work/push")
export GOOGLE_APPLICATION_CREDENTIALS=$(node -e 'console.log(JSON.parse(process.argv[1]).credentials)' "$push")
export FCM_SEND_URL=$(node -e 'console.log(JSON.parse(process.argv[1]).url)' "$push")

start_server() {  # port, cache seconds
  DATABASE_URL=$database LISTEN_ADDRESS=127.0.0.1:$1 OIDC_DOMAIN=$domain \
    OIDC_SERVER_CLIENT_ID=orlane-server OIDC_SERVER_CLIENT_SECRET=orlane-server-secret \
    OIDC_INTROSPECTION_CACHE_SECONDS=$2 SSL_CERT_FILE="$work/idp/ca.pem" ENV=dev LOG_LEVEL=error \
    "$SERVER_BIN" >"$work/server-$1.log" 2>&1 &
  pids+=($!)
}
wait_for() {
  for _ in $(seq 300); do curl -s -o /dev/null "$1" && return 0; sleep 0.1; done
  echo "no answer from $1" >&2; exit 1
}

start_server 18190 0
wait_for http://127.0.0.1:18190/
start_server 18191 "$CACHE_SECONDS"
build/bin/bench_http_bench_server 127.0.0.1:18192 >/dev/null 2>&1 &
pids+=($!)
wait_for http://127.0.0.1:18191/
wait_for http://127.0.0.1:18192/api/bench/status

# Set-up in seconds rather than minutes: the rows go in without their package tables (the
# list never reads them; the trigger that creates them is off meanwhile), and the package
# counters that enrolment and the package refresh keep are written directly.
psql -q "$database" >/dev/null <<SQL
alter table servers disable trigger trg_create_package_partition;
insert into servers (machine_id, hoster, communication_host, communication_port, communication_token, hostname,
  ram, uptime, status, last_reported, firewall_enabled, sync_firewall, cost, billing_period, server_name,
  is_online, auto_update)
select 'machine-' || n, 'bench', '127.50.' || (n / 250) || '.' || (n % 250 + 1), 19120, 'token-' || n,
  'host-' || lpad(n::text, 4, '0'), 8589934592, 86400 * n, 0, n % 7, n % 2 = 0, false, 4.5, 1, 'server ' || n,
  true, true
from generate_series(1, $SERVERS) as n;
alter table servers enable trigger trg_create_package_partition;
update package_stats set package_count = 20, update_count = n % 5, installed_count = 12, auto_installed_count = 5,
  available_count = 3 - n % 3
from (select machine_id, substr(machine_id, 9)::int as n from servers) as s where s.machine_id = server_id;
vacuum analyze servers;
vacuum analyze package_stats;
SQL

token=$(curl -s --cacert "$work/idp/ca.pem" -u orlane-server:orlane-server-secret \
  -d grant_type=client_credentials "https://$domain/token" | node -e \
  'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>console.log(JSON.parse(s).access_token))')
bytes=$(curl -s -H "Authorization: Bearer $token" http://127.0.0.1:18190/api/management/server | wc -c)

echo "wrk -t${THREADS} -c${CONNECTIONS} -d${DURATION}; $(nproc) cores shared by the servers, the identity provider," \
  "PostgreSQL and wrk; $SERVERS servers, answer $bytes bytes"
printf '%-44s %12s %10s %10s\n' case requests/s p50 p99
run() {  # label, url, [header]
  local out
  if [[ $# -eq 3 ]]; then
    out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency -H "$3" "$2")
  else
    out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$2")
  fi
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then grep -E 'Non-2xx|Socket errors' <<<"$out" >&2; fi
  printf '%-44s %12s %10s %10s\n' "$1" "$(awk '/Requests\/sec/ {print $2}' <<<"$out")" \
    "$(awk '$1 == "50%" {print $2}' <<<"$out")" "$(awk '$1 == "99%" {print $2}' <<<"$out")"
}
run "bare router: GET /api/bench/status" http://127.0.0.1:18192/api/bench/status
run "server list, introspection every request" http://127.0.0.1:18190/api/management/server "Authorization: Bearer $token"
run "server list, introspection cached ${CACHE_SECONDS}s" http://127.0.0.1:18191/api/management/server "Authorization: Bearer $token"

# The server list against the database's own cost for the same SELECT (pgbench, one client, rows
# fetched through libpq and dropped), then 64 clients with the server's peak resident memory.
server_pid=${pids[1]}
cat >"$work/plain.sql" <<'SQL'
select machine_id, hoster, communication_host, communication_port, communication_token, hostname, ram, uptime, status, last_reported, firewall_enabled, sync_firewall, cost, billing_period, relay_client_id, relay_server_id, server_name, is_online, auto_update from servers order by hostname asc;
SQL
cat >"$work/stats.sql" <<'SQL'
select s.machine_id, s.hoster, s.communication_host, s.communication_port, s.communication_token, s.hostname, s.ram, s.uptime, s.status, s.last_reported, s.firewall_enabled, s.sync_firewall, s.cost, s.billing_period, s.relay_client_id, s.relay_server_id, s.server_name, s.is_online, s.auto_update, ps.update_count, ps.installed_count, ps.auto_installed_count, ps.available_count from package_stats ps join servers s on s.machine_id = ps.server_id where ps.package_count > 0;
SQL
load() { cut -d' ' -f1 /proc/loadavg; }
pgbench_ms() {  # script
  "$PGBENCH" -n -M simple -c 1 -T "${DURATION%s}" -f "$1" "$database" 2>/dev/null |
    awk '/latency average/ {print $4}'
}
echo
echo "server list at $SERVERS servers ($(curl -s -H "Authorization: Bearer $token" \
  "http://127.0.0.1:18191/api/management/server?with-stats" | wc -c) bytes with statistics); each case $REPEAT time(s)"
printf '%-12s %10s %10s %10s %7s %7s | %12s %10s %10s %7s\n' list pgbench avg p99 ratio load \
  requests/s p99 'peak RSS' load
for round in $(seq "$REPEAT"); do
  for variant in plain stats; do
    url=http://127.0.0.1:18191/api/management/server
    [[ $variant == stats ]] && url+="?with-stats"
    database_ms=$(pgbench_ms "$work/$variant.sql")
    load1=$(load)
    one=$(wrk -t1 -c1 -d"$DURATION" --latency -H "Authorization: Bearer $token" "$url")
    avg=$(awk '$1 == "Latency" && $2 != "Distribution" {print $2}' <<<"$one")
    avg_ms=$(awk '{v=$1; if (v ~ /us$/) v=v/1000; else if (v ~ /ms$/) v=v+0; else if (v ~ /s$/) v=v*1000; print v}' <<<"$avg")
    # Peak resident memory of this case alone: writing 5 to clear_refs resets VmHWM.
    echo 5 >"/proc/$server_pid/clear_refs"
    load2=$(load)
    many=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency -H "Authorization: Bearer $token" "$url")
    if grep -qE 'Non-2xx|Socket errors' <<<"$many"; then grep -E 'Non-2xx|Socket errors' <<<"$many" >&2; fi
    printf '%-12s %8sms %10s %10s %7.2f %7s | %12s %10s %7s MiB %7s\n' "$variant" "$database_ms" "$avg" \
      "$(awk '$1 == "99%" {print $2}' <<<"$one")" "$(awk -v a="$avg_ms" -v d="$database_ms" 'BEGIN {print a / d}')" \
      "$load1" "$(awk '/Requests\/sec/ {print $2}' <<<"$many")" "$(awk '$1 == "99%" {print $2}' <<<"$many")" \
      "$(awk '/VmHWM/ {printf "%.0f", $2 / 1024}' "/proc/$server_pid/status")" "$load2"
  done
done
