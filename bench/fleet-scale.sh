#!/usr/bin/env bash
# The whole system at fleet scale, one table: starts PostgreSQL, the identity provider, the push
# fake, a quillet-sim fleet of AGENTS agents and orlane-server; enrols the fleet through the agent
# API; starts the server again so that its refresh at start runs over the enrolled fleet (system
# information and packages, as after every start); then measures the server list with and
# without statistics beside pgbench running the same SELECT, each analytics route, and the
# server's memory with STREAMS live journals open. Stops by itself and prints the table.
#
#   bench/fleet-scale.sh                                  # 10,000 agents
#   AGENTS=1000 STREAMS=200 DURATION=5s bench/fleet-scale.sh
#   STEP_DELAY=100 bench/fleet-scale.sh     # agents' package transactions at quillet-sim's usual pace
#                                           # (default here: 1 ms per output line, so that enrolment
#                                           # measures the server rather than the agents' waits)
#   PACKAGE_REFRESH_CONCURRENCY=1 bench/fleet-scale.sh    # the package run one server after the other
#   MORE_PACKAGE_RUNS="1 4" bench/fleet-scale.sh  # at the end, the refresh at start again with each of
#                                                 # these package run widths, one row each
#   SERVER_BIN=/path/to/orlane-server BUILD=0 bench/fleet-scale.sh   # another build, e.g. an older one
#   ENROL=direct bench/fleet-scale.sh   # the agents' rows written with SQL instead of enrolled (minutes
#                                       # instead of a quarter of an hour at 10,000; no enrolment row)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

AGENTS=${AGENTS:-10000}
STREAMS=${STREAMS:-1000}
DURATION=${DURATION:-10s}
ENROLL_PARALLEL=${ENROLL_PARALLEL:-32}
STEP_DELAY=${STEP_DELAY:-1}
export PACKAGE_REFRESH_CONCURRENCY=${PACKAGE_REFRESH_CONCURRENCY:-16}
MORE_PACKAGE_RUNS=${MORE_PACKAGE_RUNS:-}
ENROL=${ENROL:-api}
PORT=${PORT:-18390}
SERVER_BIN=${SERVER_BIN:-build/bin/orlane-server}
SIM_BIN=${SIM_BIN:-build/bin/quillet-sim}
PGBENCH=${PGBENCH:-/usr/lib/postgresql/15/bin/pgbench}

command -v wrk >/dev/null || { echo "wrk is missing (Debian package wrk)" >&2; exit 1; }
[[ ${BUILD:-1} == 0 ]] || scripts/build orlane-server quillet-sim >/dev/null
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d /tmp/orlane-fleet-scale.XXXXXX)
pgdir=$(mktemp -d /tmp/orlane-fleet-scale-pg.XXXXXX)
server_pid= sim_pid= streams_pid=
cleanup() {
  for pid in "$streams_pid" "$server_pid" "$sim_pid"; do [[ -n "$pid" ]] && kill "$pid" 2>/dev/null || true; done
  for peer in idp push; do tools/dev/pidfile stop "$work/$peer/pid"; done
  tools/dev/pg-cluster stop "$pgdir" >/dev/null 2>&1 || true
  rm -rf "$work" "$pgdir"
}
trap cleanup EXIT

cluster=$(tools/dev/pg-cluster start "$pgdir")
psql -q "$cluster" -c 'create database fleet_scale' >/dev/null
database=${cluster%/*}/fleet_scale
idp=$(start_idp "$work/idp")
domain=$(idp_domain "$idp")
start_push_fake "$work/push"


start_server() {
  DATABASE_URL=$database LISTEN_ADDRESS=127.0.0.1:$PORT OIDC_DOMAIN=$domain \
    OIDC_SERVER_CLIENT_ID=orlane-server OIDC_SERVER_CLIENT_SECRET=orlane-server-secret \
    OIDC_INTROSPECTION_CACHE_SECONDS=300 SSL_CERT_FILE="$work/idp/ca.pem" REGISTRATION_KEY=fleet-scale-key \
    SYSINFO_REFRESH_INTERVAL=86400 PACKAGE_REFRESH_INTERVAL=86400 CPU_ALERT_INTERVAL=86400 \
    ENV=dev LOG_LEVEL=info "$SERVER_BIN" >"$work/server.log" 2>&1 &
  server_pid=$!
  wait_for_http "http://127.0.0.1:$PORT/" "$work/server.log"
}
stop_server() { kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=; }

rows=()
row() { rows+=("$(printf '%-46s %14s %s' "$1" "$2" "$3")"); echo "  $1: $2 $3" >&2; }

# Enrolment: every agent through POST /api/server/enroll, ENROLL_PARALLEL at once; or, with
# ENROL=direct, the agents' rows written straight into the database (what the enrolment stores
# before its first refresh), for runs about what follows enrolment.
start_server
mkfifo "$work/sim.out"
started=$(now)
if [[ $ENROL == direct ]]; then
  echo "fleet of $AGENTS agents, writing their rows ..." >&2
  "$SIM_BIN" --agents "$AGENTS" --threads 2 --step-delay "$STEP_DELAY" >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  exec 3<"$work/sim.out"
  insert_sim_servers "$database"
  ok=$sim_servers
  failed=0
  row "rows of $AGENTS agents written directly" "$(seconds_since "$started") s" "$ok servers, load $(load)"
else
  echo "fleet of $AGENTS agents, enrolling ..." >&2
  "$SIM_BIN" --agents "$AGENTS" --quiet --threads 2 --enroll "http://127.0.0.1:$PORT" \
    --registration-key fleet-scale-key --enroll-parallel "$ENROLL_PARALLEL" --step-delay "$STEP_DELAY" >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  exec 3<"$work/sim.out"
  enrolled=
  while read -r word a b <&3; do
    if [[ $word == enrolled ]]; then enrolled="$a $b"; break; fi
  done
  [[ -n "$enrolled" ]] || { echo "quillet-sim ended before enrolling:" >&2; cat "$work/sim.err" >&2; exit 1; }
  read -r ok failed <<<"$enrolled"
  row "enrolment of $AGENTS agents" "$(seconds_since "$started") s" \
    "$ok enrolled, $failed failed, $ENROLL_PARALLEL at once, step delay $STEP_DELAY ms, load $(load)"
  (( failed == 0 )) || head -5 "$work/sim.err" >&2
fi

# The refresh at start over the enrolled fleet: system information of every server at once (one
# task each) and the package run beside it, PACKAGE_REFRESH_CONCURRENCY servers at a time. Both are
# timed by the lines each server's refresh ends with, which older builds log as well.
sysinfo_done='msg="\(Finished updating server information\|Failed to collect sysinfo\)"'
packages_done='msg="\(Updated packages\|Failed to fetch packages\|Failed to update packages\|Failed to fetch server\)"'
packages_failed='msg="\(Failed to fetch packages\|Failed to update packages\|Failed to fetch server\)"'
refresh_at_start() {
  stop_server
  echo "refresh at start, package run $PACKAGE_REFRESH_CONCURRENCY at once ..." >&2
  local started
  started=$(now)
  start_server
  wait_for_lines "$sysinfo_done" "$ok" 1800
  local refresh_s
  refresh_s=$(seconds_since "$started")
  row "system information refresh at start" "${refresh_s} s" \
    "$(awk -v n="$ok" -v s="$refresh_s" 'BEGIN {printf "%.0f", n / s}') refreshes/s, $(lines 'Failed to collect sysinfo') failed, peak $(peak_mib) MiB, load $(load)"
  wait_for_lines "$packages_done" "$ok" 7200
  row "package run at start, $PACKAGE_REFRESH_CONCURRENCY at once" "$(seconds_since "$started") s" \
    "$(lines "$packages_failed") failed, peak $(peak_mib) MiB, load $(load)"
}
refresh_at_start

token=$(idp_token "$work/idp" "$domain")
auth="Authorization: Bearer $token"

# The server list beside pgbench running the same SELECT: one client, then 64 clients.
cat >"$work/plain.sql" <<'SQL'
select machine_id, hoster, communication_host, communication_port, communication_token, hostname, ram, uptime, status, last_reported, firewall_enabled, sync_firewall, cost, billing_period, relay_client_id, relay_server_id, server_name, is_online, auto_update from servers order by hostname asc;
SQL
cat >"$work/stats.sql" <<'SQL'
select s.machine_id, s.hoster, s.communication_host, s.communication_port, s.communication_token, s.hostname, s.ram, s.uptime, s.status, s.last_reported, s.firewall_enabled, s.sync_firewall, s.cost, s.billing_period, s.relay_client_id, s.relay_server_id, s.server_name, s.is_online, s.auto_update, ps.update_count, ps.installed_count, ps.auto_installed_count, ps.available_count from package_stats ps join servers s on s.machine_id = ps.server_id where ps.package_count > 0;
SQL
psql -q "$database" -c 'vacuum analyze' >/dev/null
for variant in plain stats; do
  url=http://127.0.0.1:$PORT/api/management/server
  [[ $variant == stats ]] && url+="?with-stats"
  # An older schema may lack the tables of the query: the row says so and the run goes on.
  database_ms=$("$PGBENCH" -n -M simple -c 1 -T "${DURATION%s}" -f "$work/$variant.sql" "$database" 2>/dev/null |
    awk '/latency average/ {print $4}' || true)
  pgbench_figure=${database_ms:+pgbench $database_ms ms}
  one=$(wrk -t1 -c1 -d"$DURATION" --latency -H "$auth" "$url")
  echo 5 >"/proc/$server_pid/clear_refs"
  many=$(wrk -t2 -c64 -d"$DURATION" --latency -H "$auth" "$url")
  label="server list${variant/plain/}"
  label=${label/stats/ with statistics}
  row "$label, 1 client" "$(wrk_field "$one" avg)" \
    "p99 $(wrk_field "$one" p99), ${pgbench_figure:-pgbench cannot run the query on this schema}, $(curl -s -H "$auth" "$url" | wc -c) bytes, load $(load) $(wrk_field "$one" errors)"
  row "$label, 64 clients" "$(wrk_field "$many" rps)/s" \
    "p99 $(wrk_field "$many" p99), peak $(peak_mib) MiB, load $(load) $(wrk_field "$many" errors)"
done

# Each analytics route of one enrolled machine (its data points are those of the enrolment and
# the refresh at start), one client, authorised with a paired app token.
psql -q "$database" -c "insert into pavilo_token (token, device_name) values ('fleet-scale-app-0123456789abcdefghijklm', 'bench')" >/dev/null
machine=$(psql -qtA "$database" -c 'select machine_id from servers order by machine_id limit 1')
for route in cpu memory disk block-device cpu/alerts memory/alerts disk/alerts block-device/alerts; do
  out=$(wrk -t1 -c1 -d"$DURATION" --latency -H 'Authorization: Bearer fleet-scale-app-0123456789abcdefghijklm' \
    "http://127.0.0.1:$PORT/api/analytics/$machine/$route")
  row "analytics $route" "$(wrk_field "$out" avg)" "p99 $(wrk_field "$out" p99), load $(load) $(wrk_field "$out" errors)"
done

# Live journals: STREAMS event streams over the fleet's first machines, held for DURATION.
echo 5 >"/proc/$server_pid/clear_refs"
psql -qtA "$database" -c "select machine_id from servers order by machine_id limit $STREAMS" >"$work/machines"
node - "$PORT" "$token" "$work/machines" "$STREAMS" "${DURATION%s}" >"$work/streams.out" <<'JS' &
const http = require('http');
const [port, token, file, count, seconds] = process.argv.slice(2);
const machines = require('fs').readFileSync(file, 'utf8').trim().split('\n');
const agent = new http.Agent({ keepAlive: false, maxSockets: Infinity });
let open = 0, events = 0, failed = 0;
for (let i = 0; i < Number(count); i++) {
  const path = `/api/streaming/server/${encodeURIComponent(machines[i % machines.length])}/systemctl/ssh.service/logs`;
  http.get({ host: '127.0.0.1', port, path, agent, headers: { Authorization: `Bearer ${token}` } }, (res) => {
    if (res.statusCode !== 200) { failed++; res.resume(); return; }
    open++;
    res.on('data', (chunk) => { events += chunk.toString().split('\n\n').length - 1; });
  }).on('error', () => failed++);
}
setTimeout(() => { console.log(`${open} ${failed} ${events}`); process.exit(0); }, Number(seconds) * 1000 + 5000);
JS
streams_pid=$!
wait "$streams_pid" || true
streams_pid=
read -r open failed events <"$work/streams.out"
row "$STREAMS live journals" "peak $(peak_mib) MiB" "$open open, $failed failed, $events events in ${DURATION} + 5 s, load $(load)"

for PACKAGE_REFRESH_CONCURRENCY in $MORE_PACKAGE_RUNS; do refresh_at_start; done

echo
echo "fleet-scale: $AGENTS agents, $(nproc) cores shared by the server, PostgreSQL, quillet-sim and the clients"
printf '%-46s %14s %s\n' measure result details
printf '%s\n' "${rows[@]}"
errors=$(grep -c 'level=ERROR' "$work/server.log" || true)
echo "errors logged by the server since its last start: $errors"
