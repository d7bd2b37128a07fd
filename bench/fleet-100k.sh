#!/usr/bin/env bash
# orlane-server over 100,000 simulated agents, one table: starts PostgreSQL, the identity
# provider, the push fake and quillet-sim fleets of PER_SIM agents each (one process holds one
# listening socket per agent, and a process may open 20,000 descriptors here) until AGENTS agents
# listen, writes their server rows directly (as enrolment stores them, each with its package
# table), then starts orlane-server pinned to two cores (SERVER_CORES) with the default refresh
# intervals and measures:
#   1. the refresh at start: the system information run over every server (time until every
#      server's refresh ended, by the server's own counters), the server's peak resident memory,
#      descriptors and threads, and the API's latency meanwhile (one client asking one server's
#      details and /healthz one request after the other; p50, p99 and maximum);
#   2. the package run that starts beside it (PACKAGE_REFRESH_CONCURRENCY servers at once),
#      after the system information run: its rate over PACKAGE_WINDOW seconds, projected onto
#      the fleet. It is the first run over a fleet whose updates are all pending, as after
#      enrolment;
#   3. the server started again: its package run at start redoes the servers that run 2 reached
#      first (the run works in host name order), now as the hourly run finds them (packages
#      stored, the updates installed); their rate, projected onto the fleet. The system
#      information run at start is timed again.
#
#   bench/fleet-100k.sh                              # 100,000 agents
#   AGENTS=20000 PACKAGE_WINDOW=120 bench/fleet-100k.sh
#   PACKAGE_REFRESH_CONCURRENCY=64 bench/fleet-100k.sh
#   FLEET_DB=/tmp/fleet-100k-pg bench/fleet-100k.sh  # keeps the database there and uses it again next
#                                                    # time (the rows of the same AGENTS are written once)
#   SERVER_BIN=/path/to/orlane-server BUILD=0 bench/fleet-100k.sh   # another build, e.g. an older one
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

AGENTS=${AGENTS:-100000}
PER_SIM=${PER_SIM:-16000}
PACKAGE_WINDOW=${PACKAGE_WINDOW:-300}
STEP_DELAY=${STEP_DELAY:-1}
export PACKAGE_REFRESH_CONCURRENCY=${PACKAGE_REFRESH_CONCURRENCY:-16}
SERVER_CORES=${SERVER_CORES:-$(($(nproc) - 4)),$(($(nproc) - 3))}
FIRST_NETWORK=${FIRST_NETWORK:-90}  # the fleets listen on 127.90.0.1, 127.91.0.1, ...
AGENT_PORT=${AGENT_PORT:-19190}
PORT=${PORT:-18490}
SERVER_BIN=${SERVER_BIN:-build/bin/orlane-server}
SIM_BIN=${SIM_BIN:-build/bin/quillet-sim}

[[ ${BUILD:-1} == 0 ]] || scripts/build orlane-server quillet-sim >/dev/null
raise_open_files 20000

work=$(mktemp -d /tmp/orlane-fleet-100k.XXXXXX)
if [[ -n "${FLEET_DB:-}" ]]; then pgdir=$FLEET_DB; mkdir -p "$pgdir"; else pgdir=$(mktemp -d /tmp/orlane-fleet-100k-pg.XXXXXX); fi
server_pid= probe_pid= sampler_pid=
sim_pids=()
cleanup() {
  for pid in "$probe_pid" "$sampler_pid" "$server_pid" "${sim_pids[@]}"; do [[ -n "$pid" ]] && kill "$pid" 2>/dev/null || true; done
  for peer in idp push; do tools/dev/pidfile stop "$work/$peer/pid"; done
  tools/dev/pg-cluster stop "$pgdir" >/dev/null 2>&1 || true
  [[ ${KEEP:-0} == 1 ]] && { echo "kept: $work" >&2; return; }
  rm -rf "$work"
  [[ -n "${FLEET_DB:-}" ]] || rm -rf "$pgdir"
}
trap cleanup EXIT

cluster=$(tools/dev/pg-cluster start "$pgdir")
database=${cluster%/*}/fleet_100k
fresh=0
if ! psql -qtA "$cluster" -c "select 1 from pg_database where datname = 'fleet_100k'" | grep -q 1; then
  psql -q "$cluster" -c 'create database fleet_100k' >/dev/null
  fresh=1
fi
idp=$(start_idp "$work/idp" IDP_ACCESS_TOKEN_TTL=86400)
domain=$(idp_domain "$idp")
start_push_fake "$work/push"

rows=()
row() { rows+=("$(printf '%-52s %14s %s' "$1" "$2" "$3")"); echo "  $1: $2 $3" >&2; }

# The fleets, each in a process of its own with a seed of its own (the same seeds give the same
# machines, so that a kept database matches them again).
started=$(now)
sims=$(((AGENTS + PER_SIM - 1) / PER_SIM))
for ((i = 0; i < sims; i++)); do
  size=$((AGENTS - i * PER_SIM < PER_SIM ? AGENTS - i * PER_SIM : PER_SIM))
  "$SIM_BIN" --agents "$size" --address "127.$((FIRST_NETWORK + i)).0.1" --port "$AGENT_PORT" --seed $((100 + i)) \
    --threads 1 --step-delay "$STEP_DELAY" >"$work/sim$i.out" 2>"$work/sim$i.err" &
  sim_pids+=($!)
done
for ((i = 0; i < sims; i++)); do
  until grep -q '^ready ' "$work/sim$i.out"; do
    kill -0 "${sim_pids[$i]}" 2>/dev/null || { echo "quillet-sim $i ended:" >&2; cat "$work/sim$i.err" >&2; exit 1; }
    sleep 0.2
  done
done
sim_kib=0
for pid in "${sim_pids[@]}"; do sim_kib=$((sim_kib + $(awk '/VmRSS/ {print $2}' "/proc/$pid/status"))); done
row "$AGENTS agents listening ($sims quillet-sim processes)" "$(seconds_since "$started") s" \
  "$((sim_kib / 1024)) MiB resident in all, load $(load)"

start_server() {
  DATABASE_URL=$database LISTEN_ADDRESS=127.0.0.1:$PORT OIDC_DOMAIN=$domain \
    OIDC_SERVER_CLIENT_ID=orlane-server OIDC_SERVER_CLIENT_SECRET=orlane-server-secret \
    OIDC_INTROSPECTION_CACHE_SECONDS=300 SSL_CERT_FILE="$work/idp/ca.pem" REGISTRATION_KEY=fleet-100k-key \
    METRICS_ENABLED=true ENV=dev LOG_LEVEL=info "$@" taskset -c "$SERVER_CORES" "$SERVER_BIN" >"$work/server.log" 2>&1 &
  server_pid=$!
  wait_for_http "http://127.0.0.1:$PORT/healthz" "$work/server.log"
}
stop_server() { kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=; }

# The rows, 50 a statement: each row creates its package table, and one transaction can lock only
# so many tables.
if ((fresh)) || (($(psql -qtA "$database" -c 'select count(*) from servers') != AGENTS)); then
  start_server env SYSINFO_REFRESH_INTERVAL=86400 PACKAGE_REFRESH_INTERVAL=86400  # creates the schema
  stop_server
  PGOPTIONS='-c client_min_messages=warning' psql -q "$database" -c 'truncate servers cascade' >/dev/null
  started=$(now)
  cat "$work"/sim*.out | awk '
    $1 != "agent" { next }
    {
      if (n % 50 == 0) {
        if (n) print ";"
        print "insert into servers (machine_id, communication_host, communication_port, communication_token, hoster,"
        print "  hostname, status, auto_update, firewall_enabled, sync_firewall, last_reported, cost, billing_period, server_name) values"
      } else print ","
      printf "(\047%s\047, \047%s\047, %s, \047%s\047, \047simulated\047, \047%s\047, 0, true, false, false, 0, 0, 0, \047\047)", $5, $3, $4, $6, $7
      n++
    }
    END { print ";" }' >"$work/servers.sql"
  psql -q -v ON_ERROR_STOP=1 "$database" -f "$work/servers.sql" >/dev/null
  # (not the package tables: analysing their parent would lock every one of them at once)
  psql -q "$database" -c 'analyze servers' -c 'analyze package_stats' >/dev/null
  row "rows of $AGENTS servers written directly" "$(seconds_since "$started") s" "with their package tables, load $(load)"
fi
# The server refreshed first (the runs go in host name order): its details exist from the first second.
machine=$(psql -qtA "$database" -c 'select machine_id from servers order by hostname limit 1')

token_file=$work/token
metric() { curl -s --max-time 10 "http://127.0.0.1:$PORT/metrics" | awk -v m="$1" 'index($0, m) == 1 {s += $NF} END {printf "%d", s}'; }
refreshed() { metric "orlane_refresh_servers_total{job=\"$1\""; }
failed() { metric "orlane_refresh_servers_total{job=\"$1\",outcome=\"failed\"}"; }
# Samples the server every second: the most descriptors and threads seen.
sample_server() {
  local fds=0 threads=0 n t
  while kill -0 "$server_pid" 2>/dev/null; do
    n=$(ls "/proc/$server_pid/fd" 2>/dev/null | wc -l)
    t=$(awk '/Threads/ {print $2}' "/proc/$server_pid/status" 2>/dev/null || echo 0)
    ((n > fds)) && fds=$n
    ((t > threads)) && threads=$t
    echo "$fds $threads" >"$work/peaks"
    sleep 1
  done
}
# p50, p99 and maximum latency of probe path index $2 in the probe of phase $1 between unix
# times (ms) $3 and $4, and the answers other than 200 by status.
latency() {
  awk -v p="$2" -v from="$3" -v to="$4" '$2 == p && $1 >= from && $1 <= to {print $3, $4}' "$work/probe-$1.out" | sort -n |
    awk '{ v[++n] = $1; if ($2 != 200) other[$2]++ }
      END {
        if (!n) { print "no answers"; exit }
        printf "p50 %.1f ms, p99 %.1f ms, max %.1f ms, %d answers", v[int((n - 1) * 0.5) + 1], v[int((n - 1) * 0.99) + 1], v[n], n
        for (s in other) printf ", %d answered %s", other[s], s
      }'
}
ms() { date +%s%3N; }
# Notes in package_target_s the seconds since the server's start ($t0) when its package run has
# got through package_target servers (unset: none is wanted).
package_target=
package_reached() {
  [[ -n "$package_target" && -z "$package_target_s" ]] || return 0
  (($(refreshed refresh-packages) >= package_target)) && package_target_s=$(seconds_since "$t0")
  return 0
}
# The warnings and errors the server logged, the most frequent first.
logged() {
  grep 'level=WARN\|level=ERROR' "$work/server.log" | sed 's/.* level=\([A-Z]*\) .*msg="\([^"]*\)".*/\1 \2/' | sort | uniq -c | sort -rn |
    head -5 | awk '{$1 = $1 " x"; print}' | paste -sd';' - || true
}

# One start of the server and its refresh at start. Sets sysinfo_s (seconds from the start until
# every server's system information refresh ended) and the probe's window ends.
run_start() {
  local label=$1
  echo "$label: starting the server on cores $SERVER_CORES ..." >&2
  t0=$(now)
  start_ms=$(ms)
  [[ ! -f "$work/server.log" ]] || mv "$work/server.log" "$work/server-before-$label.log"
  start_server
  idp_token "$work/idp" "$domain" >"$token_file"
  node bench/api-probe.mjs "$PORT" "$token_file" "/api/management/server/$machine" /healthz >"$work/probe-$label.out" &
  probe_pid=$!
  sample_server &
  sampler_pid=$!
  local deadline=$(($(date +%s) + 1800)) done=0
  package_target_s=
  while ((done < AGENTS)); do
    (($(date +%s) < deadline)) || { echo "gave up waiting for the system information run" >&2; break; }
    sleep 1
    done=$(refreshed refresh-sysinfo)
    package_reached
    if (($(date +%s) % 15 == 0)); then echo "    system information: $done of $AGENTS after $(seconds_since "$t0") s, $(resident_mib) MiB" >&2; fi
  done
  sysinfo_s=$(seconds_since "$t0")
  sysinfo_end_ms=$(ms)
  read -r peak_fds peak_threads <"$work/peaks"
  row "$label: system information run over $AGENTS" "${sysinfo_s} s" \
    "$done ended, $(failed refresh-sysinfo) failed, peak $(peak_mib) MiB, $peak_fds descriptors, $peak_threads threads at most, load $(load)"
  row "$label: API during that run, one server's details" "" "$(latency "$label" 0 "$start_ms" "$sysinfo_end_ms")"
  row "$label: API during that run, /healthz" "" "$(latency "$label" 1 "$start_ms" "$sysinfo_end_ms")"
}
stop_probe() {
  kill "$probe_pid" "$sampler_pid" 2>/dev/null || true
  wait "$probe_pid" "$sampler_pid" 2>/dev/null || true
  probe_pid= sampler_pid=
}

# 1 and 2: the first start over the fleet.
run_start "start"
first_packages=$(refreshed refresh-packages)
window_start=$(now)
sleep "$PACKAGE_WINDOW"
reached=$(refreshed refresh-packages)
window_s=$(seconds_since "$window_start")
rate=$(awk -v a="$first_packages" -v b="$reached" -v s="$window_s" 'BEGIN {printf "%.2f", (b - a) / s}')
row "start: package run, $PACKAGE_REFRESH_CONCURRENCY at once, updates pending" "$rate servers/s" \
  "$((reached - first_packages)) servers in ${window_s} s after the system information run ($(failed refresh-packages) failed); whole fleet: $(awk -v r="$rate" -v n="$AGENTS" 'BEGIN {printf "%.0f", r ? n / r : 0}') s; peak $(peak_mib) MiB, load $(load)"
row "start: API during the package run, one server's details" "" "$(latency start 0 "$sysinfo_end_ms" "$(ms)")"
log_bytes=$(stat -c %s "$work/server.log")
row "start: server log" "$((log_bytes / 1048576)) MiB" "$(wc -l <"$work/server.log") lines; $(logged)"
row "start: server afterwards" "$(resident_mib) MiB" "$(descriptors) descriptors, $(awk '/Threads/ {print $2}' "/proc/$server_pid/status") threads"
stop_probe
stop_server

# 3: the servers that run 2 reached, now as the hourly run finds them.
package_target=$reached
run_start "restart"
until [[ -n "$package_target_s" ]]; do sleep 1; package_reached; done
rate=$(awk -v n="$package_target" -v s="$package_target_s" 'BEGIN {printf "%.2f", n / s}')
row "restart: package run, $PACKAGE_REFRESH_CONCURRENCY at once, as hourly" "$rate servers/s" \
  "the first $package_target servers again in ${package_target_s} s from the start ($(failed refresh-packages) failed); whole fleet: $(awk -v r="$rate" -v n="$AGENTS" 'BEGIN {printf "%.0f", n / r}') s; peak $(peak_mib) MiB, load $(load)"
row "restart: server log" "" "$(logged)"
stop_probe

echo
echo "fleet-100k: $AGENTS agents; server on cores $SERVER_CORES ($(nproc) in the machine, shared with PostgreSQL, quillet-sim and the clients)"
printf '%-52s %14s %s\n' measure result details
printf '%s\n' "${rows[@]}"
