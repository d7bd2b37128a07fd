#!/usr/bin/env bash
# Agent faults at fleet scale, against the real binary. Stops by itself and prints one table.
#
# 1. Faulty agents: a fleet of AGENTS agents is enrolled (all healthy), then the refresh at start
#    (system information of every server at once, the package run PACKAGE_REFRESH_CONCURRENCY at a
#    time, automatic updates on as after enrolment) runs twice: over the healthy fleet, and with
#    the last agents of the fleet faulty (FAULTS: how many agents of each quillet-sim fault)
#    while STREAMS live journals are followed, half on healthy agents (they never end by
#    themselves) and half on drop-stream agents. Measured: when the refreshes of the agents that
#    can answer have ended, in both runs; the server's descriptors, threads, database
#    connections (pg_stat_activity) and resident memory when idle after the healthy run, at the
#    start of the faulty run, at their peak during it, and once every agent limit has passed
#    (twice SILENCE seconds: an agent that never answers holds the V3 and then the V2 request
#    of its refresh); the package lists of the faulty agents, kept or lost.
# 2. The server killed with SIGKILL in the middle of the refresh of KILL_AGENTS agents and started
#    again: the end-to-end test KilledServerE2E at that fleet size (0: skipped).
#
#   bench/fault-scenarios.sh                               # 1,000 agents, 60 s agent silence limit
#   AGENTS=200 SILENCE=5 KILL_AGENTS=0 bench/fault-scenarios.sh          # a quick look
#   LONG_LINE=1074790400 bench/fault-scenarios.sh          # 1 GiB lines: each request fails once its answer
#                                                          # passes its bound (system information 4 MiB, others 64 MiB)
#   FAULTS="never-answer=50" bench/fault-scenarios.sh     # one fault only
#   LOGS=/tmp/faults bench/fault-scenarios.sh              # keep the server's log of each run there
set -euo pipefail
cd "$(dirname "$0")/.."

AGENTS=${AGENTS:-1000}
FAULTS=${FAULTS:-"drop-stream=20 never-answer=20 close=20 bad-status=20 bad-json=20 long-line=5"}
LONG_LINE=${LONG_LINE:-104857600}
SILENCE=${SILENCE:-60}
STREAMS=${STREAMS:-20}
KILL_AGENTS=${KILL_AGENTS:-1000}
export PACKAGE_REFRESH_CONCURRENCY=${PACKAGE_REFRESH_CONCURRENCY:-16}
PORT=${PORT:-18391}
ADDRESS=${ADDRESS:-127.75.0.1}
SERVER_BIN=${SERVER_BIN:-build/bin/orlane-server}
SIM_BIN=${SIM_BIN:-build/bin/quillet-sim}
source bench/lib.sh

targets=(orlane-server quillet-sim)
(( KILL_AGENTS == 0 )) || targets+=(e2e_tests)
[[ ${BUILD:-1} == 0 ]] || scripts/build "${targets[@]}" >/dev/null
raise_open_files 20000

work=$(mktemp -d /tmp/orlane-faults.XXXXXX)
pgdir=$(mktemp -d /tmp/orlane-faults-pg.XXXXXX)
server_pid= sim_pid= sampler_pid= streams_pid=
cleanup() {
  for pid in "$streams_pid" "$sampler_pid" "$server_pid" "$sim_pid"; do [[ -n "$pid" ]] && kill "$pid" 2>/dev/null || true; done
  for peer in idp push; do tools/dev/pidfile stop "$work/$peer/pid"; done
  tools/dev/pg-cluster stop "$pgdir" >/dev/null 2>&1 || true
  rm -rf "$work" "$pgdir"
}
trap cleanup EXIT

threads() { awk '/^Threads/ {print $2}' "/proc/$server_pid/status"; }
# The server's connections to its database (its pool and its job locks), as PostgreSQL sees them.
database_connections() {
  psql -qtA "$cluster" -c "select count(*) from pg_stat_activity where datname = 'fault_scenarios' and pid <> pg_backend_pid()"
}
start_server() {  # further settings NAME=VALUE ...
  env DATABASE_URL="$database" LISTEN_ADDRESS="127.0.0.1:$PORT" OIDC_DOMAIN="$domain" \
    OIDC_SERVER_CLIENT_ID=orlane-server OIDC_SERVER_CLIENT_SECRET=orlane-server-secret \
    OIDC_INTROSPECTION_CACHE_SECONDS=300 SSL_CERT_FILE="$work/idp/ca.pem" REGISTRATION_KEY=fleet-scale-key \
    SYSINFO_REFRESH_INTERVAL=86400 PACKAGE_REFRESH_INTERVAL=86400 CPU_ALERT_INTERVAL=86400 \
    ENV=dev LOG_LEVEL=info "$@" "$SERVER_BIN" >"$work/server.log" 2>&1 &
  server_pid=$!
  wait_for_http "http://127.0.0.1:$PORT/" "$work/server.log"
}
stop_server() { kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=; }
rows=()
row() { rows+=("$(printf '%-46s %14s %s' "$1" "$2" "$3")"); echo "  $1: $2 $3" >&2; }

# The faulty agents are the last of the fleet, one range per fault in the order of FAULTS; every
# fault but drop-stream keeps the agent from answering a system information or package request.
fault_options=() unanswering=0 never_answering=0 drop_from=0 drop_count=0
next=$AGENTS
for fault in $FAULTS; do
  name=${fault%=*} count=${fault#*=}
  next=$(( next - count ))
  fault_options+=(--fault "$name=$next-$(( next + count - 1 ))")
  case $name in
    drop-stream) drop_from=$next drop_count=$count ;;
    never-answer) never_answering=$count unanswering=$(( unanswering + count )) ;;
    *) unanswering=$(( unanswering + count )) ;;
  esac
done
(( next >= STREAMS / 2 )) || { echo "FAULTS leave too few healthy agents" >&2; exit 1; }
faulty_from=$next
answering=$(( AGENTS - unanswering ))

start_sim() {  # extra options; waits until every agent listens
  : >"$work/sim.out"
  "$SIM_BIN" --agents "$AGENTS" --address "$ADDRESS" --port 19160 --threads 2 --step-delay 1 \
    --journal-interval 200 "$@" >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  until grep -q '^\(ready\|enrolled\)' "$work/sim.out"; do
    kill -0 "$sim_pid" 2>/dev/null || { echo "quillet-sim ended:" >&2; cat "$work/sim.err" >&2; exit 1; }
    sleep 0.2
  done
}
stop_sim() { kill "$sim_pid"; wait "$sim_pid" 2>/dev/null || true; sim_pid=; }

cluster=$(tools/dev/pg-cluster start "$pgdir")
psql -q "$cluster" -c 'create database fault_scenarios' >/dev/null
database=${cluster%/*}/fault_scenarios
domain=$(idp_domain "$(start_idp "$work/idp")")
start_push_fake "$work/push"
start_server
echo "fleet of $AGENTS agents, enrolling ..." >&2
start_sim --enroll "http://127.0.0.1:$PORT" --registration-key fleet-scale-key --enroll-parallel 32
until grep -q '^enrolled' "$work/sim.out"; do
  kill -0 "$sim_pid" 2>/dev/null || { echo "quillet-sim ended before enrolling:" >&2; cat "$work/sim.err" >&2; exit 1; }
  sleep 0.5
done
read -r _ enrolled failed < <(grep '^enrolled' "$work/sim.out")
(( failed == 0 )) || { echo "$failed agents were not enrolled:" >&2; head -5 "$work/sim.err" >&2; exit 1; }
awk '$1 == "agent" {print $2, $5, $7}' "$work/sim.out" >"$work/agents"  # index, machine id, host name
awk -v from="$faulty_from" -v drop="$drop_from" -v count="$drop_count" \
  '$1 < from || ($1 >= drop && $1 < drop + count) {print $3}' "$work/agents" >"$work/answering"
stop_server
# Both runs start from a fresh simulator, so that every agent has the same updates pending in
# each (the enrolment has applied the first ones).
stop_sim
start_sim --quiet

sysinfo_done='msg="Finished updating server information"'
# Refreshes ended of the agents that can answer (in either run the same agents).
answering_refreshed() {
  awk -v msg="$sysinfo_done" 'NR == FNR {want[$1]; next}
    index($0, msg) && match($0, / server=[^ ]+/) && (substr($0, RSTART + 8, RLENGTH - 8) in want) {n++}
    END {print n + 0}' "$work/answering" "$work/server.log"
}
wait_for_answering() {
  local deadline=$(( $(date +%s) + 600 ))
  while (( $(answering_refreshed) < answering )); do
    (( $(date +%s) < deadline )) || { echo "gave up waiting for the refreshes of $answering agents" >&2; return 1; }
    sleep 0.2
  done
}
package_run_done='msg="Finished refreshing packages"'
faulty_ids=$(awk -v from="$faulty_from" '$1 >= from {printf "%s\x27%s\x27", (n++ ? "," : ""), $2}' "$work/agents")
stored_lists() { psql -qtA "$database" -c "select count(*) from package_stats where package_count > 0 and server_id in ($faulty_ids)"; }
figures() { echo "$(descriptors) descriptors, $(threads) threads, $(database_connections) database connections, $(resident_mib) MiB"; }

echo "refresh at start, healthy fleet ..." >&2
started=$(now)
start_server QUILLET_SILENCE_TIMEOUT="$SILENCE"
wait_for_answering
sysinfo_s=$(seconds_since "$started")
wait_for_lines "$package_run_done" 1 $(( 1800 + 2 * SILENCE ))
packages_s=$(seconds_since "$started")
[[ -z ${LOGS:-} ]] || cp "$work/server.log" "$LOGS/healthy-run.log"
sleep 2
row "healthy: system information of $answering agents" "${sysinfo_s} s" "$(lines "$sysinfo_done") of $AGENTS finished, load $(load)"
row "healthy: package run, $PACKAGE_REFRESH_CONCURRENCY at once" "${packages_s} s" "peak $(peak_mib) MiB, load $(load)"
row "healthy: server idle after the run" "$(descriptors) fds" "$(figures)"
idle_fds=$(descriptors) idle_threads=$(threads) idle_connections=$(database_connections)
lists_before=$(stored_lists)
stop_server
stop_sim

echo "refresh at start with faults: $FAULTS (long lines $LONG_LINE bytes), $STREAMS journals followed ..." >&2
start_sim "${fault_options[@]}" --long-line "$LONG_LINE" --quiet
token=$(idp_token "$work/idp" "$domain")
started=$(now)
start_server QUILLET_SILENCE_TIMEOUT="$SILENCE"
at_start=$(figures)
( while sleep 1; do echo "$(descriptors) $(threads) $(database_connections) $(resident_mib)"; done ) >"$work/samples" 2>/dev/null &
sampler_pid=$!

# Journals followed through the faulty run: the first half on the fleet's first agents (they keep
# sending until the client leaves), the second half on drop-stream agents (they stop after a few
# lines, without the end of the stream).
{
  awk -v n=$(( STREAMS / 2 )) '$1 < n {print $2}' "$work/agents"
  awk -v from="$drop_from" -v count="$drop_count" -v n=$(( STREAMS - STREAMS / 2 )) \
    '$1 >= from && $1 < from + count && shown++ < n {print $2}' "$work/agents"
} >"$work/machines"
stream_seconds=$(( 2 * SILENCE + 10 ))
node - "$PORT" "$token" "$work/machines" "$stream_seconds" >"$work/streams.out" <<'JS' &
const http = require('http');
const [port, token, file, seconds] = process.argv.slice(2);
const machines = require('fs').readFileSync(file, 'utf8').trim().split('\n').filter(Boolean);
const agent = new http.Agent({ keepAlive: false, maxSockets: Infinity });
let open = 0, ended = 0, events = 0, failed = 0;
for (const machine of machines) {
  const path = `/api/streaming/server/${encodeURIComponent(machine)}/systemctl/ssh.service/logs`;
  http.get({ host: '127.0.0.1', port, path, agent, headers: { Authorization: `Bearer ${token}` } }, (res) => {
    if (res.statusCode !== 200) { failed++; res.resume(); return; }
    open++;
    res.on('data', (chunk) => { events += chunk.toString().split('\n\n').length - 1; });
    res.on('end', () => ended++);
  }).on('error', () => failed++);
}
setTimeout(() => { console.log(`${machines.length} ${open} ${ended} ${failed} ${events}`); process.exit(0); }, Number(seconds) * 1000);
JS
streams_pid=$!

wait_for_answering
sysinfo_s=$(seconds_since "$started")
wait_for_lines "$package_run_done" 1 $(( 1800 + 2 * SILENCE ))
packages_s=$(seconds_since "$started")
wait "$streams_pid" || true
streams_pid=
read -r asked open ended failed events <"$work/streams.out"
wait_for_lines 'msg="Failed to collect sysinfo"' "$unanswering" 60 || true
sleep 5
kill "$sampler_pid" 2>/dev/null || true
sampler_pid=
read -r peak_fds peak_threads peak_connections peak_rss < <(awk '
  {for (i = 1; i <= 4; i++) if ($i + 0 > m[i]) m[i] = $i + 0}
  END {print m[1], m[2], m[3], m[4]}' "$work/samples")
after_fds=$(descriptors) after_threads=$(threads) after_connections=$(database_connections)

row "faulty: system information of $answering agents" "${sysinfo_s} s" \
  "$(lines "$sysinfo_done") of $AGENTS finished, $(lines 'msg="Failed to collect sysinfo"') of $unanswering failed, load $(load)"
row "faulty: package run, $PACKAGE_REFRESH_CONCURRENCY at once" "${packages_s} s" \
  "$never_answering never-answering agents hold a turn for ${SILENCE} s each, load $(load)"
row "faulty: server at start" "" "$at_start"
row "faulty: server at its peak (1 s samples)" "$peak_fds fds" \
  "$peak_threads threads, $peak_connections database connections, $peak_rss MiB (peak $(peak_mib) MiB)"
row "faulty: server after $(seconds_since "$started") s" "$after_fds fds" "$(figures)"
row "left behind against the idle healthy run" "$(( after_fds - idle_fds )) fds" \
  "$(( after_threads - idle_threads )) threads, $(( after_connections - idle_connections )) database connections"
row "journals followed" "$open of $asked" \
  "$ended ended by the server (drop-stream agents), $failed failed, $events events in $stream_seconds s"
row "faulty agents with a stored package list" "$(stored_lists)" "of $lists_before before the faulty run, $(( AGENTS - faulty_from )) faulty agents"
errors=$(grep -c 'level=ERROR' "$work/server.log" || true)
[[ -z ${LOGS:-} ]] || cp "$work/server.log" "$LOGS/faulty-run.log"
stop_server
stop_sim

if (( KILL_AGENTS > 0 )); then
  echo "server killed in the middle of the refresh of $KILL_AGENTS agents ..." >&2
  started=$(now)
  status=passed
  ORLANE_TEST_DATABASE_URL=$cluster ORLANE_KILLED_SERVER_AGENTS=$KILL_AGENTS timeout 1800 \
    build/bin/e2e_tests --gtest_filter='KilledServerE2E.*' --gtest_output="json:$work/kill.json" >"$work/kill.log" 2>&1 ||
    { status=FAILED; grep -E 'Failure|Expected|Which is|actual' "$work/kill.log" | head -20 >&2; }
  properties=$(node -e '
    const t = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).testsuites[0].testsuite[0];
    console.log(`${t.refreshed_before_kill} of ${t.agents} refreshed when killed, next refresh complete after ${t.refresh_after_restart_ms} ms`);
  ' "$work/kill.json" 2>/dev/null || echo "no figures")
  row "SIGKILL during the refresh of $KILL_AGENTS agents" "$status" "$properties; whole test $(seconds_since "$started") s"
fi

echo
echo "fault-scenarios: $AGENTS agents ($FAULTS; long lines $LONG_LINE bytes; silence limit ${SILENCE} s), $(nproc) cores shared by the server, PostgreSQL, quillet-sim and the clients"
printf '%-46s %14s %s\n' measure result details
printf '%s\n' "${rows[@]}"
echo "errors logged by the server in the faulty run: $errors"
