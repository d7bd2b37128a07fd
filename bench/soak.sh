#!/usr/bin/env bash
# A soak: orlane-server over a quillet-sim fleet of AGENTS agents with short refresh intervals
# (system information every SYSINFO_INTERVAL s, packages every PACKAGE_INTERVAL s), while browsers
# keep JOURNALS live journals and PAIRINGS pairing dialogs open, each closed after 5 to 60 s and
# replaced at once (bench/soak-streams.mjs), for DURATION seconds. Every SAMPLE seconds it writes
# one CSV row: the server's resident memory, descriptors, threads and database sessions, the open
# streams and the refreshes counted so far. At the end it compares the series after WARMUP seconds
# (first against last third) and checks that nothing was lost: every system information refresh
# counted as done stored one data point, every data point holds all of its machine's processor,
# partition and block-device values, every server's package list matches its counters, no
# server kept its package work marked between two package runs, and the server logged no error or warning.
#
#   bench/soak.sh                                # 1,000 agents, one hour
#   DURATION=900 WARMUP=300 bench/soak.sh        # a quarter of an hour
#   SERVER_CORES=0,1 AGENTS=500 bench/soak.sh    # the cores the server is pinned to (taskset -c)
#
# The series goes to OUT (default bench/results/soak-<UTC time>.csv), the summary to standard output.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh

AGENTS=${AGENTS:-1000}
DURATION=${DURATION:-3600}
WARMUP=${WARMUP:-600}
SAMPLE=${SAMPLE:-30}
SYSINFO_INTERVAL=${SYSINFO_INTERVAL:-10}
PACKAGE_INTERVAL=${PACKAGE_INTERVAL:-60}
JOURNALS=${JOURNALS:-20}
PAIRINGS=${PAIRINGS:-10}
# New package revisions RELEASE_SPEED times as often as usual, so that automatic updates keep
# running (and the transaction log keeps growing) through the soak.
RELEASE_SPEED=${RELEASE_SPEED:-200}
SERVER_CORES=${SERVER_CORES:-$(($(nproc) - 2)),$(($(nproc) - 1))}
ADDRESS=${ADDRESS:-127.81.0.1}
AGENT_PORT=${AGENT_PORT:-19181}
PORT=${PORT:-18481}
export PACKAGE_REFRESH_CONCURRENCY=${PACKAGE_REFRESH_CONCURRENCY:-16}
SERVER_BIN=${SERVER_BIN:-build/bin/orlane-server}
SIM_BIN=${SIM_BIN:-build/bin/quillet-sim}
OUT=${OUT:-bench/results/soak-$(date -u +%Y%m%dT%H%M%SZ).csv}

[[ ${BUILD:-1} == 0 ]] || scripts/build orlane-server quillet-sim >/dev/null
raise_open_files 20000
mkdir -p "$(dirname "$OUT")"

work=$(mktemp -d /tmp/orlane-soak.XXXXXX)
pgdir=$(mktemp -d /tmp/orlane-soak-pg.XXXXXX)
server_pid= sim_pid= streams_pid=
cleanup() {
  for pid in "$streams_pid" "$server_pid" "$sim_pid"; do [[ -n "$pid" ]] && kill "$pid" 2>/dev/null || true; done
  for peer in idp push; do tools/dev/pidfile stop "$work/$peer/pid"; done
  tools/dev/pg-cluster stop "$pgdir" >/dev/null 2>&1 || true
  [[ ${KEEP:-0} == 1 ]] && { echo "kept: $work (server log) and $pgdir (database)" >&2; return; }
  rm -rf "$work" "$pgdir"
}
trap cleanup EXIT

cluster=$(tools/dev/pg-cluster start "$pgdir")
psql -q "$cluster" -c 'create database soak' >/dev/null
database=${cluster%/*}/soak
idp=$(start_idp "$work/idp" IDP_ACCESS_TOKEN_TTL=86400)
domain=$(idp_domain "$idp")
start_push_fake "$work/push"

# The fleet: the agents listen first, then their rows are written as enrolment stores them (50 a
# statement: each row creates its package table, and one transaction can lock only so many).
echo "soak: fleet of $AGENTS agents from $ADDRESS, port $AGENT_PORT ..." >&2
mkfifo "$work/sim.out"
"$SIM_BIN" --agents "$AGENTS" --address "$ADDRESS" --port "$AGENT_PORT" --threads 1 --step-delay 1 \
  --release-speed "$RELEASE_SPEED" >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
exec 3<"$work/sim.out"
# The server creates the schema; it is stopped again before the soak's own start.
start_server() {
  DATABASE_URL=$database LISTEN_ADDRESS=127.0.0.1:$PORT OIDC_DOMAIN=$domain \
    OIDC_SERVER_CLIENT_ID=orlane-server OIDC_SERVER_CLIENT_SECRET=orlane-server-secret \
    OIDC_INTROSPECTION_CACHE_SECONDS=300 SSL_CERT_FILE="$work/idp/ca.pem" REGISTRATION_KEY=soak-key \
    SYSINFO_REFRESH_INTERVAL=$1 PACKAGE_REFRESH_INTERVAL=$2 CPU_ALERT_INTERVAL=60 METRICS_ENABLED=true \
    ENV=dev LOG_LEVEL=info taskset -c "$SERVER_CORES" "$SERVER_BIN" >>"$work/server.log" 2>&1 &
  server_pid=$!
  wait_for_http "http://127.0.0.1:$PORT/" "$work/server.log"
}
start_server 86400 86400
insert_sim_servers "$database"
count=$sim_servers
psql -qtA "$database" -c 'select machine_id from servers order by machine_id' >"$work/machines"
kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
: >"$work/server.log"

echo "soak: server on cores $SERVER_CORES, system information every $SYSINFO_INTERVAL s, packages every" \
  "$PACKAGE_INTERVAL s ($PACKAGE_REFRESH_CONCURRENCY at once), $JOURNALS journals and $PAIRINGS pairing dialogs," \
  "$DURATION s; series in $OUT" >&2
started=$(date +%s)
start_server "$SYSINFO_INTERVAL" "$PACKAGE_INTERVAL"
token_file=$work/token
renew_token() { idp_token "$work/idp" "$domain" >"$token_file.new" && mv "$token_file.new" "$token_file"; }
renew_token
node bench/soak-streams.mjs "$PORT" "$token_file" "$work/machines" "$JOURNALS" "$PAIRINGS" "$SAMPLE" \
  >"$work/streams.out" 2>"$work/streams.err" &
streams_pid=$!

# A counter of the server's /metrics (summed over the lines that match).
metric() { curl -s --max-time 10 "http://127.0.0.1:$PORT/metrics" | awk -v m="$1" 'index($0, m) == 1 {s += $NF} END {printf "%d", s}'; }
sysinfo_ok='orlane_refresh_servers_total{job="refresh-sysinfo",outcome="ok"}'
sysinfo_failed='orlane_refresh_servers_total{job="refresh-sysinfo",outcome="failed"}'
packages_ok='orlane_refresh_servers_total{job="refresh-packages",outcome="ok"}'
packages_failed='orlane_refresh_servers_total{job="refresh-packages",outcome="failed"}'
sessions() {
  psql -qtA "$database" -c "select count(*) from pg_stat_activity where datname = 'soak' and pid <> pg_backend_pid()"
}
echo "seconds,resident_kib,descriptors,threads,database_sessions,journals_open,pairings_open,streams_opened,streams_failed,sysinfo_ok,sysinfo_failed,packages_ok,packages_failed,load" >"$OUT"
sample() {
  local t rss fds threads streams
  t=$(($(date +%s) - started))
  rss=$(awk '/VmRSS/ {print $2}' "/proc/$server_pid/status")
  threads=$(awk '/Threads/ {print $2}' "/proc/$server_pid/status")
  fds=$(descriptors)
  read -r _ journals_open pairings_open opened _ _ failed _ < <(tail -1 "$work/streams.out" 2>/dev/null || echo "0 0 0 0 0 0 0 0") || true
  echo "$t,$rss,$fds,$threads,$(sessions),${journals_open:-0},${pairings_open:-0},${opened:-0},${failed:-0},$(metric "$sysinfo_ok"),$(metric "$sysinfo_failed"),$(metric "$packages_ok"),$(metric "$packages_failed"),$(load)" >>"$OUT"
  tail -1 "$OUT" >&2
}
next_sample=$started
while (($(date +%s) < started + DURATION)); do
  kill -0 "$server_pid" 2>/dev/null || { echo "soak: the server ended; its log:" >&2; tail -20 "$work/server.log" >&2; exit 1; }
  sleep $((next_sample - $(date +%s) > 0 ? next_sample - $(date +%s) : 0))
  sample
  next_sample=$((next_sample + SAMPLE))
  (((next_sample - started) % 600 == 0)) && renew_token
done

kill -TERM "$streams_pid"
wait "$streams_pid" 2>/dev/null || true
streams_pid=
read -r _ _ _ opened closed ended failed events < <(tail -1 "$work/streams.out")

# Nothing lost: between two runs (the counter unchanged before and after the count), every
# system information refresh counted as done has stored its data point.
stored= counted=
for _ in $(seq 120); do
  before=$(metric "$sysinfo_ok")
  stored=$(psql -qtA "$database" -c 'select count(*) from data_point')
  counted=$(metric "$sysinfo_ok")
  [[ $before == "$counted" && $stored == "$counted" ]] && break
  sleep 0.5
done
incomplete=$(psql -qtA "$database" <<'SQL'
with shape as (
  select s.machine_id,
    (select count(*) from cpu_cores c join cpus p on p.id = c.cpu_id where p.server_id = s.machine_id) as cores,
    (select count(*) from partitions p where p.server_id = s.machine_id) as partitions,
    (select count(*) from block_devices b where b.server_id = s.machine_id) as devices
  from servers s)
select count(*) from data_point d join shape on shape.machine_id = d.server_id
where (select count(*) from cpu_data_point c where c.data_point_id = d.id) <> shape.cores
   or (select count(*) from disk_data_point c where c.data_point_id = d.id) <> shape.partitions
   or (select count(*) from block_device_data_point c where c.data_point_id = d.id) <> shape.devices;
SQL
)
package_mismatch=$(psql -qtA "$database" -c \
  'select count(*) from package_stats ps where ps.package_count <> (select count(*) from packages p where p.server_id = ps.server_id) or ps.package_count = 0')
# Package work marked on a server ends with its run: between two runs no server has any left.
for _ in $(seq $((PACKAGE_INTERVAL * 4))); do
  updating=$(psql -qtA "$database" -c 'select count(*) from servers where status <> 0')
  ((updating == 0)) && break
  sleep 0.5
done
log_lines=$(psql -qtA "$database" -c 'select count(*) from log_entries' 2>/dev/null || echo "?")
errors=$(grep -c 'level=ERROR' "$work/server.log" || true)
warnings=$(grep -c 'level=WARN' "$work/server.log" || true)

echo
echo "soak: $AGENTS agents, $DURATION s, server on cores $SERVER_CORES; system information every $SYSINFO_INTERVAL s," \
  "packages every $PACKAGE_INTERVAL s ($PACKAGE_REFRESH_CONCURRENCY at once); $JOURNALS journals and $PAIRINGS pairing" \
  "dialogs kept open; load $(load) at the end"
# Each series after the warm-up: its first and last third side by side (median and maximum each),
# and the change of the medians.
awk -F, -v warmup="$WARMUP" '
  NR == 1 { for (i = 1; i <= NF; i++) name[i] = $i; next }
  $1 >= warmup { n++; for (i = 2; i <= 5; i++) v[i, n] = $i }
  function median(col, from, to,   k, m, a, tmp, j) {
    m = 0; for (k = from; k <= to; k++) a[++m] = v[col, k]
    for (k = 2; k <= m; k++) { tmp = a[k]; for (j = k - 1; j >= 1 && a[j] > tmp; j--) a[j + 1] = a[j]; a[j + 1] = tmp }
    return m % 2 ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
  }
  function maximum(col, from, to,   k, m) { m = v[col, from]; for (k = from; k <= to; k++) if (v[col, k] > m) m = v[col, k]; return m }
  END {
    if (n < 3) { print "too few samples after the warm-up"; exit }
    third = int(n / 3)
    printf "%-20s %28s %28s %10s\n", "after " warmup " s", "first third: median / max", "last third: median / max", "change"
    for (i = 2; i <= 5; i++) {
      a = median(i, 1, third); b = median(i, n - third + 1, n)
      printf "%-20s %18s / %-8s %18s / %-8s %+9.1f%%\n", name[i], a, maximum(i, 1, third), b, maximum(i, n - third + 1, n), a ? (b - a) * 100 / a : 0
    }
  }' "$OUT"
awk -f bench/soak-table.awk "$OUT"
printf '%-44s %s\n' "system information refreshes" "$counted done, $(metric "$sysinfo_failed") failed; data points stored: $stored"
printf '%-44s %s\n' "data points missing a value" "$incomplete"
printf '%-44s %s\n' "package refreshes" "$(metric "$packages_ok") done, $(metric "$packages_failed") failed; transaction log lines: $log_lines"
printf '%-44s %s\n' "package lists not matching their counters" "$package_mismatch; servers with package work marked between runs: $updating"
printf '%-44s %s\n' "streams" "$opened opened, $closed closed by the browsers, $ended ended by the server, $failed failed, $events events"
printf '%-44s %s\n' "errors, warnings logged" "$errors, $warnings"
[[ $errors == 0 ]] || grep 'level=ERROR' "$work/server.log" | sed 's/^.*msg=/  /' | sort | uniq -c | sort -rn | head -5
[[ $warnings == 0 ]] || grep 'level=WARN' "$work/server.log" | sed 's/^.*msg=/  /' | sort | uniq -c | sort -rn | head -5
echo "series: $OUT"
